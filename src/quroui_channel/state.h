// The state of every /api/channel route. Copies share everything: each
// member is a shared handle.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/task.h"
#include "quroui_channel/manager.h"
#include "quroui_channel/pairing.h"
#include "quroui_channel/session.h"
#include "quroui_db/repository/channel_repository.h"
#include "quroui_extension/contributions.h"

namespace quroui::channel {

// The channel-plugin contributions of the enabled extensions (the extension
// registry's get_channel_plugins); cannot fail. Empty: none.
using ChannelPluginContributions =
    std::function<base::Task<std::vector<extension::ResolvedChannelPlugin>>()>;

struct ChannelRouterState {
  ChannelPluginContributions extension_plugins;
  std::shared_ptr<ChannelManager> manager;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<db::IChannelRepository> repository;
};

}  // namespace quroui::channel
