// The JSON of the /api/fs routes: the request records (keys matched
// exactly, unlisted keys ignored, an optional key absent or null) and the
// answers' data records, keys in their wire order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_file/types.h"

namespace quroui::file {

// --- requests ---------------------------------------------------------------

// The body of read, read-buffer, metadata, image-base64 and remove.
struct PathRequest {
  std::string path;
  std::optional<std::string> workspace;
};
constexpr auto json_record(base::Tag<PathRequest>) {
  using R = PathRequest;
  return base::record<R>("PathRequest", base::field("path", &R::path),
                         base::optional("workspace", &R::workspace));
}
using ReadFileRequest = PathRequest;
using ReadFileBufferRequest = PathRequest;
using GetFileMetadataRequest = PathRequest;
using GetImageBase64Request = PathRequest;
using RemoveEntryRequest = PathRequest;

struct RenameRequest {
  std::string path;
  std::string new_name;
};
constexpr auto json_record(base::Tag<RenameRequest>) {
  using R = RenameRequest;
  return base::record<R>("RenameRequest", base::field("path", &R::path),
                         base::field("new_name", &R::new_name));
}

struct CreateTempFileRequest {
  std::string file_name;
};
constexpr auto json_record(base::Tag<CreateTempFileRequest>) {
  using R = CreateTempFileRequest;
  return base::record<R>("CreateTempFileRequest", base::field("file_name", &R::file_name));
}

struct GetFilesByDirRequest {
  std::string dir;
  std::string root;
};
constexpr auto json_record(base::Tag<GetFilesByDirRequest>) {
  using R = GetFilesByDirRequest;
  return base::record<R>("GetFilesByDirRequest", base::field("dir", &R::dir),
                         base::field("root", &R::root));
}

struct ListWorkspaceFilesRequest {
  std::string root;
};
constexpr auto json_record(base::Tag<ListWorkspaceFilesRequest>) {
  using R = ListWorkspaceFilesRequest;
  return base::record<R>("ListWorkspaceFilesRequest", base::field("root", &R::root));
}

struct WriteFileRequest {
  std::string path;
  std::string data;
  std::optional<std::string> workspace;
};
constexpr auto json_record(base::Tag<WriteFileRequest>) {
  using R = WriteFileRequest;
  return base::record<R>("WriteFileRequest", base::field("path", &R::path),
                         base::field("data", &R::data), base::optional("workspace", &R::workspace));
}

struct CopyFilesRequest {
  std::vector<std::string> file_paths;
  std::string workspace;
  std::optional<std::string> source_root;
};
constexpr auto json_record(base::Tag<CopyFilesRequest>) {
  using R = CopyFilesRequest;
  return base::record<R>("CopyFilesRequest", base::field("file_paths", &R::file_paths),
                         base::field("workspace", &R::workspace),
                         base::optional("source_root", &R::source_root));
}

struct FetchRemoteImageRequest {
  std::string url;
};
constexpr auto json_record(base::Tag<FetchRemoteImageRequest>) {
  using R = FetchRemoteImageRequest;
  return base::record<R>("FetchRemoteImageRequest", base::field("url", &R::url));
}

struct ZipFileEntry {
  std::string name;
  std::optional<std::string> content;
  std::optional<std::string> file_path;
};
constexpr auto json_record(base::Tag<ZipFileEntry>) {
  using R = ZipFileEntry;
  return base::record<R>("ZipFileEntry", base::field("name", &R::name),
                         base::optional("content", &R::content),
                         base::optional("file_path", &R::file_path));
}

struct ZipRequest {
  std::string path;
  std::vector<ZipFileEntry> files;
  std::optional<std::string> request_id;
};
constexpr auto json_record(base::Tag<ZipRequest>) {
  using R = ZipRequest;
  return base::record<R>("ZipRequest", base::field("path", &R::path),
                         base::field("files", &R::files),
                         base::optional("request_id", &R::request_id));
}

struct CancelZipRequest {
  std::string request_id;
};
constexpr auto json_record(base::Tag<CancelZipRequest>) {
  using R = CancelZipRequest;
  return base::record<R>("CancelZipRequest", base::field("request_id", &R::request_id));
}

// GET /api/fs/browse?path=…&show_files=…
struct BrowseDirectoryQuery {
  std::optional<std::string> path;
  std::optional<std::string> show_files;
};
constexpr auto json_record(base::Tag<BrowseDirectoryQuery>) {
  using R = BrowseDirectoryQuery;
  return base::record<R>("BrowseDirectoryQuery", base::optional("path", &R::path),
                         base::optional("show_files", &R::show_files));
}

// The service's entry of a ZIP request: inline content wins over a file
// path; with neither the entry is empty.
ZipEntry to_zip_entry(ZipFileEntry entry);

// --- answers ----------------------------------------------------------------

// A tree node: "children" only on a directory, possibly empty.
struct DirOrFileResponse {
  std::string name;
  std::string full_path;
  std::string relative_path;
  bool is_dir = false;
  bool is_file = false;
  std::optional<std::vector<DirOrFileResponse>> children;
};
constexpr auto json_record(base::Tag<DirOrFileResponse>) {
  using R = DirOrFileResponse;
  return base::record<R>(
      "DirOrFileResponse", base::field("name", &R::name), base::field("full_path", &R::full_path),
      base::field("relative_path", &R::relative_path), base::field("is_dir", &R::is_dir),
      base::field("is_file", &R::is_file), base::optional("children", &R::children));
}
DirOrFileResponse to_dir_or_file_response(DirOrFile node);

struct WorkspaceFlatFileResponse {
  std::string name;
  std::string full_path;
  std::string relative_path;
};
constexpr auto json_record(base::Tag<WorkspaceFlatFileResponse>) {
  using R = WorkspaceFlatFileResponse;
  return base::record<R>("WorkspaceFlatFileResponse", base::field("name", &R::name),
                         base::field("full_path", &R::full_path),
                         base::field("relative_path", &R::relative_path));
}

// "is_directory" only for a directory, and then true.
struct FileMetadataResponse {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string type;
  std::uint64_t last_modified = 0;
  std::optional<bool> is_directory;
};
constexpr auto json_record(base::Tag<FileMetadataResponse>) {
  using R = FileMetadataResponse;
  return base::record<R>("FileMetadataResponse", base::field("name", &R::name),
                         base::field("path", &R::path), base::field("size", &R::size),
                         base::field("type", &R::type),
                         base::field("last_modified", &R::last_modified),
                         base::optional("is_directory", &R::is_directory));
}
FileMetadataResponse to_metadata_response(FileMetadata metadata);

struct CopyFilesResponse {
  std::vector<std::string> copied_files;
  std::vector<std::string> failed_files;
};
constexpr auto json_record(base::Tag<CopyFilesResponse>) {
  using R = CopyFilesResponse;
  return base::record<R>("CopyFilesResponse", base::field("copied_files", &R::copied_files),
                         base::field("failed_files", &R::failed_files));
}

struct BrowseEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;

  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};
