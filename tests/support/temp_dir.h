// A scratch directory for one test or benchmark run.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace quroui::testkit {

// A fresh private directory (mkdtemp, mode 0700) under the system's
// temporary directory ($TMPDIR when set), removed with everything below it
// when the object goes away, also where a test took the owner's permissions
// away from a directory inside it. `prefix` starts the directory's name, so
// that leftovers of a killed run tell whose they are. Throws
// std::system_error when no directory can be made.
//
//   TempDir dir("quroui_db_test");
//   auto db = open(dir / "pellix-backend.db");
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quroui-test");
  // The same, made in `parent` (created when missing, 0700) instead.
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  ~TempDir();
  // A moved-from TempDir owns nothing and removes nothing.
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A folder for scratch trees that no other user of the machine may change,
// nor any folder above it (the system's temporary folder is one that
// everybody may add to): "<preferred>/private-tmp" when that holds, else
// "$HOME/.cache/pellixcore-tests", else the same below the user's home in
// the password database (a checkout below the temporary folder, run with
// a temporary HOME), else "$XDG_RUNTIME_DIR/pellixcore-tests". For tests of
// code that refuses to act on what lies in such shared folders; a machine
// with none of them skips those tests, naming each (the error).
std::expected<std::filesystem::path, std::string> find_private_scratch_root(
    const std::filesystem::path& preferred);
// find_private_scratch_root, or std::runtime_error with its error.
std::filesystem::path private_scratch_root(const std::filesystem::path& preferred);

}  // namespace quroui::testkit
