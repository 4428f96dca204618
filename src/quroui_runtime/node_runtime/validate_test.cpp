#include "quroui_runtime/node_runtime/validate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.h"
#include "support/temp_dir.h"

namespace quroui::runtime::node_runtime {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;
using namespace std::chrono_literals;

// Shell bodies for the fake tools.
constexpr std::string_view kNode24 = "echo v24.11.0";
constexpr std::string_view kNpm10 = "echo 10.9.2";

// A fake Node runtime: bin/node, bin/npm and bin/npx are shell scripts. Each
// script appends its name and arguments to calls.log, so a test sees which
// probes ran and with what.
class NodeRuntimeValidate : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "runtime"; }
  fs::path calls_log() const { return dir_.path() / "calls.log"; }

  void tool(std::string_view name, std::string_view body) {
    fs::path path = root() / "bin" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls_log().string()
                        << "'\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  void runtime(std::string_view node, std::string_view npm, std::string_view npx) {
    tool("node", node);
    tool("npm", npm);
    tool("npx", npx);
  }
  std::vector<std::string> calls() const {
    std::ifstream in(calls_log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::expected<ResolvedNodeRuntime, NodeRuntimeError> validate(
      std::chrono::milliseconds limit = kVersionProbeTimeLimit) {
    NodeRuntimeProgressReporter reporter = [this](NodeRuntimeProgress p) {
      reports_.push_back(std::move(p));
    };
    return base::testing::run_task(validate_managed_runtime(root(), reporter, limit));
  }

  // Replaces node and npm (npx always answers) and validates with nothing
  // left over from an earlier run.
  std::expected<ResolvedNodeRuntime, NodeRuntimeError> validate_afresh(std::string_view node,
                                                                       std::string_view npm) {
    reports_.clear();
    fs::remove(calls_log());
    runtime(node, npm, kNpm10);
    return validate();
  }

  NodeRuntimeProgress validating_report() const {
    return {.message = "validating managed Node runtime under " + root().string(),
            .phase = RuntimeStatusPhase::Validating};
  }
  // The reports of a probe failure with `message`.
  std::vector<NodeRuntimeProgress> failure_reports(const std::string& message) const {
    return {validating_report(),
            {.message = message,
             .phase = RuntimeStatusPhase::Failed,
             .failure_kind = RuntimeFailureKind::ValidationFailed}};
  }

  quroui::testkit::TempDir dir_{"noderec_validate"};
  std::vector<NodeRuntimeProgress> reports_;
};

struct AcceptedRow {
  std::string name;
  std::string node;
  std::string npm;
  SemanticVersion version;
};

TEST_F(NodeRuntimeValidate, AcceptsAnyParsableVersionAndRecordsNodes) {
  const std::vector<AcceptedRow> rows = {
      {"plain", std::string(kNode24), std::string(kNpm10), {24, 11, 0, {}, {}}},
      {"doubled v", "echo vv24.11.0", std::string(kNpm10), {24, 11, 0, {}, {}}},
      {"blank lines around",
       "printf '\\n  v20.1.0-rc.1+b7 \\r\\n\\n'",
       std::string(kNpm10),
       {20, 1, 0, {"rc", "1"}, {"b7"}}},
      {"stderr is ignored",
       "echo 'deprecated flag' >&2; echo v24.11.0",
       std::string(kNpm10),
       {24, 11, 0, {}, {}}},
      {"npm differs from node", std::string(kNode24), "echo 11.0.0-pre", {24, 11, 0, {}, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto validated = validate_afresh(row.node, row.npm);
    ASSERT_TRUE(validated.has_value()) << validated.error().message();
    EXPECT_EQ(validated->version, row.version);
    EXPECT_EQ(validated->source, NodeRuntimeSource::Managed);
    EXPECT_EQ(validated->root, root());
    // No ready report: readiness is the installer's to announce.
    EXPECT_EQ(reports_, std::vector<NodeRuntimeProgress>{validating_report()});
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"node --version", "npm --version", "npx --version"}));
  }
}

struct RejectedRow {
  std::string name;
  std::string node;
  std::string npm;
  std::string message;
  std::vector<std::string> calls;
};

TEST_F(NodeRuntimeValidate, FirstFailingProbeStopsValidationAndIsReported) {
  const std::vector<RejectedRow> rows = {
      {"upper-case V",
       "echo V24.11.0",
       std::string(kNpm10),
       "node returned non-semver version output 'V24.11.0': unexpected character 'V' while "
       "parsing major version number",
       {"node --version"}},
      {"two numbers",
       "echo v24.11",
       std::string(kNpm10),
       "node returned non-semver version output '24.11': unexpected end of input after minor "
       "version number, expected '.'",
       {"node --version"}},
      {"not UTF-8",
       "printf 'v24.11.0\\377\\n'",
       std::string(kNpm10),
       "node returned non-semver version output '': empty string, expected a semver version",
       {"node --version"}},
      {"npm warns first",
       std::string(kNode24),
       "echo 'npm WARN config'; echo 10.9.2",
       "npm returned non-semver version output 'npm WARN config\n10.9.2': unexpected character "
       "'n' while parsing major version number",
       {"node --version", "npm --version"}},
      {"npm exits 1",
       std::string(kNode24),
       "echo 10.9.2; exit 1",
       "npm exited with exit status: 1",
       {"node --version", "npm --version"}},
      {"node killed",
       "kill -9 $$",
       std::string(kNpm10),
       "node exited with signal: 9 (SIGKILL)",
       {"node --version"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto validated = validate_afresh(row.node, row.npm);
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().message(), row.message);
    EXPECT_EQ(reports_, failure_reports(row.message));
    EXPECT_EQ(calls(), row.calls);
  }
}

TEST_F(NodeRuntimeValidate, ProbeThatCannotStartNamesTheTool) {
  runtime(kNode24, kNpm10, kNpm10);
  fs::permissions(root() / "bin/npx", fs::perms::owner_read | fs::perms::owner_write);
  auto validated = validate();
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().message(), "npx failed to start: Permission denied (os error 13)");
  EXPECT_EQ(reports_, failure_reports(validated.error().message()));
}

