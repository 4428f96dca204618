#include "quroui_channel/plugins/factory.h"

#include <array>

#include "quroui_channel/plugins/dingtalk/plugin.h"
#include "quroui_channel/plugins/lark/plugin.h"
#include "quroui_channel/plugins/telegram/plugin.h"
#include "quroui_channel/plugins/weixin/plugin.h"

namespace quroui::channel::plugins {

namespace {

using PluginMaker = std::unique_ptr<ChannelPlugin> (*)();

// Indexed by PluginType. Each platform's plugin puts its maker in its own
// slot when it joins the build; an empty slot has no implementation.
constexpr std::array<PluginMaker, 6> kChannelPluginMakers = {
    &telegram::make_telegram_plugin,  // telegram
    &lark::make_lark_plugin,          // lark
    &dingtalk::make_dingtalk_plugin,  // dingtalk
    &weixin::make_weixin_plugin,      // weixin
    nullptr,                          // slack: none
    nullptr,                          // discord: none
};

}  // namespace

std::unique_ptr<ChannelPlugin> create_plugin(api_types::PluginType type) {
  const auto index = static_cast<std::size_t>(type);
  if (index >= kChannelPluginMakers.size() || kChannelPluginMakers[index] == nullptr) {
    return nullptr;
  }
  return kChannelPluginMakers[index]();
}

}  // namespace quroui::channel::plugins
