// Logging as the server runs it, for benchmarks whose measured code logs:
// one output filtered at "info" (writing to nowhere), so that DEBUG lines,
// such as those of every chunk an agent streams, are dropped before
// anything is built, as they are in the server.
//
//   int main(int argc, char** argv) {
//     bench::log_as_server();
//     ...
#pragma once

#include <spdlog/sinks/null_sink.h>

#include <memory>

#include "base/logging.h"

namespace bench {

inline void log_as_server() {
  auto filter = base::log::Filter::parse("info", true);
  base::log::install({{std::make_shared<spdlog::sinks::null_sink_mt>(), *filter}});
}

}  // namespace bench
