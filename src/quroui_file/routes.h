// The /api/fs HTTP API over the file service. All routes are POST with a
// JSON body except GET /api/fs/browse (query) and POST /api/fs/upload
// (multipart/form-data, at most 30 MiB). A success is 200
// {"success":true[,"data":…]}; a FileError is its ApiError's answer; a body
// that is not JSON, too large or does not fit its record gets the body
// rejection (415, 413, 400 "Invalid JSON request body.") before anything
// runs. The application puts the authentication layer in front.
//
//   POST /api/fs/upload              form: file, file_name?, conversation_id?
//   GET  /api/fs/browse              ?path=&show_files=
//   POST /api/fs/dir                 {"dir","root"}
//   POST /api/fs/list                {"root"}
//   POST /api/fs/metadata            {"path","workspace"?}
//   POST /api/fs/read                {"path","workspace"?}      data: text or null
//   POST /api/fs/read-buffer         {"path","workspace"?}      data: Base64 or null
//   POST /api/fs/write               {"path","data","workspace"?}
//   POST /api/fs/copy                {"file_paths","workspace","source_root"?}
//   POST /api/fs/remove              {"path","workspace"?}
//   POST /api/fs/rename              {"path","new_name"}
//   POST /api/fs/temp                {"file_name"}
//   POST /api/fs/image-base64        {"path","workspace"?}      data: data URL
//   POST /api/fs/fetch-remote-image  {"url"}                    data: data URL
//   POST /api/fs/zip                 {"path","files","request_id"?}
//   POST /api/fs/zip/cancel          {"request_id"}
//
// The snapshot routes (snapshot.h), each POST {"workspace"[,"file_path"
// [,"operation"]]}, answered with the operation's result as data:
//   init, info (SnapshotInfo), compare (CompareResult), baseline (text or
//   null), stage, stage-all, unstage, unstage-all, discard, reset,
//   branches (names), dispose — all under /api/fs/snapshot/.
//   POST /api/fs/watch/…, /api/fs/office-watch/…   (watch_routes.cpp)
#pragma once

#include <cstddef>

#include "base/http.h"
#include "quroui_file/state.h"

namespace quroui::file {

// The upload route's body limit.
inline constexpr std::size_t kUploadBodyLimit = 30 * 1024 * 1024;

// The router of the /api/fs routes, bound to `state`.
base::http::Router file_routes(FileRouterState state);

// The /api/fs/snapshot routes on `router`, bound to `state` (none without a
// snapshot service).
void add_snapshot_routes(base::http::Router& router, const FileRouterState& state);
// Adds the file and office watch routes over `state.watch_service`.
void add_watch_routes(base::http::Router& router, const FileRouterState& state);

// What an upload form names: the content of its last "file" part, the name
// to store it under (the last non-empty "file_name", else the last "file"
// part's file name) and the conversation; or the 400 text.
struct UploadForm {
  std::string content;
  std::string file_name;
  std::optional<std::string> conversation_id;
};
std::expected<UploadForm, std::string> extract_upload_multipart(std::string_view body,
                                                                std::string_view boundary);

}  // namespace quroui::file
