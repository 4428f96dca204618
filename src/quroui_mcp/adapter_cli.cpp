#include "quroui_mcp/adapter_cli.h"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "quroui_mcp/adapter_files.h"
#include "quroui_mcp/runner.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/resolver.h"

namespace quroui::mcp {
namespace {

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;
using Strings = std::vector<std::string>;

void append_all(Strings& to, const Strings& from) { to.insert(to.end(), from.begin(), from.end()); }

Strings header_args(const std::map<std::string, std::string>& headers) {
  Strings out;
  for (const auto& [name, value] : headers) {
    out.emplace_back("--header");
    out.push_back(fmt::format("{}: {}", name, value));
  }
  return out;
}

// The URL side of an SSE or HTTP transport.
struct RemoteFields {
  bool sse;
  const std::string& url;
  const std::map<std::string, std::string>& headers;
};
RemoteFields remote_fields(const api_types::McpTransport& api) {
  if (const auto* sse = std::get_if<McpSseTransport>(&api)) return {true, sse->url, sse->headers};
  const auto& http = std::get<McpHttpTransport>(api);
  return {false, http.url, http.headers};
}

// The add of Gemini and Qwen; only Qwen passes the environment and headers.
Strings standard_add_args(const std::string& name, const McpServerTransport& transport,
                          bool pass_env_and_headers) {
  Strings args = {"mcp", "add", name};
  const auto& api = transport.api();
  if (const auto* stdio = std::get_if<McpStdioTransport>(&api)) {
    args.push_back(stdio->command);
    append_all(args, stdio->args);
    if (pass_env_and_headers) append_all(args, build_env_args(stdio->env, "--env"));
  } else {
    RemoteFields remote = remote_fields(api);
    args.push_back(remote.url);
    append_all(args, {"--transport", remote.sse ? "sse" : "http"});
    if (pass_env_and_headers) append_all(args, header_args(remote.headers));
  }
  append_all(args, {"-s", "user"});
  return args;
}

McpResult<std::string> compact_text(const base::Json& value) {
  try {
    return value.dump(-1, ' ', false, base::Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(McpError::AgentOperationFailed(e.what()));
  }
}

base::Task<McpResult<void>> run_change(std::string program, Strings args) {
  auto run = run_cli(std::move(program), std::move(args), kCliChangeLimit);
  auto out = co_await std::move(run);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return McpResult<void>{};
}

std::optional<std::filesystem::path> home_file(std::string_view folder, std::string_view file) {
  auto home = runtime::user_home_dir();
  if (!home) return std::nullopt;
  return *home / folder / file;
}

// Qwen's own file, used when no scope of the CLI reported the removal.
base::Task<McpResult<void>> remove_from_config_file(std::string name) {
  auto path = home_file(".qwen", "client_config.json");
  if (!path) {
    co_return std::unexpected(McpError::AgentOperationFailed("cannot determine home directory"));
  }
  auto read = read_config_if_present(*path, "read qwen config: ");
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return McpResult<void>{};
  auto document = parse_config_json(**text);
  if (!document) co_return std::unexpected(std::move(document.error()));
  auto servers = document->is_object() ? document->find("mcpServers") : document->end();
  if (servers == document->end() || !servers->is_object() || !servers->contains(name)) {
    co_return McpResult<void>{};
  }
  servers->erase(name);
  auto pretty = pretty_config_json(*document);
  if (!pretty) co_return std::unexpected(McpError::Json(std::move(pretty.error())));
  auto write = write_config_file(*path, std::move(*pretty));
  auto written = co_await std::move(write);
  if (!written) {
    co_return std::unexpected(
        McpError::AgentOperationFailed(fmt::format("write qwen config: {}", written.error())));
  }
  co_return McpResult<void>{};
}

// The servers a configuration file keeps, or none when it is missing or
// cannot be read: the file only makes the listed servers exact, and the
// list stands without it.
base::Task<std::vector<ConfiguredServer>> configured_in(
    std::optional<std::filesystem::path> path,
    std::function<McpResult<std::vector<ConfiguredServer>>(std::string_view)> read) {
  if (!path) co_return std::vector<ConfiguredServer>{};
  auto reading = read_config_if_present(*path, "read agent config: ");
  auto text = co_await std::move(reading);
  if (!text || !*text) co_return std::vector<ConfiguredServer>{};
  auto servers = read(**text);
  if (!servers) co_return std::vector<ConfiguredServer>{};
  co_return std::move(*servers);
}

// The decisions of one settings file, none when it is missing or cannot be
// read (Claude Code then has none from it either).
base::Task<void> claude_approval_in(std::optional<std::filesystem::path> path,
                                    ClaudeProjectApproval& approval,
                                    std::optional<std::string> project_dir = std::nullopt) {
  if (!path) co_return;
  auto reading = read_config_if_present(*path, "read agent config: ");
  auto text = co_await std::move(reading);
  if (!text || !*text) co_return;
  (void)read_claude_project_approval(**text, approval, project_dir);
}

// Claude Code keeps its user and local servers in ~/.claude.json (in
// $CLAUDE_CONFIG_DIR when that is set), its project servers in the
// project's .mcp.json; the project is the folder the CLI runs in, ours.
// Whether it starts a project server is the user's decision, kept in its
// settings files (the user's, the project's, the project's local one) and,
// from older releases, in the project's entry of ~/.claude.json.
base::Task<std::vector<ConfiguredServer>> claude_configured_servers() {
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> user_settings;
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir != nullptr && *dir != '\0') {
    file = std::filesystem::path(dir) / ".claude.json";
    user_settings = std::filesystem::path(dir) / "settings.json";
  } else if (auto home = runtime::user_home_dir()) {
    file = *home / ".claude.json";
    user_settings = *home / ".claude" / "settings.json";
  }
  std::error_code ec;
  const std::filesystem::path project = std::filesystem::current_path(ec);
  auto user_and_local = configured_in(file, [&](std::string_view text) {
    return read_claude_config_servers(text, project.string());
  });
  auto servers = co_await std::move(user_and_local);
  if (ec) co_return servers;
  auto in_project = configured_in(project / ".mcp.json", [](std::string_view text) {
    return read_claude_project_servers(text);
  });
  auto project_servers = co_await std::move(in_project);
  if (!project_servers.empty()) {
    ClaudeProjectApproval approval;
    // Lowest rank first: a later file's switch replaces an earlier one's.
    const std::vector<std::pair<std::optional<std::filesystem::path>, bool>> files = {
        {file, true},
        {user_settings, false},
        {project / ".claude" / "settings.json", false},
        {project / ".claude" / "settings.local.json", false}};
    for (const auto& [path, per_project] : files) {
      auto reading = claude_approval_in(
          path, approval, per_project ? std::optional(project.string()) : std::nullopt);
      co_await std::move(reading);
    }
    apply_claude_project_approval(project_servers, approval);
  }
  std::move(project_servers.begin(), project_servers.end(), std::back_inserter(servers));
  co_return servers;
}

}  // namespace

base::Task<McpResult<bool>> CliAgentAdapter::is_installed() const {
  co_return runtime::resolve_command_path(program_).has_value();
}

base::Task<McpResult<void>> CliAgentAdapter::require_installed() const {
  auto installed = co_await is_installed();
  if (!installed || !*installed) co_return std::unexpected(McpError::AgentNotInstalled(program_));
  co_return McpResult<void>{};
}

base::Task<McpResult<std::vector<DetectedServer>>> CliAgentAdapter::detect_from_standard_list()
    const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto run = run_cli(program(), {"mcp", "list"}, kCliListLimit);
  auto out = co_await std::move(run);
  if (!out) co_return std::unexpected(std::move(out.error()));
  // Gemini's CLI writes the list to standard error when it is not on a
  // terminal; only the "✓/✗ name: …" lines count, so both streams are read.
  co_return parse_standard_list_output(out->stdout_text + "\n" + out->stderr_text);
}

