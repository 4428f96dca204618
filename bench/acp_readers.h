// The reading tasks the ACP benchmarks run on their io_context: the raw
// line reader they measure the client against, the subscriber that reads
// every event of an agent, and the drain of a queue nobody else reads.
//
//   asio::posix::stream_descriptor pipe(io, read_end);
//   co_spawn(io, bench::read_raw_lines(pipe, [&](std::string_view line) { ... }), detached);
//   co_spawn(io, bench::read_events(runtime.subscribe(base::Delivery::Lossless),
//                                   [&](const events::AgentStreamEvent& e) { ... }), detached);
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json_rpc.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"

namespace bench {

// The baseline: reads `pipe` with a plain Asio stream descriptor until end
// of file (or an error), cuts it into lines with `base::LineDecoder` and
// calls `on_line` with each line where it is cut, nothing else done to it;
// a line is valid only during its call.
template <class OnLine>
base::Task<void> read_raw_lines(boost::asio::posix::stream_descriptor& pipe, OnLine on_line) {
  namespace asio = boost::asio;
  base::LineDecoder decoder(16 * 1024 * 1024);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    decoder.feed(std::string_view(buffer.data(), n), on_line, [](std::size_t) {});
  }
}

// Calls `on_event` with every event `events` receives until the agent's
// event channel closes (a lossy receiver's gaps are skipped).
template <class OnEvent>
base::Task<void> read_events(quroui::ai_agent::AgentRuntime::EventReceiver events,
                             OnEvent on_event) {
  for (;;) {
    auto got = co_await events.recv();
    if (got) {
      on_event(*got);
    } else if (got.error().kind == base::RecvError::Kind::Closed) {
      co_return;
    }
  }
}

// Reads and drops what `rx` (a base queue's receiver) receives until it
// closes.
template <class Receiver>
base::Task<void> drain_queue(Receiver rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;
  }
}

}  // namespace bench
