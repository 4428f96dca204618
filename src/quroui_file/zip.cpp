// ZIP archives: create_zip packs inline texts and sandboxed files into one
// archive inside the sandbox; cancel_zip stops such a job between entries.
//
// The archive is written to a fresh temporary sibling of the target and
// renamed over it only once it is complete, so a job that fails or is
// cancelled leaves whatever was at the path before untouched, and a reader
// never sees half an archive. Renaming replaces the target entry itself:
// when it is a link, the link goes and the archive takes its place, so the
// write can never land outside the sandbox through it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <variant>

#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_file/beneath.h"
#include "quroui_file/service.h"
#include "quroui_file/zip_writer.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

// One entry as the job receives it: a file source is already resolved by
// the sandbox, and keeps its text as sent for messages.
struct ZipJobEntry {
  std::string name;
  std::string content;
  std::optional<fs::path> source = std::nullopt;
  std::string source_text;
};

// Names that would extract outside the target folder, or are not one
// plain file, are refused: the archive is meant to be unpacked elsewhere.
bool unsafe_zip_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return true;
  if (name.find('\\') != std::string_view::npos) return true;
  if (name.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The format keeps a name's length in 16 bits. libarchive writes a longer
// one anyway: the archive is corrupt, and a name much longer overruns its
// header buffer. A deep tree's paths can be that long.
constexpr std::size_t kZipNameLimit = 65'535;

// 4 GiB: the classic size fields end below it, and ZIP64 is off.
constexpr std::uint64_t kZipEntryLimit = 0x1'0000'0000ULL;

std::string zip_errno_text() { return common::os_error_text(errno); }

// The longest path the system takes, less its terminating NUL. A source
// below a tree deeper than that cannot be named by any path, so none can
// be read: the request is refused for it, never failed as the server's.
constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

// `length` when the path as sent is too long; nullopt when it is only once
// its links are resolved.
FileError source_too_long(std::string_view sent, std::optional<std::size_t> length) {
  const std::string how = length ? fmt::format("is {} bytes long", *length)
                                 : std::string("leads, through its links, to a longer one");
  return FileError::BadRequest(fmt::format(
      "ZIP: cannot read source file '{}': its path {}, and the system takes paths of at most {} "
      "bytes (PATH_MAX); move the files to a folder less deep, or leave them out of the archive",
      base::utf8_lossy(sent), how, kMaxPathBytes));
}

// A source file, opened beneath its root so that a link swapped in after
// the sandbox check fails instead of being followed, and its size then.
struct ZipSource {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::expected<ZipSource, std::string> open_zip_source(const Roots& roots,
                                                      const fs::path& resolved) {
  // O_NONBLOCK: a FIFO put in place of the file must not hang the job; it
  // is refused below like every other non-regular file.
  auto fd = open_beneath(roots, resolved, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(common::os_error_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(zip_errno_text());
  if (S_ISDIR(st.st_mode)) return std::unexpected(common::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Refused before a byte of it is packed.
  if (static_cast<std::uint64_t>(st.st_size) >= kZipEntryLimit) {
    return std::unexpected(
        fmt::format("{} bytes, more than an entry without ZIP64 extensions holds", st.st_size));
  }
  return ZipSource{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

// The pieces a source is packed in: what the job holds of a file, whatever
// its size.
constexpr std::size_t kZipSourcePiece = 1024 * 1024;

// Packs the source's bytes as it had them when opened, piece by piece. The
// error names the side that failed: reading the source, or the writer.
struct ZipCopyError {
  bool reading;
  std::string why;
};
std::expected<void, ZipCopyError> copy_zip_source(ZipSource& source, ZipWriter& zip) {
  std::string buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(source.size, kZipSourcePiece)), '\0');
  std::uint64_t left = source.size;
  do {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(source.fd.get(), buffer.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ZipCopyError{true, zip_errno_text()});
      }
      if (n == 0) {
        return std::unexpected(ZipCopyError{
            true, fmt::format("the file ended at {} of its {} bytes while it was packed",
                              source.size - left + got, source.size)});
      }
      got += static_cast<std::size_t>(n);
    }
    if (auto written = zip.write_entry_data(std::string_view(buffer.data(), want)); !written) {
      return std::unexpected(ZipCopyError{false, written.error()});
    }
    left -= want;
  } while (left > 0);
  return {};
}

// A name no one else uses in that folder: hidden, and tagged so that a
// leftover of a killed process tells what it was. Only the start of the
// target's name goes in, so that a target near the name length limit still
// has a temporary sibling.
std::string zip_temp_name(const std::string& target, std::mt19937_64& random) {
  return fmt::format(".{}.{:016x}.zip-partial", target.substr(0, 100), random());
}

// The job: builds the archive in a temporary sibling of `archive`, then
// renames it into place. False when `cancelled` was set before the last
// entry was done.
FileResult<bool> write_zip_archive(const Roots& roots, const fs::path& archive,
                                   const std::vector<ZipJobEntry>& entries,
                                   const std::atomic<bool>& cancelled) {
  const std::string archive_text = path_text(archive);
  auto cannot_create = [&](const std::string& why) {
    return std::unexpected(
        FileError::Internal(fmt::format("cannot create ZIP file '{}': {}", archive_text, why)));
  };
  auto parent = open_parent_beneath(roots, archive);
  if (!parent) return cannot_create(common::os_error_text(parent.error()));
  const int dir = parent->dir.get();

  std::mt19937_64 random(std::random_device{}());
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; !file; ++attempt) {
    temp = zip_temp_name(parent->name, random);
    const int fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file = UniqueFd(fd);
    } else if (errno != EEXIST || attempt >= 16) {
      return cannot_create(zip_errno_text());
    }
  }
  // From here on every way out but success removes the temporary file.
  bool keep = false;
  struct RemoveTemp {
    int dir;
    const std::string& name;
    const bool& keep;
    ~RemoveTemp() {
      if (!keep) ::unlinkat(dir, name.c_str(), 0);
    }
  } remove_temp{dir, temp, keep};

  // One time for every entry, read once.
  auto zip = ZipWriter::open(file.get(), std::time(nullptr));
  if (!zip) return cannot_create(zip.error());

  for (const auto& entry : entries) {
    if (cancelled.load()) return false;
    auto cannot_read = [&](const std::string& why) {
      return std::unexpected(FileError::Internal(
          fmt::format("ZIP: cannot read source file '{}': {}", entry.source_text, why)));
    };
    auto cannot_write = [&](const std::string& why) {
      return std::unexpected(
          FileError::Internal(fmt::format("ZIP: failed to write entry '{}': {}", entry.name, why)));
    };
    std::optional<ZipSource> source;
    if (entry.source) {
      auto opened = open_zip_source(roots, *entry.source);
      if (!opened && opened.error() == common::os_error_text(ENAMETOOLONG)) {
        return std::unexpected(source_too_long(entry.source_text, std::nullopt));
      }
      if (!opened) return cannot_read(opened.error());
      source = std::move(*opened);
    }
    const std::uint64_t size = source ? source->size : entry.content.size();
    if (auto started = zip->start_entry(entry.name, size); !started) {
      return std::unexpected(FileError::Internal(
          fmt::format("ZIP: failed to start entry '{}': {}", entry.name, started.error())));
    }
    if (source) {
      if (auto copied = copy_zip_source(*source, *zip); !copied) {
        return copied.error().reading ? cannot_read(copied.error().why)
                                      : cannot_write(copied.error().why);
      }
    } else if (auto written = zip->write_entry_data(entry.content); !written) {
      return cannot_write(written.error());
    }
  }
  if (cancelled.load()) return false;

  auto finalize_error = [&](const std::string& why) {
    return std::unexpected(
        FileError::Internal(fmt::format("ZIP: failed to finalize '{}': {}", archive_text, why)));
  };
  if (auto finished = zip->finish(); !finished) return finalize_error(finished.error());
  // On disk before it replaces the old archive, so a crash leaves one of
  // the two whole.
  if (::fsync(file.get()) != 0) return finalize_error(zip_errno_text());
  if (::close(file.release()) != 0) return finalize_error(zip_errno_text());
  if (::renameat(dir, temp.c_str(), dir, parent->name.c_str()) != 0) {
    return cannot_create(zip_errno_text());
  }
  keep = true;
  return true;
}

}  // namespace

