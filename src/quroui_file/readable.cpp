#include "quroui_file/readable.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

std::error_code readable_errno() { return {errno, std::system_category()}; }

ReadFailure failure(ReadFailure::Kind kind, std::error_code error = {}) {
  return ReadFailure{.kind = kind, .error = error, .size = 0};
}

}  // namespace

base::Task<RequestSandbox> request_sandbox(const FileServiceOptions& options,
                                           std::optional<std::string> workspace) {
  RequestSandbox sandbox{options.allowed_roots, std::nullopt};
  sandbox.workspace = co_await admit_workspace(
      options.allowed_roots, options.known_workspaces.get(), std::move(workspace));
  if (sandbox.workspace) sandbox.roots.emplace_back(*sandbox.workspace);
  co_return sandbox;
}

std::expected<ReadableFile, ReadFailure> open_readable(const Roots& roots,
                                                       const fs::path& resolved) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for
  // a writer on a pool thread. O_NOCTTY: a terminal never becomes ours.
  auto fd = open_beneath(roots, resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error().value() == ENOENT) {
      return std::unexpected(failure(ReadFailure::Kind::Missing, fd.error()));
    }
    // A socket cannot be opened at all.
    if (fd.error().value() == ENXIO) {
      return std::unexpected(failure(ReadFailure::Kind::NotRegular, fd.error()));
    }
    return std::unexpected(failure(ReadFailure::Kind::Open, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(failure(ReadFailure::Kind::Stat, readable_errno()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxReadBytes) {
    return std::unexpected(ReadFailure{.kind = ReadFailure::Kind::TooLarge, .size = size});
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(failure(ReadFailure::Kind::Directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(failure(ReadFailure::Kind::NotRegular));
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(failure(ReadFailure::Kind::Open, readable_errno()));
  }
  return ReadableFile{std::move(*fd), size};
}

std::optional<FileError> refusal(const fs::path& resolved, const ReadFailure& failure) {
  if (failure.kind == ReadFailure::Kind::TooLarge) {
    return FileError::BadRequest(fmt::format("file '{}' exceeds 256 MB limit ({} bytes)",
                                             path_text(resolved), failure.size));
  }
  if (failure.kind == ReadFailure::Kind::NotRegular) {
    return FileError::BadRequest(
        fmt::format("path '{}' is not a regular file", path_text(resolved)));
  }
  return std::nullopt;
}

std::expected<std::string, ReadFailure> read_whole(const ReadableFile& file) {
  std::string content;
  // The size is a hint: the file may have changed since the fstat.
  content.resize(static_cast<std::size_t>(file.size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > kMaxReadBytes) {
        return std::unexpected(
            ReadFailure{.kind = ReadFailure::Kind::TooLarge, .size = content.size()});
      }
      content.resize(std::min<std::size_t>(content.size() * 2 + 4096, kMaxReadBytes + 1));
    }
    const ssize_t n = ::read(file.fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure(ReadFailure::Kind::Read, readable_errno()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxReadBytes) {
    return std::unexpected(ReadFailure{.kind = ReadFailure::Kind::TooLarge, .size = used});
  }
  content.resize(used);
  return content;
}

}  // namespace quroui::file
