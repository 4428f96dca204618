#include "quroui_ai_agent/manager/acp/codex_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::codex_sandbox {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;
using testkit::ScopedEnv;
using testkit::TempDir;

constexpr std::string_view kSynced = "Codex sandbox config synced";
constexpr std::string_view kSyncFailed =
    "Codex sandbox config sync failed; continuing with existing Codex config";

TEST(CodexSandboxMode, FullAccessModesOnly) {
  struct Case {
    std::optional<std::string_view> mode;
    std::string_view want;
  };
  const Case cases[] = {
      {"full-access", kDangerFullAccess},
      {"yoloNoSandbox", kDangerFullAccess},
      {" full-access\t", kDangerFullAccess},
      {"\xC2\xA0yoloNoSandbox\xE3\x80\x80", kDangerFullAccess},  // NBSP, ideographic space
      {"Full-Access", kWorkspaceWrite},
      {"yolo", kWorkspaceWrite},
      {"auto", kWorkspaceWrite},
      {"default", kWorkspaceWrite},
      {"", kWorkspaceWrite},
      {std::nullopt, kWorkspaceWrite},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sandbox_mode_for_requested_mode(c.mode), c.want) << c.mode.value_or("<none>");
  }
}

TEST(CodexConfigPath, CodexHomeThenHome) {
  const std::optional<fs::path> home = fs::path("/home/u");
  EXPECT_EQ(codex_config_path_from("/opt/codex", home), fs::path("/opt/codex/config.toml"));
  EXPECT_EQ(codex_config_path_from("/opt/codex", std::nullopt), fs::path("/opt/codex/config.toml"));
  EXPECT_EQ(codex_config_path_from("", home), fs::path("/home/u/.codex/config.toml"));
  EXPECT_EQ(codex_config_path_from(nullptr, home), fs::path("/home/u/.codex/config.toml"));
  for (const char* codex_home : {static_cast<const char*>(nullptr), ""}) {
    auto path = codex_config_path_from(codex_home, std::nullopt);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().to_string(),
              "Internal error: Failed to resolve home directory for Codex config");
  }
}

TEST(CodexConfigPath, ReadsTheEnvironment) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv codex_home("CODEX_HOME", "/srv/codex");
    EXPECT_EQ(codex_config_path(), fs::path("/srv/codex/config.toml"));
  }
  ScopedEnv codex_home("CODEX_HOME", "");
  EXPECT_EQ(codex_config_path(), fs::path("/home/someone/.codex/config.toml"));
}

