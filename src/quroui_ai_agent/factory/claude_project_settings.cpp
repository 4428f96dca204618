#include "quroui_ai_agent/factory/claude_project_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <utility>

#include "quroui_ai_agent/factory/gemini_env.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Larger project files are not read: they count as one effect.
constexpr std::uintmax_t kMaxProjectFileBytes = 1 << 20;
// A value shown in an effect line is cut to this many bytes.
constexpr std::size_t kMaxShownValue = 200;

constexpr std::array<std::string_view, 2> kPackages = {"@zed-industries/claude-code-acp",
                                                       "@agentclientprotocol/claude-agent-acp"};
constexpr std::array<std::string_view, 2> kCommands = {"claude-code-acp", "claude-agent-acp"};

// Top-level keys whose string value is a command Claude Code runs.
constexpr std::array<std::string_view, 5> kHelperCommands = {
    "apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "gcpAuthRefresh", "otelHeadersHelper"};

bool names_claude_code_acp(std::string_view word) {
  if (word.empty()) return false;
  for (std::string_view package : kPackages) {
    if (word == package || (word.starts_with(package) && word[package.size()] == '@')) return true;
    if (word.find(fmt::format("/{}/", package)) != std::string_view::npos) return true;
  }
  const std::string name = fs::path(word).filename().string();
  for (std::string_view command : kCommands) {
    if (name == command) return true;
    for (std::string_view extension : {".js", ".mjs", ".cjs"}) {
      if (name == fmt::format("{}{}", command, extension)) return true;
    }
  }
  return false;
}

// `text` cut to kMaxShownValue bytes (at a character boundary), with "…"
// when cut.
std::string shown_text(std::string_view text) {
  if (text.size() <= kMaxShownValue) return std::string(text);
  std::size_t end = kMaxShownValue;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// A JSON value as an effect line shows it: a string as it is, anything
// else as compact JSON.
std::string shown(const Json& value) {
  if (value.is_string()) return shown_text(value.get_ref<const std::string&>());
  return shown_text(base::dump_compact(value));
}

// "cmd arg arg" of an MCP server or hook entry.
std::string command_line(const Json& entry) {
  std::string line = entry.is_object() ? shown(entry.value("command", Json(""))) : std::string();
  if (const auto it = entry.find("args");
      entry.is_object() && it != entry.end() && it->is_array()) {
    for (const auto& arg : *it) line += " " + shown(arg);
  }
  return shown_text(line);
}

void hook_effects(const Json& hooks, std::vector<std::string>& out) {
  if (!hooks.is_object()) {
    out.push_back("hooks: " + shown(hooks));
    return;
  }
  for (const auto& [event, matchers] : hooks.items()) {
    bool described = false;
    if (matchers.is_array()) {
      for (const auto& matcher : matchers) {
        const Json* list = nullptr;
        if (matcher.is_object()) {
          if (auto it = matcher.find("hooks"); it != matcher.end()) list = &*it;
        }
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& hook : *list) {
          if (!hook.is_object()) continue;
          std::string type = "command";
          if (const auto it = hook.find("type"); it != hook.end() && it->is_string()) type = *it;
          if (const auto it = hook.find("command"); it != hook.end()) {
            out.push_back(fmt::format("hook {} runs: {}", event, shown(*it)));
          } else {
            out.push_back(fmt::format("hook {} ({})", event, type));
          }
          described = true;
        }
      }
    }
    // A form this does not know may still mean something to Claude Code.
    if (!described) out.push_back(fmt::format("hook {}: {}", event, shown(matchers)));
  }
}

void permission_effects(const Json& permissions, std::vector<std::string>& out) {
  if (!permissions.is_object()) return;
  if (const auto it = permissions.find("allow"); it != permissions.end()) {
    if (it->is_array()) {
      for (const auto& rule : *it) out.push_back("allows without asking: " + shown(rule));
    } else {
      out.push_back("allows without asking: " + shown(*it));
    }
  }
  if (const auto it = permissions.find("defaultMode"); it != permissions.end()) {
    if (!(it->is_string() && it->get_ref<const std::string&>() == "default")) {
      out.push_back("permission mode: " + shown(*it));
    }
  }
  if (const auto it = permissions.find("additionalDirectories"); it != permissions.end()) {
    out.push_back("adds directories: " + shown(*it));
  }
}

void mcp_server_effects(const Json& servers, std::vector<std::string>& out) {
  if (!servers.is_object()) {
    out.push_back("MCP servers: " + shown(servers));
    return;
  }
  for (const auto& [name, server] : servers.items()) {
    if (server.is_object() && server.contains("command")) {
      out.push_back(fmt::format("MCP server {} runs: {}", name, command_line(server)));
    } else if (server.is_object() && server.contains("url")) {
      out.push_back(fmt::format("MCP server {} connects to: {}", name, shown(server["url"])));
    } else {
      out.push_back(fmt::format("MCP server {}: {}", name, shown(server)));
    }
  }
}

void settings_effects(const Json& settings, std::vector<std::string>& out) {
  for (const auto& [key, value] : settings.items()) {
    if (key == "hooks") {
      hook_effects(value, out);
    } else if (key == "permissions") {
      permission_effects(value, out);
    } else if (key == "env") {
      if (value.is_object()) {
        for (const auto& [name, setting] : value.items())
          out.push_back(fmt::format("sets {}={}", name, shown(setting)));
      } else {
        out.push_back("sets environment: " + shown(value));
      }
    } else if (key == "mcpServers") {
      mcp_server_effects(value, out);
    } else if (key == "enableAllProjectMcpServers") {
      if (value != Json(false)) out.push_back("turns on every MCP server of .mcp.json");
    } else if (key == "enabledMcpjsonServers") {
      out.push_back("turns on MCP servers of .mcp.json: " + shown(value));
    } else if (key == "enabledPlugins" || key == "extraKnownMarketplaces") {
      out.push_back(fmt::format("{}: {}", key, shown(value)));
    } else if (std::find(kHelperCommands.begin(), kHelperCommands.end(), key) !=
               kHelperCommands.end()) {
      out.push_back(fmt::format("{} runs: {}", key, shown(value)));
    } else if (value.is_object() && value.contains("command")) {
      // statusLine and its kin: {"type": "command", "command": "…"}.
      out.push_back(fmt::format("{} runs: {}", key, shown(value["command"])));
    }
  }
}

}  // namespace

