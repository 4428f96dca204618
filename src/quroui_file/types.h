// The file service's own values: what its operations return and take,
// before the routes turn them into their JSON answers (records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quroui::file {

// One node of a two-level directory tree. Texts have invalid UTF-8
// replaced by U+FFFD; `relative_path` is `full_path` with the root removed
// (the full path when it lies outside the root). Only a first-level
// directory has children (each with none).
struct DirOrFile {
  std::string name;
  std::string full_path;
  std::string relative_path;
  bool is_dir = false;
  std::vector<DirOrFile> children;

  friend bool operator==(const DirOrFile&, const DirOrFile&) = default;
};

// One file of a workspace list.
struct WorkspaceFlatFile {
  std::string name;
  std::string full_path;
  std::string relative_path;

  friend bool operator==(const WorkspaceFlatFile&, const WorkspaceFlatFile&) = default;
};

// What get_file_metadata finds: the resolved path, "inode/directory" or the
// extension's MIME type, the target's size and modification time (ms since
// the epoch, 0 when unknown or before it).
struct FileMetadata {
  std::string name;
  std::string path;
  std::string mime_type;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool is_directory = false;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// The outcome of a copy batch: every requested entry text, unchanged, in
// request order, in exactly one of the lists.
struct CopyResult {
  std::vector<std::string> copied;
  std::vector<std::string> failed;

  friend bool operator==(const CopyResult&, const CopyResult&) = default;
};

// One entry of a ZIP archive: its name in the archive and its one source,
// text held inline or a file's path.
struct ZipEntry {
  struct Content {
    std::string text;
    friend bool operator==(const Content&, const Content&) = default;
  };
  struct FilePath {
    std::string path;
    friend bool operator==(const FilePath&, const FilePath&) = default;
  };
  std::string name;
  std::variant<Content, FilePath> source;

  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

}  // namespace quroui::file
