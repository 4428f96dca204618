#include "quroui_file/git_filters.h"

#include <fmt/format.h>
#include <git2.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/plain_child.h"
#include "quroui_runtime/resolver.h"

namespace quroui::file::shadow {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quroui_file::snapshot";
// An LFS smudge may fetch the object from the repository's LFS server.
constexpr std::chrono::milliseconds kCheckoutLimit{std::chrono::minutes(5)};
constexpr std::chrono::milliseconds kHashLimit{std::chrono::minutes(2)};
// Paths handed to one `git hash-object`, well under any argument limit.
constexpr std::size_t kPathsPerRun = 256;

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct Tools {
  fs::path git, lfs;
};

std::optional<Tools> find_tools() {
  auto git = runtime::resolve_command_path("git");
  auto lfs = runtime::resolve_command_path("git-lfs");
  if (!git || !lfs) return std::nullopt;
  return Tools{std::move(*git), std::move(*lfs)};
}

// git in the workspace, with the LFS driver pinned to the git-lfs we found
// and nothing of the repository's configuration that would run other
// programs (hooks, fsmonitor).
std::vector<std::string> git_argv(const Tools& tools, const fs::path& workspace) {
  const std::string lfs = shell_quoted(tools.lfs.native());
  return {tools.git.native(),
          "-C",
          workspace.native(),
          "-c",
          "core.hooksPath=/dev/null",
          "-c",
          "core.fsmonitor=false",
          "-c",
          "filter.lfs.process=" + lfs + " filter-process",
          "-c",
          "filter.lfs.smudge=" + lfs + " smudge -- %f",
          "-c",
          "filter.lfs.clean=" + lfs + " clean -- %f",
          "-c",
          "filter.lfs.required=true"};
}

// The server's environment without git's own variables (a GIT_DIR or
// GIT_LFS_SKIP_SMUDGE of the caller's shell would change what is read or
// written), and no prompt for credentials.
std::vector<std::string> git_env() {
  std::vector<std::string> env;
  for (std::string& entry : runtime::inherited_child_environment()) {
    if (!entry.starts_with("GIT_")) env.push_back(std::move(entry));
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  return env;
}

std::string outcome_text(const runtime::PlainChildResult& run) {
  using Outcome = runtime::PlainChildResult::Outcome;
  switch (run.outcome) {
    case Outcome::kExited:
      if (run.status.code) return fmt::format("git exited with status {}", *run.status.code);
      return fmt::format("git was ended by signal {}", run.status.signal.value_or(0));
    case Outcome::kTimedOut:
      return "git did not finish in time";
    case Outcome::kCancelled:
      return "git was cancelled";
    default:
      return fmt::format("git could not be run: {}", run.error.message());
  }
}

}  // namespace

std::optional<std::string> filter_driver(git_repository* repo, const std::string& path) {
  const char* value = nullptr;
  if (git_attr_get(&value, repo, GIT_ATTR_CHECK_FILE_THEN_INDEX, path.c_str(), "filter") != 0) {
    return std::nullopt;
  }
  if (git_attr_value(value) != GIT_ATTR_VALUE_STRING || value == nullptr) return std::nullopt;
  return std::string(value);
}

bool driver_configured(git_repository* repo, const std::string& driver) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return false;
  std::unique_ptr<git_config, void (*)(git_config*)> config(raw, git_config_free);
  for (const char* key : {"smudge", "clean", "process"}) {
    const std::string name = fmt::format("filter.{}.{}", driver, key);
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, config.get(), name.c_str()) == 0) {
      git_config_entry_free(entry);
      return true;
    }
  }
  return false;
}

FileResult<void> checkout_lfs_file(const fs::path& workspace, const std::string& path) {
  const std::string shown = base::utf8_lossy(path);
  auto tools = find_tools();
  if (!tools) {
    return std::unexpected(FileError::BadRequest(fmt::format(
        "Cannot restore {}: it is a Git LFS file and git-lfs is not installed; the file was left "
        "as it is",
        shown)));
  }
  runtime::PlainChildRun run;
  run.argv = git_argv(*tools, workspace);
  // The path taken literally: it names one file, never a pattern.
  for (const char* arg : {"checkout", "HEAD", "--"}) run.argv.emplace_back(arg);
  run.argv.push_back(":(literal)" + path);
  run.env = git_env();
  run.time_limit = kCheckoutLimit;
  const runtime::PlainChildResult done = runtime::run_plain_child(run);
  if (done.outcome != runtime::PlainChildResult::Outcome::kExited || !done.status.success()) {
    const std::string why = outcome_text(done);
    base::log::warn(kLogTarget, "restoring a Git LFS file failed",
                    {{"path", shown}, {"error", why}});
    return std::unexpected(
        FileError::Internal(fmt::format("Failed to checkout {} from HEAD: {}", shown, why)));
  }
  return {};
}

std::optional<std::vector<std::string>> lfs_clean_ids(const fs::path& workspace,
                                                      const std::vector<std::string>& paths) {
  auto tools = find_tools();
  if (!tools) return std::nullopt;
  std::vector<std::string> ids;
  for (std::size_t at = 0; at < paths.size(); at += kPathsPerRun) {
    runtime::PlainChildRun run;
    run.argv = git_argv(*tools, workspace);
    run.argv.emplace_back("hash-object");
    run.argv.emplace_back("--");
    const std::size_t end = std::min(paths.size(), at + kPathsPerRun);
    for (std::size_t i = at; i < end; ++i) run.argv.push_back(paths[i]);
    run.env = git_env();
    run.time_limit = kHashLimit;
    const runtime::PlainChildResult done = runtime::run_plain_child(run);
    if (done.outcome != runtime::PlainChildResult::Outcome::kExited || !done.status.success()) {
      base::log::warn(kLogTarget, "hashing Git LFS files failed", {{"error", outcome_text(done)}});
      return std::nullopt;
    }
    std::string_view out = done.out;
    while (!out.empty()) {
      const std::size_t nl = out.find('\n');
      ids.emplace_back(out.substr(0, nl));
      if (nl == std::string_view::npos) break;
      out.remove_prefix(nl + 1);
    }
  }
  if (ids.size() != paths.size()) return std::nullopt;
  return ids;
}

}  // namespace quroui::file::shadow
