// Loggers by target name. Every module logs through the logger named after
// its module path ("quroui_db::database"), so that a line says where it came
// from and the process's log set-up can filter by target.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string_view>

namespace base {

// The logger registered under `target`. When none is registered yet, one is
// made that writes to the sinks of spdlog's default logger at its level, and
// registered, so logging works before (and without) any process set-up.
// Safe to call from any thread; cheap enough to call at each log site (one
// registry lookup), which keeps call sites following a later set-up that
// replaces the registered loggers.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Decides the level of loggers made from now on by `logger` (the process log
// set-up installs one that follows its output filters).
void set_logger_level_policy(std::function<spdlog::level::level_enum(std::string_view)> policy);

}  // namespace base