base::Task<FileResult<bool>> FileService::create_zip(std::string path,
                                                     std::vector<ZipEntry> entries,
                                                     std::optional<std::string> request_id) {
  for (const auto& entry : entries) {
    if (unsafe_zip_entry_name(entry.name)) {
      co_return std::unexpected(FileError::BadRequest(
          fmt::format("ZIP entry name '{}' must be a relative file path without '..', '\\' or NUL",
                      entry.name)));
    }
    if (entry.name.size() > kZipNameLimit) {
      co_return std::unexpected(FileError::BadRequest(
          fmt::format("ZIP entry name '{}\u2026' is {} bytes long; a ZIP entry name holds at most "
                      "{} bytes",
                      base::utf8_prefix(entry.name, 64), entry.name.size(), kZipNameLimit)));
    }
  }
  if (auto refused = refuse_nul_paths({path}); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  for (const auto& entry : entries) {
    if (const auto* file = std::get_if<ZipEntry::FilePath>(&entry.source)) {
      if (auto refused = refuse_nul_paths({file->path}); !refused) {
        co_return std::unexpected(std::move(refused.error()));
      }
    }
  }
  auto archive = validate_path_for_write(path, allowed_roots());
  if (!archive) co_return std::unexpected(archive.error());

  std::vector<ZipJobEntry> job_entries;
  job_entries.reserve(entries.size());
  for (auto& entry : entries) {
    ZipJobEntry job_entry{.name = std::move(entry.name)};
    if (auto* file = std::get_if<ZipEntry::FilePath>(&entry.source)) {
      if (file->path.size() > kMaxPathBytes) {
        co_return std::unexpected(source_too_long(file->path, file->path.size()));
      }
      auto resolved = validate_path(file->path, allowed_roots());
      if (!resolved && resolved.error().message().ends_with(common::os_error_text(ENAMETOOLONG))) {
        // Short as sent, past the limit once its links are resolved.
        co_return std::unexpected(source_too_long(file->path, std::nullopt));
      }
      if (!resolved) co_return std::unexpected(resolved.error());
      job_entry.source = std::move(*resolved);
      job_entry.source_text = std::move(file->path);
    } else {
      job_entry.content = std::move(std::get<ZipEntry::Content>(entry.source).text);
    }
    job_entries.push_back(std::move(job_entry));
  }

  auto flag = request_id ? register_zip(*request_id) : std::make_shared<std::atomic<bool>>(false);
  // However the job ends, even when this task is torn down while awaiting
  // it, the id is free again afterwards.
  struct Unregister {
    FileService* service;
    const std::optional<std::string>& id;
    ~Unregister() {
      if (id) service->unregister_zip(*id);
    }
  } unregister{this, request_id};
  auto job = [roots = allowed_roots(), archive = std::move(*archive),
              job_entries = std::move(job_entries),
              flag]() { return write_zip_archive(roots, archive, job_entries, *flag); };
  co_return co_await run_file_job<bool>("ZIP creation", std::move(job));
}

base::Task<bool> FileService::cancel_zip(std::string request_id) { co_return flag_zip(request_id); }

}  // namespace quroui::file
