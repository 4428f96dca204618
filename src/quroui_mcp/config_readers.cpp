// The readers of the configuration files in which agent tools keep their MCP
// servers exactly (command, arguments, environment, headers), and the
// matching of those entries with what the tools' lists show. No process or
// file work here, so that they can be fuzzed alone.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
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
using api_types::McpStringMap;

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// What an entry's strings are expanded with, and the names left unresolved.
struct Expander {
  ReferenceSyntax syntax;
  const EnvLookup& env;
  std::vector<std::string> unresolved;

  std::string operator()(std::string_view text) {
    return expand_references(text, syntax, env, unresolved);
  }
  // Environment and header values keep their references for the start.
  std::map<std::string, std::string> operator()(std::map<std::string, std::string> values) {
    for (auto& [name, value] : values) {
      value = expand_references(value, syntax, env, unresolved, ReferenceUse::Keep);
    }
    return values;
  }
};

std::string joined_line(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const auto& arg : args) {
    line += ' ';
    line += arg;
  }
  return std::string(base::trim_unicode(line));
}

std::optional<ConfiguredServer> stdio_entry(const std::string& name, const base::Json& entry,
                                            Expander expand, bool with_cwd) {
  const std::string* command = base::string_member(entry, "command");
  if (command == nullptr) return std::nullopt;
  auto args = string_items(member_of(entry, "args"));
  const std::string written = joined_line(*command, args);
  McpStdioTransport stdio{.command = expand(*command), .args = {}, .env = {}};
  for (const auto& arg : args) stdio.args.push_back(expand(arg));
  stdio.env = expand(string_members(member_of(entry, "env")));
  ConfiguredServer out{.name = name,
                       .transport = McpServerTransport(McpStdioTransport{}),
                       .shown_as = {joined_line(stdio.command, stdio.args), written},
                       .unresolved = {},
                       .kind_named = false};
  out.transport = McpServerTransport(std::move(stdio));
  if (const std::string* cwd = with_cwd ? base::string_member(entry, "cwd") : nullptr) {
    out.transport = in_working_folder(std::move(out.transport), expand(*cwd));
  }
  out.unresolved = std::move(expand.unresolved);
  return out;
}

std::optional<ConfiguredServer> remote_entry(const std::string& name, const std::string& url,
                                             bool sse, bool kind_named, const base::Json& entry,
                                             Expander expand) {
  auto headers = expand(string_members(member_of(entry, "headers")));
  std::string expanded_url = expand(url);
  std::vector<std::string> shown_as = {expanded_url, url};
  api_types::McpTransport transport =
      sse ? api_types::McpTransport(
                McpSseTransport{.url = std::move(expanded_url), .headers = std::move(headers)})
          : api_types::McpTransport(
                McpHttpTransport{.url = std::move(expanded_url), .headers = std::move(headers)});
  return ConfiguredServer{.name = name,
                          .transport = McpServerTransport(std::move(transport)),
                          .shown_as = std::move(shown_as),
                          .unresolved = std::move(expand.unresolved),
                          .kind_named = kind_named};
}

// One entry of Claude Code's "mcpServers": "type" says the kind; without
// one, a "command" makes it stdio. Claude Code keeps no working folder.
std::optional<ConfiguredServer> claude_entry(const std::string& name, const base::Json& entry,
                                             const EnvLookup& env) {
  Expander expand{.syntax = ReferenceSyntax::Claude, .env = env, .unresolved = {}};
  const std::string* type = base::string_member(entry, "type");
  if (type == nullptr || *type == "stdio") return stdio_entry(name, entry, expand, false);
  const std::string* url = base::string_member(entry, "url");
  if (url == nullptr || (*type != "http" && *type != "sse")) return std::nullopt;
  return remote_entry(name, *url, *type == "sse", true, entry, expand);
}

std::optional<ConfiguredServer> gemini_entry(const std::string& name, const base::Json& entry,
                                             const EnvLookup& env) {
  Expander expand{.syntax = ReferenceSyntax::Gemini, .env = env, .unresolved = {}};
  if (base::string_member(entry, "command") != nullptr) {
    return stdio_entry(name, entry, expand, true);
  }
  if (const std::string* http_url = base::string_member(entry, "httpUrl")) {
    return remote_entry(name, *http_url, false, true, entry, expand);
  }
  const std::string* url = base::string_member(entry, "url");
  if (url == nullptr) return std::nullopt;
  const std::string* type = base::string_member(entry, "type");
  const bool named = type != nullptr && (*type == "sse" || *type == "http");
  return remote_entry(name, *url, type != nullptr && *type == "sse", named, entry, expand);
}

