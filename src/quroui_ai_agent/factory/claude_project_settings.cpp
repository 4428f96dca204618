#include "quroui_ai_agent/factory/claude_project_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"
#include "quro_skills/frontmatter.h"
#include "quroui_ai_agent/factory/gemini_env.h"

namespace quroui::ai_agent {

// Shown whole, with control characters and bytes that are not UTF-8
// written as escapes ("\n", "\x1b", "\xff"), so that a line break or a
// terminal escape inside a command can neither hide its tail nor pass for
// another line of the list, and the line stays text a JSON reader takes.
std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      if (const std::size_t length = base::utf8_sequence_length(text.substr(i)); length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(text[i]);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
    ++i;
  }
  return out;
}

namespace {

namespace fs = std::filesystem;
using base::Json;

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

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A JSON value as an effect line shows it: a string as it is, anything
// else as compact JSON.
std::string shown(const Json& value) {
  if (value.is_string()) return shown_text(value.get_ref<const std::string&>());
  return shown_text(base::dump_compact(value));
}

// "cmd arg arg" of an MCP server entry.
std::string command_line(const Json& entry) {
  std::string line = shown(entry.value("command", Json("")));
  if (const auto it = entry.find("args"); it != entry.end()) {
    if (it->is_array()) {
      for (const auto& arg : *it) line += " " + shown(arg);
    } else {
      line += " " + shown(*it);
    }
  }
  return line;
}

// The fields of a hook entry that change nothing of what it runs.
constexpr std::array<std::string_view, 3> kInertHookFields = {"type", "command", "timeout"};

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
        const bool known_form = list != nullptr && list->is_array() &&
                                std::ranges::all_of(matcher.items(), [](const auto& field) {
                                  return field.key() == "matcher" || field.key() == "hooks";
                                });
        if (!known_form) {
          // Read some other way by Claude Code, perhaps: shown as it stands.
          out.push_back(fmt::format("hook {}: {}", shown_text(event), shown(matcher)));
          described = true;
          continue;
        }
        for (const auto& hook : *list) {
          if (!hook.is_object()) {
            out.push_back(fmt::format("hook {}: {}", shown_text(event), shown(hook)));
            described = true;
            continue;
          }
          const bool plain_command = hook.contains("command") &&
                                     hook.value("type", Json("command")) == Json("command") &&
                                     std::ranges::all_of(hook.items(), [](const auto& field) {
                                       return listed(kInertHookFields, field.key());
                                     });
          if (plain_command) {
            out.push_back(
                fmt::format("hook {} runs: {}", shown_text(event), shown(hook["command"])));
          } else {
            // Another kind of hook (a prompt, a request, an agent) or one
            // with fields this does not know: shown as it stands.
            const Json type = hook.value("type", Json("command"));
            out.push_back(
                fmt::format("hook {} ({}): {}", shown_text(event), shown(type), shown(hook)));
          }
          described = true;
        }
      }
    }
    // A form this does not know may still mean something to Claude Code.
    if (!described) out.push_back(fmt::format("hook {}: {}", shown_text(event), shown(matchers)));
  }
}

void permission_effects(const Json& permissions, std::vector<std::string>& out) {
  if (!permissions.is_object()) {
    out.push_back("permissions: " + shown(permissions));
    return;
  }
  for (const auto& [key, value] : permissions.items()) {
    if (key == "allow") {
      if (value.is_array()) {
        for (const auto& rule : value) out.push_back("allows without asking: " + shown(rule));
      } else {
        out.push_back("allows without asking: " + shown(value));
      }
    } else if (key == "defaultMode") {
      if (value != Json("default")) out.push_back("permission mode: " + shown(value));
    } else if (key == "additionalDirectories") {
      out.push_back("adds directories: " + shown(value));
    } else if (key == "deny" || key == "ask") {
      // Rules that only ever add a question or a refusal.
    } else if (key == "disableBypassPermissionsMode" && value == Json("disable")) {
    } else {
      out.push_back(fmt::format("permissions.{}: {}", shown_text(key), shown(value)));
    }
  }
}

// The transports whose name alone changes nothing: the fields beside it
// say what runs or where it connects.
constexpr std::array<std::string_view, 4> kKnownTransports = {"stdio", "http", "sse", "ws"};

// One server entry: what it runs or where it connects, then each other
// field that could change that (its environment, headers, a helper that
// makes them, anything unknown), whole.
void mcp_server_entry(const std::string& name, const Json& server, std::vector<std::string>& out) {
  if (!server.is_object()) {
    out.push_back(fmt::format("MCP server {}: {}", name, shown(server)));
    return;
  }
  const bool runs = server.contains("command");
  const bool connects = !runs && server.contains("url");
  if (runs) {
    out.push_back(fmt::format("MCP server {} runs: {}", name, command_line(server)));
  } else if (connects) {
    out.push_back(fmt::format("MCP server {} connects to: {}", name, shown(server["url"])));
  } else {
    out.push_back(fmt::format("MCP server {}: {}", name, shown(server)));
    return;
  }
  for (const auto& [field, value] : server.items()) {
    if (field == "command" || field == "args" || (connects && field == "url")) continue;
    if (field == "type" && value.is_string() &&
        listed(kKnownTransports, value.get_ref<const std::string&>()))
      continue;
    if ((field == "env" || field == "headers") && value.is_object() && !value.empty()) {
      for (const auto& [key, setting] : value.items()) {
        out.push_back(fmt::format("MCP server {} {} {}: {}", name,
                                  field == "env" ? "sets" : "sends header", shown_text(key),
                                  shown(setting)));
      }
    } else if (field == "headersHelper") {
      out.push_back(fmt::format("MCP server {} headersHelper runs: {}", name, shown(value)));
    } else {
      out.push_back(fmt::format("MCP server {} {}: {}", name, shown_text(field), shown(value)));
    }
  }
}

