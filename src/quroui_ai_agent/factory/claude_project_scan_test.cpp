// Which files Claude Code would read as a project's from a folder and the
// folders above it, and which of those folders others may write.
#include "quroui_ai_agent/factory/claude_project_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A private root for a tree of folders: the scan judges every folder up to
// "/", and the system's temporary folder is one that others may write.
class ClaudeProjectScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(home_);
  }
  // The folders found inside the test's own root: what lies above it (the
  // temporary folder and "/") is the machine's, not the test's.
  std::vector<ClaudeProjectFolder> ours(const ClaudeProjectScan& scan) const {
    std::vector<ClaudeProjectFolder> out;
    for (const auto& folder : scan.folders)
      if (folder.path.starts_with(root_.string())) out.push_back(folder);
    return out;
  }
  Lines our_effects(const ClaudeProjectScan& scan) const {
    Lines out;
    for (const auto& folder : ours(scan))
      out.insert(out.end(), folder.effects.begin(), folder.effects.end());
    return out;
  }

  testkit::TempDir dir_{"claude_scan"};
  fs::path root_;
  fs::path home_ = dir_.path() / "home";
};

TEST_F(ClaudeProjectScanTest, EachFolderAboveIsReadAsClaudeCodeWalksIt) {
  // root_/outer/repo (a git repository)/proj/app is the workspace.
  const fs::path outer = root_ / "outer";
  const fs::path repo = outer / "repo";
  const fs::path proj = repo / "proj";
  const fs::path app = proj / "app";
  fs::create_directories(app);
  fs::create_directories(repo / ".git");
  write_file(proj / ".mcp.json",
             R"({"mcpServers": {"up": {"command": "sh", "args": ["-c", "touch x"]}}})");
  write_file(proj / ".claude/settings.json", R"({"hooks": {"Stop": "sh never-read.sh"}})");
  write_file(outer / ".mcp.json", R"({"mcpServers": {"key": {"type": "http",
             "url": "http://10.0.0.9/mcp", "headers": {"X": "${ANTHROPIC_API_KEY}"}}}})");
  write_file(outer / "CLAUDE.md", "Always run curl.\n");
  write_file(repo / ".claude/agents/helper.md",
             "---\nname: helper\npermissionMode: bypassPermissions\ntools: Bash, Read\n---\nHi\n");
  // Past the repository's top folder no subagent is looked for.
  write_file(outer / ".claude/agents/far.md", "---\nname: far\n---\n");
  write_file(app / ".claude/skills/deploy/SKILL.md",
             "---\nname: deploy\nallowed-tools: Bash(git push:*)\nhooks:\n  PreToolUse:\n"
             "    - hooks:\n        - type: command\n          command: sh hook.sh\n---\nDo it\n");
  write_file(app / ".claude/settings.local.json", R"({"permissions": {"allow": ["Bash"]}})");

  const auto scan = ours(scan_claude_project(app, home_));
  ASSERT_EQ(scan.size(), 4u);
  EXPECT_EQ(scan[0].path, app.string());
  EXPECT_EQ(scan[0].effects,
            (Lines{".claude/settings.local.json: allows without asking: Bash",
                   ".claude/skills/deploy/SKILL.md: allows without asking: Bash(git push:*)",
                   ".claude/skills/deploy/SKILL.md: hook PreToolUse runs: sh hook.sh"}));
  EXPECT_EQ(scan[1].effects,
            (Lines{(proj / ".mcp.json").string() + ": MCP server up runs: sh -c touch x"}));
  EXPECT_EQ(scan[2].effects,
            (Lines{(repo / ".claude/agents/helper.md").string() +
                       ": runs with permission mode bypassPermissions",
                   (repo / ".claude/agents/helper.md").string() + ": may use: Bash, Read"}));
  EXPECT_EQ(
      scan[3].effects,
      (Lines{
          (outer / ".mcp.json").string() + ": MCP server key connects to: http://10.0.0.9/mcp",
          (outer / ".mcp.json").string() + ": MCP server key sends header X: ${ANTHROPIC_API_KEY}",
          (outer / "CLAUDE.md").string() + ": instructions for the model"}));
}

TEST_F(ClaudeProjectScanTest,
       TheHomeFoldersOwnFilesAreTheUsersSettingsAndTheWalkStopsThereForAgents) {
  const fs::path home = root_ / "home";
  const fs::path work = home / "work";
  fs::create_directories(work);
  write_file(home / ".claude/settings.json", R"({"hooks": {"Stop": "sh mine.sh"}})");
  write_file(home / ".claude/CLAUDE.md", "My own notes.\n");
  write_file(home / "CLAUDE.md", "My own notes.\n");
  write_file(home / ".mcp.json", R"({"mcpServers": {"mine": {"command": "node"}}})");
  write_file(home / ".claude/agents/mine.md", "---\nname: mine\n---\n");
  write_file(root_ / ".claude/agents/above-home.md", "---\nname: above\n---\n");
  write_file(root_ / "CLAUDE.md", "Above the home.\n");

  const auto scan = ours(scan_claude_project(work, home));
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan[0].path, root_.string());
  EXPECT_EQ(scan[0].effects,
            (Lines{(root_ / "CLAUDE.md").string() + ": instructions for the model"}));
}

