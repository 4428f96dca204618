// Test support of the chat-channel core: a scripted fake plugin whose
// receive loop reports why it ended, a factory that keeps every plugin's
// probe, and a fixture with a migrated SQLite file, a recording event bus
// and the manager over them. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_channel/manager.h"
#include "quroui_channel/message_service.h"
#include "quroui_common/crypto.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_realtime/recording_broadcaster.h"

namespace quroui::channel::testing {

// What one fake plugin did, readable after the plugin is gone.
struct FakePluginProbe {
  std::atomic<bool> loop_shutdown{false};
  std::atomic<int> stops{0};
  std::atomic<int> sends_in_flight{0};
  std::atomic<bool> stop_saw_send_in_flight{false};
  std::atomic<bool> release_sends{true};
  std::atomic<bool> destroyed{false};
  std::mutex mu;
  std::string loop_end;  // "shutdown", "self" or "" while it runs / never ran
  std::optional<api_types::PluginConfig> config;
  // Shared by every plugin of one factory: initializations under way, and
  // the most that were ever under way at once.
  std::shared_ptr<std::atomic<int>> inits_in_flight;
  std::shared_ptr<std::atomic<int>> most_inits_at_once;
};

struct FakePluginScript {
  std::optional<ChannelError> init_error;
  std::optional<ChannelError> start_error;
  // Launch the receive loop in initialize (as DingTalk and WeChat do).
  bool loop_in_initialize = false;
  // A loop launched in start that ends by itself after this many ticks of
  // 1 ms, reporting. Without either, the plugin runs no loop.
  std::optional<int> loop_self_end_ticks;
  // Ticks initialize takes, to let concurrent operations interleave.
  int init_ticks = 0;
  std::optional<std::string> bot_username;
};

inline base::Task<void> fake_plugin_tick() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                              std::chrono::milliseconds(1));
  co_await t.async_wait(boost::asio::use_awaitable);
}

class FakePlugin final : public ChannelPlugin {
 public:
  FakePlugin(api_types::PluginType type, FakePluginScript script,
             std::shared_ptr<FakePluginProbe> probe)
      : type_(type), script_(std::move(script)), probe_(std::move(probe)) {}
  ~FakePlugin() override {
    // Dropped without stop: the loop must not go on delivering.
    probe_->loop_shutdown = true;
    probe_->destroyed = true;
  }

  base::Task<ChannelResult<void>> initialize(api_types::PluginConfig config,
                                             PluginCallbacks callbacks) override {
    status_ = api_types::PluginStatus::Initializing;
    const int at_once = ++*probe_->inits_in_flight;
    for (int seen = *probe_->most_inits_at_once;
         at_once > seen && !probe_->most_inits_at_once->compare_exchange_weak(seen, at_once);) {
    }
    for (int i = 0; i < script_.init_ticks; ++i) co_await fake_plugin_tick();
    --*probe_->inits_in_flight;
    if (script_.init_error) {
      status_ = api_types::PluginStatus::Error;
      last_error_ = script_.init_error->message();
      co_return std::unexpected(*script_.init_error);
    }
    {
      std::lock_guard lock(probe_->mu);
      probe_->config = config;
    }
    callbacks_ = std::move(callbacks);
    bot_ = api_types::BotInfo{"bot-1", script_.bot_username, "Fake Bot"};
    status_ = api_types::PluginStatus::Ready;
    if (script_.loop_in_initialize) launch_loop(co_await boost::asio::this_coro::executor);
    co_return ChannelResult<void>{};
  }
  base::Task<ChannelResult<void>> start() override {
    if (script_.start_error) {
      status_ = api_types::PluginStatus::Error;
      co_return std::unexpected(*script_.start_error);
    }
    if (!script_.loop_in_initialize && script_.loop_self_end_ticks) {
      launch_loop(co_await boost::asio::this_coro::executor);
    }
    status_ = api_types::PluginStatus::Running;
    co_return ChannelResult<void>{};
  }
  base::Task<ChannelResult<void>> stop() override {
    status_ = api_types::PluginStatus::Stopping;
    if (probe_->sends_in_flight > 0) probe_->stop_saw_send_in_flight = true;
    ++probe_->stops;
    probe_->loop_shutdown = true;
    status_ = api_types::PluginStatus::Stopped;
    co_return ChannelResult<void>{};
  }
  base::Task<ChannelResult<std::string>> send_message(std::string,
                                                      api_types::UnifiedOutgoingMessage) override {
    ++probe_->sends_in_flight;
    while (!probe_->release_sends) co_await fake_plugin_tick();
    --probe_->sends_in_flight;
    co_return std::string("msg-1");
  }
  base::Task<ChannelResult<void>> edit_message(std::string, std::string,
                                               api_types::UnifiedOutgoingMessage) override {
    co_return ChannelResult<void>{};
  }
  std::size_t active_user_count() const override { return 0; }
  std::optional<api_types::BotInfo> bot_info() const override { return bot_; }
  api_types::PluginType plugin_type() const override { return type_; }
  api_types::PluginStatus status() const override { return status_; }
  std::optional<std::string> last_error() const override { return last_error_; }