base::Task<McpResult<bool>> CliAgentAdapter::remove_by_scopes(std::vector<Strings> argvs,
                                                              bool stop_on_not_found) const {
  for (auto& argv : argvs) {
    auto run = run_cli(program_, std::move(argv), kCliChangeLimit);
    auto out = co_await std::move(run);
    if (!out) co_return std::unexpected(std::move(out.error()));
    std::string lowered = base::utf8_to_lower(out->stdout_text);
    if (lowered.find("removed") != std::string::npos) co_return true;
    if (stop_on_not_found && lowered.find("not found") != std::string::npos) co_return true;
  }
  co_return false;
}

base::Json build_stdio_json(const std::string& command, const Strings& args,
                            const std::map<std::string, std::string>& env) {
  base::Json out = base::Json::object();
  out["args"] = args;
  out["command"] = command;
  if (!env.empty()) out["env"] = env;
  return out;
}

base::Json build_http_json(std::string_view transport_word, const std::string& url,
                           const std::map<std::string, std::string>& headers) {
  base::Json out = base::Json::object();
  if (!headers.empty()) out["headers"] = headers;
  out["transportType"] = std::string(transport_word);
  out["url"] = url;
  return out;
}

// Claude Code.

base::Task<McpResult<std::vector<DetectedServer>>> ClaudeAdapter::detect_existing() const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto run = run_cli(program(), {"mcp", "list"}, list_limit_);
  auto out = co_await std::move(run);
  auto reading = claude_configured_servers();
  auto configured = co_await std::move(reading);
  // The list waits on every server; one that never answers must not hide
  // the servers the file names.
  if (!out) {
    if (configured.empty()) co_return std::unexpected(std::move(out.error()));
    co_return configured_as_detected(configured, kStatusUnknownNote);
  }
  auto servers = parse_claude_list_output(out->stdout_text);
  apply_configured_transports(servers, configured);
  co_return servers;
}

