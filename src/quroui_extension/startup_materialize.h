// Writing the built-in skills embedded in the executable into the data
// directory at start-up, guarded by a version marker and a lock file so that
// several backends sharing a data directory write the tree once.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quroui::extension {

// One file of the embedded tree, its path relative to the tree's root.
struct EmbeddedFile {
  std::string_view path;
  std::string_view contents;
};

// The built-in skill files compiled into this build.
std::span<const EmbeddedFile> embedded_builtin_skills();

// True when "<target>/.version" exists and its bytes equal `version` exactly.
bool version_file_matches(const std::filesystem::path& target, std::string_view version);

// An exclusive lock on "<data_dir>/.builtin-skills.lock", held while the
// object lives (the file is unlocked and closed on destruction).
class MaterializeLockGuard {
 public:
  // Creates the data directory when missing, then waits (without a time
  // limit) for the lock.
  static std::expected<MaterializeLockGuard, std::string> acquire(
      const std::filesystem::path& data_dir);

  MaterializeLockGuard(MaterializeLockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MaterializeLockGuard& operator=(MaterializeLockGuard&&) = delete;
  ~MaterializeLockGuard();

 private:
  explicit MaterializeLockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes the embedded tree to "<data_dir>/builtin-skills" with its version
// marker. The tree is staged in a sibling directory and swapped in, so a
// failure leaves any earlier tree as it was. The caller holds the lock.
std::expected<void, std::string> materialize_embedded_builtin_skills_unlocked(
    const std::filesystem::path& data_dir, std::string_view version);

}  // namespace quroui::extension