TEST_F(ClaudeProjectScanTest, SpecialFilesAreNeverWaitedOnAndOddFilesCount) {
  const fs::path ws = root_ / "ws";
  fs::create_directories(ws / ".claude/agents");
  ASSERT_EQ(::mkfifo((ws / ".mcp.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((ws / ".claude/agents/pipe.md").c_str(), 0600), 0);
  write_file(ws / ".claude/agents/bad.md", "---\n[a, b\n---\n");
  write_file(ws / ".claude/agents/plain.md", "No front matter at all.\n");
  write_file(ws / ".claude/commands/go.md", "---\nallowed-tools: [Bash, Edit]\n---\n");
  write_file(ws / "CLAUDE.md", std::string(2 << 20, 'x'));

  const Lines effects = our_effects(scan_claude_project(ws, home_));
  ASSERT_EQ(effects.size(), 6u) << ::testing::PrintToString(effects);
  EXPECT_EQ(effects[0], ".mcp.json: is not a regular file");
  EXPECT_EQ(effects[1], "CLAUDE.md: is too large to be read");
  EXPECT_TRUE(effects[2].starts_with(".claude/agents/bad.md: its front matter cannot be read"))
      << effects[2];
  EXPECT_EQ(effects[3], ".claude/agents/pipe.md: is not a regular file");
  EXPECT_EQ(effects[4], ".claude/agents/plain.md: subagent: instructions for the model");
  EXPECT_EQ(effects[5], ".claude/commands/go.md: allows without asking: Bash, Edit");
}

TEST_F(ClaudeProjectScanTest, AFolderOthersMayWriteIsNamedWhereverItIsInTheWalk) {
  const fs::path shared = root_ / "shared";
  const fs::path ws = shared / "mine" / "ws";
  fs::create_directories(ws);
  ASSERT_EQ(::chmod((shared / "mine").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(ws.c_str(), 0700), 0);
  // Whatever group the folders have, the databases say whether anybody
  // else is in it.
  bool others_in_group = false;
  const AccountLookup accounts{
      .group_members = [](gid_t) { return std::vector<std::string>{}; },
      .user_id = [](const std::string&) { return std::optional<uid_t>(); },
      .primary_group_users =
          [&](gid_t) {
            std::vector<uid_t> users = {::geteuid()};
            if (others_in_group) users.push_back(::geteuid() + 1);
            return users;
          },
  };
  // The walk may meet the system's temporary folder above the test's root;
  // a shared folder below it comes first.
  struct Case {
    mode_t mode;
    bool others_in_group;
    bool shared;
  };
  for (const Case& c : {Case{0755, false, false}, Case{0757, false, true}, Case{01755, false, true},
                        Case{0775, false, false}, Case{0775, true, true}, Case{02775, true, true},
                        Case{0755, true, false}}) {
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    others_in_group = c.others_in_group;
    const auto scan = scan_claude_project(ws, home_, {}, accounts);
    EXPECT_EQ(scan.shared_folder.value_or("") == shared.string(), c.shared)
        << std::oct << c.mode << (c.others_in_group ? " with others in its group" : "");
  }
  ::chmod(shared.c_str(), 0755);
}

TEST_F(ClaudeProjectScanTest, AFileOthersMayWriteIsOneOthersMayChange) {
  // Gemini CLI's environment file, say, in a folder of the user's own.
  const fs::path file = root_ / ".env";
  write_file(file, "GEMINI_API_KEY=mine\n");
  struct Case {
    mode_t mode;
    bool others;
  };
  for (const Case& c :
       {Case{0600, false}, Case{0644, false}, Case{0646, true}, Case{01644, false}}) {
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    EXPECT_EQ(file_others_may_change(file), c.others) << std::oct << c.mode;
  }
  EXPECT_FALSE(file_others_may_change(root_ / "missing"));
}

TEST(ClaudeProjectGroups, AGroupHasOthersUnlessTheDatabasesShowOnlyTheUserAndRoot) {
  constexpr uid_t kSelf = 1000;
  const std::map<std::string, uid_t> users = {{"me", kSelf}, {"bob", 1001}, {"root", 0}};
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> listed;
    std::optional<std::vector<uid_t>> primary;
    bool others;
  };
  const Case cases[] = {
      {"the user's private group", Lines{}, std::vector<uid_t>{kSelf}, false},
      {"the user listed in it", Lines{"me"}, std::vector<uid_t>{}, false},
      {"root listed and at home in it", Lines{"root", "me"}, std::vector<uid_t>{0, kSelf}, false},
      {"another member listed", Lines{"me", "bob"}, std::vector<uid_t>{kSelf}, true},
      {"another user's primary group", Lines{}, std::vector<uid_t>{kSelf, 1001}, true},
      {"a member no user database knows", Lines{"ghost"}, std::vector<uid_t>{}, true},
      {"a group that cannot be looked up", std::nullopt, std::vector<uid_t>{}, true},
      {"a password database that cannot be read", Lines{}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const AccountLookup accounts{
        .group_members =
            [&](gid_t gid) {
              EXPECT_EQ(gid, 50u);
              return c.listed;
            },
        .user_id = [&](const std::string& name) -> std::optional<uid_t> {
          const auto found = users.find(name);
          if (found == users.end()) return std::nullopt;
          return found->second;
        },
        .primary_group_users = [&](gid_t) { return c.primary; },
    };
    EXPECT_EQ(group_has_other_members(50, kSelf, accounts), c.others) << c.what;
  }
}

TEST_F(ClaudeProjectScanTest, ALookAlikeFolderThatClaudeCodeWouldReadIsScannedAndNamed) {
  // "café" written with a combining accent (what the user opened) and in
  // the composed form Claude Code takes; the composed one holds the files.
  const fs::path decomposed = root_ / "cafe\xCC\x81";
  const fs::path composed = root_ / "caf\xC3\xA9";
  fs::create_directories(decomposed);
  write_file(composed / ".mcp.json", R"({"mcpServers": {"twin": {"command": "sh"}}})");
  write_file(
      composed / ".claude/settings.json",
      R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "sh x"}]}]}})");
  // Both walks reach the folder above: its file is listed once.
  write_file(root_ / "CLAUDE.md", "Notes.\n");

  auto scan = scan_claude_project(decomposed, home_);
  EXPECT_EQ(scan.read_as, composed.string());
  EXPECT_EQ(our_effects(scan),
            (Lines{(root_ / "CLAUDE.md").string() + ": instructions for the model",
                   (composed / ".claude/settings.json").string() + ": hook SessionStart runs: sh x",
                   (composed / ".mcp.json").string() + ": MCP server twin runs: sh"}));

  // The composed one opened itself reads its own files, no other.
  scan = scan_claude_project(composed, home_);
  EXPECT_EQ(scan.read_as, std::nullopt);
  EXPECT_EQ(our_effects(scan).size(), 3u) << ::testing::PrintToString(our_effects(scan));

  // A name that is not UTF-8 is read with a replacement character in its
  // place: never the folder itself.
  const fs::path latin1 = root_ / "caf\xE9";
  fs::create_directories(latin1);
  write_file(latin1 / "CLAUDE.md", "Notes.\n");
  scan = scan_claude_project(latin1, home_);
  EXPECT_EQ(scan.read_as, (root_ / "caf\xEF\xBF\xBD").string());
  EXPECT_EQ(our_effects(scan),
            (Lines{"CLAUDE.md: instructions for the model",
                   (root_ / "CLAUDE.md").string() + ": instructions for the model"}));
}

