// `pellixcore doctor`: the environment and catalogue report from a shell,
// with agents found on (or missing from) that shell's PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::run_process;
using quroui::testkit::TempDir;

// The report line of the catalogue row whose BACKEND column is `backend`.
std::string row_of(const std::string& out, const std::string& backend) {
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    if (line.size() > 44 && line.substr(33, backend.size() + 1) == backend + " ") return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

quroui::testkit::ProcessResult doctor(const fs::path& data, const std::string& path) {
  return run_process({server_binary(), "--data-dir", data.string(), "doctor"},
                     std::chrono::seconds(60), {.env = {"NO_COLOR=1", "PATH=" + path}});
}

TEST(Doctor, ReportsAgentsFoundOnThisShellsPathAndWhyTheOthersAreMissing) {
  const fs::path peers = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin";
  if (!fs::exists(peers / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  TempDir dir("e2e-doctor");
  fs::create_directories(dir.path() / "bin");
  auto run = doctor(dir.path() / "data",
                    (dir.path() / "bin").string() + ":" + peers.string() + ":/usr/bin:/bin");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& out = run.out;
  EXPECT_EQ(out.rfind("Pellix local backend doctor — agent CLI detection self-check\n"
                      "  data-dir       : " +
                          (dir.path() / "data").string() + "\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\nAgents in catalog: "), std::string::npos) << out;
  // No log line reaches the report.
  EXPECT_EQ(out.find("Applied migration"), std::string::npos) << out;

  const std::string gemini = row_of(out, "gemini");
  EXPECT_NE(gemini.find(" available  "), std::string::npos) << gemini;
  EXPECT_NE(gemini.find("gemini"), std::string::npos) << gemini;
  EXPECT_TRUE(gemini.ends_with("/gemini")) << gemini;
  EXPECT_TRUE(row_of(out, "codebuddy").ends_with(" missing    CLI `codebuddy` not on $PATH"))
      << out;
  EXPECT_NE(out.find("Internal       missing    disabled by user\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(
      "\nTip: rows marked `missing` could not resolve their CLI on $PATH from this shell.\n"
      "     If a CLI is installed but missing here, the Electron app may inherit a different "
      "PATH —\n"
      "     reproduce by launching the app from this same shell or check your login shell "
      "profile.\n"))
      << out;
}

TEST(Doctor, ADatabaseThatCannotBeOpenedFailsAfterTheEnvironmentSection) {
  TempDir dir("e2e-doctor");
  fs::create_directories(dir.path() / "data" / "pellix-backend.db");
  auto run = doctor(dir.path() / "data", "/usr/bin:/bin");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("  PATH length    : "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Agents in catalog"), std::string::npos) << run.out;
  EXPECT_EQ(run.err,
            "CLI_DOCTOR_DATABASE_FAILED subcommand=doctor: doctor failed to open the application "
            "database\n");
}

}  // namespace
}  // namespace e2e