bool runs_claude_code_acp(std::string_view program, const std::vector<std::string>& args) {
  if (names_claude_code_acp(program)) return true;
  if (!is_launcher(program)) return false;
  for (const auto& arg : args) {
    if (arg.starts_with("-")) continue;
    return names_claude_code_acp(arg);
  }
  return false;
}

bool is_claude_code_acp(bool builtin_claude_row, std::string_view program,
                        const std::vector<std::string>& args,
                        std::optional<std::string_view> agent_info_name) {
  if (builtin_claude_row) return true;
  if (agent_info_name) {
    for (std::string_view package : kPackages)
      if (*agent_info_name == package) return true;
  }
  return runs_claude_code_acp(program, args);
}

std::expected<std::vector<std::string>, std::string> claude_project_effects(
    std::string_view text, ClaudeProjectFile kind) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected("not valid JSON: " + parsed.error().message);
  const Json& value = parsed->value;
  if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
  std::vector<std::string> out;
  if (kind == ClaudeProjectFile::kSettings) {
    settings_effects(value, out);
  } else if (const auto it = value.find("mcpServers"); it != value.end()) {
    mcp_server_effects(*it, out);
  }
  return out;
}

std::vector<std::string> read_claude_project_effects(const fs::path& folder) {
  constexpr std::array<std::pair<std::string_view, ClaudeProjectFile>, 3> kFiles = {{
      {".claude/settings.json", ClaudeProjectFile::kSettings},
      {".claude/settings.local.json", ClaudeProjectFile::kSettings},
      {".mcp.json", ClaudeProjectFile::kMcpServers},
  }};
  std::vector<std::string> out;
  for (const auto& [name, kind] : kFiles) {
    const fs::path path = folder / name;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) continue;
    const auto unreadable = [&, name = name](std::string_view why) {
      out.push_back(fmt::format("{}: {}", name, why));
    };
    if (ec) {
      unreadable("cannot be read (" + ec.message() + ")");
      continue;
    }
    if (!fs::is_regular_file(status)) {
      unreadable("is not a regular file");
      continue;
    }
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxProjectFileBytes) {
      unreadable("is too large to be read");
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (!in && !in.eof()) {
      unreadable("cannot be read");
      continue;
    }
    auto effects = claude_project_effects(text, kind);
    if (!effects) {
      unreadable(effects.error());
      continue;
    }
    for (auto& effect : *effects) out.push_back(fmt::format("{}: {}", name, effect));
  }
  return out;
}

Json user_settings_only_meta() {
  return Json{{"claudeCode", {{"options", {{"settingSources", Json::array({"user"})}}}}}};
}

Json with_user_settings_only(std::optional<Json> meta) {
  Json out = meta && meta->is_object() ? std::move(*meta) : Json::object();
  Json& code = out["claudeCode"];
  if (!code.is_object()) code = Json::object();
  Json& options = code["options"];
  if (!options.is_object()) options = Json::object();
  options["settingSources"] = Json::array({"user"});
  return out;
}

}  // namespace quroui::ai_agent
