// The command line of an agent process: what the agent factory, the
// custom-agent probe and the agent manager ask the process launcher to run.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quroui::api_types {

struct CommandSpec {
  // A bare name (neither '/' nor '\') is looked up on PATH; anything else
  // is used as it is.
  std::string program;
  std::vector<std::string> args;
  // Variables for this agent alone, applied last and in order: a later
  // pair of the same name wins, and nothing is filtered out.
  std::vector<std::pair<std::string, std::string>> env;
  // The working directory (the conversation's workspace); absent: the
  // backend's own.
  std::optional<std::string> cwd;

  friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};

}  // namespace quroui::api_types