constexpr auto json_record(base::Tag<BrowseEntry>) {
  using R = BrowseEntry;
  return base::record<R>(
      "BrowseEntry", base::field("name", &R::name), base::field("path", &R::path),
      base::field("isDirectory", &R::is_directory), base::field("isFile", &R::is_file),
      base::field("size", &R::size), base::optional("modified", &R::modified));
}

struct BrowseDirectoryResponse {
  std::string current_path;
  std::optional<std::string> parent_path;
  std::vector<BrowseEntry> items;
  bool can_go_up = false;
  bool truncated = false;
  std::optional<bool> is_root;

  friend bool operator==(const BrowseDirectoryResponse&, const BrowseDirectoryResponse&) = default;
};
constexpr auto json_record(base::Tag<BrowseDirectoryResponse>) {
  using R = BrowseDirectoryResponse;
  return base::record<R>("BrowseDirectoryResponse", base::field("currentPath", &R::current_path),
                         base::optional("parentPath", &R::parent_path),
                         base::field("items", &R::items), base::field("canGoUp", &R::can_go_up),
                         base::field("truncated", &R::truncated),
                         base::optional("isRoot", &R::is_root));
}

// --- events -----------------------------------------------------------------

enum class ContentUpdateOperation { Write, Delete };
constexpr auto json_enum(base::Tag<ContentUpdateOperation>) {
  using O = ContentUpdateOperation;
  return base::enumeration<O>("ContentUpdateOperation",
                              {{O::Write, "write"}, {O::Delete, "delete"}});
}

// The payload of "fileStream.contentUpdate", keys in this order.
inline constexpr std::string_view kContentUpdateEvent = "fileStream.contentUpdate";
struct ContentUpdateEvent {
  std::string file_path;
  std::optional<std::string> content;
  std::string workspace;
  std::string relative_path;
  ContentUpdateOperation operation = ContentUpdateOperation::Write;

  friend bool operator==(const ContentUpdateEvent&, const ContentUpdateEvent&) = default;
};
constexpr auto json_record(base::Tag<ContentUpdateEvent>) {
  using R = ContentUpdateEvent;
  return base::record<R>(
      "ContentUpdateEvent", base::field("file_path", &R::file_path),
      base::optional("content", &R::content), base::field("workspace", &R::workspace),
      base::field("relative_path", &R::relative_path), base::field("operation", &R::operation));
}

}  // namespace quroui::file
