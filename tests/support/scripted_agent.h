// The scripted ACP agent (tests/acp_agent/scripted_agent.mjs, written on the
// official SDK) as C++ tests use it: write a script, start the agent from
// the argument vector and environment given here, read its log back. The
// script format and the log entries are described in
// tests/acp_agent/README.md.
//
//   TempDir dir("acp_client_test");
//   ScriptedAgent agent(dir.path(), {{"methods", {{"session/prompt",
//       Json::array({{{"step", "chunks"}, {"count", 3}}})}}}});
//   ... start agent.argv() with agent.env() as the client under test would ...
//   EXPECT_EQ(agent.received("initialize").at(0)["params"]["protocolVersion"], 1);
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.h"

#ifndef QUROUI_SOURCE_DIR
#error "support/scripted_agent.h needs QUROUI_SOURCE_DIR (the source tree's root)"
#endif

namespace quroui::testkit {

namespace scripted_agent_detail {
// `object`'s member `key` when it is a string equal to `value`.
inline bool member_is(const nlohmann::json& object, std::string_view key, std::string_view value) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}
}  // namespace scripted_agent_detail

// The agent program inside the source tree.
inline std::filesystem::path scripted_agent_program() {
  return std::filesystem::path(QUROUI_SOURCE_DIR) / "tests" / "acp_agent" / "scripted_agent.mjs";
}

// The folder whose node_modules holds @agentclientprotocol/sdk: $ACP_SDK_ROOT
// when set, else the test peers that scripts/setup-node-peers.sh installs.
inline std::filesystem::path acp_sdk_root() {
  if (const char* root = std::getenv("ACP_SDK_ROOT"); root && *root) return root;
  return std::filesystem::path(QUROUI_SOURCE_DIR) / ".node-peers";
}

// Why the agent cannot run on this machine (node not on PATH, SDK not
// installed), or nullopt when it can: for GTEST_SKIP().
inline std::optional<std::string> scripted_agent_unavailable() {
  if (!find_executable("node")) return "node is not on PATH";
  const auto sdk =
      acp_sdk_root() / "node_modules" / "@agentclientprotocol" / "sdk" / "package.json";
  if (!std::filesystem::exists(sdk))
    return "@agentclientprotocol/sdk is not installed at " + sdk.string();
  return std::nullopt;
}

// One agent's script and log inside a test's directory. The constructor
// writes `dir`/script.json, adding "log": `dir`/agent.log unless the script
// names its own log. Several agents need several directories.
class ScriptedAgent {
 public:
  ScriptedAgent(std::filesystem::path dir, nlohmann::json script)
      : script_path_(dir / "script.json"), log_path_(dir / "agent.log") {
    if (script.contains("log")) {
      log_path_ = script["log"].get<std::string>();
    } else {
      script["log"] = log_path_.string();
    }
    std::ofstream out(script_path_, std::ios::trunc);
    out << script.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + script_path_.string());
  }

  const std::filesystem::path& script_path() const { return script_path_; }
  const std::filesystem::path& log_path() const { return log_path_; }

  // The command that starts the agent: node, the program, the script.
  std::vector<std::string> argv() const {
    return {"node", scripted_agent_program().string(), script_path_.string()};
  }
  // "NAME=value" entries the agent needs on top of a usual environment.
  std::vector<std::string> env() const { return {"ACP_SDK_ROOT=" + acp_sdk_root().string()}; }

  // Writes an executable `path` that runs this agent under whatever name
  // the caller gives it (a program on PATH, a catalogue row's command):
  // node, found on PATH, loads the agent with this script, and the
  // environment reaches it untouched (no shell in between).
  void install_as(const std::filesystem::path& path) const {
    {
      std::ofstream out(path, std::ios::trunc);
      out << "#!/usr/bin/env node\n"
          << "process.argv.splice(2, process.argv.length, " << nlohmann::json(script_path_.string())
          << ");\n"
          << "process.env.ACP_SDK_ROOT = process.env.ACP_SDK_ROOT || "
          << nlohmann::json(acp_sdk_root().string()) << ";\n"
          << "import(" << nlohmann::json("file://" + scripted_agent_program().string()) << ");\n";
      if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  }

  // Every log entry so far, in order ({} when the agent has not started).
  // Each line is written whole, so reading while the agent runs is safe.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
    }
    return entries;
  }

  // The log entries whose "event" is `event` ("stdin_closed", "cancel",
  // "client_result", "client_error", "exception", ...).
  std::vector<nlohmann::json> events(std::string_view event) const {
    std::vector<nlohmann::json> found;
    for (auto& entry : log()) {
      if (scripted_agent_detail::member_is(entry, "event", event))
        found.push_back(std::move(entry));
    }
    return found;
  }

  // The raw lines the agent read from stdin, byte for byte (without "\n").
  std::vector<std::string> received_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : events("recv")) lines.push_back(entry["line"].get<std::string>());
    return lines;
  }

  // The messages the agent read whose JSON-RPC "method" is `method`, parsed,
  // in arrival order; lines that are not JSON are left out.
  std::vector<nlohmann::json> received(std::string_view method) const {
    std::vector<nlohmann::json> found;
    for (const auto& line : received_lines()) {
      auto message = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (scripted_agent_detail::member_is(message, "method", method))
        found.push_back(std::move(message));
    }
    return found;
  }

 private:
  std::filesystem::path script_path_;
  std::filesystem::path log_path_;
};

}  // namespace quroui::testkit
