// The wall clock of the authentication code, injectable so that token expiry,
// rate-limit windows and QR-token lifetimes can be tested without waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace quroui::auth {

// Milliseconds since the Unix epoch; negative for a clock set before it.
using Clock = std::function<std::int64_t()>;

// The system clock.
Clock system_clock();

}  // namespace quroui::auth
