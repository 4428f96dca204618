// The readers of what agent tools print and keep: their server lists and
// configuration files, with no process, file or network work of their own,
// so that they can be fuzzed alone.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/json.h"
#include "base/utf8.h"
#include "quroui_mcp/adapter.h"
#include "quroui_mcp/adapter_cli.h"
#include "quroui_mcp/adapter_files.h"
#include "quroui_mcp/adapter_opencode.h"
#include "quroui_mcp/adapter_qurors.h"
#include "quroui_mcp/runner.h"

namespace quroui::mcp {
namespace {

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;
using Strings = std::vector<std::string>;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed_text(std::string_view text) { return base::trim_unicode(text); }

std::optional<DetectedServer> read_standard_line(std::string_view raw) {
  std::string_view line = trimmed_text(raw);
  if (line.size() < 3) return std::nullopt;
  // "✓" and "✗" for connected and not; Gemini's CLI marks the servers it
  // will not start (a folder it does not trust) with "○".
  constexpr std::string_view kMarks[] = {"\u2713", "\u2717", "\u25CB"};
  const auto mark = std::ranges::find_if(
      kMarks, [&](std::string_view candidate) { return line.starts_with(candidate); });
  if (mark == std::end(kMarks)) return std::nullopt;
  line.remove_prefix(mark->size());
  line = trimmed_text(line);
  std::size_t dash = line.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::string status = clean_status(line.substr(dash + 3));
  std::string_view head = line.substr(0, dash);
  std::size_t colon = head.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = trimmed_text(head.substr(0, colon));
  if (name.empty()) return std::nullopt;
  std::string_view description = trimmed_text(head.substr(colon + 1));
  std::size_t open = description.rfind('(');
  std::size_t close = description.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return std::nullopt;
  }
  std::string_view word = trimmed_text(description.substr(open + 1, close - open - 1));
  std::string target(trimmed_text(description.substr(0, open)));
  api_types::McpTransport transport;
  if (word == "stdio") {
    transport = api_types::McpStdioTransport{.command = std::move(target)};
  } else if (word == "sse") {
    transport = api_types::McpSseTransport{.url = std::move(target)};
  } else if (word == "http" || word == "streamable_http") {
    transport = api_types::McpHttpTransport{.url = std::move(target)};
  } else {
    return std::nullopt;
  }
  DetectedServer server{.name = std::string(name),
                        .status = std::nullopt,
                        .transport = McpServerTransport(std::move(transport)),
                        .enabled = false};
  if (ascii_iequals(status, "connected")) {
    server.enabled = true;
  } else {
    server.status = std::move(status);
  }
  return server;
}

bool is_status_mark(char32_t cp) {
  switch (cp) {
    case U' ':
    case U'!':
    case U'*':
    case U'-':
    case U':':
    case U'[':
    case U']':
    case U'\u2713':
    case U'\u2714':
    case U'\u2717':
    case U'\u2718':
    case U'\u2022':
      return true;
    default:
      return base::is_unicode_whitespace(cp);
  }
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

DetectedServer remote_server(std::string name, bool sse, std::string url,
                             std::map<std::string, std::string> headers = {}) {
  api_types::McpTransport transport =
      sse ? api_types::McpTransport(
                McpSseTransport{.url = std::move(url), .headers = std::move(headers)})
          : api_types::McpTransport(
                McpHttpTransport{.url = std::move(url), .headers = std::move(headers)});
  return DetectedServer{.name = std::move(name),
                        .status = std::nullopt,
                        .transport = McpServerTransport(std::move(transport)),
                        .enabled = true};
}

DetectedServer stdio_server(std::string name, std::string command, Strings args,
                            std::map<std::string, std::string> env) {
  return DetectedServer{
      .name = std::move(name),
      .status = std::nullopt,
      .transport = McpServerTransport(McpStdioTransport{
          .command = std::move(command), .args = std::move(args), .env = std::move(env)}),
      .enabled = true};
}

std::optional<DetectedServer> read_claude_line(std::string_view raw) {
  std::string_view line = base::trim_unicode(raw);
  std::size_t dash = line.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::string status = clean_status(line.substr(dash + 3));
  std::string_view head = line.substr(0, dash);
  std::size_t sep = head.find(": ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view name = base::trim_unicode(head.substr(0, sep));
  std::string_view target = base::trim_unicode(head.substr(sep + 2));
  if (name.empty() || target.empty()) return std::nullopt;
  // The list names the kind after the URL; a URL without that mark is SSE
  // when its path ends in "/sse".
  std::optional<bool> marked_sse;
  if (target.ends_with(" (HTTP)")) {
    target.remove_suffix(7);
    marked_sse = false;
  } else if (target.ends_with(" (SSE)")) {
    target.remove_suffix(6);
    marked_sse = true;
  }
  target = base::trim_unicode(target);
  DetectedServer server =
      target.starts_with("http://") || target.starts_with("https://")
          ? remote_server(std::string(name), marked_sse.value_or(target.ends_with("/sse")),
                          std::string(target))
          : stdio_server(std::string(name), std::string(target), {}, {});
  bool plugin = name.starts_with("plugin:");
  bool connected = equals_ignoring_ascii_case(status, "connected");
  server.enabled = connected && !plugin;
  if (plugin) {
    server.status = "Plugin-managed MCP";
  } else if (!connected) {
    server.status = std::move(status);
  }
  return server;
}

std::map<std::string, std::string> string_values(const toml::node* node) {
  std::map<std::string, std::string> out;
  const toml::table* table = node != nullptr ? node->as_table() : nullptr;
  if (table == nullptr) return out;
  for (const auto& [key, value] : *table) {
    if (const auto* text = value.as_string()) out.emplace(std::string(key.str()), text->get());
  }
  return out;
}

std::vector<std::string> string_array(const toml::node* node) {
  std::vector<std::string> out;
  const toml::array* array = node != nullptr ? node->as_array() : nullptr;
  if (array == nullptr) return out;
  for (const auto& item : *array) {
    if (const auto* text = item.as_string()) out.push_back(text->get());
  }
  return out;
}

const std::string* toml_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  const auto* value = node != nullptr ? node->as_string() : nullptr;
  return value != nullptr ? &value->get() : nullptr;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size()) {
        char f = text[j];
        bool final_char = (f >= 'A' && f <= 'Z') || (f >= 'a' && f <= 'z') || f == '@' || f == '~';
        ++j;
        if (final_char) break;
      }
      i = j;
      continue;
    }
    // A lone ESC goes; what follows it is read as usual.
    ++i;
  }
  return out;
}

