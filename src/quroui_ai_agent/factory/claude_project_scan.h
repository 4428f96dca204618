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
//   if (scan.shared_folder || scan.read_as) ... never trusted ...
//   else if (scan.reads_anything()) ... ask, naming scan.effects() ...
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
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
  // The folders holding any such file: the workspace first, then upwards;
  // then those of the walk from read_as that this walk did not list.
  std::vector<ClaudeProjectFolder> folders;
  // The first folder of the walk that other users of the machine may write
  // (see others_may_write). Whatever anyone plants there would be read as
  // soon as a session starts, so no session there may read project
  // settings at all.
  std::optional<std::string> shared_folder;
  // The folder Claude Code would take as its own when that is not the
  // workspace: it takes its working folder as the composed form (NFC) of
  // the path read as UTF-8, so a workspace whose name is decomposed, or is
  // not UTF-8, has its project files read from a look-alike folder that
  // whatever made the workspace (an archive, say) may have put beside it.
  // Its walk is scanned too; no session there may read project settings
  // at all.
  std::optional<std::string> read_as;

  bool reads_anything() const { return !folders.empty(); }
  // Every folder's lines, in the order above.
  std::vector<std::string> effects() const;
};

// The questions the rule for group-writable folders asks of the system's
// user and group databases; a test answers them from a table.
struct AccountLookup {
  // The member list (user names) of group `gid`; nothing when the group is
  // unknown or its entry cannot be read.
  std::function<std::optional<std::vector<std::string>>(gid_t)> group_members;
  // The user id of the user `name`; nothing when it cannot be found.
  std::function<std::optional<uid_t>(const std::string&)> user_id;
  // Every user whose primary group is `gid`; nothing when the password
  // database cannot be read through.
  std::function<std::optional<std::vector<uid_t>>(gid_t)> primary_group_users;
};

// The system's databases, through the reentrant calls (getgrgid_r,
// getpwnam_r, getpwent_r), safe to use from several threads at once.
const AccountLookup& system_accounts();

// Whether a user other than `self` and root belongs to group `gid`: one its
// member list names, or one whose primary group it is. Root does not
// count, as it does not as a folder's owner: it may write any folder
// whatever its mode, so its membership lets nobody new in. A group or
// member that cannot be looked up counts as another user.
bool group_has_other_members(gid_t gid, uid_t self, const AccountLookup& accounts);

// Whether a user other than `self` may put or change entries in the folder
// `st` describes: others may write it, it is sticky as the temporary folder
// is, a user other than `self` and root owns it, or its group may write it
// and `group_has_others` says that group has such a user.
bool others_may_write(const struct stat& st, uid_t self,
                      const std::function<bool(gid_t)>& group_has_others);

// Walks `workspace` (a real path, see folder_key) and the folders above it
// as described at the top, and the same from read_as when that differs.
// `home` is the home folder Claude Code runs with. A skill that is a link
// into one of `own_skill_roots` (the folders whose skills the server links
// into workspaces, extension::workspace_skill_dirs) is one the server
// linked there itself, a skill the user chose in the app: it is left out.
ClaudeProjectScan scan_claude_project(
    const std::filesystem::path& workspace, const std::filesystem::path& home,
    const std::vector<std::filesystem::path>& own_skill_roots = {},
    const AccountLookup& accounts = system_accounts());

// Whether other users of the machine may put or change entries in
// `folder` (others_may_write, for the caller's effective user). False when
// it cannot be examined.
bool folder_others_may_write(const std::filesystem::path& folder);

// Whether other users of the machine may change the file at `path` (links
// followed): a user other than the caller and root owns it, others may
// write it, or its group may and has such a user. False when it cannot be
// examined.
bool file_others_may_change(const std::filesystem::path& path);

// The home folder of an agent started with `env` (its own variables, applied
// over the server's): the last HOME there, else the server's HOME, else the
// user's home folder in the password database.
std::filesystem::path claude_home(const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace quroui::ai_agent
