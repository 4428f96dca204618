#include "quroui_file/records.h"

namespace quroui::file {

ZipEntry to_zip_entry(ZipFileEntry entry) {
  if (entry.content)
    return ZipEntry{std::move(entry.name), ZipEntry::Content{std::move(*entry.content)}};
  if (entry.file_path) {
    return ZipEntry{std::move(entry.name), ZipEntry::FilePath{std::move(*entry.file_path)}};
  }
  return ZipEntry{std::move(entry.name), ZipEntry::Content{}};
}

DirOrFileResponse to_dir_or_file_response(DirOrFile node) {
  DirOrFileResponse out{std::move(node.name),
                        std::move(node.full_path),
                        std::move(node.relative_path),
                        node.is_dir,
                        !node.is_dir,
                        std::nullopt};
  if (node.is_dir) {
    std::vector<DirOrFileResponse> children;
    children.reserve(node.children.size());
    for (auto& child : node.children) children.push_back(to_dir_or_file_response(std::move(child)));
    out.children = std::move(children);
  }
  return out;
}

FileMetadataResponse to_metadata_response(FileMetadata metadata) {
  return FileMetadataResponse{std::move(metadata.name),
                              std::move(metadata.path),
                              metadata.size,
                              std::move(metadata.mime_type),
                              metadata.modified_ms,
                              metadata.is_directory ? std::optional<bool>(true) : std::nullopt};
}

}  // namespace quroui::file
