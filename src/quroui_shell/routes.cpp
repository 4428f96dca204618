#include "quroui_shell/routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "base/oneshot.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/websocket.h"
#include "quroui_api_types/response.h"
#include "quroui_auth/middleware.h"
#include "quroui_realtime/handler.h"
#include "quroui_shell/stt_config.h"

namespace quroui::shell {
namespace {

constexpr std::string_view kRoutesTarget = "quroui_shell::routes";

base::HttpResponse shell_success() { return base::json_response(200, R"({"success":true})"); }

base::HttpResponse shell_failure(const ShellError& error) {
  return error.to_api_error().into_response();
}

std::optional<base::HttpResponse> shell_needs_user(const base::http::Request& req) {
  if (req.extension<auth::CurrentUser>() == nullptr) {
    return common::ApiError::Unauthorized("Authentication required").into_response();
  }
  return std::nullopt;
}

// The answers of POST /api/stt: objects with their keys in ascending order.
base::HttpResponse stt_api_error_response(const common::ApiError& error) {
  base::Json body = base::Json::object();
  body["code"] = std::string(error.code());
  body["error"] = error.to_string();
  body["success"] = false;
  return base::json_response(error.status(), base::dump_compact(body));
}

base::Task<void> read_client_frames(std::shared_ptr<base::http::WebSocket> ws,
                                    base::QueueSender<ClientFrame> frames) {
  for (;;) {
    auto message = co_await ws->read();
    if (!message) {
      ClientFrame closed{ClientFrame::Kind::Closed, {}};
      co_await frames.send(std::move(closed));
      co_return;
    }
    ClientFrame frame{message->binary ? ClientFrame::Kind::Binary : ClientFrame::Kind::Text,
                      std::move(message->data)};
    auto sent = co_await frames.send(std::move(frame));
    if (!sent) co_return;
  }
}

base::Task<void> write_server_messages(std::shared_ptr<base::http::WebSocket> ws,
                                       base::QueueReceiver<std::string> messages,
                                       base::OneshotSender<std::monostate> done) {
  bool open = true;
  while (open) {
    auto message = co_await messages.recv();
    if (!message) break;
    open = co_await ws->write_text(std::move(*message));
  }
  if (open) co_await ws->close_without_status();
  done.send(std::monostate{});
}

}  // namespace

namespace routes {

base::Task<base::HttpResponse> open_file(ShellRouterState state, base::http::Request& req) {
  if (auto refused = shell_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<OpenFileRequest>(req);
  if (!body) co_return body.error().into_response();
  auto file = validate_file_exists(body->file_path);
  if (!file) co_return shell_failure(file.error());
  auto opened = state.shell->opener().open_detached(base::utf8_lossy(file->native()));
  if (!opened) co_return shell_failure(opened.error());
  co_return shell_success();
}

base::Task<base::HttpResponse> show_item_in_folder(ShellRouterState state,
                                                   base::http::Request& req) {
  if (auto refused = shell_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<ShowItemInFolderRequest>(req);
  if (!body) co_return body.error().into_response();
  auto shown = co_await state.shell->show_item_in_folder(std::move(body->file_path));
  if (!shown) co_return shell_failure(shown.error());
  co_return shell_success();
}

base::Task<base::HttpResponse> open_external(ShellRouterState state, base::http::Request& req) {
  if (auto refused = shell_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<OpenExternalRequest>(req);
  if (!body) co_return body.error().into_response();
  if (auto valid = validate_url(body->url); !valid) co_return shell_failure(valid.error());
  // The text as sent, not a parsed form: the opener sees what the user
  // clicked.
  auto opened = state.shell->opener().open_detached(body->url);
  if (!opened) co_return shell_failure(opened.error());
  co_return shell_success();
}

base::Task<base::HttpResponse> check_tool_installed(ShellRouterState state,
                                                    base::http::Request& req) {
  if (auto refused = shell_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<CheckToolInstalledRequest>(req);
  if (!body) co_return body.error().into_response();
  CheckToolInstalledResponse answer{state.shell->check_tool_installed(body->tool)};
  co_return base::json_response(200, R"({"success":true,"data":)" + base::write_json(answer) + "}");
}

base::Task<base::HttpResponse> open_folder_with(ShellRouterState state, base::http::Request& req) {
  if (auto refused = shell_needs_user(req)) co_return std::move(*refused);
  auto body = common::read_json_body<OpenFolderWithRequest>(req);
  if (!body) co_return body.error().into_response();
  auto opened = co_await state.shell->open_folder_with(std::move(body->folder_path), body->tool);
  if (!opened) co_return shell_failure(opened.error());
  co_return shell_success();
}

base::Task<base::HttpResponse> speech_to_text(ShellRouterState state, base::http::Request& req) {
  if (auto refused = shell_needs_user(req)) co_return std::move(*refused);
  const auto content_type = req.headers.get("content-type");
  auto upload = extract_stt_multipart(content_type ? *content_type : std::string_view(), req.body,
                                      req.body_over_limit);
  if (!upload) co_return stt_api_error_response(upload.error());
  auto config = co_await load_stt_config(state.prefs);
  if (!config) co_return stt_api_error_response(config.error().to_api_error());
  auto transcribing = state.stt->transcribe(std::move(*config), std::move(*upload));
  auto result = co_await std::move(transcribing);
  if (!result) co_return stt_error_response(result.error());
  base::Json body = base::Json::object();
  body["data"] = base::to_value(*result);
  body["success"] = true;
  co_return base::json_response(200, base::dump_compact(body));
}

base::Task<void> speech_to_text_stream_socket(std::shared_ptr<base::http::WebSocket> ws,
                                              ShellRouterState state) {
  auto loading = load_stt_config(state.prefs);
  auto config = co_await std::move(loading);
  if (!config) {
    base::log::error(kRoutesTarget, "stt stream: failed to load config",
                     {{"error", config.error().to_string()}});
    co_await ws->write_text(
        error_frame("STT_UNKNOWN", "failed to load speech-to-text configuration"));
    co_await ws->close_without_status();
    co_return;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto [frames_tx, frames_rx] = base::bounded_queue<ClientFrame>(kSttStreamQueueCapacity);
  auto [messages_tx, messages_rx] = base::bounded_queue<std::string>(kSttStreamQueueCapacity);
  auto [done_tx, done_rx] = base::oneshot<std::monostate>();
  // The reader ends with the socket, or at its next frame once the session
  // has let go of the queue.
  boost::asio::co_spawn(executor, read_client_frames(ws, std::move(frames_tx)),
                        boost::asio::detached);
  boost::asio::co_spawn(executor,
                        write_server_messages(ws, std::move(messages_rx), std::move(done_tx)),
                        boost::asio::detached);
  {
    auto session = run_stream_session(std::move(frames_rx), std::move(messages_tx),
                                      std::move(*config), state.upstreams, state.stream_limits);
    co_await std::move(session);
  }
  co_await done_rx.recv();
}

base::Task<base::HttpResponse> speech_to_text_stream(ShellRouterState state,
                                                     base::http::Request& req) {
  if (auto refused = shell_needs_user(req)) co_return std::move(*refused);
  if (auto refused = realtime::check_websocket_handshake(req)) co_return std::move(*refused);
  base::HttpResponse res;
  res.status = 101;
  res.upgrade = [state = std::move(state)](std::shared_ptr<base::http::WebSocket> ws) {
    return speech_to_text_stream_socket(std::move(ws), state);
  };
  co_return res;
}

}  // namespace routes

ShellRouterState default_shell_state(std::shared_ptr<const system::ClientPrefService> prefs) {
  ShellRouterState state;
  state.shell = std::make_shared<const ShellService>(std::make_shared<DefaultSystemOpener>());
  // Connect within 20 s, then no more than 300 s without a byte: a
  // provider that stops answering fails the request instead of holding it.
  base::http::ClientOptions options;
  options.connect_timeout = kSttConnectTimeout;
  options.idle_timeout = kSttIdleTimeout;
  auto client = std::make_shared<const base::http::Client>(std::move(options));
  SttEndpoints endpoints;
  state.stt = std::make_shared<const SttService>(std::move(client), endpoints);
  state.prefs = std::move(prefs);
  state.upstreams =
      std::make_shared<const ProviderUpstreamFactory>(endpoints, base::WsClientLimits{});
  return state;
}

base::http::Router shell_routes(ShellRouterState state) {
  base::http::Router router;
  router.post("/api/shell/open-file", base::http::bind_state(state, routes::open_file));
  router.post("/api/shell/show-item-in-folder",
              base::http::bind_state(state, routes::show_item_in_folder));
  router.post("/api/shell/open-external", base::http::bind_state(state, routes::open_external));
  router.post("/api/shell/check-tool-installed",
              base::http::bind_state(state, routes::check_tool_installed));
  router.post("/api/shell/open-folder-with",
              base::http::bind_state(state, routes::open_folder_with));
  // The provider request has no time limit: a caller that leaves ends it,
  // and its connection to the provider with it.
  router.post("/api/stt", base::http::bind_state(state, routes::speech_to_text),
              base::http::RouteOptions{.cancel_on_disconnect = true});
  router.get("/api/stt/stream", base::http::bind_state(state, routes::speech_to_text_stream));
  return router;
}

}  // namespace quroui::shell
