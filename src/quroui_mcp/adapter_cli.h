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
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "quroui_mcp/adapter.h"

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
  ClaudeAdapter() : CliAgentAdapter(McpSource::Claude, "claude") {}
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;
};

class GeminiAdapter final : public CliAgentAdapter {
 public:
  GeminiAdapter() : CliAgentAdapter(McpSource::Gemini, "gemini") {}
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;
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

// A server as an agent keeps it in its own configuration file.
struct ConfiguredServer {
  std::string name;
  McpServerTransport transport;
};

// The servers of Claude Code's ~/.claude.json that `claude mcp list` run in
// `project_dir` shows: that project's "projects"[dir]."mcpServers" (local
// scope) first, then the top-level "mcpServers" (user scope). Entries whose
// "type" is "stdio" (or absent, with a "command"), "http" or "sse" are read;
// others are skipped. Strict JSON (Json otherwise).
McpResult<std::vector<ConfiguredServer>> read_claude_config_servers(std::string_view text,
                                                                    std::string_view project_dir);
// The "mcpServers" of a project's .mcp.json (Claude Code's project scope),
// read like the entries above.
McpResult<std::vector<ConfiguredServer>> read_claude_project_servers(std::string_view text);
// The "mcpServers" of Gemini's settings.json (comments allowed, as Gemini
// reads it): "command" is stdio, "httpUrl" HTTP, "url" SSE when "type" is
// "sse" and HTTP otherwise; "headers" and "env" keep their string members.
McpResult<std::vector<ConfiguredServer>> read_gemini_settings_servers(std::string_view text);
// The names Gemini's ~/.gemini/mcp-server-enablement.json switches off
// ({"<name lower-cased>": {"enabled": false}}), lower-cased and trimmed as
// Gemini compares them. Json when the file is not a JSON object: Gemini
// then treats every server as switched off.
McpResult<std::vector<std::string>> read_gemini_disabled_names(std::string_view text);

// Gives each listed server the exact transport its agent keeps: the first
// configured server of the same name whose command line, its command and
// arguments joined by blanks (or whose URL), is what the list shows. A
// stdio server takes command, arguments and environment; an SSE or HTTP
// one keeps its kind and takes the headers. A server with no such entry
// keeps what the list showed.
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
