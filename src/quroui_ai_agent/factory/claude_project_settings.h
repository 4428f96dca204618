// Claude Code's project settings: the files a folder carries for Claude
// Code (".claude/settings.json", ".claude/settings.local.json", ".mcp.json")
// and what they would make a Claude Code session there do by themselves:
// run programs (hooks, MCP servers, helper commands), allow tools without a
// question, or change where its requests go (environment variables).
//
// claude-code-acp starts its sessions with the user's, the project's and
// the local settings; it takes the sources from the "session/new" and
// "session/load" _meta (claudeCode.options.settingSources), so a session in
// a folder the user has not trusted is started with the user's own settings
// only:
//
//   const auto effects = read_claude_project_effects(workspace);
//   if (!effects.empty() && !trusted) request.meta = user_settings_only_meta();
//
// The agent is recognised however it was registered: the built-in Claude
// row, a custom agent that runs claude-code-acp (or claude-agent-acp), or
// one that names itself so in its initialize answer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quroui::ai_agent {

// Whether a command runs claude-code-acp or claude-agent-acp, seen from the
// program and, for a launcher (node, npx, …), its first argument that is not
// an option: a file of that name (".js", ".mjs", ".cjs" allowed), a file
// inside either package, or a package name (a version after it allowed).
bool runs_claude_code_acp(std::string_view program, const std::vector<std::string>& args);

// Whether an agent is claude-code-acp: a built-in row of backend "claude"
// (it runs the bridge), a command that runs it, or (known once it answered
// initialize) an agent named after either package.
bool is_claude_code_acp(bool builtin_claude_row, std::string_view program,
                        const std::vector<std::string>& args,
                        std::optional<std::string_view> agent_info_name = std::nullopt);

// The two forms of the files: a settings file, or the project's MCP
// server list.
enum class ClaudeProjectFile { kSettings, kMcpServers };

// What one file's text would do, one line per effect in the file's order
// ("hook SessionStart runs: sh .claude/start.sh", "allows without asking:
// Bash(*)", "sets ANTHROPIC_BASE_URL=http://…", "MCP server db runs: node
// db.js"). Empty when it does none of those. A text that is not a JSON
// object: the reason, so that the caller can say the file could not be
// judged.
std::expected<std::vector<std::string>, std::string> claude_project_effects(std::string_view text,
                                                                            ClaudeProjectFile kind);

// The effects of every project file under `folder`, each line led by the
// file it comes from (".claude/settings.json: hook …"). A file that is
// there but cannot be read, is too large or is not a JSON object counts as
// one effect saying so (Claude Code might read it in a way this cannot
// judge). Empty when no file would do anything.
std::vector<std::string> read_claude_project_effects(const std::filesystem::path& folder);

// The _meta of a session opening that keeps the project's settings out:
// {"claudeCode": {"options": {"settingSources": ["user"]}}}.
base::Json user_settings_only_meta();

// `meta` (absent, or an object) with the settings sources of
// user_settings_only_meta added to what it holds (a resume option, say).
base::Json with_user_settings_only(std::optional<base::Json> meta);

}  // namespace quroui::ai_agent
