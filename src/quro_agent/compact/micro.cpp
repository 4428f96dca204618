#include "quro_agent/compact/micro.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

namespace quro::agent {
namespace {

std::unordered_set<std::string> micro_compactable_set(const config::CompactConfig& config) {
  return {config.compactable_tools.begin(), config.compactable_tools.end()};
}

// (message index, block index) of every live compactable result, oldest first.
std::vector<std::pair<std::size_t, std::size_t>> micro_live_positions(
    const std::vector<types::Message>& messages, const config::CompactConfig& config) {
  const auto names = build_tool_name_map(messages);
  const auto compactable = micro_compactable_set(config);
  std::vector<std::pair<std::size_t, std::size_t>> positions;
  if (names.empty() || compactable.empty()) return positions;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& content = messages[m].content;
    for (std::size_t b = 0; b < content.size(); ++b) {
      if (is_compactable_and_live(content[b], names, compactable)) positions.emplace_back(m, b);
    }
  }
  return positions;
}

}  // namespace

std::unordered_map<std::string, std::string> build_tool_name_map(
    const std::vector<types::Message>& messages) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* call = std::get_if<types::ToolUseBlock>(&block))
        names.insert_or_assign(call->id, call->name);
    }
  }
  return names;
}

bool is_compactable_and_live(const types::ContentBlock& block,
                             const std::unordered_map<std::string, std::string>& names,
                             const std::unordered_set<std::string>& compactable) {
  const auto* result = std::get_if<types::ToolResultBlock>(&block);
  if (result == nullptr || result->content == kToolResultClearedMarker) return false;
  auto name = names.find(result->tool_use_id);
  return name != names.end() && compactable.contains(name->second);
}

bool should_microcompact(const std::vector<types::Message>& messages,
                         const config::CompactConfig& config) {
  return should_microcompact_at(
      messages, config,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

bool should_microcompact_at(const std::vector<types::Message>& messages,
                            const config::CompactConfig& config, types::Timestamp now) {
  if (!config.enabled) return false;

  auto last_assistant = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) {
    return m.role == types::Role::Assistant && m.timestamp.has_value();
  });
  if (last_assistant != messages.rend()) {
    // Whole seconds, rounded toward zero; a time in the future is no gap.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_assistant->timestamp).count();
    if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= config.micro_gap_seconds)
      return true;
  }

  const std::uint64_t keep = config.micro_keep_recent;
  const std::uint64_t limit = keep > std::numeric_limits<std::uint64_t>::max() / 2
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : keep * 2;
  return micro_live_positions(messages, config).size() > limit;
}

MicrocompactOutcome microcompact(std::vector<types::Message>& messages,
                                 const config::CompactConfig& config) {
  const auto positions = micro_live_positions(messages, config);
  const std::uint64_t keep = std::max<std::uint64_t>(config.micro_keep_recent, 1);
  MicrocompactOutcome outcome;
  if (positions.size() <= keep) return outcome;

  const std::size_t to_clear = positions.size() - static_cast<std::size_t>(keep);
  for (std::size_t i = 0; i < to_clear; ++i) {
    auto& result =
        std::get<types::ToolResultBlock>(messages[positions[i].first].content[positions[i].second]);
    outcome.tokens_freed += result.content.size() / 4;
    result.content = std::string(kToolResultClearedMarker);
    ++outcome.cleared;
  }
  return outcome;
}

}  // namespace quro::agent
