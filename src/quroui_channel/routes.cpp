#include "quroui_channel/routes.h"

#include <algorithm>
#include <map>

#include "base/logging.h"
#include "quroui_api_types/response.h"
#include "quroui_channel/plugins/weixin/login.h"

namespace quroui::channel {

common::ApiError channel_error_to_api_error(const ChannelError& error) {
  using Kind = ChannelError::Kind;
  switch (error.kind()) {
    case Kind::PluginNotFound:
    case Kind::PairingCodeNotFound:
    case Kind::UserNotFound:
    case Kind::SessionNotFound:
      return common::ApiError::NotFound(error.text());
    case Kind::InvalidPluginType:
    case Kind::InvalidConfig:
    case Kind::PairingCodeExpired:
    case Kind::PairingCodeAlreadyProcessed:
      return common::ApiError::BadRequest(error.text());
    case Kind::PluginAlreadyRunning:
      return common::ApiError::Conflict(error.text());
    case Kind::ConnectionFailed:
    case Kind::PlatformApi:
      return common::ApiError::BadGateway(error.text());
    case Kind::UserNotAuthorized:
      return common::ApiError::Forbidden(error.text());
    case Kind::EncryptionFailed:
    case Kind::DecryptionFailed:
    case Kind::SendFailed:
      return common::ApiError::Internal(error.text());
    case Kind::Database:
      return db::db_error_to_api_error(*error.db_error());
    case Kind::Json:
      return common::ApiError::Internal(error.message());
  }
  return common::ApiError::Internal(error.message());
}

// --- configuration builders ----------------------------------------------------------

namespace {

const std::string* channel_field_key(const base::Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("key");
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

ChannelResult<api_types::PluginConfig> build_extension_config(
    const extension::ResolvedChannelPlugin& plugin, const base::Json& value) {
  if (!value.is_object()) {
    return std::unexpected(ChannelError::make(ChannelError::Kind::InvalidConfig,
                                              "Extension plugin config must be an object"));
  }
  std::vector<std::string> credential_keys;
  for (const auto& entry : plugin.credential_fields) {
    if (const std::string* key = channel_field_key(entry)) credential_keys.push_back(*key);
  }
  api_types::ExtraMap options;
  for (const auto& entry : plugin.config_fields) {
    const std::string* key = channel_field_key(entry);
    if (key == nullptr || !entry.contains("default")) continue;
    options.emplace(*key, entry.at("default"));  // the first entry of a key wins
  }
  api_types::PluginConfig config;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const bool credential = std::find(credential_keys.begin(), credential_keys.end(), it.key()) !=
                            credential_keys.end();
    (credential ? config.credentials.extra : options)[it.key()] = it.value();
  }
  if (!options.empty()) {
    config.config.emplace();
    config.config->extra = std::move(options);
  }
  return config;
}

ChannelResult<api_types::PluginConfig> build_extension_test_config(
    const extension::ResolvedChannelPlugin& plugin, const api_types::TestPluginRequest& request) {
  base::Json object = base::Json::object();
  if (!request.token.empty()) object["token"] = request.token;
  if (request.extra_config) {
    if (request.extra_config->app_id) object["appId"] = *request.extra_config->app_id;
    if (request.extra_config->app_secret) object["appSecret"] = *request.extra_config->app_secret;
  }
  return build_extension_config(plugin, object);
}

api_types::PluginConfig build_test_config(const api_types::TestPluginRequest& request) {
  api_types::PluginConfig config;
  auto& c = config.credentials;
  std::optional<std::string> app_id;
  std::optional<std::string> app_secret;
  if (request.extra_config) {
    app_id = request.extra_config->app_id;
    app_secret = request.extra_config->app_secret;
  }
  if (request.plugin_id == "dingtalk") {
    c.client_id = request.token;
    c.client_secret = app_secret;
  } else if (request.plugin_id == "lark") {
    c.token = request.token;
    c.app_id = app_id;
    c.app_secret = app_secret;
  } else if (request.plugin_id == "weixin") {
    c.bot_token = request.token;
    c.account_id = app_id;
  } else {
    c.token = request.token;
  }
  return config;
}

// --- plugin list ---------------------------------------------------------------------

namespace {

struct BuiltinPlatform {
  std::string_view id;
  std::string_view name;
};
constexpr BuiltinPlatform kBuiltinPlatforms[] = {
    {"telegram", "Telegram"}, {"lark", "Lark"},     {"dingtalk", "DingTalk"}, {"slack", "Slack"},
    {"discord", "Discord"},   {"weixin", "WeChat"}, {"wecom", "WeCom"}};

bool is_builtin_platform(std::string_view id) {
  return std::any_of(std::begin(kBuiltinPlatforms), std::end(kBuiltinPlatforms),
                     [&](const BuiltinPlatform& p) { return p.id == id; });
}

api_types::ChannelExtensionMetaView extension_meta(const extension::ResolvedChannelPlugin& p) {
  return api_types::ChannelExtensionMetaView{p.credential_fields, p.config_fields, p.description,
                                             p.extension_name, p.icon};
}

api_types::ChannelPluginStatusView view_of_status(api_types::PluginStatusResponse s) {
  api_types::ChannelPluginStatusView v;
  v.plugin_id = std::move(s.plugin_id);
  v.type = std::move(s.type);
  v.name = std::move(s.name);
  v.enabled = s.enabled;
  v.status = std::move(s.status);
  v.last_connected = s.last_connected;
  v.created_at = s.created_at;
  v.updated_at = s.updated_at;
  v.connected = s.connected;
  v.has_token = s.has_token;
  v.bot_username = std::move(s.bot_username);
  v.active_users = s.active_users;
  v.last_error = std::move(s.last_error);
  return v;
}

}  // namespace

api_types::ChannelPluginStatusView builtin_placeholder(std::string_view type,
                                                       std::string_view display_name) {
  api_types::ChannelPluginStatusView v;
  v.plugin_id = std::string(type);
  v.type = std::string(type);
  v.name = std::string(display_name);
  v.status = "stopped";
  v.is_extension = false;
  return v;
}

api_types::ChannelPluginStatusView extension_placeholder(
    const extension::ResolvedChannelPlugin& plugin) {
  api_types::ChannelPluginStatusView v;
  v.plugin_id = plugin.id;
  v.type = plugin.id;
  v.name = plugin.name;
  v.status = "stopped";
  v.is_extension = true;
  v.extension_meta = extension_meta(plugin);
  return v;
}

std::vector<api_types::ChannelPluginStatusView> merge_plugin_list(
    std::vector<api_types::PluginStatusResponse> statuses,
    const std::vector<extension::ResolvedChannelPlugin>& contributions) {
  std::map<std::string, const extension::ResolvedChannelPlugin*> by_id;
  for (const auto& c : contributions) by_id[c.id] = &c;  // a later one wins
  std::map<std::string, api_types::ChannelPluginStatusView> views;
  for (auto& status : statuses) {
    std::string key = status.type;
    if (is_builtin_platform(key)) {
      views[key] = view_of_status(std::move(status));
    } else if (auto it = by_id.find(key); it != by_id.end()) {
      auto view = view_of_status(std::move(status));
      view.is_extension = true;
      view.extension_meta = extension_meta(*it->second);
      views[key] = std::move(view);
    }
  }
  for (const auto& [id, plugin] : by_id) {
    if (!views.contains(id)) views.emplace(id, extension_placeholder(*plugin));
  }
  for (const auto& p : kBuiltinPlatforms) {
    std::string id(p.id);
    if (!views.contains(id)) views.emplace(id, builtin_placeholder(p.id, p.name));
  }
  std::vector<api_types::ChannelPluginStatusView> out;
  out.reserve(views.size());
  for (auto& [key, view] : views) out.push_back(std::move(view));
  // std::string compares as unsigned bytes, so this is the UTF-8 byte order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.type < b.type; });
  return out;
}

// --- handlers ------------------------------------------------------------------------

namespace {

using base::HttpResponse;
using base::http::Request;

constexpr std::string_view kChannelRoutesTarget = "quroui_channel::routes";

template <class T>
HttpResponse channel_ok(T data) {
  return base::json_response(200, base::write_json(api_types::ApiResponse<T>::ok(std::move(data))));
}

HttpResponse channel_error_answer(const ChannelError& error) {
  return channel_error_to_api_error(error).into_response();
}

HttpResponse bridge_answer(const ChannelResult<void>& result, std::string success_message) {
  return channel_ok(result ? api_types::BridgeResponse::ok(std::move(success_message))
                           : api_types::BridgeResponse::failed(result.error().message()));
}

void log_management_failure(std::string_view what, const std::string& plugin_id,
                            const ChannelError& error) {
  base::log::warn(kChannelRoutesTarget, what,
                  {{"plugin_id", plugin_id}, {"error", error.message()}});
}

base::Task<std::optional<extension::ResolvedChannelPlugin>> resolve_extension_channel_plugin(
    const ChannelRouterState& state, std::string plugin_id) {
  if (!state.extension_plugins) co_return std::nullopt;
  auto reading = state.extension_plugins();
  auto plugins = co_await std::move(reading);
  for (auto& p : plugins) {
    if (p.id == plugin_id) co_return std::move(p);
  }
  co_return std::nullopt;
}

base::Task<HttpResponse> channel_get_plugins(ChannelRouterState state, Request&) {
  auto statuses = co_await state.manager->get_plugin_status();
  if (!statuses) co_return channel_error_answer(statuses.error());
  std::vector<extension::ResolvedChannelPlugin> contributions;
  if (state.extension_plugins) {
    auto reading = state.extension_plugins();
    contributions = co_await std::move(reading);
  }
  co_return channel_ok(merge_plugin_list(std::move(*statuses), contributions));
}

base::Task<HttpResponse> channel_enable_plugin(ChannelRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::EnablePluginRequest>(req);
  if (!body) co_return body.error().into_response();
  auto contribution = co_await resolve_extension_channel_plugin(state, body->plugin_id);
  ChannelResult<void> result;
  if (contribution) {
    auto config = build_extension_config(*contribution, body->config);
    if (!config) co_return channel_error_answer(config.error());
    result = co_await state.manager->enable_extension_plugin(body->plugin_id, contribution->name,
                                                             std::move(*config));
  } else {
    result = co_await state.manager->enable_plugin(body->plugin_id, std::move(body->config));
  }
  if (!result) {
    log_management_failure(contribution ? "enable extension plugin failed" : "enable plugin failed",
                           body->plugin_id, result.error());
  }
  co_return bridge_answer(result, "Plugin enabled");
}

base::Task<HttpResponse> channel_disable_plugin(ChannelRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::DisablePluginRequest>(req);
  if (!body) co_return body.error().into_response();
  auto contribution = co_await resolve_extension_channel_plugin(state, body->plugin_id);
  if (contribution) {
    auto reading = state.repository->get_plugin(body->plugin_id);
    auto row = co_await std::move(reading);
    if (!row) co_return db::db_error_to_api_error(row.error()).into_response();
    if (!*row) co_return bridge_answer(ChannelResult<void>{}, "Plugin disabled");
  }
  auto result = co_await state.manager->disable_plugin(body->plugin_id);
  if (!result) {
    log_management_failure("disable plugin failed", body->plugin_id, result.error());
  }
  co_return bridge_answer(result, "Plugin disabled");
}

base::Task<HttpResponse> channel_test_plugin(ChannelRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::TestPluginRequest>(req);
  if (!body) co_return body.error().into_response();
  auto contribution = co_await resolve_extension_channel_plugin(state, body->plugin_id);
  if (contribution) {
    auto config = build_extension_test_config(*contribution, *body);
    if (!config) co_return channel_error_answer(config.error());
    co_return channel_ok(api_types::TestPluginResponse{true, std::nullopt, std::nullopt});
  }
  auto tested = co_await state.manager->test_plugin(body->plugin_id, build_test_config(*body));
  if (!tested) {
    co_return channel_ok(
        api_types::TestPluginResponse{false, std::nullopt, tested.error().message()});
  }
  co_return channel_ok(api_types::TestPluginResponse{true, std::move(*tested), std::nullopt});
}

base::Task<HttpResponse> channel_get_pairings(ChannelRouterState state, Request&) {
  auto rows = co_await state.pairing->get_pending_pairings();
  if (!rows) co_return channel_error_answer(rows.error());
  std::vector<api_types::PairingRequestResponse> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back({std::move(r.code), std::move(r.platform_user_id), std::move(r.platform_type),
                   std::move(r.display_name), r.requested_at, r.expires_at});
  }
  co_return channel_ok(std::move(out));
}

base::Task<HttpResponse> channel_approve_pairing(ChannelRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::ApprovePairingRequest>(req);
  if (!body) co_return body.error().into_response();
  auto approved = co_await state.pairing->approve_pairing(std::move(body->code));
  if (!approved) co_return channel_error_answer(approved.error());
  co_return channel_ok(api_types::BridgeResponse::ok("Pairing approved"));
}

base::Task<HttpResponse> channel_reject_pairing(ChannelRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::RejectPairingRequest>(req);
  if (!body) co_return body.error().into_response();
  auto rejected = co_await state.pairing->reject_pairing(std::move(body->code));
  if (!rejected) co_return channel_error_answer(rejected.error());
  co_return channel_ok(api_types::BridgeResponse::ok("Pairing rejected"));
}

base::Task<HttpResponse> channel_get_users(ChannelRouterState state, Request&) {
  auto reading = state.repository->get_all_users();
  auto rows = co_await std::move(reading);
  if (!rows) co_return db::db_error_to_api_error(rows.error()).into_response();
  std::vector<api_types::ChannelUserResponse> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back({std::move(r.id), std::move(r.platform_user_id), std::move(r.platform_type),
                   std::move(r.display_name), r.authorized_at, r.last_active});
  }
  co_return channel_ok(std::move(out));
}

base::Task<HttpResponse> channel_revoke_user(ChannelRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::RevokeUserRequest>(req);
  if (!body) co_return body.error().into_response();
  auto cleaned = co_await state.sessions->cleanup_user_sessions(body->user_id);
  if (!cleaned) co_return channel_error_answer(cleaned.error());
  auto deleting = state.repository->delete_user(body->user_id);
  auto deleted = co_await std::move(deleting);
  // Revoking a user that is not there is no failure.
  if (!deleted && deleted.error().kind() != db::DbError::Kind::NotFound) {
    co_return db::db_error_to_api_error(deleted.error()).into_response();
  }
  co_return channel_ok(api_types::BridgeResponse::ok("User revoked"));
}

base::Task<HttpResponse> channel_get_sessions(ChannelRouterState state, Request&) {
  auto rows = co_await state.sessions->get_active_sessions();
  if (!rows) co_return channel_error_answer(rows.error());
  std::vector<api_types::ChannelSessionResponse> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back({std::move(r.id), std::move(r.user_id), std::move(r.agent_type),
                   std::move(r.conversation_id), std::move(r.workspace), std::move(r.chat_id),
                   r.created_at, r.last_activity});
  }
  co_return channel_ok(std::move(out));
}