base::Task<McpResult<void>> ClaudeAdapter::install_server(std::string name,
                                                          McpServerTransport transport) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Strings args;
  const auto& api = transport.api();
  if (const auto* stdio = std::get_if<McpStdioTransport>(&api)) {
    auto json = compact_text(build_stdio_json(stdio->command, stdio->args, stdio->env));
    if (!json) co_return std::unexpected(std::move(json.error()));
    args = {"mcp", "add-json", "-s", "user", name, std::move(*json)};
  } else {
    RemoteFields remote = remote_fields(api);
    args = {"mcp", "add",     "-s", "user", "--transport", remote.sse ? "sse" : "http",
            name,  remote.url};
    append_all(args, header_args(remote.headers));
  }
  auto change = run_change(program(), std::move(args));
  co_return co_await std::move(change);
}

base::Task<McpResult<void>> ClaudeAdapter::remove_server(std::string name) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<Strings> argvs;
  for (const char* scope : {"user", "local", "project"}) {
    argvs.push_back({"mcp", "remove", "-s", scope, name});
  }
  auto scopes = remove_by_scopes(std::move(argvs), true);
  auto removed = co_await std::move(scopes);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return McpResult<void>{};
}

// Gemini.

// Gemini's list is run in the user's home folder, so that it shows the
// user's own servers wherever this server was started (never a project
// folder's). Gemini shows every server "Disabled" in a folder it does not
// trust; one that is disabled for no other reason is usable, and the exact
// command comes from ~/.gemini/settings.json.
base::Task<McpResult<std::vector<DetectedServer>>> GeminiAdapter::detect_existing() const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  const auto home = runtime::user_home_dir();
  auto run = home ? run_cli_in(program(), {"mcp", "list"}, list_limit_, *home)
                  : run_cli(program(), {"mcp", "list"}, list_limit_);
  auto out = co_await std::move(run);
  if (!out && !home) co_return std::unexpected(std::move(out.error()));
  std::vector<ConfiguredServer> settings;
  if (home) {
    auto reading_settings =
        configured_in(*home / ".gemini" / "settings.json",
                      [](std::string_view text) { return read_gemini_settings_servers(text); });
    settings = co_await std::move(reading_settings);
  }
  // As for Claude Code: a list that did not answer leaves the file's servers.
  if (!out) {
    if (settings.empty()) co_return std::unexpected(std::move(out.error()));
    co_return configured_as_detected(settings, kStatusUnknownNote);
  }
  // The list goes to standard error when it is not on a terminal.
  const std::string text = out->stdout_text + "\n" + out->stderr_text;
  auto servers = parse_standard_list_output(text);
  if (!home) co_return servers;
  const std::filesystem::path dir = *home / ".gemini";
  apply_configured_transports(servers, settings);
  if (strip_ansi(text).find(kGeminiUntrustedNotice) == std::string::npos) co_return servers;
  auto reading = read_config_if_present(dir / "mcp-server-enablement.json", "read gemini config: ");
  auto enablement = co_await std::move(reading);
  // A file Gemini cannot read switches every server off.
  if (!enablement) co_return servers;
  std::vector<std::string> disabled;
  if (*enablement) {
    auto names = read_gemini_disabled_names(**enablement);
    if (!names) co_return servers;
    disabled = std::move(*names);
  }
  mark_trust_disabled(servers, disabled);
  co_return servers;
}

base::Task<McpResult<void>> GeminiAdapter::install_server(std::string name,
                                                          McpServerTransport transport) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto change = run_change(program(), standard_add_args(name, transport, false));
  co_return co_await std::move(change);
}

