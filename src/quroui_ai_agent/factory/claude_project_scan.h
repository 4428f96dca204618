// What Claude Code reads as project configuration when a session starts in
// a folder: not only the folder's own files but, from every folder above
// it, its MCP server lists, instructions, subagents, skills and commands.
// claude-code-acp's Claude Code walks them so:
//
//   .mcp.json, CLAUDE.md, .claude/CLAUDE.md,    the folder and every folder
//   CLAUDE.local.md, .claude/rules/**/*.md      above it, the root excepted
//   .claude/settings.json,                      the folder alone
//   .claude/settings.local.json
//   .claude/agents/**/*.md,                     the folder and those above it
//   .claude/commands/**/*.md,                   up to the top folder of its
//   .claude/skills/<name>/SKILL.md              git repository, short of the
//                                               home folder, at most the root
//
// The home folder's own files are the user's own settings and are left out.
// All of them are read only with the project's settings sources, so a
// session opened with the user's settings alone reads none of them
// (claude_project_settings.h). Blocking file I/O: call it off the I/O
// threads.
//
//   const auto scan = scan_claude_project(folder_key(workspace), claude_home(env));
//   if (scan.shared_folder) ... never trusted ...
//   else if (scan.reads_anything()) ... ask, naming scan.effects() ...
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quroui::ai_agent {

// One folder whose files Claude Code would read, and what they would do.
struct ClaudeProjectFolder {
  std::string path;
  // One line per effect, each led by its file: the path relative to the
  // workspace for the workspace's own files (".mcp.json: MCP server db
  // runs: node db.js"), the whole path for a folder above it.
  std::vector<std::string> effects;
};

struct ClaudeProjectScan {
  // The folders holding any such file: the workspace first, then upwards.
  std::vector<ClaudeProjectFolder> folders;
  // The first folder of the walk that other users of the machine may write
  // (others may write it, it is sticky as the temporary folder is, or a
  // user other than the caller and root owns it). Whatever anyone plants
  // there would be read as soon as a session starts, so no session there
  // may read project settings at all.
  std::optional<std::string> shared_folder;

  bool reads_anything() const { return !folders.empty(); }
  // Every folder's lines, in the order above.
  std::vector<std::string> effects() const;
};

// Walks `workspace` (a real path, see folder_key) and the folders above it
// as described at the top. `home` is the home folder Claude Code runs with.
// A skill that is a link into one of `own_skill_roots` is one the server
// linked there itself, a skill the user chose in the app: it is left out.
ClaudeProjectScan scan_claude_project(
    const std::filesystem::path& workspace, const std::filesystem::path& home,
    const std::vector<std::filesystem::path>& own_skill_roots = {});

// Whether other users of the machine may put or change entries in
// `folder`: others may write it, it is sticky, or a user other than the
// caller and root owns it. False when it cannot be examined.
bool folder_others_may_write(const std::filesystem::path& folder);

// The home folder of an agent started with `env` (its own variables, applied
// over the server's): the last HOME there, else the server's HOME, else the
// user's home folder in the password database.
std::filesystem::path claude_home(const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace quroui::ai_agent