 private:
  void launch_loop(boost::asio::any_io_executor executor) {
    boost::asio::co_spawn(executor,
                          run_loop(probe_, callbacks_.loop_ended, script_.loop_self_end_ticks),
                          boost::asio::detached);
  }
  static base::Task<void> run_loop(std::shared_ptr<FakePluginProbe> probe,
                                   std::function<base::Task<void>(std::string)> loop_ended,
                                   std::optional<int> self_end_ticks) {
    // At most 20 s, so that a loop nobody ends cannot hang a test forever;
    // the probe tells which way it ended.
    for (int tick = 0; tick < 20'000; ++tick) {
      if (probe->loop_shutdown) {
        std::lock_guard lock(probe->mu);
        probe->loop_end = "shutdown";
        co_return;
      }
      if (self_end_ticks && tick >= *self_end_ticks) break;
      co_await fake_plugin_tick();
    }
    {
      std::lock_guard lock(probe->mu);
      probe->loop_end = "self";
    }
    if (loop_ended) co_await loop_ended("connection lost");
  }

  api_types::PluginType type_;
  FakePluginScript script_;
  std::shared_ptr<FakePluginProbe> probe_;
  PluginCallbacks callbacks_;
  std::optional<api_types::BotInfo> bot_;
  std::atomic<api_types::PluginStatus> status_{api_types::PluginStatus::Created};
  std::optional<std::string> last_error_;
};

// Makes FakePlugins for telegram, lark, dingtalk and weixin (slack and
// discord have none), each with the script of its type, keeping the probes.
class FakePluginFactory {
 public:
  std::map<api_types::PluginType, FakePluginScript> scripts;
  std::shared_ptr<std::atomic<int>> inits_in_flight = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> most_inits_at_once = std::make_shared<std::atomic<int>>(0);

  PluginFactory factory() {
    return [this](api_types::PluginType type) -> std::unique_ptr<ChannelPlugin> {
      if (type == api_types::PluginType::Slack || type == api_types::PluginType::Discord) {
        return nullptr;
      }
      auto probe = std::make_shared<FakePluginProbe>();
      probe->inits_in_flight = inits_in_flight;
      probe->most_inits_at_once = most_inits_at_once;
      {
        std::lock_guard lock(mu_);
        probes_.emplace_back(type, probe);
      }
      return std::make_unique<FakePlugin>(type, scripts[type], probe);
    };
  }
  std::vector<std::shared_ptr<FakePluginProbe>> probes(api_types::PluginType type) const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<FakePluginProbe>> out;
    for (const auto& [t, p] : probes_) {
      if (t == type) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<api_types::PluginType, std::shared_ptr<FakePluginProbe>>> probes_;
};

// The conversation world of the message service, scripted: conversations
// "conv-1", "conv-2", ... ; each subscription carries `reply` and is then
// closed. Every call is recorded ("create", "warmup:ID", "subscribe:ID",
// "send:ID:TEXT").
class FakeConversationPort final : public ChannelConversationPort {
 public:
  std::optional<std::string> create_error;
  std::optional<std::string> warmup_error;
  std::optional<std::string> send_error;
  bool no_agent = false;
  bool stopping = false;  // the server is shutting down
  int create_ticks = 0;   // 1 ms ticks a creation takes
  std::vector<ai_agent::events::AgentStreamEvent> reply;
  // Conversations deleted meanwhile: their warm-up fails as the
  // conversation service's does.
  std::set<std::string> gone;
  // Told each created id, so that a test can store the row sessions refer to.
  std::function<void(const std::string&)> on_create;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<api_types::CreateConversationRequest> creates() const {
    std::lock_guard lock(mu_);
    return creates_;
  }

