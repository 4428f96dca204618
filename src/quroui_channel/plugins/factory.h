// The plugin factory of the built-in platforms: one maker per PluginType.
// A platform's implementation registers its maker in the table of
// factory.cpp; slack and discord have none.
#pragma once

#include <memory>

#include "quroui_channel/plugin.h"

namespace quroui::channel::plugins {

// A new plugin of `type`, or nothing for a type without implementation
// (the caller answers "Invalid plugin type: No implementation for {type}").
std::unique_ptr<ChannelPlugin> create_plugin(api_types::PluginType type);

}  // namespace quroui::channel::plugins
