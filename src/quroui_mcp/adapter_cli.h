// The adapters that drive an agent tool's own command line: Claude Code,
// Gemini, Qwen Code, Codex and CodeBuddy. Each is installed exactly when
// its program is found (resolve_command_path, asked again every time);
// detect, install and remove fail with AgentNotInstalled carrying the
// program name before running anything otherwise.
//
// Adds and removes run under 5 s, lists under 30 s (the runner kills the
// program's group past that). Only Codex's add and list require a zero
// exit; the others judge an add or remove by nothing but the program
// having run, and a later detection shows the effect. Calls run one after
// another; the adapters hold no state and take no lock (the sync service
// serialises one agent's operations).
//
// Claude Code and Gemini show a stdio server as one line that has lost its
// quoting; their detection takes the exact command, arguments, environment
// and headers from the files they keep them in (~/.claude.json and the
// project's .mcp.json; ~/.gemini/settings.json), matched by name and by
// the line shown. Gemini's list runs in the user's home folder.
//
// Two file exceptions: CodeBuddy detects from ~/.codebuddy/mcp.json, and
// Qwen's remove falls back to deleting the name from
// ~/.qwen/client_config.json when no scope reported "removed" (rewritten
// whole, keys sorted, through a temporary sibling). The home directory is
// HOME, else the account database.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quroui_mcp/adapter.h"
#include "quroui_runtime/env_references.h"

namespace quroui::mcp {

inline constexpr std::chrono::seconds kCliChangeLimit{5};
inline constexpr std::chrono::seconds kCliListLimit{30};

// The shared part: the program, its source, the installed check.
class CliAgentAdapter : public McpAgentAdapter {
 public:
  CliAgentAdapter(McpSource source, std::string_view program)
      : source_(source), program_(program) {}

  McpSource source() const override { return source_; }
  base::Task<McpResult<bool>> is_installed() const override;
  const std::string& program() const { return program_; }

 protected:
  // AgentNotInstalled carrying the program name, or success.
  base::Task<McpResult<void>> require_installed() const;
  // `mcp list` read by parse_standard_list_output (Qwen): standard output,
  // then standard error.
  base::Task<McpResult<std::vector<DetectedServer>>> detect_from_standard_list() const;
  // Runs each argv (one per scope) in order, stopping at the first whose
  // standard output, lower-cased, holds "removed" (or "not found" when
  // `stop_on_not_found`): true then. A runner failure ends the loop at once.
  base::Task<McpResult<bool>> remove_by_scopes(std::vector<std::vector<std::string>> argvs,
                                               bool stop_on_not_found) const;

 private:
  McpSource source_;
  std::string program_;
};

class ClaudeAdapter final : public CliAgentAdapter {
 public:
  // `list_limit` bounds `claude mcp list` (tests shorten it).
  explicit ClaudeAdapter(std::chrono::seconds list_limit = kCliListLimit)
      : CliAgentAdapter(McpSource::Claude, "claude"), list_limit_(list_limit) {}
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;

 private:
  std::chrono::seconds list_limit_;
};

class GeminiAdapter final : public CliAgentAdapter {
 public:
  // `list_limit` bounds `gemini mcp list` (tests shorten it).
  explicit GeminiAdapter(std::chrono::seconds list_limit = kCliListLimit)
      : CliAgentAdapter(McpSource::Gemini, "gemini"), list_limit_(list_limit) {}
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;

