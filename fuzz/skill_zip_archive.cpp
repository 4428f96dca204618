// The zip archives a user imports skills from, which may come from anyone:
// whatever the bytes, the extraction ends with files inside its
// destination or a clear refusal, never a crash, a link, or a write
// outside.
//
// Properties: a refusal is an invalid-skill-path, path-traversal or I/O
// error with a text; everything the extraction left is a directory or a
// regular file below the destination; an entry left out (a socket or a
// device) is named by a relative path; the sibling beside the destination
// stays untouched.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/check.h"
#include "quroui_skill/import_export.h"

namespace fs = std::filesystem;
using quroui::extension::ExtensionError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root =
      fs::temp_directory_path() / ("fuzz_skill_zip_" + std::to_string(::getpid()));
  const fs::path archive = root / "in.zip";
  const fs::path destination = root / "out" / "staging";
  fs::remove_all(root);
  fs::create_directories(destination);
  fs::create_directories(root / "out" / "sibling");
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto extracted = quroui::skill::extract_zip_archive(archive, destination);
  if (!extracted) {
    const auto kind = extracted.error().kind();
    fuzz::require(kind == ExtensionError::Kind::InvalidSkillPath ||
                      kind == ExtensionError::Kind::PathTraversal ||
                      kind == ExtensionError::Kind::Io,
                  "a refused archive is a skill-path, traversal or I/O error");
    fuzz::require(!extracted.error().message().empty(), "a refused archive says why");
  } else {
    for (const auto& left_out : *extracted) {
      fuzz::require(left_out.path.is_relative() && !left_out.path.empty(),
                    "an entry left out is named by its place in the archive");
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(root / "out")) {
    const auto status = fs::symlink_status(entry.path());
    fuzz::require(fs::is_directory(status) || fs::is_regular_file(status),
                  "extraction makes only directories and regular files");
    const fs::path relative = entry.path().lexically_relative(root / "out");
    fuzz::require(relative.begin()->string() == "staging" || relative == "sibling",
                  "nothing is written beside the destination");
  }
  fs::remove_all(root);
  return 0;
}