std::vector<DetectedServer> read_list_lines(
    std::string_view output, std::optional<DetectedServer> (*read_line)(std::string_view)) {
  std::string text = strip_ansi(output);
  std::vector<DetectedServer> servers;
  std::string_view rest = text;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (auto server = read_line(line)) servers.push_back(std::move(*server));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return servers;
}

std::vector<DetectedServer> parse_standard_list_output(std::string_view output) {
  return read_list_lines(output, read_standard_line);
}

std::string clean_status(std::string_view status) {
  std::string_view text = base::trim_unicode(status);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = base::utf8_decode(text, next);
    if (!cp || !is_status_mark(*cp)) break;
    pos = next;
  }
  return std::string(base::trim_unicode(text.substr(pos)));
}

std::vector<DetectedServer> parse_claude_list_output(std::string_view output) {
  return read_list_lines(output, read_claude_line);
}

McpResult<std::vector<DetectedServer>> parse_codex_list_json(std::string_view output) {
  std::string_view text = base::trim_unicode(output);
  std::vector<DetectedServer> servers;
  if (text.empty() || text == "[]") return servers;
  auto parsed = parse_config_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) {
    return std::unexpected(McpError::Json(
        fmt::format("invalid type: {}, expected a sequence", base::describe_unexpected(*parsed))));
  }
  for (const auto& element : *parsed) {
    const std::string* name = base::string_member(element, "name");
    if (name == nullptr) continue;
    const base::Json* enabled_value = member_of(element, "enabled");
    bool enabled =
        enabled_value == nullptr || !enabled_value->is_boolean() || enabled_value->get<bool>();
    const base::Json* transport = member_of(element, "transport");
    if (transport == nullptr) continue;
    const std::string* type = base::string_member(*transport, "type");
    std::string kind = type != nullptr ? *type : "stdio";
    const std::string* url = base::string_member(*transport, "url");
    std::optional<DetectedServer> server;
    if (kind == "sse" || kind == "http" || kind == "streamable_http") {
      server = remote_server(*name, kind == "sse", url != nullptr ? *url : std::string());
    } else if (kind == "stdio") {
      const std::string* command = base::string_member(*transport, "command");
      std::map<std::string, std::string> env;
      const base::Json* env_value = member_of(*transport, "env");
      if (env_value != nullptr && env_value->is_object()) {
        env = string_members(env_value);
      } else if (const base::Json* vars = member_of(*transport, "env_vars");
                 vars != nullptr && vars->is_array()) {
        for (const auto& var : *vars) {
          const std::string* var_name = base::string_member(var, "name");
          const std::string* var_value = base::string_member(var, "value");
          if (var_name != nullptr && var_value != nullptr) env[*var_name] = *var_value;
        }
      }
      server = stdio_server(*name, command != nullptr ? *command : std::string(),
                            string_items(member_of(*transport, "args")), std::move(env));
      if (const std::string* cwd = base::string_member(*transport, "cwd")) {
        server->transport = in_working_folder(std::move(server->transport), *cwd);
      }
    } else {
      continue;
    }
    server->enabled = enabled;
    if (!enabled) server->status = "Disabled";
    servers.push_back(std::move(*server));
  }
  return servers;
}

