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
#include <iterator>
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
// The member `key` of a JSON-RPC message's params, when there is one.
inline const nlohmann::json* param(const nlohmann::json& message, std::string_view key) {
  if (!message.is_object()) return nullptr;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return nullptr;
  const auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}
}  // namespace scripted_agent_detail

// A team turn's prompt as the slot loop builds it: the slot's system prompt
// (a lead's begins with team_header) and "\n\n" before the wake payload on
// the slot's first turn, the payload alone afterwards. The team's own texts come from
// quroui_team/prompts.h; these only take them apart.
inline std::string team_header(std::string_view team_name) {
  return "Team: \"" + std::string(team_name) + "\"\n\n";
}
// The payload of `text` when it begins with `system_prompt` and "\n\n".
inline std::optional<std::string> team_payload_after(std::string_view text,
                                                     std::string_view system_prompt) {
  const std::string head = std::string(system_prompt) + "\n\n";
  if (!text.starts_with(head)) return std::nullopt;
  return std::string(text.substr(head.size()));
}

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
  // A reader may see an entry the agent is still writing (a file write is
  // not atomic for a reader): only lines ended by their "\n" are entries.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(log_path_, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      if (end > at) entries.push_back(nlohmann::json::parse(text.substr(at, end - at)));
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

  // The text of each session/prompt the agent read, in arrival order: the
  // "text" of its text blocks, one after another. Other blocks (resources,
  // images) add nothing; a prompt without text blocks is "".
  std::vector<std::string> prompt_texts() const {
    std::vector<std::string> texts;
    for (const auto& message : received("session/prompt")) {
      std::string text;
      const auto* blocks = scripted_agent_detail::param(message, "prompt");
      if (blocks && blocks->is_array()) {
        for (const auto& block : *blocks) {
          if (!scripted_agent_detail::member_is(block, "type", "text")) continue;
          const auto it = block.find("text");
          if (it != block.end() && it->is_string()) text += it->get_ref<const std::string&>();
        }
      }
      texts.push_back(std::move(text));
    }
    return texts;
  }

  // The "mcpServers" of each session/new the agent read, in arrival order
  // (null for a request without one).
  std::vector<nlohmann::json> session_mcp_servers() const {
    std::vector<nlohmann::json> servers;
    for (const auto& message : received("session/new")) {
      const auto* found = scripted_agent_detail::param(message, "mcpServers");
      servers.push_back(found ? *found : nlohmann::json());
    }
    return servers;
  }

  // The names of the MCP servers of each session/new, in the order given.
  std::vector<std::vector<std::string>> session_mcp_server_names() const {
    std::vector<std::vector<std::string>> names;
    for (const auto& servers : session_mcp_servers()) {
      auto& one = names.emplace_back();
      if (!servers.is_array()) continue;
      for (const auto& server : servers) {
        if (server.is_object() && server.contains("name") && server["name"].is_string())
          one.push_back(server["name"].get<std::string>());
      }
    }
    return names;
  }

 private:
  std::filesystem::path script_path_;
  std::filesystem::path log_path_;
};

}  // namespace quroui::testkit
