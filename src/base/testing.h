// Test helpers shared by the components' unit tests: capturing log events
// (with their fields) and running a task to completion.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/blocking.h"
#include "base/json.h"
#include "base/logging.h"
#include "base/task.h"

namespace base::testing {

struct CapturedEvent {
  std::string target;
  std::string level;
  std::string message;
  base::Json fields;
};

// Installs itself as the only log output (every level) for its lifetime.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    auto filter = base::log::Filter::parse("trace", true);
    base::log::install({base::log::Output{sink_, *filter}});
  }
  ~LogCapture() { base::log::uninstall(); }

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mu);
    return sink_->events;
  }
  // Events whose message is exactly `message`.
  std::vector<CapturedEvent> with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // Every captured line (message and fields) as one text, for searching.
  std::string all_text() const {
    std::string out;
    for (const auto& e : events()) out += e.message + " " + e.fields.dump() + "\n";
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->mu);
    sink_->events.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex mu;
    std::vector<CapturedEvent> events;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string_view payload(msg.payload.data(), msg.payload.size());
      CapturedEvent e;
      e.target.assign(msg.logger_name.data(), msg.logger_name.size());
      e.level = spdlog::level::to_string_view(msg.level).data();
      auto parts = base::log::split_event(payload);
      e.message = std::string(parts.message);
      e.fields = base::Json::parse(parts.json_fields, nullptr, false);
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// Runs `task` on a fresh io_context on the calling thread and returns its
// result. A job of the blocking pool hands its completion back to the loop
// and lets go of the loop's executor only afterwards, so the loop outlives
// every such job (at most 30 s, for a job that never ends).
template <class T>
T run_task(base::Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  base::wait_for_blocking_jobs(std::chrono::seconds(30));
  return future.get();
}

}  // namespace base::testing
