// The task and outcome records of sub-agents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quro_types/message.h"

namespace quro::types {

// One task for a sub-agent.
struct SubAgentConfig {
  std::string name;
  // The sub-agent's user input.
  std::string prompt;
  // Replaces the parent's system prompt when set.
  std::optional<std::string> system_prompt;
  std::uint64_t max_turns = 0;
  // The output-token limit of each of its requests.
  std::uint32_t max_tokens = 0;
  friend bool operator==(const SubAgentConfig&, const SubAgentConfig&) = default;
};

// The outcome of one sub-agent.
struct SubAgentResult {
  std::string name;
  // The final text, or the error text.
  std::string output;
  TokenUsage usage;
  std::uint64_t turns = 0;
  bool is_error = false;
  friend bool operator==(const SubAgentResult&, const SubAgentResult&) = default;
};

}  // namespace quro::types
