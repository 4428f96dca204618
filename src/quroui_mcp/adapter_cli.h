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
  // `mcp list` read by parse_standard_list_output (Gemini, Qwen): standard
  // output, then standard error, where Gemini's CLI prints the list when
  // its output is no terminal.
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
