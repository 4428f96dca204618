#include "quroui_runtime/libarchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

namespace quroui::runtime {

base::SharedLibrary& libarchive() {
  static base::SharedLibrary library("libarchive.so.13");
  return library;
}

}  // namespace quroui::runtime

// The functions of libarchive the server (and its tests) call. One that is
// not listed here fails to link: add it, with the number of its parameters.
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_copy_hardlink, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_copy_pathname, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_filetype, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_free, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_hardlink, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_is_encrypted, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_new, 0)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_pathname, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_perm, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_filetype, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_hardlink, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_mtime, 3)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_pathname, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_pathname_utf8, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_perm, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_size, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_set_symlink, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_size, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_size_is_set, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_entry_symlink, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_error_string, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_data, 3)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_data_block, 4)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_free, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_new, 0)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_next_header, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_open_fd, 3)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_open_filename, 3)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_support_filter_gzip, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_support_format_tar, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_support_format_zip, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_read_support_format_zip_seekable, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_add_filter_gzip, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_close, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_data, 3)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_data_block, 4)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_disk_new, 0)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_disk_set_options, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_finish_entry, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_free, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_header, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_new, 0)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_open, 5)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_open_filename, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_set_bytes_in_last_block, 2)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_set_format_pax_restricted, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_set_format_zip, 1)
QUROUI_FORWARD(::quroui::runtime::libarchive(), archive_write_set_options, 2)

// The one variadic function: the message is formatted here and passed on as
// a plain string.
extern "C" void archive_set_error(struct archive* a, int error_number, const char* format, ...) {
  static const auto real = reinterpret_cast<decltype(&::archive_set_error)>(
      ::quroui::runtime::libarchive().symbol("archive_set_error"));
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  real(a, error_number, "%s", message);
}
