#include "support/temp_dir.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quroui::testkit {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = std::move(pattern);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A directory without the owner's permissions cannot be emptied: give them
  // back first. Entries are visited parent first, so each directory is
  // opened again before the walk descends into it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ec);
}

namespace {

// Whether nobody but the caller (and root) may change `folder` or any
// folder above it.
bool private_chain(const fs::path& folder) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  for (fs::path at = real;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if ((st.st_mode & (S_IWOTH | S_ISVTX)) != 0) return false;
      if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    }
    if (at == at.root_path() || at.parent_path() == at) return true;
  }
}

// The caller's home folder in the password database, whatever HOME says.
std::optional<fs::path> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr)
    return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

std::expected<fs::path, std::string> find_private_scratch_root(const fs::path& preferred) {
  std::vector<fs::path> candidates = {preferred / "private-tmp"};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    candidates.push_back(fs::path(home) / ".cache" / "pellixcore-tests");
  // A checkout below the system's temporary folder, run by a fixture whose
  // HOME is a temporary folder too: the user's own home still is private.
  if (const auto own = password_home(); own && !own->empty())
    candidates.push_back(*own / ".cache" / "pellixcore-tests");
  // A user without a home of their own (a CI runner's service account)
  // still has the session's runtime folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
    candidates.push_back(fs::path(runtime) / "pellixcore-tests");
  for (const auto& candidate : candidates) {
    if (!private_chain(candidate)) continue;
    std::error_code ec;
    fs::create_directories(candidate, ec);
    if (!ec) ::chmod(candidate.c_str(), 0700);
    if (!ec && fs::is_directory(candidate, ec) && private_chain(candidate)) return candidate;
  }
  std::string named;
  for (const auto& candidate : candidates) named += " " + candidate.string();
  return std::unexpected("no folder that only this user may change for scratch trees:" + named);
}

fs::path private_scratch_root(const fs::path& preferred) {
  auto found = find_private_scratch_root(preferred);
  if (!found) throw std::runtime_error(found.error());
  return *found;
}

}  // namespace quroui::testkit
