// A ZIP archive written entry by entry to an open file, on libarchive.
// Every entry is a regular file compressed with Deflate at level 6, carries
// the one modification time the writer was opened with, and is never marked
// as ZIP64: an entry or an archive that would need it fails instead, so
// that every common reader, old ones included, accepts the result. Names go
// in as given, UTF-8, with no folder entries; a name used twice is refused
// (libarchive itself would write both).
//
//   auto zip = ZipWriter::open(fd, std::time(nullptr));
//   if (!zip) return zip.error();
//   if (auto ok = zip->start_entry("docs/a.txt", text.size()); !ok) ...
//   if (auto ok = zip->write_entry_data(text); !ok) ...  // in parts if need be
//   if (auto ok = zip->finish(); !ok) ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

struct archive;

namespace quroui::file {

class ZipWriter {
 public:
  // Starts an archive on `fd`, which stays the caller's: the writer never
  // closes it. `modified` is the time of every entry (seconds since the
  // epoch). The error is the library's text.
  static std::expected<ZipWriter, std::string> open(int fd, std::time_t modified);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Dropping a writer that was not finished writes nothing more to the
  // file: it then holds no central directory and is no archive.
  ~ZipWriter();

  // Begins the entry `name` of `size` bytes. Fails for a name already in
  // this archive, a size of 4 GiB or more, or when the library refuses.
  std::expected<void, std::string> start_entry(std::string_view name, std::uint64_t size);
  // The next part of the entry just started, in one piece or in several;
  // the part that brings it to its size closes the entry (an empty entry
  // is closed by an empty part). More bytes than the size are refused.
  std::expected<void, std::string> write_entry_data(std::string_view data);
  // Writes the central directory and the end record. The writer is
  // unusable afterwards, whatever the outcome.
  std::expected<void, std::string> finish();

 private:
  // Where the library's output goes; apart from the writer, so that its
  // address survives moves.
  struct Output {
    int fd = -1;
    bool discard = false;
  };
  struct Free {
    void operator()(struct archive* a) const;
  };
  ZipWriter(std::unique_ptr<Output> output, std::unique_ptr<struct archive, Free> archive,
            std::time_t modified);
  static ssize_t write_output(struct archive* a, void* output, const void* data, std::size_t size);

  // Declared first: the archive, freed before it, may still write.
  std::unique_ptr<Output> output_;
  std::unique_ptr<struct archive, Free> archive_;
  std::time_t modified_;
  std::unordered_set<std::string> names_;
  // The bytes the open entry still needs, and whether one is open.
  std::uint64_t pending_size_ = 0;
  bool entry_open_ = false;
};

}  // namespace quroui::file
