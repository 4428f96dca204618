#include "quroui_extension/startup_materialize.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

// The skill tree arrives with the skills component; until then the build
// embeds no skill files and the tree holds only its marker.
constexpr EmbeddedFile kNoFiles[1] = {{"", ""}};

std::expected<void, std::string> write_file(const fs::path& path, std::string_view contents) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

}  // namespace

std::span<const EmbeddedFile> embedded_builtin_skills() { return std::span(kNoFiles, 0); }

bool version_file_matches(const fs::path& target, std::string_view version) {
  std::ifstream in(target / ".version", std::ios::binary);
  if (!in) return false;
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return contents == version;
}

std::expected<MaterializeLockGuard, std::string> MaterializeLockGuard::acquire(
    const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path lock_path = data_dir / ".builtin-skills.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string message = std::strerror(errno);
    ::close(fd);
    return std::unexpected(message);
  }
  return MaterializeLockGuard(fd);
}

MaterializeLockGuard::~MaterializeLockGuard() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::expected<void, std::string> materialize_embedded_builtin_skills_unlocked(
    const fs::path& data_dir, std::string_view version) {
  const fs::path target = data_dir / "builtin-skills";
  std::random_device rd;
  const fs::path staging = data_dir / (".builtin-skills.staging-" + std::to_string(rd()));
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("cannot create " + staging.string() + ": " + ec.message());
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  for (const auto& file : embedded_builtin_skills()) {
    if (auto written = write_file(staging / file.path, file.contents); !written) {
      cleanup();
      return std::unexpected(written.error());
    }
  }
  if (auto written = write_file(staging / ".version", version); !written) {
    cleanup();
    return std::unexpected(written.error());
  }
  // Swap: the old tree moves aside first, so at every moment either the old
  // or the new tree stands at the target.
  const fs::path old = data_dir / (".builtin-skills.old-" + std::to_string(rd()));
  bool had_old = fs::exists(target);
  if (had_old) {
    fs::rename(target, old, ec);
    if (ec) {
      cleanup();
      return std::unexpected("cannot move the old tree aside: " + ec.message());
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::string message = "cannot move the new tree in place: " + ec.message();
    if (had_old) fs::rename(old, target, ec);
    cleanup();
    return std::unexpected(message);
  }
  if (had_old) fs::remove_all(old, ec);
  return {};
}

}  // namespace quroui::extension