TEST(RenderConfigWithSandboxMode, Table) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty file", "", kWorkspaceWrite, "sandbox_mode = \"workspace-write\"\n"},
      {"blank file", "\n \n\t", kWorkspaceWrite, "sandbox_mode = \"workspace-write\"\n"},
      {"no line: appended after the keys", "model = \"o3\"\n\n", kWorkspaceWrite,
       "model = \"o3\"\nsandbox_mode = \"workspace-write\"\n"},
      {"no line: put ahead of the first table", "model = 1\n\n[tui]\nk = 2", kWorkspaceWrite,
       "model = 1\nsandbox_mode = \"workspace-write\"\n\n[tui]\nk = 2"},
      {"no line: file starts with a table", "\n[tui]\nk = 2\n", kWorkspaceWrite,
       "sandbox_mode = \"workspace-write\"\n\n\n[tui]\nk = 2\n"},
      {"indented line with spaces, no final line end", "  sandbox_mode\t =  \"read-only\"",
       kWorkspaceWrite, "sandbox_mode = \"workspace-write\""},
      {"every line, inside tables too",
       "sandbox_mode = \"read-only\"\n[profiles.fast]\n  sandbox_mode=\"read-only\"\nx = 1\n",
       kWorkspaceWrite,
       "sandbox_mode = \"workspace-write\"\n[profiles.fast]\nsandbox_mode = "
       "\"workspace-write\"\nx = 1\n"},
      {"comments and near-miss keys stay",
       "# my settings\n# sandbox_mode = \"read-only\"\nsandbox_mode_other = 1\n"
       "model = \"o3\" # inline\n",
       kWorkspaceWrite,
       "# my settings\n# sandbox_mode = \"read-only\"\nsandbox_mode_other = 1\n"
       "model = \"o3\" # inline\nsandbox_mode = \"workspace-write\"\n"},
      {"CRLF, key then table", "model = \"o3\"\r\n\r\n[mcp_servers.x]\r\ncommand = \"y\"\r\n",
       kWorkspaceWrite,
       "model = \"o3\"\r\nsandbox_mode = \"workspace-write\"\r\n\r\n[mcp_servers.x]\r\n"
       "command = \"y\"\r\n"},
      {"mixed line ends are re-joined with CRLF", "a = 1\nsandbox_mode = \"x\"\r\nb = 2\n",
       kWorkspaceWrite, "a = 1\r\nsandbox_mode = \"workspace-write\"\r\nb = 2\r\n"},
      {"mixed line ends stay when nothing is replaced", "a = 1\nb = 2\r\n", kWorkspaceWrite,
       "a = 1\nb = 2\r\nsandbox_mode = \"workspace-write\"\r\n"},
      {"workspace-write leaves the windows table alone", "[windows]\nsandbox = \"elevated\"\n",
       kWorkspaceWrite,
       "sandbox_mode = \"workspace-write\"\n\n[windows]\nsandbox = \"elevated\"\n"},
      {"full access on an empty file", "", kDangerFullAccess,
       "sandbox_mode = \"danger-full-access\"\n\n[windows]\nsandbox = \"unelevated\"\n"},
      {"full access appends the windows table", "model = \"o3\"\nsandbox_mode = \"read-only\"",
       kDangerFullAccess,
       "model = \"o3\"\nsandbox_mode = \"danger-full-access\"\n\n[windows]\n"
       "sandbox = \"unelevated\"\n"},
      {"full access replaces the windows table's own sandbox line only",
       "sandbox_mode = \"workspace-write\"\n\n[windows]\nother = 1\n  sandbox= \"elevated\"\n"
       "[tui]\nsandbox = 1\n",
       kDangerFullAccess,
       "sandbox_mode = \"danger-full-access\"\n\n[windows]\nother = 1\nsandbox = \"unelevated\"\n"
       "[tui]\nsandbox = 1\n"},
      {"full access fills an empty windows table", "[windows]\n[tui]\nsandbox = 1\n",
       kDangerFullAccess,
       "sandbox_mode = \"danger-full-access\"\n\n[windows]\nsandbox = \"unelevated\"\n"
       "[tui]\nsandbox = 1\n"},
      {"full access with CRLF and comments",
       "# Codex\r\nmodel = \"o3\" # fast\r\nsandbox_mode = \"workspace-write\"\r\n",
       kDangerFullAccess,
       "# Codex\r\nmodel = \"o3\" # fast\r\nsandbox_mode = "
       "\"danger-full-access\"\r\n\r\n[windows]\r\n"
       "sandbox = \"unelevated\"\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_config_with_sandbox_mode(c.text, c.value), c.want) << c.name;
  }
}

std::string codex_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_codex_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

api_types::AgentMetadata agent_with_backend(std::optional<std::string> backend) {
  api_types::AgentMetadata agent;
  agent.id = "agent";
  agent.backend = std::move(backend);
  return agent;
}

// The error of the one "sync failed" line, or what was logged instead.
std::string sync_failure_error(const LogCapture& logs) {
  auto failed = logs.with_message(kSyncFailed);
  if (failed.size() != 1 || !failed[0].fields.contains("error")) {
    return "not one sync failure:\n" + logs.all_text();
  }
  return failed[0].fields["error"].get<std::string>();
}

// A Codex home in a scratch directory, pointed to by CODEX_HOME.
struct CodexHome {
  TempDir dir{"codex_sandbox"};
  fs::path home = dir / "codex-home";
  fs::path config = home / "config.toml";
  ScopedEnv env{"CODEX_HOME", home.string()};

