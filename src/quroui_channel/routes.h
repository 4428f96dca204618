// The HTTP API of the chat channels, behind the authentication layer:
//   GET  /api/channel/plugins            every built-in platform, stored plugin and
//                                        extension contribution, sorted by `type` bytes
//   POST /api/channel/plugins/enable     EnablePluginRequest  → BridgeResponse
//   POST /api/channel/plugins/disable    DisablePluginRequest → BridgeResponse
//   POST /api/channel/plugins/test       TestPluginRequest    → TestPluginResponse
//   GET  /api/channel/pairings           pending, unexpired codes, newest first
//   POST /api/channel/pairings/approve   {code}     → "Pairing approved"
//   POST /api/channel/pairings/reject    {code}     → "Pairing rejected"
//   GET  /api/channel/users              authorized users, newest first
//   POST /api/channel/users/revoke       {user_id}  → "User revoked"
//   GET  /api/channel/sessions           every session, most recent first
//   POST /api/channel/settings/sync      {platform} → "Sessions cleared for {}"
// A refused body is the body rejection (415, 413, 400 "Invalid JSON request
// body."). The three plugin-management routes answer 200 whenever the
// manager was reached: its failure travels as `data.success` false with
// the error's text. Plugins contributed by extensions run metadata-only:
// stored and listed, never started or contacted.
#pragma once

#include <optional>

#include "base/http.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/state.h"
#include "quroui_common/error.h"

namespace quroui::channel {

// The payload text reaches the client: 404 for the not-found variants, 400
// for type, configuration and pairing-state errors, 409 PluginAlreadyRunning;
// 403, 500 and 502 carry it to the log only; Database through
// db_error_to_api_error; Json 500 with its whole message.
common::ApiError channel_error_to_api_error(const ChannelError& error);

// The configuration of an extension's plugin from a request object: keys
// named by its credential fields go to the credentials' extra map, every
// other key (over the config fields' defaults) to the options' extra map.
// InvalidConfig "Extension plugin config must be an object".
ChannelResult<api_types::PluginConfig> build_extension_config(
    const extension::ResolvedChannelPlugin& plugin, const base::Json& value);
ChannelResult<api_types::PluginConfig> build_extension_test_config(
    const extension::ResolvedChannelPlugin& plugin, const api_types::TestPluginRequest& request);
// The credentials of a built-in platform's credential test.
api_types::PluginConfig build_test_config(const api_types::TestPluginRequest& request);

api_types::ChannelPluginStatusView builtin_placeholder(std::string_view type,
                                                       std::string_view display_name);
api_types::ChannelPluginStatusView extension_placeholder(
    const extension::ResolvedChannelPlugin& plugin);
// The plugin list from the stored plugins' reports and the contributions.
std::vector<api_types::ChannelPluginStatusView> merge_plugin_list(
    std::vector<api_types::PluginStatusResponse> statuses,
    const std::vector<extension::ResolvedChannelPlugin>& contributions);

base::http::Router channel_routes(ChannelRouterState state);

// GET /api/channel/weixin/login: a WeChat QR-code login of its own per
// request, streamed as server-sent events ("qr", "scanned", "done" with
// the new bot's token, "error"), a ":" comment after 15 s without one. The
// `done` event carries a credential: mount this group behind the
// authentication layer like the others.
base::http::Router weixin_login_route(ChannelRouterState state);

}  // namespace quroui::channel