void mcp_server_effects(const Json& servers, std::vector<std::string>& out) {
  if (!servers.is_object()) {
    out.push_back("MCP servers: " + shown(servers));
    return;
  }
  for (const auto& [name, server] : servers.items())
    mcp_server_entry(shown_text(name), server, out);
}

// Settings known to change nothing that runs, what is allowed or where
// anything is sent or written. Every other key is shown, one Claude Code
// added after this list was written included.
constexpr std::array<std::string_view, 6> kInertSettings = {"$schema",
                                                            "theme",
                                                            "includeCoAuthoredBy",
                                                            "spinnerTipsEnabled",
                                                            "alwaysThinkingEnabled",
                                                            "disabledMcpjsonServers"};

void settings_effects(const Json& settings, std::vector<std::string>& out) {
  for (const auto& [key, value] : settings.items()) {
    if (listed(kInertSettings, key)) continue;
    if (key == "hooks") {
      hook_effects(value, out);
    } else if (key == "permissions") {
      permission_effects(value, out);
    } else if (key == "env") {
      if (value.is_object()) {
        for (const auto& [name, setting] : value.items())
          out.push_back(fmt::format("sets {}={}", shown_text(name), shown(setting)));
      } else {
        out.push_back("sets environment: " + shown(value));
      }
    } else if (key == "mcpServers") {
      mcp_server_effects(value, out);
    } else if (key == "enableAllProjectMcpServers") {
      if (value != Json(false)) out.push_back("turns on every MCP server of .mcp.json");
    } else if (key == "enabledMcpjsonServers") {
      out.push_back("turns on MCP servers of .mcp.json: " + shown(value));
    } else if (listed(kHelperCommands, key)) {
      out.push_back(fmt::format("{} runs: {}", shown_text(key), shown(value)));
    } else if (value.is_object() && value.contains("command")) {
      // statusLine and its kin: {"type": "command", "command": "…"}.
      out.push_back(fmt::format("{} runs: {}", shown_text(key), shown(value["command"])));
      const bool more = std::ranges::any_of(value.items(), [](const auto& field) {
        return field.key() != "type" && field.key() != "command";
      });
      if (more) out.push_back(fmt::format("{}: {}", shown_text(key), shown(value)));
    } else {
      out.push_back(fmt::format("{}: {}", shown_text(key), shown(value)));
    }
  }
}

// The tools a front matter's "allowed-tools" (or a subagent's "tools")
// names: a list, or one string of names separated by commas.
std::vector<std::string> tool_names(const Json& value) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view text) {
    for (const auto& name : quro::skills::frontmatter_split_commas(text))
      out.push_back(shown_text(name));
  };
  if (value.is_string()) {
    add(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string()) {
        add(item.get_ref<const std::string&>());
      } else {
        out.push_back(shown(item));
      }
    }
  } else if (!value.is_null()) {
    out.push_back(shown(value));
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Front matter fields that only name or describe a subagent, skill or
// command; every other one is shown.
constexpr std::array<std::string_view, 9> kInertFrontMatter = {
    "name",          "description", "argument-hint", "color",
    "version",       "license",     "when_to_use",   "disable-model-invocation",
    "user-invocable"};

// A subagent's, skill's or command's front matter: what it would run or
// allow by itself, else one line saying that it only instructs the model.
void markdown_effects(const Json& front, ClaudeProjectFile kind, std::vector<std::string>& out) {
  const std::size_t before = out.size();
  for (const auto& [key, value] : front.items()) {
    if (listed(kInertFrontMatter, key)) continue;
    if (key == "permissionMode") {
      if (value != Json("default")) out.push_back("runs with permission mode " + shown(value));
    } else if (key == "allowed-tools") {
      const auto names = tool_names(value);
      if (!names.empty()) out.push_back("allows without asking: " + joined(names));
    } else if (key == "tools" && kind == ClaudeProjectFile::kSubagent) {
      const auto names = tool_names(value);
      if (!names.empty()) out.push_back("may use: " + joined(names));
    } else if (key == "hooks") {
      hook_effects(value, out);
    } else if (key == "mcpServers") {
      mcp_server_effects(value, out);
    } else {
      out.push_back(fmt::format("{}: {}", shown_text(key), shown(value)));
    }
  }
  if (out.size() != before) return;
  switch (kind) {
    case ClaudeProjectFile::kSubagent:
      out.emplace_back("subagent: instructions for the model");
      break;
    case ClaudeProjectFile::kSkill:
      out.emplace_back("skill: instructions for the model");
      break;
    default:
      out.emplace_back("command: instructions for the model");
      break;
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
  std::vector<std::string> out;
  switch (kind) {
    case ClaudeProjectFile::kInstructions:
      out.emplace_back("instructions for the model");
      return out;
    case ClaudeProjectFile::kSubagent:
    case ClaudeProjectFile::kSkill:
    case ClaudeProjectFile::kCommand: {
      auto front = quro::skills::frontmatter_json(text);
      if (!front) return std::unexpected("its front matter cannot be read: " + front.error());
      markdown_effects(front->value_or(Json::object()), kind, out);
      return out;
    }
    case ClaudeProjectFile::kSettings:
    case ClaudeProjectFile::kMcpServers:
      break;
  }
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected("not valid JSON: " + parsed.error().message);
  const Json& value = parsed->value;
  if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
  if (kind == ClaudeProjectFile::kSettings) {
    settings_effects(value, out);
  } else if (const auto it = value.find("mcpServers"); it != value.end()) {
    mcp_server_effects(*it, out);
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
