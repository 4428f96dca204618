#include "quroui_file/routes.h"

#include <span>

#include "base/blocking.h"
#include "base/multipart.h"
#include "base/utf8.h"
#include "quroui_api_types/response.h"
#include "quroui_common/base64.h"
#include "quroui_common/error.h"
#include "quroui_file/answer.h"
#include "quroui_file/records.h"

namespace quroui::file {
namespace {

using base::HttpResponse;
using base::http::Request;

HttpResponse bad_request(std::string message) {
  return common::ApiError::BadRequest(std::move(message)).into_response();
}

// The workspace of a write or removal without one: the path's parent as
// sent, or the empty text.
std::string default_workspace(const std::string& path) {
  return lexical_parent(path).value_or(std::string());
}

}  // namespace

std::expected<UploadForm, std::string> extract_upload_multipart(std::string_view body,
                                                                std::string_view boundary) {
  base::MultipartReader reader(body, boundary);
  std::optional<std::string> content;
  std::optional<std::string> fallback_name;
  std::optional<std::string> explicit_name;
  std::optional<std::string> conversation_id;
  for (;;) {
    auto part = reader.next();
    if (!part) return std::unexpected("multipart error: " + part.error());
    if (!*part) break;
    const base::MultipartPart& p = **part;
    if (!p.name) continue;
    if (*p.name == "file") {
      content = std::string(p.bytes);
      fallback_name = p.filename ? base::sanitize_upload_filename(*p.filename) : std::nullopt;
    } else if (*p.name == "file_name") {
      auto name = base::sanitize_upload_filename(base::utf8_lossy(p.bytes));
      if (name) explicit_name = std::move(name);
    } else if (*p.name == "conversation_id") {
      const std::string text = base::utf8_lossy(p.bytes);
      const std::string_view trimmed = base::trim_unicode(text);
      if (!trimmed.empty()) conversation_id = std::string(trimmed);
    }
  }
  if (!content) return std::unexpected(std::string("missing 'file' field"));
  std::optional<std::string> name = explicit_name ? explicit_name : fallback_name;
  if (!name) {
    return std::unexpected(
        std::string("missing file name: provide 'file_name' or a multipart filename"));
  }
  return UploadForm{std::move(*content), std::move(*name), std::move(conversation_id)};
}

namespace routes {

base::Task<HttpResponse> upload_file(FileRouterState state, Request& req) {
  const auto content_type = req.headers.get("content-type");
  const auto boundary =
      content_type ? base::multipart_boundary(*content_type) : std::optional<std::string>();
  if (!boundary) {
    co_return base::text_response(400, "Invalid `boundary` for `multipart/form-data` request");
  }
  if (req.body_over_limit) {
    co_return common::body_rejection(common::BodyRejection::TooLarge).into_response();
  }
  auto form = extract_upload_multipart(req.body, *boundary);
  if (!form) co_return bad_request(std::move(form.error()));
  co_return answer(co_await state.file_service->create_upload_file(
      std::move(form->file_name), std::move(form->content), std::move(form->conversation_id)));
}

base::Task<HttpResponse> browse_directory(FileRouterState state, Request& req) {
  auto query = base::http::query<BrowseDirectoryQuery>(req);
  if (!query) co_return std::move(query.error());
  const bool show_files = query->show_files == "1" || query->show_files == "true";
  // Named, not a temporary inside co_await: GCC 12 destroys those twice.
  auto job = [path = std::move(query->path), show_files, roots = state.browse_roots] {
    return browse(path, show_files, roots);
  };
  auto work = base::run_blocking_for(std::move(job));
  auto result = co_await std::move(work);
  co_return answer(std::move(result));
}

base::Task<HttpResponse> get_files_by_dir(FileRouterState state, Request& req) {
  auto body = common::read_json_body<GetFilesByDirRequest>(req);
  if (!body) co_return body.error().into_response();
  auto result =
      co_await state.file_service->get_files_by_dir(std::move(body->dir), std::move(body->root));
  if (!result) co_return error_answer(result.error());
  std::vector<DirOrFileResponse> nodes;
  nodes.reserve(result->size());
  for (auto& node : *result) nodes.push_back(to_dir_or_file_response(std::move(node)));
  co_return answer(FileResult<std::vector<DirOrFileResponse>>(std::move(nodes)));
}

base::Task<HttpResponse> list_workspace_files(FileRouterState state, Request& req) {
  auto body = common::read_json_body<ListWorkspaceFilesRequest>(req);
  if (!body) co_return body.error().into_response();
  auto result = co_await state.file_service->list_workspace_files(std::move(body->root));
  if (!result) co_return error_answer(result.error());
  std::vector<WorkspaceFlatFileResponse> files;
  files.reserve(result->size());
  for (auto& f : *result) {
    files.push_back({std::move(f.name), std::move(f.full_path), std::move(f.relative_path)});
  }
  co_return answer(FileResult<std::vector<WorkspaceFlatFileResponse>>(std::move(files)));
}

base::Task<HttpResponse> get_file_metadata(FileRouterState state, Request& req) {
  auto body = common::read_json_body<GetFileMetadataRequest>(req);
  if (!body) co_return body.error().into_response();
  auto result = co_await state.file_service->get_file_metadata(std::move(body->path),
                                                               std::move(body->workspace));
  if (!result) co_return error_answer(result.error());
  co_return answer(FileResult<FileMetadataResponse>(to_metadata_response(std::move(*result))));
}

base::Task<HttpResponse> read_file(FileRouterState state, Request& req) {
  auto body = common::read_json_body<ReadFileRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(
      co_await state.file_service->read_file(std::move(body->path), std::move(body->workspace)));
}

base::Task<HttpResponse> read_file_buffer(FileRouterState state, Request& req) {
  auto body = common::read_json_body<ReadFileBufferRequest>(req);
  if (!body) co_return body.error().into_response();
  auto result = co_await state.file_service->read_file_buffer(std::move(body->path),
                                                              std::move(body->workspace));
  if (!result) co_return error_answer(result.error());
  if (!*result) co_return answer(FileResult<std::optional<std::string>>(std::nullopt));
  // Up to 256 MiB: the envelope is written around the Base64 text in place
  // (the alphabet needs no JSON escaping) and the raw bytes go before the
  // answer is sent, so the file is held at most once raw and once encoded.
  std::string out = R"({"success":true,"data":")";
  {
    const std::string bytes = std::move(**result);
    result->reset();
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 2);
    common::base64_encode_append(
        out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()));
  }
  out += R"("})";
  co_return base::json_response(200, std::move(out));
}