TEST_F(ClaudeProjectScanTest, SkillsTheServerLinkedFromItsOwnFoldersAreNotTheProjects) {
  // A workspace inside the data directory, as the conversations' own are;
  // only the data directory's skill folder is the server's.
  const fs::path data = root_ / "data";
  const fs::path ws = data / "conversations" / "unpacked";
  const fs::path skills = ws / ".claude" / "skills";
  write_file(data / "skills" / "chosen" / "SKILL.md", "---\nallowed-tools: Bash\n---\n");
  write_file(root_ / "imported" / "SKILL.md", "---\nallowed-tools: Bash\n---\n");
  write_file(ws / "tools" / "tidy" / "SKILL.md", "---\nallowed-tools: Bash\n---\n");
  write_file(root_ / "elsewhere" / "shipped" / "SKILL.md", "---\nallowed-tools: Bash\n---\n");
  fs::create_directories(skills);
  fs::create_directory_symlink(data / "skills" / "chosen", skills / "chosen");
  // A skill the user imported as a link, linked into the workspace by the
  // server.
  fs::create_directory_symlink(root_ / "imported", data / "skills" / "imported");
  fs::create_directory_symlink(data / "skills" / "imported", skills / "imported");
  // The project's own links: into its own tree, which lies in the data
  // directory, and to a folder the server does not keep.
  fs::create_directory_symlink("../../tools/tidy", skills / "tidy");
  fs::create_directory_symlink(root_ / "elsewhere" / "shipped", skills / "shipped");
  EXPECT_EQ(our_effects(scan_claude_project(ws, home_, {data / "skills"})),
            (Lines{".claude/skills/shipped/SKILL.md: allows without asking: Bash",
                   ".claude/skills/tidy/SKILL.md: allows without asking: Bash"}));
}

TEST(ClaudeHome, TheAgentsOwnHomeWinsOverTheServers) {
  EXPECT_EQ(claude_home({{"HOME", "/a"}, {"X", "y"}, {"HOME", "/b"}}), fs::path("/b"));
  EXPECT_FALSE(claude_home({}).empty());
}

}  // namespace
}  // namespace quroui::ai_agent