  base::Task<std::expected<std::string, std::string>> create(
      api_types::CreateConversationRequest request) override {
    record("create");
    for (int i = 0; i < create_ticks; ++i) co_await fake_plugin_tick();
    if (create_error) co_return std::unexpected(*create_error);
    std::string id;
    {
      std::lock_guard lock(mu_);
      creates_.push_back(std::move(request));
      id = "conv-" + std::to_string(creates_.size());
    }
    if (on_create) on_create(id);
    co_return id;
  }
  base::Task<std::expected<void, std::string>> warmup(std::string id) override {
    record("warmup:" + id);
    if (gone.contains(id)) co_return std::unexpected("Conversation not found: " + id);
    if (warmup_error) co_return std::unexpected(*warmup_error);
    co_return std::expected<void, std::string>{};
  }
  std::optional<ai_agent::AgentRuntime::EventReceiver> subscribe(const std::string& id) override {
    record("subscribe:" + id);
    if (no_agent) return std::nullopt;
    ai_agent::AgentRuntime::EventChannel channel(reply.size() + 1);
    auto receiver = channel.subscribe(base::Delivery::Lossless);
    for (auto e : reply) channel.try_send(std::move(e));
    channel.close();
    return receiver;
  }
  base::Task<std::expected<void, std::string>> send(
      std::string id, api_types::SendMessageRequest request) override {
    record("send:" + id + ":" + request.content);
    if (send_error) co_return std::unexpected(*send_error);
    co_return std::expected<void, std::string>{};
  }
  base::Task<std::expected<void, std::string>> confirm(std::string id, std::string call_id,
                                                       std::string option_id) override {
    record("confirm:" + id + ":" + call_id + ":" + option_id);
    co_return std::expected<void, std::string>{};
  }
  bool shutting_down() const override { return stopping; }
  base::Task<bool> conversation_gone(std::string id) override { co_return gone.contains(id); }

 private:
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<api_types::CreateConversationRequest> creates_;
};

inline ChannelManager::Key channel_test_key() {
  ChannelManager::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

class ChannelTest : public db::testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo = std::make_shared<db::SqliteChannelRepository>(db());
    auto messages = base::bounded_queue<api_types::UnifiedIncomingMessage>(kInboundQueueCapacity);
    auto confirmations = base::bounded_queue<ToolConfirmation>(kInboundQueueCapacity);
    message_receiver = std::move(messages.receiver);
    manager = ChannelManager::make(repo, bus, channel_test_key(), std::move(messages.sender),
                                   std::move(confirmations.sender), plugins.factory());
  }
  void TearDown() override {
    manager.reset();
    RepositoryTest::TearDown();
  }

  template <class T>
  T run(base::Task<T> task) {
    return db::testing::run_task(std::move(task));
  }
  void run(base::Task<void> task) {
    auto done = [](base::Task<void> t) -> base::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task));
    db::testing::run_task(std::move(done));
  }

  std::string sealed_config(const std::string& plain) const {
    return *common::encrypt_string(plain, channel_test_key());
  }
  std::string row_status(const std::string& id) const {
    return one<std::string>("SELECT status FROM assistant_plugins WHERE id = '" + id + "'")
        .value_or("<none>");
  }
  std::vector<std::string> event_plugin_ids() const {
    std::vector<std::string> out;
    for (const auto& e : bus->events()) {
      if (e.name == kPluginStatusChangedEvent)
        out.push_back(e.data.at("plugin_id").get<std::string>());
    }
    return out;
  }

  FakePluginFactory plugins;
  std::shared_ptr<realtime::RecordingBroadcaster> bus =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<db::SqliteChannelRepository> repo;
  base::QueueReceiver<api_types::UnifiedIncomingMessage> message_receiver;
  std::shared_ptr<ChannelManager> manager;
};

}  // namespace quroui::channel::testing