base::Task<HttpResponse> write_file(FileRouterState state, Request& req) {
  auto body = common::read_json_body<WriteFileRequest>(req);
  if (!body) co_return body.error().into_response();
  std::string workspace =
      body->workspace ? std::move(*body->workspace) : default_workspace(body->path);
  co_return answer(co_await state.file_service->write_file(
      std::move(body->path), std::move(body->data), std::move(workspace)));
}

base::Task<HttpResponse> copy_files(FileRouterState state, Request& req) {
  auto body = common::read_json_body<CopyFilesRequest>(req);
  if (!body) co_return body.error().into_response();
  auto result = co_await state.file_service->copy_files_to_workspace(
      std::move(body->file_paths), std::move(body->workspace), std::move(body->source_root));
  if (!result) co_return error_answer(result.error());
  co_return answer(FileResult<CopyFilesResponse>(
      CopyFilesResponse{std::move(result->copied), std::move(result->failed)}));
}

base::Task<HttpResponse> remove_entry(FileRouterState state, Request& req) {
  auto body = common::read_json_body<RemoveEntryRequest>(req);
  if (!body) co_return body.error().into_response();
  std::string workspace =
      body->workspace ? std::move(*body->workspace) : default_workspace(body->path);
  co_return answer(
      co_await state.file_service->remove_entry(std::move(body->path), std::move(workspace)));
}

base::Task<HttpResponse> rename_entry(FileRouterState state, Request& req) {
  auto body = common::read_json_body<RenameRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(
      co_await state.file_service->rename_entry(std::move(body->path), std::move(body->new_name)));
}

base::Task<HttpResponse> create_temp_file(FileRouterState state, Request& req) {
  auto body = common::read_json_body<CreateTempFileRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.file_service->create_temp_file(std::move(body->file_name)));
}

base::Task<HttpResponse> get_image_base64(FileRouterState state, Request& req) {
  auto body = common::read_json_body<GetImageBase64Request>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.file_service->get_image_base64(std::move(body->path),
                                                                 std::move(body->workspace)));
}

base::Task<HttpResponse> fetch_remote_image(FileRouterState state, Request& req) {
  auto body = common::read_json_body<FetchRemoteImageRequest>(req);
  if (!body) co_return body.error().into_response();
  std::string url = co_await state.file_service->fetch_remote_image(std::move(body->url));
  co_return answer(FileResult<std::string>(std::move(url)));
}

base::Task<HttpResponse> create_zip(FileRouterState state, Request& req) {
  auto body = common::read_json_body<ZipRequest>(req);
  if (!body) co_return body.error().into_response();
  std::vector<ZipEntry> entries;
  entries.reserve(body->files.size());
  for (auto& f : body->files) entries.push_back(to_zip_entry(std::move(f)));
  co_return answer(co_await state.file_service->create_zip(
      std::move(body->path), std::move(entries), std::move(body->request_id)));
}

base::Task<HttpResponse> cancel_zip(FileRouterState state, Request& req) {
  auto body = common::read_json_body<CancelZipRequest>(req);
  if (!body) co_return body.error().into_response();
  const bool flagged = co_await state.file_service->cancel_zip(std::move(body->request_id));
  co_return answer(FileResult<bool>(flagged));
}

}  // namespace routes

base::http::Router file_routes(FileRouterState state) {
  using base::http::bind_state;
  base::http::Router upload;
  upload.post("/api/fs/upload", bind_state(state, routes::upload_file),
              base::http::RouteOptions{kUploadBodyLimit});
  base::http::Router main;
  main.get("/api/fs/browse", bind_state(state, routes::browse_directory));
  main.post("/api/fs/dir", bind_state(state, routes::get_files_by_dir));
  main.post("/api/fs/list", bind_state(state, routes::list_workspace_files));
  main.post("/api/fs/metadata", bind_state(state, routes::get_file_metadata));
  main.post("/api/fs/read", bind_state(state, routes::read_file));
  main.post("/api/fs/read-buffer", bind_state(state, routes::read_file_buffer));
  main.post("/api/fs/write", bind_state(state, routes::write_file));
  main.post("/api/fs/copy", bind_state(state, routes::copy_files));
  main.post("/api/fs/remove", bind_state(state, routes::remove_entry));
  main.post("/api/fs/rename", bind_state(state, routes::rename_entry));
  main.post("/api/fs/temp", bind_state(state, routes::create_temp_file));
  main.post("/api/fs/image-base64", bind_state(state, routes::get_image_base64));
  main.post("/api/fs/fetch-remote-image", bind_state(state, routes::fetch_remote_image));
  main.post("/api/fs/zip", bind_state(state, routes::create_zip));
  main.post("/api/fs/zip/cancel", bind_state(state, routes::cancel_zip));
  add_snapshot_routes(main, state);
  add_watch_routes(main, state);
  upload.merge(std::move(main));
  return upload;
}

}  // namespace quroui::file