base::Task<McpResult<void>> GeminiAdapter::remove_server(std::string name) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<Strings> argvs;
  for (const char* scope : {"user", "project"})
    argvs.push_back({"mcp", "remove", name, "-s", scope});
  auto scopes = remove_by_scopes(std::move(argvs), true);
  auto removed = co_await std::move(scopes);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return McpResult<void>{};
}

// Qwen Code.

base::Task<McpResult<std::vector<DetectedServer>>> QwenAdapter::detect_existing() const {
  auto listed = detect_from_standard_list();
  co_return co_await std::move(listed);
}

base::Task<McpResult<void>> QwenAdapter::install_server(std::string name,
                                                        McpServerTransport transport) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto change = run_change(program(), standard_add_args(name, transport, true));
  co_return co_await std::move(change);
}

base::Task<McpResult<void>> QwenAdapter::remove_server(std::string name) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<Strings> argvs;
  for (const char* scope : {"user", "project"})
    argvs.push_back({"mcp", "remove", name, "-s", scope});
  // A "not found" from the CLI is no answer here: the name may still sit
  // in the file the CLI does not read.
  auto scopes = remove_by_scopes(std::move(argvs), false);
  auto removed = co_await std::move(scopes);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  if (*removed) co_return McpResult<void>{};
  auto fallback = remove_from_config_file(std::move(name));
  co_return co_await std::move(fallback);
}

// Codex.

base::Task<McpResult<std::vector<DetectedServer>>> CodexAdapter::detect_existing() const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto run = run_cli_strict(program(), {"mcp", "list", "--json"}, kCliListLimit);
  auto out = co_await std::move(run);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return parse_codex_list_json(*out);
}

base::Task<McpResult<void>> CodexAdapter::install_server(std::string name,
                                                         McpServerTransport transport) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Strings args = {"mcp", "add", name};
  const auto& api = transport.api();
  if (const auto* stdio = std::get_if<McpStdioTransport>(&api)) {
    append_all(args, build_env_args(stdio->env, "--env"));
    args.emplace_back("--");
    args.push_back(stdio->command);
    append_all(args, stdio->args);
  } else {
    append_all(args, {"--url", remote_fields(api).url});
  }
  auto run = run_cli_strict(program(), std::move(args), kCliChangeLimit);
  auto out = co_await std::move(run);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return McpResult<void>{};
}

base::Task<McpResult<void>> CodexAdapter::remove_server(std::string name) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto change = run_change(program(), {"mcp", "remove", std::move(name)});
  co_return co_await std::move(change);
}

// CodeBuddy.

base::Task<McpResult<std::vector<DetectedServer>>> CodeBuddyAdapter::detect_existing() const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  auto path = home_file(".codebuddy", "mcp.json");
  if (!path) {
    co_return std::unexpected(McpError::AgentOperationFailed("cannot determine home directory"));
  }
  auto read = read_config_if_present(*path, "read codebuddy config: ");
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::vector<DetectedServer>{};
  co_return parse_codebuddy_config(**text);
}

base::Task<McpResult<void>> CodeBuddyAdapter::install_server(std::string name,
                                                             McpServerTransport transport) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  Strings args;
  const auto& api = transport.api();
  if (const auto* stdio = std::get_if<McpStdioTransport>(&api)) {
    args = {"mcp", "add", "-s", "user", name, stdio->command};
    if (!stdio->args.empty()) {
      args.emplace_back("--");
      append_all(args, stdio->args);
    }
    append_all(args, build_env_args(stdio->env, "-e"));
  } else {
    RemoteFields remote = remote_fields(api);
    auto json = compact_text(
        build_http_json(remote.sse ? "sse" : "streamable-http", remote.url, remote.headers));
    if (!json) co_return std::unexpected(std::move(json.error()));
    args = {"mcp", "add-json", "-s", "user", name, std::move(*json)};
  }
  auto change = run_change(program(), std::move(args));
  co_return co_await std::move(change);
}

base::Task<McpResult<void>> CodeBuddyAdapter::remove_server(std::string name) const {
  if (auto ok = co_await require_installed(); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<Strings> argvs;
  for (const char* scope : {"user", "local", "project"}) {
    argvs.push_back({"mcp", "remove", "-s", scope, name});
  }
  auto scopes = remove_by_scopes(std::move(argvs), true);
  auto removed = co_await std::move(scopes);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return McpResult<void>{};
}

}  // namespace quroui::mcp