  void sync(std::optional<std::string_view> mode,
            const api_types::AgentMetadata& agent = agent_with_backend("codex")) {
    base::testing::run_task(sync_for_agent(agent, mode));
  }
  // Names in the config directory other than config.toml: leftovers of a
  // write that went wrong.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(home)) {
      if (entry.path().filename() != "config.toml") out.push_back(entry.path().filename());
    }
    return out;
  }
};

TEST(CodexSandboxSync, CreatesDirectoryAndFile) {
  CodexHome codex;
  LogCapture logs;
  codex.sync("full-access");
  EXPECT_EQ(codex_file_text(codex.config),
            "sandbox_mode = \"danger-full-access\"\n\n[windows]\nsandbox = \"unelevated\"\n");
  auto synced = logs.with_message(kSynced);
  ASSERT_EQ(synced.size(), 1u) << logs.all_text();
  EXPECT_EQ(synced[0].target, kLogTarget);
  EXPECT_EQ(synced[0].level, "info");
  EXPECT_EQ(synced[0].fields, base::Json::parse(R"({"requested_mode":"full-access",
      "sandbox_mode":"danger-full-access"})"));

  // No mode is workspace-write, written over the full-access text.
  codex.sync(std::nullopt);
  EXPECT_EQ(codex_file_text(codex.config),
            "sandbox_mode = \"workspace-write\"\n\n[windows]\nsandbox = \"unelevated\"\n");
  EXPECT_TRUE(codex.strays().empty());
}

TEST(CodexSandboxSync, EmptyCodexHomeFallsBackToHome) {
  CodexHome codex;
  ScopedEnv home("HOME", codex.dir.path().string());
  ScopedEnv codex_home("CODEX_HOME", "");
  codex.sync("auto");
  EXPECT_EQ(codex_file_text(codex.dir / ".codex" / "config.toml"),
            "sandbox_mode = \"workspace-write\"\n");
  EXPECT_FALSE(fs::exists(codex.home));
}

