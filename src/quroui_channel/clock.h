// The wall clock of the channel services, replaceable in tests.
#pragma once

#include <cstdint>
#include <functional>

namespace quroui::channel {

// Milliseconds since the Unix epoch.
using ChannelClock = std::function<std::int64_t()>;

// common::now_ms.
ChannelClock system_channel_clock();

}  // namespace quroui::channel
