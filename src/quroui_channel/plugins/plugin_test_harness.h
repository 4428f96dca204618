// A chat plugin under test on an io_context of its own thread: the inbound
// queues it fills (read by the test), the loop-end reasons it reports, and
// a back-off sleeper that records each wait instead of sleeping. Test code
// only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/queue.h"
#include "quroui_channel/backoff.h"
#include "quroui_channel/plugin.h"

namespace quroui::channel::testing {

template <class Plugin>
class PluginHarness : public ::testing::Test {
 protected:
  PluginHarness() {
    runner_ = std::thread([this] { io_.run(); });
    auto [msg_tx, msg_rx] = base::bounded_queue<api_types::UnifiedIncomingMessage>(64);
    auto [conf_tx, conf_rx] = base::bounded_queue<ToolConfirmation>(64);
    messages_.emplace(std::move(msg_rx));
    confirmations_.emplace(std::move(conf_rx));
    callbacks_.messages = std::move(msg_tx);
    callbacks_.confirmations = std::move(conf_tx);
    callbacks_.loop_ended = [this](std::string reason) -> base::Task<void> {
      std::lock_guard lock(mu_);
      loop_end_reasons_.push_back(std::move(reason));
      co_return;
    };
  }
  // The plugin is stopped (its loop told to end) before the thread goes.
  void TearDown() override {
    if (plugin_) run(plugin_->stop());
    plugin_.reset();
    work_.reset();
    base::wait_for_blocking_jobs(std::chrono::seconds(30));
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  template <class T>
  T run(base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  // Starts `task` on the plugin's thread without waiting for it: tasks
  // started one after the other begin in that order.
  template <class T>
  std::future<T> start_task(base::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  // Records the wait; goes on unless `on_wait_` (given the number of
  // waits so far) says otherwise.
  ReconnectSleeper recording_sleeper() {
    return [this](std::chrono::milliseconds d) -> base::Task<bool> {
      bool go_on = true;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        if (on_wait_) go_on = on_wait_(waits_.size());
      }
      co_return go_on;
    };
  }

  PluginCallbacks callbacks_;
  std::optional<base::QueueReceiver<api_types::UnifiedIncomingMessage>> messages_;
  std::optional<base::QueueReceiver<ToolConfirmation>> confirmations_;
  std::unique_ptr<Plugin> plugin_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<bool(std::size_t)> on_wait_;
  std::vector<std::string> loop_end_reasons_;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::thread runner_;
};

}  // namespace quroui::channel::testing