TEST(CodexSandboxSync, KeepsCrlfCommentsAndModeBits) {
  CodexHome codex;
  fs::create_directories(codex.home);
  write_codex_file(codex.config,
                   "# personal settings\r\nmodel = \"o3\" # fast\r\n\r\n[tui]\r\nx = 1\r\n");
  fs::permissions(codex.config,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  codex.sync(" full-access ");
  EXPECT_EQ(codex_file_text(codex.config),
            "# personal settings\r\nmodel = \"o3\" # fast\r\n"
            "sandbox_mode = \"danger-full-access\"\r\n\r\n[tui]\r\nx = 1\r\n\r\n"
            "[windows]\r\nsandbox = \"unelevated\"\r\n");
  EXPECT_EQ(mode_of(codex.config),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(codex.strays().empty());
}

TEST(CodexSandboxSync, WritesThroughLinks) {
  CodexHome codex;
  fs::create_directories(codex.home);
  fs::create_directories(codex.dir / "dotfiles");
  // A relative link, read from the directory that holds it.
  write_codex_file(codex.dir / "dotfiles" / "codex.toml", "model = \"o3\"\n");
  fs::create_symlink("../dotfiles/codex.toml", codex.config);
  codex.sync("auto");
  EXPECT_TRUE(fs::is_symlink(codex.config));
  EXPECT_EQ(codex_file_text(codex.dir / "dotfiles" / "codex.toml"),
            "model = \"o3\"\nsandbox_mode = \"workspace-write\"\n");

  // A link whose file does not exist yet: the file is made where it points.
  fs::remove(codex.config);
  fs::create_symlink(codex.dir / "dotfiles" / "new.toml", codex.config);
  codex.sync("auto");
  EXPECT_TRUE(fs::is_symlink(codex.config));
  EXPECT_EQ(codex_file_text(codex.dir / "dotfiles" / "new.toml"),
            "sandbox_mode = \"workspace-write\"\n");
}

TEST(CodexSandboxSync, UnreadableFileIsLeftAlone) {
  struct Case {
    const char* name;
    std::string text;
    fs::perms perms;
    std::string error;
  };
  const Case cases[] = {
      {"no read permission", "model = \"o3\"\n", fs::perms::none,
       "Internal error: Failed to read Codex config: Permission denied (os error 13)"},
      {"not UTF-8", "model = \"\xFF\"\n", fs::perms::owner_read | fs::perms::owner_write,
       "Internal error: Failed to read Codex config: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    if (c.perms == fs::perms::none && ::geteuid() == 0) continue;  // root reads anyway
    CodexHome codex;
    fs::create_directories(codex.home);
    write_codex_file(codex.config, c.text);
    fs::permissions(codex.config, c.perms);
    LogCapture logs;
    codex.sync("full-access");
    auto failed = logs.with_message(kSyncFailed);
    ASSERT_EQ(failed.size(), 1u) << c.name << "\n" << logs.all_text();
    EXPECT_EQ(failed[0].level, "warning") << c.name;
    EXPECT_EQ(failed[0].fields, (base::Json{{"requested_mode", "full-access"},
                                            {"sandbox_mode", "danger-full-access"},
                                            {"error", c.error}}))
        << c.name;
    EXPECT_TRUE(logs.with_message(kSynced).empty()) << c.name;
    EXPECT_EQ(mode_of(codex.config), c.perms) << c.name;
    fs::permissions(codex.config, fs::perms::owner_read);
    EXPECT_EQ(codex_file_text(codex.config), c.text) << c.name;
    EXPECT_TRUE(codex.strays().empty()) << c.name;
  }
}

TEST(CodexSandboxSync, PathUnderAFileIsNotMissing) {
  CodexHome codex;
  write_codex_file(codex.home, "not a directory");
  LogCapture logs;
  codex.sync("auto");
  EXPECT_EQ(sync_failure_error(logs),
            "Internal error: Failed to read Codex config: Not a directory (os error 20)");
  EXPECT_EQ(codex_file_text(codex.home), "not a directory");
}

TEST(CodexSandboxSync, WriteFailuresAreLoggedAndLoseNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  {
    // The directory cannot be made.
    CodexHome codex;
    fs::create_directories(codex.dir / "locked");
    fs::permissions(codex.dir / "locked", read_only);
    ScopedEnv codex_home("CODEX_HOME", (codex.dir / "locked" / "codex").string());
    LogCapture logs;
    codex.sync("auto");
    EXPECT_EQ(sync_failure_error(logs),
              "Internal error: Failed to create Codex config directory: Permission denied (os "
              "error 13)");
    EXPECT_FALSE(fs::exists(codex.dir / "locked" / "codex"));
  }
  {
    // The file could be written in place, but not replaced whole: it keeps
    // its old text rather than risk a half-written one.
    CodexHome codex;
    fs::create_directories(codex.home);
    write_codex_file(codex.config, "model = \"o3\"\n");
    fs::permissions(codex.home, read_only);
    LogCapture logs;
    codex.sync("auto");
    EXPECT_EQ(sync_failure_error(logs),
              "Internal error: Failed to write Codex sandbox config: Permission denied (os error "
              "13)");
    EXPECT_EQ(codex_file_text(codex.config), "model = \"o3\"\n");
    EXPECT_TRUE(codex.strays().empty());
  }
}

TEST(CodexSandboxSync, OnlyTheCodexBackend) {
  for (std::optional<std::string> backend :
       {std::optional<std::string>("Codex"), std::optional<std::string>(" codex"),
        std::optional<std::string>("claude"), std::optional<std::string>()}) {
    CodexHome codex;
    LogCapture logs;
    codex.sync("full-access", agent_with_backend(backend));
    EXPECT_FALSE(fs::exists(codex.home)) << backend.value_or("<none>");
    EXPECT_TRUE(logs.events().empty()) << logs.all_text();
  }
}

}  // namespace
}  // namespace quroui::ai_agent::codex_sandbox