TEST_F(NodeRuntimeValidate, HangingProbeTimesOutAndItsProcessGroupIsKilled) {
  // The hanging node leaves a grandchild in its process group; the time limit
  // must take that down too, not only the direct child.
  fs::path pid_file = dir_.path() / "sleeper.pid";
  runtime("sleep 30 & echo $! > '" + pid_file.string() + "'; wait", kNpm10, kNpm10);
  auto validated = validate(1s);
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().message(), "node timed out after 1s");
  EXPECT_EQ(reports_, failure_reports("node timed out after 1s"));
  EXPECT_EQ(classify_error(validated.error()).kind, RuntimeFailureKind::Timeout);

  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(in >> sleeper);
  // The kill is asynchronous to us; the process may linger briefly as a
  // zombie of the reaper, which `kill(pid, 0)` still sees, so allow time.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // getline: the read of a process that ends meanwhile fails (ESRCH)
    // without throwing.
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string content;
    std::getline(stat, content);
    gone = content.empty() || content.find(") Z ") != std::string::npos;
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone) << "sleep " << sleeper << " survived the time limit";
  if (!gone) ::kill(sleeper, SIGKILL);
}

TEST_F(NodeRuntimeValidate, IncompleteLayoutIsReturnedWithoutAFailedReport) {
  fs::create_directories(root());
  auto validated = validate();
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().message(),
            "managed node executable missing: " + (root() / "bin/node").string());
  EXPECT_EQ(reports_, std::vector<NodeRuntimeProgress>{validating_report()});
}

TEST_F(NodeRuntimeValidate, WithoutAReporterTheOutcomeIsTheSame) {
  runtime(kNode24, "exit 1", kNpm10);
  auto validated = base::testing::run_task(validate_managed_runtime(root()));
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error().message(), "npm exited with exit status: 1");
}

// npm and npx run through node and their cli scripts when the launchers are
// absent; they, unlike node, get the runtime's npm environment.
TEST_F(NodeRuntimeValidate, CliScriptsRunThroughNodeWithTheNpmEnvironment) {
  std::string prefix = (root() / "tools/global").string();
  std::string bin = (root() / "bin").string();
  tool("node",
       "case \"$1\" in\n"
       "  --version) [ -z \"$npm_config_prefix\" ] || exit 4; echo v24.11.0 ;;\n"
       "  *-cli.js) [ \"$npm_config_prefix\" = '" +
           prefix + "' ] || exit 5\n" + "    case \"$PATH\" in '" + bin +
           ":'*) ;; *) exit 6 ;; esac\n" +
           "    [ \"$2\" = --version ] && echo 10.9.2 ;;\n"
           "  *) exit 7 ;;\n"
           "esac");
  for (const char* script : {"npm-cli.js", "npx-cli.js"}) {
    fs::path path = root() / "lib/node_modules/npm/bin" / script;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "// entry\n";
  }
  auto validated = validate();
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  std::string cli = (root() / "lib/node_modules/npm/bin/").string();
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"node --version", "node " + cli + "npm-cli.js --version",
                                      "node " + cli + "npx-cli.js --version"}));
}

struct ParseRow {
  std::string printed;
  std::optional<SemanticVersion> version;
};

TEST(NodeRuntimeValidateParse, ParseVersionOutputTrimsAndStripsLowerCaseV) {
  const std::vector<ParseRow> rows = {
      {"v24.11.0\n", SemanticVersion{24, 11, 0, {}, {}}},
      {"\xC2\xA0v24.11.0\xE3\x80\x80", SemanticVersion{24, 11, 0, {}, {}}},
      {"vvv1.2.3", SemanticVersion{1, 2, 3, {}, {}}},
      {"V1.2.3", std::nullopt},
      {"v 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    auto parsed = parse_version_output(row.printed, "node");
    if (row.version) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *row.version);
    } else {
      ASSERT_FALSE(parsed.has_value()) << row.printed;
      EXPECT_TRUE(parsed.error().message().starts_with("node returned non-semver version output '"))
          << parsed.error().message();
    }
  }
}

// The machine's own node and npm (Debian's nodejs and npm), laid out as a
// runtime root through symbolic links.
TEST(NodeRuntimeValidateReal, ValidatesTheInstalledNodeAndNpm) {
  for (const char* name : {"/usr/bin/node", "/usr/bin/npm", "/usr/bin/npx"}) {
    if (::access(name, X_OK) != 0) GTEST_SKIP() << name << " is not installed";
  }
  quroui::testkit::TempDir dir("noderec_real");
  fs::path root = dir.path() / "runtime";
  fs::create_directories(root / "bin");
  for (const char* name : {"node", "npm", "npx"}) {
    fs::create_symlink(fs::path("/usr/bin") / name, root / "bin" / name);
  }
  auto validated =
      base::testing::run_task(validate_managed_runtime(root, {}, kVersionProbeTimeLimit));
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  EXPECT_GT(validated->version.major, 0u);
  EXPECT_EQ(validated->npm_program, root / "bin/npm");
  EXPECT_TRUE(fs::is_directory(root / "tools/global/bin"));
}

}  // namespace
}  // namespace quroui::runtime::node_runtime