using EntryReader = std::optional<ConfiguredServer> (*)(const std::string&, const base::Json&,
                                                        const EnvLookup&);

void append_servers(std::vector<ConfiguredServer>& out, const base::Json* servers, EntryReader read,
                    const EnvLookup& env) {
  if (servers == nullptr || !servers->is_object()) return;
  for (const auto& [name, entry] : servers->items()) {
    if (name.empty()) continue;
    if (auto server = read(name, entry, env)) out.push_back(std::move(*server));
  }
}

// The "mcpServers" of a whole document.
McpResult<std::vector<ConfiguredServer>> top_level_servers(McpResult<base::Json> document,
                                                           EntryReader read, const EnvLookup& env) {
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<ConfiguredServer> out;
  append_servers(out, member_of(*document, "mcpServers"), read, env);
  return out;
}

// What the list shows for `transport`: the command line, or the URL.
std::string listed_form(const api_types::McpTransport& transport) {
  if (const auto* stdio = std::get_if<McpStdioTransport>(&transport)) {
    return std::string(base::trim_unicode(stdio->command));
  }
  if (const auto* sse = std::get_if<McpSseTransport>(&transport)) return sse->url;
  return std::get<McpHttpTransport>(transport).url;
}

// The transport `listed` should carry from `configured`, which shows as
// the list shows it.
api_types::McpTransport exact_transport(const api_types::McpTransport& listed,
                                        const ConfiguredServer& configured) {
  const api_types::McpTransport& kept = configured.transport.api();
  const bool listed_stdio = std::holds_alternative<McpStdioTransport>(listed);
  const bool kept_stdio = std::holds_alternative<McpStdioTransport>(kept);
  if (listed_stdio || kept_stdio || configured.kind_named) return kept;
  // The list decides between SSE and HTTP when the file does not say.
  const auto* sse = std::get_if<McpSseTransport>(&kept);
  const auto* http = std::get_if<McpHttpTransport>(&kept);
  const std::string& url = sse != nullptr ? sse->url : http->url;
  const McpStringMap& headers = sse != nullptr ? sse->headers : http->headers;
  if (std::holds_alternative<McpSseTransport>(listed)) {
    return api_types::McpTransport(McpSseTransport{.url = url, .headers = headers});
  }
  return api_types::McpTransport(McpHttpTransport{.url = url, .headers = headers});
}

}  // namespace

McpResult<std::vector<ConfiguredServer>> read_claude_config_servers(std::string_view text,
                                                                    std::string_view project_dir,
                                                                    const EnvLookup& env) {
  auto document = parse_config_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<ConfiguredServer> out;
  if (const base::Json* projects = member_of(*document, "projects")) {
    if (const base::Json* project = member_of(*projects, project_dir)) {
      append_servers(out, member_of(*project, "mcpServers"), claude_entry, env);
    }
  }
  append_servers(out, member_of(*document, "mcpServers"), claude_entry, env);
  return out;
}

McpResult<std::vector<ConfiguredServer>> read_claude_project_servers(std::string_view text,
                                                                     const EnvLookup& env) {
  return top_level_servers(parse_config_json(text), claude_entry, env);
}

McpResult<void> read_claude_project_approval(std::string_view text, ClaudeProjectApproval& into,
                                             std::optional<std::string_view> project_dir) {
  auto document = parse_config_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) {
    return std::unexpected(McpError::Json("Claude Code settings are not a JSON object"));
  }
  const base::Json* settings = &*document;
  if (project_dir) {
    const base::Json* projects = member_of(*document, "projects");
    settings = projects != nullptr ? member_of(*projects, *project_dir) : nullptr;
    if (settings == nullptr) return {};
  }
  if (const base::Json* all = member_of(*settings, "enableAllProjectMcpServers");
      all != nullptr && all->is_boolean()) {
    into.enable_all = all->get<bool>();
  }
  for (auto& name : string_items(member_of(*settings, "enabledMcpjsonServers"))) {
    into.enabled.push_back(std::move(name));
  }
  for (auto& name : string_items(member_of(*settings, "disabledMcpjsonServers"))) {
    into.disabled.push_back(std::move(name));
  }
  return {};
}

