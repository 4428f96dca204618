#include "quroui_file/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "quroui_common/os_error.h"

namespace quroui::file {
namespace {

// The largest entry and archive offset the classic (non-ZIP64) fields hold.
constexpr std::uint64_t kZipFieldMax = 0xffff'ffffULL;

std::string zip_library_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

struct ZipEntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

void ZipWriter::Free::operator()(struct archive* a) const { archive_write_free(a); }

ZipWriter::ZipWriter(std::unique_ptr<Output> output, std::unique_ptr<struct archive, Free> archive,
                     std::time_t modified)
    : output_(std::move(output)), archive_(std::move(archive)), modified_(modified) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

ZipWriter::~ZipWriter() {
  // Freeing an open archive closes it, which would write the central
  // directory; what it writes now is dropped instead. (Marking the archive
  // failed would skip the close, and with it the release of the library's
  // output buffers.)
  if (output_) output_->discard = true;
}

ssize_t ZipWriter::write_output(struct archive* a, void* output, const void* data,
                                std::size_t size) {
  auto* out = static_cast<Output*>(output);
  if (out->discard) return static_cast<ssize_t>(size);
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(out->fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      archive_set_error(a, err, "%s", common::os_error_text(err).c_str());
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

std::expected<ZipWriter, std::string> ZipWriter::open(int fd, std::time_t modified) {
  auto output = std::make_unique<Output>(Output{.fd = fd});
  std::unique_ptr<struct archive, Free> a(archive_write_new());
  if (!a) return std::unexpected(std::string("cannot allocate the ZIP writer"));
  // Deflate at level 6 for every entry; "!zip64" keeps the writer from
  // adding ZIP64 fields, which it would otherwise do on its own judgement;
  // names are stored as UTF-8 (and flagged so) whatever the process locale.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(),
                                "zip:compression=deflate,zip:compression-level=6,zip:!zip64,"
                                "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), output.get(), nullptr, &ZipWriter::write_output, nullptr) !=
          ARCHIVE_OK) {
    return std::unexpected(zip_library_error(a.get()));
  }
  return ZipWriter(std::move(output), std::move(a), modified);
}

std::expected<void, std::string> ZipWriter::start_entry(std::string_view name, std::uint64_t size) {
  if (!archive_) return std::unexpected(std::string("the archive is already finished"));
  if (entry_open_) {
    return std::unexpected(fmt::format("the entry before needs {} more bytes", pending_size_));
  }
  if (names_.contains(std::string(name))) {
    return std::unexpected(std::string("an entry of that name is already in the archive"));
  }
  if (size > kZipFieldMax) {
    return std::unexpected(fmt::format("{} bytes need ZIP64 extensions, which are off", size));
  }
  std::unique_ptr<struct archive_entry, ZipEntryFree> entry(archive_entry_new());
  if (!entry) return std::unexpected(std::string("cannot allocate the entry"));
  const std::string owned(name);
  archive_entry_set_pathname_utf8(entry.get(), owned.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.get(), modified_, 0);
  if (archive_write_header(archive_.get(), entry.get()) != ARCHIVE_OK) {
    return std::unexpected(zip_library_error(archive_.get()));
  }
  names_.insert(owned);
  pending_size_ = size;
  entry_open_ = true;
  return {};
}

std::expected<void, std::string> ZipWriter::write_entry_data(std::string_view data) {
  if (!archive_) return std::unexpected(std::string("the archive is already finished"));
  if (!entry_open_) return std::unexpected(std::string("no entry is open"));
  // The library silently cuts data beyond the size it was given.
  if (data.size() > pending_size_) {
    return std::unexpected(
        fmt::format("{} bytes given where the entry needs {} more", data.size(), pending_size_));
  }
  pending_size_ -= data.size();
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(archive_.get(), data.data(), data.size());
    if (n < 0) return std::unexpected(zip_library_error(archive_.get()));
    if (n == 0) return std::unexpected(std::string("the writer took no data"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (pending_size_ > 0) return {};
  entry_open_ = false;
  if (archive_write_finish_entry(archive_.get()) != ARCHIVE_OK) {
    return std::unexpected(zip_library_error(archive_.get()));
  }
  return {};
}

std::expected<void, std::string> ZipWriter::finish() {
  if (!archive_) return std::unexpected(std::string("the archive is already finished"));
  auto a = std::move(archive_);
  // A short entry would be padded by the library: the archive is dropped.
  if (entry_open_) {
    output_->discard = true;
    return std::unexpected(fmt::format("the last entry needs {} more bytes", pending_size_));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return std::unexpected(zip_library_error(a.get()));
  }
  return {};
}

}  // namespace quroui::file
