// The watch routes:
//
//   POST /api/fs/watch/start         {"file_path"}
//   POST /api/fs/watch/stop          {"file_path"}
//   POST /api/fs/watch/stop-all      (no body)
//   POST /api/fs/office-watch/start  {"workspace"}
//   POST /api/fs/office-watch/stop   {"workspace"}
//
// Each answers {"success":true} or its FileError's ApiError.
#include "base/http.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"
#include "quroui_file/answer.h"
#include "quroui_file/routes.h"
#include "quroui_file/watch_records.h"

namespace quroui::file {
namespace {

using base::HttpResponse;
using base::http::Request;

base::Task<HttpResponse> start_watch(FileRouterState state, Request& req) {
  auto body = common::read_json_body<FileWatchRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.watch_service->start_watch(std::move(body->file_path)));
}

base::Task<HttpResponse> stop_watch(FileRouterState state, Request& req) {
  auto body = common::read_json_body<FileWatchRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.watch_service->stop_watch(std::move(body->file_path)));
}

base::Task<HttpResponse> stop_all_watches(FileRouterState state, Request&) {
  co_return answer(co_await state.watch_service->stop_all_watches());
}

base::Task<HttpResponse> start_office_watch(FileRouterState state, Request& req) {
  auto body = common::read_json_body<WorkspaceOfficeWatchRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.watch_service->start_office_watch(std::move(body->workspace)));
}

base::Task<HttpResponse> stop_office_watch(FileRouterState state, Request& req) {
  auto body = common::read_json_body<WorkspaceOfficeWatchRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return answer(co_await state.watch_service->stop_office_watch(std::move(body->workspace)));
}

}  // namespace

void add_watch_routes(base::http::Router& router, const FileRouterState& state) {
  // Without a watch service (a state built without one) the paths stay
  // unknown routes rather than answering from a null service.
  if (!state.watch_service) return;
  using base::http::bind_state;
  router.post("/api/fs/watch/start", bind_state(state, start_watch));
  router.post("/api/fs/watch/stop", bind_state(state, stop_watch));
  router.post("/api/fs/watch/stop-all", bind_state(state, stop_all_watches));
  router.post("/api/fs/office-watch/start", bind_state(state, start_office_watch));
  router.post("/api/fs/office-watch/stop", bind_state(state, stop_office_watch));
}

}  // namespace quroui::file
