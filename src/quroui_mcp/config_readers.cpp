// The readers of the configuration files in which agent tools keep their MCP
// servers exactly (command, arguments, environment, headers), and the
// matching of those entries with what the tools' lists show. No process or
// file work here, so that they can be fuzzed alone.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/json.h"
#include "base/utf8.h"
#include "quroui_mcp/adapter_cli.h"
#include "quroui_mcp/adapter_files.h"
#include "quroui_mcp/adapter_opencode.h"

namespace quroui::mcp {
namespace {

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;

std::optional<ConfiguredServer> stdio_entry(const std::string& name, const base::Json& entry) {
  const std::string* command = base::string_member(entry, "command");
  if (command == nullptr) return std::nullopt;
  return ConfiguredServer{.name = name,
                          .transport = McpServerTransport(McpStdioTransport{
                              .command = *command,
                              .args = string_items(member_of(entry, "args")),
                              .env = string_members(member_of(entry, "env")),
                          })};
}

std::optional<ConfiguredServer> remote_entry(const std::string& name, const std::string& url,
                                             bool sse, const base::Json& entry) {
  auto headers = string_members(member_of(entry, "headers"));
  api_types::McpTransport transport =
      sse ? api_types::McpTransport(McpSseTransport{.url = url, .headers = std::move(headers)})
          : api_types::McpTransport(McpHttpTransport{.url = url, .headers = std::move(headers)});
  return ConfiguredServer{.name = name, .transport = McpServerTransport(std::move(transport))};
}

// One entry of Claude Code's "mcpServers": "type" says the kind; without
// one, a "command" makes it stdio.
std::optional<ConfiguredServer> claude_entry(const std::string& name, const base::Json& entry) {
  const std::string* type = base::string_member(entry, "type");
  if (type == nullptr || *type == "stdio") return stdio_entry(name, entry);
  const std::string* url = base::string_member(entry, "url");
  if (url == nullptr || (*type != "http" && *type != "sse")) return std::nullopt;
  return remote_entry(name, *url, *type == "sse", entry);
}

std::optional<ConfiguredServer> gemini_entry(const std::string& name, const base::Json& entry) {
  if (base::string_member(entry, "command") != nullptr) return stdio_entry(name, entry);
  if (const std::string* http_url = base::string_member(entry, "httpUrl")) {
    return remote_entry(name, *http_url, false, entry);
  }
  const std::string* url = base::string_member(entry, "url");
  if (url == nullptr) return std::nullopt;
  const std::string* type = base::string_member(entry, "type");
  return remote_entry(name, *url, type != nullptr && *type == "sse", entry);
}

using EntryReader = std::optional<ConfiguredServer> (*)(const std::string&, const base::Json&);

void append_servers(std::vector<ConfiguredServer>& out, const base::Json* servers,
                    EntryReader read) {
  if (servers == nullptr || !servers->is_object()) return;
  for (const auto& [name, entry] : servers->items()) {
    if (name.empty()) continue;
    if (auto server = read(name, entry)) out.push_back(std::move(*server));
  }
}

// The "mcpServers" of a whole document.
McpResult<std::vector<ConfiguredServer>> top_level_servers(McpResult<base::Json> document,
                                                           EntryReader read) {
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<ConfiguredServer> out;
  append_servers(out, member_of(*document, "mcpServers"), read);
  return out;
}

// What a list shows for a stdio server: its command and arguments joined by
// blanks, trimmed.
std::string shown_command_line(const McpStdioTransport& stdio) {
  std::string line = stdio.command;
  for (const auto& arg : stdio.args) {
    line += ' ';
    line += arg;
  }
  return std::string(base::trim_unicode(line));
}

// The URL and headers of an SSE or HTTP transport; none for stdio.
struct RemoteParts {
  const std::string* url;
  std::map<std::string, std::string>* headers;
};
RemoteParts remote_parts(api_types::McpTransport& transport) {
  if (auto* sse = std::get_if<McpSseTransport>(&transport)) return {&sse->url, &sse->headers};
  if (auto* http = std::get_if<McpHttpTransport>(&transport)) return {&http->url, &http->headers};
  return {nullptr, nullptr};
}

// The transport `listed` should carry from `configured`, or none when the
// entry is not what the list shows.
std::optional<api_types::McpTransport> exact_transport(const api_types::McpTransport& listed,
                                                       api_types::McpTransport configured) {
  if (const auto* shown = std::get_if<McpStdioTransport>(&listed)) {
    const auto* kept = std::get_if<McpStdioTransport>(&configured);
    if (kept == nullptr || shown_command_line(*kept) != base::trim_unicode(shown->command)) {
      return std::nullopt;
    }
    return configured;
  }
  api_types::McpTransport out = listed;
  RemoteParts shown = remote_parts(out);
  RemoteParts kept = remote_parts(configured);
  if (kept.url == nullptr || *shown.url != *kept.url) return std::nullopt;
  *shown.headers = std::move(*kept.headers);
  return out;
}

}  // namespace

McpResult<std::vector<ConfiguredServer>> read_claude_config_servers(std::string_view text,
                                                                    std::string_view project_dir) {
  auto document = parse_config_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<ConfiguredServer> out;
  if (const base::Json* projects = member_of(*document, "projects")) {
    if (const base::Json* project = member_of(*projects, project_dir)) {
      append_servers(out, member_of(*project, "mcpServers"), claude_entry);
    }
  }
  append_servers(out, member_of(*document, "mcpServers"), claude_entry);
  return out;
}

McpResult<std::vector<ConfiguredServer>> read_claude_project_servers(std::string_view text) {
  return top_level_servers(parse_config_json(text), claude_entry);
}

McpResult<std::vector<ConfiguredServer>> read_gemini_settings_servers(std::string_view text) {
  return top_level_servers(parse_jsonc(text), gemini_entry);
}

McpResult<std::vector<std::string>> read_gemini_disabled_names(std::string_view text) {
  auto document = parse_config_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) {
    return std::unexpected(McpError::Json(
        fmt::format("invalid type: {}, expected a map", base::describe_unexpected(*document))));
  }
  std::vector<std::string> out;
  for (const auto& [name, state] : document->items()) {
    const base::Json* enabled = member_of(state, "enabled");
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) {
      out.push_back(base::utf8_to_lower(base::trim_unicode(name)));
    }
  }
  return out;
}

void apply_configured_transports(std::vector<DetectedServer>& listed,
                                 const std::vector<ConfiguredServer>& configured) {
  for (auto& server : listed) {
    const auto& shown = server.transport.api();
    for (const auto& entry : configured) {
      if (entry.name != server.name) continue;
      if (auto exact = exact_transport(shown, entry.transport.api())) {
        server.transport = McpServerTransport(std::move(*exact));
        break;
      }
    }
  }
}

void mark_trust_disabled(std::vector<DetectedServer>& listed,
                         const std::vector<std::string>& disabled_names) {
  for (auto& server : listed) {
    if (server.enabled || server.status != "Disabled") continue;
    const std::string key = base::utf8_to_lower(base::trim_unicode(server.name));
    if (std::ranges::find(disabled_names, key) != disabled_names.end()) continue;
    server.enabled = true;
    server.status = std::nullopt;
    server.note = std::string(kGeminiTrustNote);
  }
}

}  // namespace quroui::mcp
