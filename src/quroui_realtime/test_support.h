// Test helpers: capturing log events and running tasks to completion.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing.h"

namespace quroui::testing_support {

using base::testing::CapturedEvent;
using base::testing::LogCapture;
using base::testing::run_task;

}  // namespace quroui::testing_support