 private:
  std::chrono::seconds list_limit_;
};

class QwenAdapter final : public CliAgentAdapter {
 public:
  QwenAdapter() : CliAgentAdapter(McpSource::Qwen, "qwen") {}
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;
};

class CodexAdapter final : public CliAgentAdapter {
 public:
  CodexAdapter() : CliAgentAdapter(McpSource::Codex, "codex") {}
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;
};

class CodeBuddyAdapter final : public CliAgentAdapter {
 public:
  CodeBuddyAdapter() : CliAgentAdapter(McpSource::Codebuddy, "codebuddy") {}
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;
};

// Compact texts, keys ascending: {"args":[…],"command":…,"env":{…}} with
// "env" only when there is a variable, and {"headers":{…},
// "transportType":…,"url":…} with "headers" only when there is one.
base::Json build_stdio_json(const std::string& command, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env);
base::Json build_http_json(std::string_view transport_word, const std::string& url,
                           const std::map<std::string, std::string>& headers);

// The environment an agent started by this server sees: this process's own.
using runtime::EnvLookup;
inline std::optional<std::string> backend_env(const std::string& name) {
  return runtime::process_env_value(name);
}

// How an agent expands the variable references in its MCP server entries.
// Claude Code: "${NAME}" and "${NAME:-default}"; a set variable, even an
// empty one, gives its value, an unset one the default. Gemini: "$NAME"
// (letters, digits, "_"), "${NAME}" and "${NAME:-default}"; the default
// also stands in for an empty value.
enum class ReferenceSyntax { Claude, Gemini };

// What becomes of a reference: expanded now, or kept for the start.
enum class ReferenceUse { Expand, Keep };

// `text` with its references expanded; a reference that neither a variable
// nor a default resolves stays as written and its name is appended to
// `unresolved`. With `Keep`, a reference whose name the start can expand
// (runtime::is_env_reference_name) is written in the form the start
// expands (runtime::env_reference), with the default the agent would take,
// instead of its value; its name is still appended to `unresolved` when
// nothing resolves it now.
std::string expand_references(std::string_view text, ReferenceSyntax syntax, const EnvLookup& env,
                              std::vector<std::string>& unresolved,
                              ReferenceUse use = ReferenceUse::Expand);

// A stdio transport started in the folder `dir`, as the agents that keep a
// working folder start it: "/bin/sh" with "-c", a fixed script that
// changes into its first argument and then runs the rest, "sh", `dir`, the
// command and its arguments. Every starter (the connection test, the
// agents' sessions, the engine) then runs the server in that folder, and a
// command relative to it is found there. Other transports come back as
// they were.
McpServerTransport in_working_folder(McpServerTransport transport, const std::string& dir);

// A server as an agent keeps it in its own configuration file, with its
// references expanded as that agent expands them, except in the values of
// its environment and headers (where tokens live), whose references are
// kept (ReferenceUse::Keep) and expanded by every starter.
struct ConfiguredServer {
  std::string name;
  McpServerTransport transport;
  // What a list may show for it: the command and arguments joined by blanks
  // (or the URL), expanded and as written.
  std::vector<std::string> shown_as;
  // The names of the variables the entry refers to that nothing resolves.
  std::vector<std::string> unresolved;
  // The entry names its kind ("type"), which then decides SSE or HTTP.
  bool kind_named = false;
  // What a list made from the file alone tells beside its status.
  std::optional<std::string> note = std::nullopt;
};

// Why a configured server with unresolved references cannot be started as
// its agent starts it: "environment variable X is not set" (or "…variables
// X, Y are not set").
std::string unresolved_reason(const std::vector<std::string>& names);

// The servers of an agent's file as detected servers, for when the agent's
// own list did not answer: the first entry of each name, usable, with
// `note` (their status is not known).
std::vector<DetectedServer> configured_as_detected(const std::vector<ConfiguredServer>& configured,
                                                   std::string_view note);

// The servers of Claude Code's ~/.claude.json that `claude mcp list` run in
// `project_dir` shows: that project's "projects"[dir]."mcpServers" (local
// scope) first, then the top-level "mcpServers" (user scope). Entries whose
// "type" is "stdio" (or absent, with a "command"), "http" or "sse" are read;
// others are skipped. Strict JSON (Json otherwise).
McpResult<std::vector<ConfiguredServer>> read_claude_config_servers(
    std::string_view text, std::string_view project_dir, const EnvLookup& env = backend_env);
// The "mcpServers" of a project's .mcp.json (Claude Code's project scope),
// read like the entries above.
McpResult<std::vector<ConfiguredServer>> read_claude_project_servers(
    std::string_view text, const EnvLookup& env = backend_env);
// What the user decided in Claude Code about the servers of a project's
// .mcp.json: Claude Code starts one only once it is approved (named in
// "enabledMcpjsonServers", or all of them by "enableAllProjectMcpServers")
// and never one named in "disabledMcpjsonServers", whatever else says so.
struct ClaudeProjectApproval {
  bool enable_all = false;
  std::vector<std::string> enabled;
  std::vector<std::string> disabled;
};
// Adds the decisions of one of Claude Code's settings documents, read in
// the order Claude Code ranks them (the user's first, the project's local
// file last): the lists add up, and "enableAllProjectMcpServers" of a
// later file replaces an earlier one. With `project_dir`, the document is
// ~/.claude.json and its "projects"[dir] entry holds the decisions. A file
// that is not a JSON object decides nothing (Json).
McpResult<void> read_claude_project_approval(std::string_view text, ClaudeProjectApproval& into,
                                             std::optional<std::string_view> project_dir = {});
// The note of a project server the user has neither approved nor rejected.
inline constexpr std::string_view kClaudeAwaitingApprovalNote =
    "Claude Code asks before it starts this project server";
// Drops the project servers the user rejected and notes the ones still
// awaiting a decision; the approved ones stay as they are.
void apply_claude_project_approval(std::vector<ConfiguredServer>& project_servers,
                                   const ClaudeProjectApproval& approval);

// The "mcpServers" of Gemini's settings.json (comments allowed, as Gemini
// reads it): "command" is stdio (started in "cwd" when it has one), "httpUrl"
// HTTP, "url" SSE when "type" is "sse" and HTTP otherwise; "headers" and
// "env" keep their string members.
McpResult<std::vector<ConfiguredServer>> read_gemini_settings_servers(
    std::string_view text, const EnvLookup& env = backend_env);
// The names Gemini's ~/.gemini/mcp-server-enablement.json switches off
// ({"<name lower-cased>": {"enabled": false}}), lower-cased and trimmed as
// Gemini compares them. Json when the file is not a JSON object: Gemini
// then treats every server as switched off.
McpResult<std::vector<std::string>> read_gemini_disabled_names(std::string_view text);

// Gives each listed server the exact transport its agent keeps: the first
// configured server of the same name that shows as the list shows it
// (`shown_as`). A stdio server takes the configured transport; an SSE or
// HTTP one the configured URL and headers, and the configured kind when the
// entry names one (the list's otherwise). An entry with unresolved
// references makes the server refused with unresolved_reason. A server
// with no such entry keeps what the list showed.
void apply_configured_transports(std::vector<DetectedServer>& listed,
                                 const std::vector<ConfiguredServer>& configured);

// What `gemini mcp list` prints when the folder it runs in is not trusted:
// every server then shows "Disabled".
inline constexpr std::string_view kGeminiUntrustedNotice =
    "disabled because this folder is untrusted";
// The note of a Gemini server that is disabled only by folder trust.
inline constexpr std::string_view kGeminiTrustNote =
    "Gemini starts this server only in folders it trusts";

// Marks the servers of a `gemini mcp list` run in an untrusted folder that
// show "Disabled" for that reason alone (not switched off by name in
// `disabled_names`, lower-cased) as usable, with kGeminiTrustNote.
void mark_trust_disabled(std::vector<DetectedServer>& listed,
                         const std::vector<std::string>& disabled_names);

// The note of a server read from its agent's file when the agent's own list
// did not answer in time (or failed): its status is not known.
inline constexpr std::string_view kStatusUnknownNote =
    "Status unknown: the agent did not list its servers in time";

// The readers of what the tools print or keep, never failing on a line or
// element they cannot read (it is skipped):
// `claude mcp list` lines "name: target - status".
std::vector<DetectedServer> parse_claude_list_output(std::string_view output);
// `codex mcp list --json`: an array, else Json; empty text or "[]" is none.
McpResult<std::vector<DetectedServer>> parse_codex_list_json(std::string_view output);
// The "mcpServers" object of ~/.codebuddy/mcp.json in name order; the text
// must be strict JSON (Json otherwise).
McpResult<std::vector<DetectedServer>> parse_codebuddy_config(std::string_view text);

}  // namespace quroui::mcp
