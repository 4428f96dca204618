#include "quroui_office/routes.h"

#include "base/record.h"
#include "base/utf8.h"
#include "quroui_auth/middleware.h"
#include "quroui_common/error.h"
#include "quroui_office/records.h"

namespace quroui::office {
namespace {

std::optional<base::HttpResponse> office_needs_user(const base::http::Request& req) {
  if (req.extension<auth::CurrentUser>() == nullptr) {
    return common::ApiError::Unauthorized("Authentication required").into_response();
  }
  return std::nullopt;
}

template <class T>
base::HttpResponse office_data_answer(const T& data) {
  return base::json_response(200, R"({"success":true,"data":)" + base::write_json(data) + "}");
}

// The canonical form when there is one, else the path as given.
std::string office_resolved_text(const std::string& path) {
  auto resolved = file::resolve_path(path);
  return resolved ? base::utf8_lossy(resolved->native()) : path;
}

// The document's checked, canonical path as text: inside the roots, or in
// the request's workspace when the sandbox admits it.
base::Task<std::expected<std::string, common::ApiError>> office_checked_path(
    OfficeRouterState state, std::string file_path, std::optional<std::string> workspace_in) {
  auto admitting = file::admit_workspace(state.allowed_roots, state.known_workspaces.get(),
                                         std::move(workspace_in));
  std::optional<std::string> workspace = co_await std::move(admitting);
  std::optional<std::string_view> extra;
  if (workspace) extra = *workspace;
  auto checked = file::validate_path_with_extra_root(file_path, state.allowed_roots, extra);
  if (!checked) co_return std::unexpected(checked.error().to_api_error());
  co_return base::utf8_lossy(checked->native());
}

base::Task<base::HttpResponse> convert_document(OfficeRouterState state, base::http::Request& req) {
  if (auto refused = office_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<DocumentConversionRequest>(req);
  if (!body) co_return body.error().into_response();
  auto checking = office_checked_path(state, body->file_path, std::move(body->workspace));
  auto checked = co_await std::move(checking);
  if (!checked) co_return checked.error().into_response();
  auto converting = state.conversion_service->convert_answer(std::move(*checked), body->to);
  co_return base::json_response(200, co_await std::move(converting));
}

base::Task<base::HttpResponse> start_preview(OfficeRouterState state, base::http::Request& req,
                                             DocType doc_type) {
  if (auto refused = office_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<StartPreviewRequest>(req);
  if (!body) co_return body.error().into_response();
  auto checking = office_checked_path(state, body->file_path, std::move(body->workspace));
  auto checked = co_await std::move(checking);
  if (!checked) co_return checked.error().into_response();
  std::string resolved = office_resolved_text(*checked);
  auto starting = state.watch_manager->start(std::move(resolved), doc_type);
  auto port = co_await std::move(starting);
  PreviewUrlResponse answer;
  if (port) {
    answer.url = proxy_base(doc_type, *port);
  } else {
    answer.error = std::string(port.error().start_code());
  }
  co_return office_data_answer(answer);
}

base::Task<base::HttpResponse> stop_preview(OfficeRouterState state, base::http::Request& req,
                                            DocType doc_type) {
  if (auto refused = office_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<StopPreviewRequest>(req);
  if (!body) co_return body.error().into_response();
  auto stopping = state.watch_manager->stop(office_resolved_text(body->file_path), doc_type);
  co_await std::move(stopping);
  co_return base::json_response(200, R"({"success":true})");
}

base::Task<base::HttpResponse> list_snapshots(OfficeRouterState state, base::http::Request& req) {
  if (auto refused = office_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<ListSnapshotsRequest>(req);
  if (!body) co_return body.error().into_response();
  auto listing = state.snapshot_service->list(std::move(body->target));
  auto entries = co_await std::move(listing);
  if (!entries) co_return entries.error().to_api_error().into_response();
  co_return office_data_answer(*entries);
}

base::Task<base::HttpResponse> save_snapshot(OfficeRouterState state, base::http::Request& req) {
  if (auto refused = office_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<SaveSnapshotRequest>(req);
  if (!body) co_return body.error().into_response();
  auto saving = state.snapshot_service->save(std::move(body->target), std::move(body->content));
  auto entry = co_await std::move(saving);
  if (!entry) co_return entry.error().to_api_error().into_response();
  co_return office_data_answer(*entry);
}

base::Task<base::HttpResponse> get_snapshot_content(OfficeRouterState state,
                                                    base::http::Request& req) {
  if (auto refused = office_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<GetSnapshotContentRequest>(req);
  if (!body) co_return body.error().into_response();
  auto reading =
      state.snapshot_service->get_content(std::move(body->target), std::move(body->snapshot_id));
  auto content = co_await std::move(reading);
  if (!content) co_return content.error().to_api_error().into_response();
  if (!*content) co_return base::json_response(200, R"({"success":true,"data":null})");
  co_return office_data_answer(**content);
}

template <DocType Type>
base::Task<base::HttpResponse> start_of_kind(OfficeRouterState state, base::http::Request& req) {
  return start_preview(std::move(state), req, Type);
}

template <DocType Type>
base::Task<base::HttpResponse> stop_of_kind(OfficeRouterState state, base::http::Request& req) {
  return stop_preview(std::move(state), req, Type);
}

}  // namespace

base::http::Router office_routes(OfficeRouterState state) {
  base::http::Router router;
  router.post("/api/word-preview/start",
              base::http::bind_state(state, start_of_kind<DocType::Word>));
  router.post("/api/word-preview/stop", base::http::bind_state(state, stop_of_kind<DocType::Word>));
  router.post("/api/excel-preview/start",
              base::http::bind_state(state, start_of_kind<DocType::Excel>));
  router.post("/api/excel-preview/stop",
              base::http::bind_state(state, stop_of_kind<DocType::Excel>));
  router.post("/api/ppt-preview/start", base::http::bind_state(state, start_of_kind<DocType::Ppt>));
  router.post("/api/ppt-preview/stop", base::http::bind_state(state, stop_of_kind<DocType::Ppt>));
  router.post("/api/document/convert", base::http::bind_state(state, convert_document));
  router.post("/api/preview-history/list", base::http::bind_state(state, list_snapshots));
  router.post("/api/preview-history/save", base::http::bind_state(state, save_snapshot));
  router.post("/api/preview-history/get-content",
              base::http::bind_state(state, get_snapshot_content));
  return router;
}

}  // namespace quroui::office