base::Task<HttpResponse> channel_sync_settings(ChannelRouterState state, Request& req) {
  auto body = common::read_json_body<api_types::SyncChannelSettingsRequest>(req);
  if (!body) co_return body.error().into_response();
  if (!api_types::plugin_type_from_str(body->platform)) {
    co_return common::ApiError::BadRequest("Invalid platform: " + body->platform).into_response();
  }
  auto cleared = co_await state.sessions->clear_all_sessions();
  if (!cleared) co_return channel_error_answer(cleared.error());
  co_return channel_ok(api_types::BridgeResponse::ok("Sessions cleared for " + body->platform));
}

using ChannelHandler = base::Task<HttpResponse> (*)(ChannelRouterState, Request&);

base::http::Handler channel_bind(const ChannelRouterState& state, ChannelHandler handler) {
  return [state, handler](Request& req) { return handler(state, req); };
}

}  // namespace

base::http::Router channel_routes(ChannelRouterState state) {
  base::http::Router router;
  router.get("/api/channel/plugins", channel_bind(state, channel_get_plugins));
  router.post("/api/channel/plugins/enable", channel_bind(state, channel_enable_plugin));
  router.post("/api/channel/plugins/disable", channel_bind(state, channel_disable_plugin));
  router.post("/api/channel/plugins/test", channel_bind(state, channel_test_plugin));
  router.get("/api/channel/pairings", channel_bind(state, channel_get_pairings));
  router.post("/api/channel/pairings/approve", channel_bind(state, channel_approve_pairing));
  router.post("/api/channel/pairings/reject", channel_bind(state, channel_reject_pairing));
  router.get("/api/channel/users", channel_bind(state, channel_get_users));
  router.post("/api/channel/users/revoke", channel_bind(state, channel_revoke_user));
  router.get("/api/channel/sessions", channel_bind(state, channel_get_sessions));
  router.post("/api/channel/settings/sync", channel_bind(state, channel_sync_settings));
  return router;
}

base::http::Router weixin_login_route(ChannelRouterState state) {
  base::http::Router router;
  router.get("/api/channel/weixin/login",
             [state = std::move(state)](base::http::Request&) -> base::Task<base::HttpResponse> {
               (void)state;  // each login is independent of the channel core
               weixin::LoginFlowOptions options;
               auto events = co_await weixin::weixin_login_stream(std::move(options));
               base::HttpResponse res;
               res.headers.emplace_back("Content-Type", "text/event-stream");
               res.headers.emplace_back("Cache-Control", "no-store");
               res.body_producer = weixin::login_event_body(std::move(events));
               co_return res;
             });
  return router;
}

}  // namespace quroui::channel
