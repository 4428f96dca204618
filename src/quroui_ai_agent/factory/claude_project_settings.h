// Claude Code's project settings: the files a folder carries for Claude
// Code (".claude/settings.json", ".mcp.json", subagents, skills, CLAUDE.md,
// …) and what they would make a Claude Code session there do by
// themselves: run programs (hooks, MCP servers, helper commands), allow
// tools without a question, change where its requests go (environment
// variables), or instruct the model.
//
// claude-code-acp starts its sessions with the user's, the project's and
// the local settings; it takes the sources from the "session/new" and
// "session/load" _meta (claudeCode.options.settingSources), so a session in
// a folder the user has not trusted is started with the user's own settings
// only:
//
//   const auto scan = scan_claude_project(workspace, home);  // claude_project_scan.h
//   if (scan.reads_anything() && !trusted) request.meta = user_settings_only_meta();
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

// The forms of the files: a settings file, the project's MCP server list,
// a subagent's, skill's or command's Markdown (its front matter says what
// it runs or allows), or instructions for the model (CLAUDE.md and its
// kin), which do nothing by themselves but steer the model.
enum class ClaudeProjectFile { kSettings, kMcpServers, kSubagent, kSkill, kCommand, kInstructions };

// What one file's text would do, one line per effect in the file's order
// ("hook SessionStart runs: sh .claude/start.sh", "allows without asking:
// Bash(*)", "sets ANTHROPIC_BASE_URL=http://…", "MCP server db runs: node
// db.js", "MCP server db sets NODE_OPTIONS=…", "runs with permission mode
// bypassPermissions"). Deny by default: every key of a settings file, every
// field of an MCP server entry and every front matter field is shown, as
// it stands ("sandbox: {…}"), unless it is known to change nothing that
// runs, is allowed, or where anything is sent or written (a "$schema", a
// theme, a deny rule, a skill's name), so that a key a later Claude Code
// release adds is seen, not missed. Every value is shown whole, control
// characters as escapes ("\n"). Settings and server lists give no line when
// they hold nothing else; a Markdown file always gives at least one. A
// text that cannot be read as its form: the reason, so that the caller can
// say the file could not be judged.
std::expected<std::vector<std::string>, std::string> claude_project_effects(std::string_view text,
                                                                            ClaudeProjectFile kind);

// `text` as an effect line shows it: whole, with control characters and
// bytes that are not UTF-8 written as escapes ("\n", "\x1b", "\xff").
std::string shown_text(std::string_view text);

// The _meta of a session opening that keeps the project's settings out:
// {"claudeCode": {"options": {"settingSources": ["user"]}}}.
base::Json user_settings_only_meta();

// `meta` (absent, or an object) with the settings sources of
// user_settings_only_meta added to what it holds (a resume option, say).
base::Json with_user_settings_only(std::optional<base::Json> meta);

}  // namespace quroui::ai_agent
