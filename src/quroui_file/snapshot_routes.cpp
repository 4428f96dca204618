#include <utility>

#include "base/logging.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"
#include "quroui_file/answer.h"
#include "quroui_file/routes.h"
#include "quroui_file/snapshot_records.h"

namespace quroui::file {
namespace {

using base::HttpResponse;
using base::http::Request;

FileResult<SnapshotInfoResponse> info_response(FileResult<SnapshotInfo> info) {
  if (!info) return std::unexpected(std::move(info.error()));
  return SnapshotInfoResponse{info->mode, std::move(info->branch)};
}

// An Internal failure is answered with a fixed text: its detail goes to
// the log, where it can be found.
template <class T>
HttpResponse logged_answer(FileResult<T> result) {
  if (!result && result.error().kind() == FileError::Kind::Internal) {
    base::log::warn("quroui_file::snapshot", "snapshot operation failed",
                    {{"error", result.error().message()}});
  }
  return answer(std::move(result));
}

}  // namespace

namespace snapshot_routes {

base::Task<HttpResponse> init(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  auto info = co_await state.snapshot_service->init(std::move(body->workspace));
  co_return logged_answer(info_response(std::move(info)));
}

base::Task<HttpResponse> info(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  auto info = co_await state.snapshot_service->get_info(std::move(body->workspace));
  co_return logged_answer(info_response(std::move(info)));
}

base::Task<HttpResponse> compare(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->compare(std::move(body->workspace)));
}

base::Task<HttpResponse> baseline(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotBaselineRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->get_baseline_content(
      std::move(body->workspace), std::move(body->file_path)));
}

base::Task<HttpResponse> stage(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotStageRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->stage_file(std::move(body->workspace),
                                                               std::move(body->file_path)));
}

base::Task<HttpResponse> stage_all(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->stage_all(std::move(body->workspace)));
}

base::Task<HttpResponse> unstage(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotStageRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->unstage_file(std::move(body->workspace),
                                                                 std::move(body->file_path)));
}

base::Task<HttpResponse> unstage_all(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->unstage_all(std::move(body->workspace)));
}

base::Task<HttpResponse> discard(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotDiscardRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->discard_file(
      std::move(body->workspace), std::move(body->file_path), body->operation));
}

base::Task<HttpResponse> reset(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotDiscardRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->reset_file(
      std::move(body->workspace), std::move(body->file_path), body->operation));
}

base::Task<HttpResponse> branches(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->get_branches(std::move(body->workspace)));
}

base::Task<HttpResponse> dispose(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  co_return logged_answer(co_await state.snapshot_service->dispose(std::move(body->workspace)));
}

}  // namespace snapshot_routes

void add_snapshot_routes(base::http::Router& router, const FileRouterState& state) {
  // Without a service (a test router built from a bare state) the routes are
  // left out rather than answering through a null pointer.
  if (!state.snapshot_service) return;
  using base::http::bind_state;
  router.post("/api/fs/snapshot/init", bind_state(state, snapshot_routes::init));
  router.post("/api/fs/snapshot/info", bind_state(state, snapshot_routes::info));
  router.post("/api/fs/snapshot/compare", bind_state(state, snapshot_routes::compare));
  router.post("/api/fs/snapshot/baseline", bind_state(state, snapshot_routes::baseline));
  router.post("/api/fs/snapshot/stage", bind_state(state, snapshot_routes::stage));
  router.post("/api/fs/snapshot/stage-all", bind_state(state, snapshot_routes::stage_all));
  router.post("/api/fs/snapshot/unstage", bind_state(state, snapshot_routes::unstage));
  router.post("/api/fs/snapshot/unstage-all", bind_state(state, snapshot_routes::unstage_all));
  router.post("/api/fs/snapshot/discard", bind_state(state, snapshot_routes::discard));
  router.post("/api/fs/snapshot/reset", bind_state(state, snapshot_routes::reset));
  router.post("/api/fs/snapshot/branches", bind_state(state, snapshot_routes::branches));
  router.post("/api/fs/snapshot/dispose", bind_state(state, snapshot_routes::dispose));
}

}  // namespace quroui::file
