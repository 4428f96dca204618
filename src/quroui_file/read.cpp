// Reading: metadata, text and bytes. Paths are checked on the calling task;
// the blocking job opens the checked path beneath its root once and works
// on that descriptor only.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/mime.h"
#include "quroui_file/readable.h"
#include "quroui_file/service.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {
namespace read_impl {

// What a read answers: the content, nothing (no such file) or an error.
using ReadAnswer = FileResult<std::optional<std::string>>;

FileError read_failure_error(const fs::path& resolved, const ReadFailure& failure) {
  if (auto refused = refusal(resolved, failure)) return std::move(*refused);
  const std::string path = path_text(resolved);
  if (failure.kind == ReadFailure::Kind::Directory) {
    return FileError::BadRequest(fmt::format("path '{}' is a directory; expected a file", path));
  }
  const std::string cause = common::os_error_text(failure.error);
  if (failure.kind == ReadFailure::Kind::Stat) {
    return FileError::Internal(fmt::format("cannot read metadata for '{}': {}", path, cause));
  }
  return FileError::Internal(fmt::format("cannot read file '{}': {}", path, cause));
}

// Text is read as UTF-8 only: a file in another encoding is refused with
// what was found, never decoded by a guess (a write of the text would then
// change the file's bytes). A byte-order mark tells UTF-16; anything else
// is named by its first byte that is not UTF-8.
FileError not_utf8_error(const fs::path& resolved, std::string_view content) {
  std::string found;
  if (content.starts_with("\xff\xfe") || content.starts_with("\xfe\xff")) {
    found = fmt::format("it begins with a UTF-16 {}-endian byte-order mark",
                        content[0] == '\xff' ? "little" : "big");
  } else {
    std::size_t at = 0;
    while (at < content.size()) {
      const std::size_t n = base::utf8_sequence_length(content.substr(at));
      if (n == 0) break;
      at += n;
    }
    found = fmt::format(
        "its byte 0x{:02X} at offset {} is not UTF-8 (the file may be in another encoding, such "
        "as Latin-1 or Shift-JIS)",
        static_cast<unsigned char>(content[at]), at);
  }
  return FileError::BadRequest(fmt::format(
      "file '{}' is not UTF-8 text: {}; only UTF-8 files are read as text (read-buffer answers "
      "their bytes)",
      path_text(resolved), found));
}

// The whole file, or nothing when it is gone by the time it is opened.
ReadAnswer read_checked(const Roots& roots, const fs::path& resolved, bool require_utf8) {
  auto file = open_readable(roots, resolved);
  if (!file) {
    if (file.error().kind == ReadFailure::Kind::Missing) return std::nullopt;
    return std::unexpected(read_failure_error(resolved, file.error()));
  }
  auto content = read_whole(*file);
  if (!content) return std::unexpected(read_failure_error(resolved, content.error()));
  if (require_utf8 && !base::is_valid_utf8(*content)) {
    return std::unexpected(not_utf8_error(resolved, *content));
  }
  return std::optional<std::string>(std::move(*content));
}

FileMetadata metadata_from(const fs::path& resolved, const struct stat& st) {
  FileMetadata out;
  out.name = path_text(resolved.filename());
  out.path = path_text(resolved);
  out.is_directory = S_ISDIR(st.st_mode);
  out.mime_type = out.is_directory ? "inode/directory" : std::string(mime_for_path(resolved));
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    out.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return out;
}

FileResult<FileMetadata> metadata_checked(const Roots& roots, const fs::path& resolved) {
  // O_PATH: a named pipe or a device is described, never opened.
  auto fd = open_beneath(roots, resolved, O_PATH);
  struct stat st {};
  std::error_code error;
  if (!fd) {
    error = fd.error();
  } else if (::fstat(fd->get(), &st) != 0) {
    error = std::error_code(errno, std::system_category());
  }
  if (error) {
    return std::unexpected(FileError::NotFound(fmt::format(
        "cannot read metadata for '{}': {}", path_text(resolved), common::os_error_text(error))));
  }
  return metadata_from(resolved, st);
}

// The two reads share their checks and differ only in the UTF-8 test.
base::Task<FileResult<std::optional<std::string>>> read_operation(
    const FileServiceOptions& options, std::string path, std::optional<std::string> workspace,
    bool text) {
  if (has_traversal(path)) co_return std::unexpected(traversal_error(path));
  if (auto refused = refuse_nul_paths({workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  RequestSandbox sandbox = co_await request_sandbox(options, std::move(workspace));
  auto resolved = validate_path(path, sandbox.roots);
  if (!resolved) {
    if (resolved.error().kind() != FileError::Kind::BadRequest) {
      co_return std::unexpected(std::move(resolved.error()));
    }
    // A path that does not resolve may still name a file that could exist
    // in the sandbox: that is "no such file", not a bad request.
    std::optional<std::string_view> workspace_root;
    if (sandbox.workspace) workspace_root = *sandbox.workspace;
    if (validate_path_for_write(path, sandbox.roots) ||
        path_uses_allowed_root(options.allowed_roots, path, workspace_root)) {
      co_return std::optional<std::string>();
    }
    co_return std::unexpected(std::move(resolved.error()));
  }
  fs::path target = std::move(*resolved);
  const std::string_view what = text ? "read file" : "read file buffer";
  // Named: GCC 12 destroys an owning temporary inside co_await twice.
  auto job = [roots = std::move(sandbox.roots), target = std::move(target), text] {
    return read_checked(roots, target, text);
  };
  co_return co_await run_file_job<std::optional<std::string>>(what, std::move(job));
}

}  // namespace read_impl
}  // namespace

base::Task<FileResult<FileMetadata>> FileService::get_file_metadata(
    std::string path, std::optional<std::string> workspace) {
  if (auto refused = refuse_nul_paths({path, workspace}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  RequestSandbox sandbox = co_await request_sandbox(options_, std::move(workspace));
  auto resolved = validate_path(path, sandbox.roots);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  fs::path target = std::move(*resolved);
  auto job = [roots = std::move(sandbox.roots), target = std::move(target)] {
    return read_impl::metadata_checked(roots, target);
  };
  co_return co_await run_file_job<FileMetadata>("file metadata", std::move(job));
}

base::Task<FileResult<std::optional<std::string>>> FileService::read_file(
    std::string path, std::optional<std::string> workspace) {
  co_return co_await read_impl::read_operation(options_, std::move(path), std::move(workspace),
                                               true);
}

base::Task<FileResult<std::optional<std::string>>> FileService::read_file_buffer(
    std::string path, std::optional<std::string> workspace) {
  co_return co_await read_impl::read_operation(options_, std::move(path), std::move(workspace),
                                               false);
}

}  // namespace quroui::file