McpResult<std::vector<DetectedServer>> parse_codebuddy_config(std::string_view text) {
  auto document = parse_config_json(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<DetectedServer> servers;
  const base::Json* entries = member_of(*document, "mcpServers");
  if (entries == nullptr || !entries->is_object()) return servers;
  for (const auto& [name, entry] : entries->items()) {
    std::optional<DetectedServer> server;
    if (const std::string* command = base::string_member(entry, "command")) {
      server = stdio_server(name, *command, string_items(member_of(entry, "args")),
                            string_members(member_of(entry, "env")));
    } else if (const std::string* url = base::string_member(entry, "url")) {
      const std::string* kind = base::string_member(entry, "transportType");
      server = remote_server(name, kind != nullptr && *kind == "sse", *url,
                             string_members(member_of(entry, "headers")));
    } else {
      continue;
    }
    const base::Json* disabled = member_of(entry, "disabled");
    bool is_disabled = disabled != nullptr && disabled->is_boolean() && disabled->get<bool>();
    server->enabled = !is_disabled;
    if (is_disabled) server->status = "Disabled";
    servers.push_back(std::move(*server));
  }
  return servers;
}

McpResult<base::Json> parse_config_json(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(McpError::Json(std::move(parsed.error().message)));
  return std::move(parsed->value);
}

const base::Json* member_of(const base::Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

McpResult<base::Json> parse_jsonc(std::string_view text) {
  std::string copy;
  copy.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      copy += c;
      ++i;
      while (i < n) {
        char s = text[i];
        copy += s;
        ++i;
        if (s == '\\') {
          if (i < n) copy += text[i++];
          continue;
        }
        if (s == '"') break;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      std::size_t nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      i = nl;  // the line feed stays
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      std::size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    copy += c;
    ++i;
  }
  return parse_config_json(copy);
}

McpResult<std::vector<DetectedServer>> read_opencode_servers(const base::Json& document) {
  std::vector<DetectedServer> servers;
  const base::Json* mcp = member_of(document, "mcp");
  if (mcp == nullptr) return servers;
  if (!mcp->is_object()) {
    return std::unexpected(McpError::AgentOperationFailed("mcp field is not an object"));
  }
  for (const auto& [name, entry] : mcp->items()) {
    const std::string* type = base::string_member(entry, "type");
    std::string kind = type != nullptr ? *type : "stdio";
    api_types::McpTransport transport;
    if (kind == "sse" || kind == "http" || kind == "streamable_http") {
      const std::string* url = base::string_member(entry, "url");
      if (url == nullptr) continue;
      auto headers = string_members(member_of(entry, "headers"));
      if (kind == "sse") {
        transport = McpSseTransport{.url = *url, .headers = std::move(headers)};
      } else {
        transport = McpHttpTransport{.url = *url, .headers = std::move(headers)};
      }
    } else if (kind == "stdio") {
      const std::string* command = base::string_member(entry, "command");
      if (command == nullptr) continue;
      transport = McpStdioTransport{.command = *command,
                                    .args = string_items(member_of(entry, "args")),
                                    .env = string_members(member_of(entry, "env"))};
    } else {
      continue;
    }
    servers.push_back(DetectedServer{.name = name,
                                     .status = std::nullopt,
                                     .transport = McpServerTransport(std::move(transport)),
                                     .enabled = true});
  }
  return servers;
}

std::map<std::string, std::string> parse_toml_headers(const toml::table& entry) {
  return string_values(entry.get("headers"));
}

McpResult<std::vector<DetectedServer>> read_qurors_servers(std::string_view text) {
  auto document = parse_toml_text(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<DetectedServer> servers;
  const toml::table* mcp = document->get_as<toml::table>("mcp");
  const toml::table* table = mcp != nullptr ? mcp->get_as<toml::table>("servers") : nullptr;
  if (table == nullptr) return servers;
  for (const auto& [key, node] : *table) {
    const toml::table* entry = node.as_table();
    if (entry == nullptr) continue;
    const toml::node* kind_node =
        entry->contains("transport") ? entry->get("transport") : entry->get("type");
    const auto* kind_value = kind_node != nullptr ? kind_node->as_string() : nullptr;
    std::string kind = kind_value != nullptr ? kind_value->get() : "stdio";
    api_types::McpTransport transport;
    if (kind == "stdio") {
      const std::string* command = toml_string(*entry, "command");
      if (command == nullptr) continue;
      transport = McpStdioTransport{.command = *command,
                                    .args = string_array(entry->get("args")),
                                    .env = string_values(entry->get("env"))};
    } else if (kind == "sse" || kind == "http" || kind == "streamable_http" ||
               kind == "streamable-http") {
      const std::string* url = toml_string(*entry, "url");
      if (url == nullptr) continue;
      if (kind == "sse") {
        transport = McpSseTransport{.url = *url, .headers = parse_toml_headers(*entry)};
      } else {
        transport = McpHttpTransport{.url = *url, .headers = parse_toml_headers(*entry)};
      }
    } else {
      continue;
    }
    servers.push_back(DetectedServer{.name = std::string(key.str()),
                                     .status = std::nullopt,
                                     .transport = McpServerTransport(std::move(transport)),
                                     .enabled = true});
  }
  return servers;
}

McpResult<toml::table> parse_toml_text(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(McpError::AgentOperationFailed(
        fmt::format("failed to parse TOML: {}", error.description())));
  }
}

}  // namespace quroui::mcp
