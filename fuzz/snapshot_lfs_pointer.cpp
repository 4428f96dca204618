// A Git LFS pointer read from a blob of a workspace's repository. Properties:
// reading never fails and answers the same twice; a pointer read has a
// 64-digit lower-case id; one without extensions, written again as git-lfs
// writes it, reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quroui_file/lfs_pointer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const auto pointer = quroui::file::parse_lfs_pointer(text);
  fuzz::require(pointer == quroui::file::parse_lfs_pointer(text), "deterministic");
  if (!pointer) return 0;
  fuzz::require(pointer->oid.size() == 64, "a 64-digit id");
  fuzz::require(pointer->oid.find_first_not_of("0123456789abcdef") == std::string::npos,
                "lower-case hexadecimal");
  fuzz::require(text.size() <= quroui::file::kLfsPointerMaxSize, "within git-lfs's bound");
  if (!pointer->has_extensions) {
    const std::string again = quroui::file::lfs_pointer_text(pointer->oid, pointer->size);
    fuzz::require(quroui::file::parse_lfs_pointer(again) == pointer, "written, reads back");
  }
  return 0;
}