void apply_claude_project_approval(std::vector<ConfiguredServer>& project_servers,
                                   const ClaudeProjectApproval& approval) {
  std::erase_if(project_servers, [&](const ConfiguredServer& server) {
    return std::ranges::find(approval.disabled, server.name) != approval.disabled.end();
  });
  if (approval.enable_all) return;
  for (auto& server : project_servers) {
    if (std::ranges::find(approval.enabled, server.name) == approval.enabled.end()) {
      server.note = std::string(kClaudeAwaitingApprovalNote);
    }
  }
}

McpResult<std::vector<ConfiguredServer>> read_gemini_settings_servers(std::string_view text,
                                                                      const EnvLookup& env) {
  return top_level_servers(parse_jsonc(text), gemini_entry, env);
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
    const std::string form = listed_form(shown);
    for (const auto& entry : configured) {
      if (entry.name != server.name ||
          std::ranges::find(entry.shown_as, form) == entry.shown_as.end()) {
        continue;
      }
      server.transport = McpServerTransport(exact_transport(shown, entry));
      if (!entry.unresolved.empty()) server.refusal = unresolved_reason(entry.unresolved);
      break;
    }
  }
}

std::string expand_references(std::string_view text, ReferenceSyntax syntax, const EnvLookup& env,
                              std::vector<std::string>& unresolved, ReferenceUse use) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) break;
    out.append(text.substr(i, dollar - i));
    i = dollar;
    std::string_view reference;  // as written, "$…" or "${…}"
    std::string name;
    std::optional<std::string> fallback;
    if (dollar + 1 < text.size() && text[dollar + 1] == '{') {
      const std::size_t close = text.find('}', dollar + 2);
      if (close == std::string_view::npos) break;
      const std::string_view inner = text.substr(dollar + 2, close - dollar - 2);
      reference = text.substr(dollar, close - dollar + 1);
      const std::size_t sep = inner.find(":-");
      name = std::string(inner.substr(0, sep));
      if (sep != std::string_view::npos) {
        std::string_view rest = inner.substr(sep + 2);
        // Claude Code keeps the text up to a second ":-" as the default.
        if (syntax == ReferenceSyntax::Claude) rest = rest.substr(0, rest.find(":-"));
        fallback = std::string(rest);
      }
    } else if (syntax == ReferenceSyntax::Gemini) {
      std::size_t end = dollar + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      reference = text.substr(dollar, end - dollar);
      name = std::string(reference.substr(1));
    }
    if (name.empty()) {
      // Not a reference: the "$" stands for itself.
      out.push_back('$');
      i = dollar + 1;
      continue;
    }
    i = dollar + reference.size();
    std::optional<std::string> value = env(name);
    const bool empty_counts = syntax == ReferenceSyntax::Claude || !fallback;
    const bool resolved = (value && (!value->empty() || empty_counts)) || fallback;
    if (!resolved && std::ranges::find(unresolved, name) == unresolved.end()) {
      unresolved.push_back(name);
    }
    if (use == ReferenceUse::Keep && runtime::is_env_reference_name(name)) {
      out += runtime::env_reference(name, fallback);
    } else if (value && (!value->empty() || empty_counts)) {
      out += *value;
    } else if (fallback) {
      out += *fallback;
    } else {
      out.append(reference);
    }
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

McpServerTransport in_working_folder(McpServerTransport transport, const std::string& dir) {
  const auto* stdio = std::get_if<McpStdioTransport>(&transport.api());
  if (stdio == nullptr) return transport;
  McpStdioTransport wrapped{
      .command = "/bin/sh",
      .args = {"-c", "cd -- \"$1\" && shift && exec \"$@\"", "sh", dir, stdio->command},
      .env = stdio->env};
  wrapped.args.insert(wrapped.args.end(), stdio->args.begin(), stdio->args.end());
  return McpServerTransport(std::move(wrapped));
}

std::string unresolved_reason(const std::vector<std::string>& names) {
  return runtime::unset_env_reason(names);
}

std::vector<DetectedServer> configured_as_detected(const std::vector<ConfiguredServer>& configured,
                                                   std::string_view note) {
  std::vector<DetectedServer> out;
  for (const auto& entry : configured) {
    if (std::ranges::any_of(out, [&](const auto& s) { return s.name == entry.name; })) continue;
    DetectedServer server{.name = entry.name,
                          .status = std::nullopt,
                          .transport = entry.transport,
                          .enabled = true,
                          .note = entry.note ? fmt::format("{}; {}", note, *entry.note)
                                             : std::string(note),
                          .refusal = std::nullopt};
    if (!entry.unresolved.empty()) server.refusal = unresolved_reason(entry.unresolved);
    out.push_back(std::move(server));
  }
  return out;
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
