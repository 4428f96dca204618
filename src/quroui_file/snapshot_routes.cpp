#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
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

// The answer a baseline's text gets, {"success":true,"data":"<text>"},
// written piece by piece from where the text was read: the text is never
// copied whole, and its bytes (and their room in the budget) go once it is
// sent or the client leaves.
HttpResponse baseline_answer(BaselineText text) {
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::string_view kData = "\"data\":\"\"";
  const std::string empty =
      base::write_json(api_types::ApiResponse<std::optional<std::string>>::ok(std::string()));
  const std::size_t at = empty.find(kData) + kData.size() - 1;
  HttpResponse response = base::json_response(200, std::string());
  response.body_producer = [text = std::move(text), head = empty.substr(0, at),
                            tail = empty.substr(at)](base::BodySink& sink) -> base::Task<void> {
    if (!co_await sink.write(head)) co_return;
    std::string_view rest = text.text;
    std::string piece;
    while (!rest.empty()) {
      std::size_t n = std::min(rest.size(), kPiece);
      // A piece ends before a character's first byte, never inside one
      // (the text is UTF-8, checked when it was read).
      while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
      piece.clear();
      base::append_json_string(piece, rest.substr(0, n));
      rest.remove_prefix(n);
      // Without the quotes that enclose the piece.
      if (!co_await sink.write(piece.substr(1, piece.size() - 2))) co_return;
    }
    co_await sink.write(tail);
  };
  return response;
}

}  // namespace

namespace snapshot_routes {

base::Task<HttpResponse> init(FileRouterState state, Request& req) {
  auto body = common::read_json_body<SnapshotWorkspaceRequest>(req);
  if (!body) co_return body.error().into_response();
  auto info = co_await state.snapshot_service->init(std::move(body->workspace));
  if (info && info->notice) {
    // A new baseline in place of one that was gone: said beside the info.
    api_types::ApiResponse<SnapshotInfoResponse> answered{
        true, SnapshotInfoResponse{info->mode, std::move(info->branch)}, std::move(info->notice)};
    co_return base::json_response(200, base::write_json(answered));
  }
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
  auto text = co_await state.snapshot_service->get_baseline_content(std::move(body->workspace),
                                                                    std::move(body->file_path));
  if (!text || !*text) {
    if (!text) {
      co_return logged_answer(
          FileResult<std::optional<std::string>>(std::unexpected(std::move(text.error()))));
    }
    co_return answer(FileResult<std::optional<std::string>>(std::nullopt));
  }
  co_return baseline_answer(std::move(**text));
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
  co_return logged_answer(co_await state.snapshot_service->unstage_file(
      std::move(body->workspace), std::move(body->file_path)));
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
  co_return logged_answer(
      co_await state.snapshot_service->get_branches(std::move(body->workspace)));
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
