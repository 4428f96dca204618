// A minimal ACP agent for tests of the custom-agent probe and the code
// above it: a /bin/sh script using only shell built-ins (it works with PATH
// reduced to a test's own directory) that answers the first request,
// initialize, with a bare result and then reads its input until it closes;
// and the outcome of a connection test as text. Test code only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "quroui_api_types/acp_session.h"

namespace quroui::ai_agent::custom_agent_test {

// Writes the agent as `path` (made executable) and returns that path.
inline std::filesystem::path write_minimal_acp_agent(const std::filesystem::path& path) {
  std::ofstream(path)
      << "#!/bin/sh\n"
         "read -r line\n"
         "rest=${line#*\\\"id\\\":}\n"
         "id=${rest%%[,\\}]*}\n"
         "printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":1}}\\n' "
         "\"$id\"\n"
         "while read -r line; do :; done\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A connection test's outcome as one line: "success", "fail_cli: <error>"
// or "fail_acp: <error>".
inline std::string describe_outcome(const api_types::TryConnectCustomAgentResponse& outcome) {
  if (const auto* cli = std::get_if<api_types::TryConnectFailCli>(&outcome)) {
    return "fail_cli: " + cli->error;
  }
  if (const auto* acp = std::get_if<api_types::TryConnectFailAcp>(&outcome)) {
    return "fail_acp: " + acp->error;
  }
  return "success";
}

}  // namespace quroui::ai_agent::custom_agent_test
