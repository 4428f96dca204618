#include "quroui_channel/manager.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "base/testing.h"
#include "quroui_channel/channel_test_support.h"

namespace quroui::channel {
namespace {

using api_types::PluginType;
using testing::ChannelTest;

class ManagerTest : public ChannelTest {
 protected:
  void insert_plugin(const std::string& id, const std::string& type, bool enabled,
                     const std::string& config, std::int64_t created_at,
                     const std::string& status = "created") {
    exec(
        "INSERT INTO assistant_plugins (id, type, name, enabled, config, status, created_at, "
        "updated_at) VALUES ('" +
        id + "', '" + type + "', 'n', " + (enabled ? "1" : "0") + ", '" + config + "', '" + status +
        "', " + std::to_string(created_at) + ", " + std::to_string(created_at) + ")");
  }
};

TEST_F(ManagerTest, RestoreStartsEachEnabledBuiltInAndMarksEveryFailure) {
  base::testing::LogCapture logs;
  const std::string good = sealed_config(R"({"credentials":{"token":"t"},"config":null})");
  // Repository order is creation order: the undecryptable row comes first
  // and must not keep the later ones from starting.
  insert_plugin("telegram", "telegram", true, "bm90IGEgc2VhbGVkIHRleHQ=", 1);
  insert_plugin("lark", "lark", true, good, 2);
  insert_plugin("echo", "echo", true, good, 3, "stopped");
  insert_plugin("slack", "slack", true, good, 4);
  insert_plugin("weixin", "weixin", false, good, 5, "stopped");
  insert_plugin("dingtalk", "dingtalk", true, sealed_config(R"({"config":{}})"), 6);

  auto restored = run(manager->restore_plugins());
  ASSERT_TRUE(restored);

  struct Row {
    const char* id;
    const char* status;
    bool running;
  };
  const Row rows[] = {{"telegram", "error", false}, {"lark", "running", true},
                      {"echo", "stopped", false},   {"slack", "error", false},
                      {"weixin", "stopped", false}, {"dingtalk", "error", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(row_status(r.id), r.status);
    EXPECT_EQ(manager->is_running(r.id), r.running);
  }
  EXPECT_EQ(event_plugin_ids(),
            (std::vector<std::string>{"telegram", "lark", "slack", "dingtalk"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_plugins WHERE id = 'lark' AND last_connected "
                  "IS NOT NULL"),
            1);
  auto warns = logs.with_message("failed to restore plugin, marking as error");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].fields.at("error"),
            "Credential decryption failed: Decryption failed: invalid key or corrupted data");
  EXPECT_EQ(warns[1].fields.at("error"), "Invalid plugin type: No implementation for slack");
  EXPECT_EQ(warns[2].fields.at("error"), "JSON error: missing field `credentials`");
  EXPECT_EQ(warns[2].fields.at("plugin_id"), "dingtalk");
  EXPECT_EQ(
      logs.with_message("skipping extension plugin runtime restore; metadata-only mode").size(),
      1u);
  // The restored plugin got the stored configuration.
  auto probe = plugins.probes(PluginType::Lark).at(0);
  ASSERT_TRUE(probe->config);
  EXPECT_EQ(probe->config->credentials.token, "t");
}

TEST_F(ManagerTest, EnableOutcomes) {
  plugins.scripts[PluginType::Telegram].init_error =
      ChannelError::make(ChannelError::Kind::ConnectionFailed, "token rejected");
  struct Case {
    const char* id;
    const char* config;
    const char* error;   // empty: succeeds
    const char* status;  // stored status afterwards, "<none>" without a row
    bool running;
  };
  const Case cases[] = {
      {"wecom", R"({"credentials":{}})", "Invalid plugin type: wecom", "<none>", false},
      {"slack", R"({"credentials":{}})", "Invalid plugin type: No implementation for slack",
       "created", false},
      {"lark", R"({"config":{}})",
       "Invalid plugin configuration: Invalid config: missing field `credentials`", "<none>",
       false},
      {"lark", R"({"credentials":{"app_id":"a","base_url":"u"},"other":1})", "", "running", true},
      {"telegram", R"({"credentials":{"token":"x"}})", "Plugin connection failed: token rejected",
       "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.config);
    auto r = run(manager->enable_plugin(c.id, base::Json::parse(c.config)));
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(row_status(c.id), c.status);
    EXPECT_EQ(manager->is_running(c.id), c.running);
  }
  // The stored configuration is sealed and holds the unnamed key after the
  // named ones; unknown top-level keys are dropped.
  auto stored = one<std::string>("SELECT config FROM assistant_plugins WHERE id = 'lark'");
  ASSERT_TRUE(stored);
  auto plain = common::decrypt_string(*stored, testing::channel_test_key());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"credentials":{"app_id":"a","base_url":"u"},"config":null})");
  EXPECT_EQ(one<std::string>("SELECT name FROM assistant_plugins WHERE id = 'slack'"), "Slack Bot");
  // Each stored plugin whose enable ended got one status event; wecom and
  // the unreadable configuration stored nothing.
  EXPECT_EQ(event_plugin_ids(), (std::vector<std::string>{"lark", "telegram"}));
}

TEST_F(ManagerTest, PluginDroppedAfterFailedStartEndsTheLoopItLaunched) {
  auto& script = plugins.scripts[PluginType::Dingtalk];
  script.loop_in_initialize = true;
  script.start_error = ChannelError::make(ChannelError::Kind::ConnectionFailed, "no stream");
  auto r = run(manager->enable_plugin("dingtalk", base::Json::parse(R"({"credentials":{}})")));
  ASSERT_FALSE(r);
  auto probe = plugins.probes(PluginType::Dingtalk).at(0);
  EXPECT_TRUE(probe->destroyed);
  EXPECT_EQ(probe->stops, 0);
  std::lock_guard lock(probe->mu);
  EXPECT_EQ(probe->loop_end, "shutdown");
}

TEST_F(ManagerTest, CredentialTestStopsItsPluginAndStoresNothing) {
  auto& script = plugins.scripts[PluginType::Weixin];
  script.loop_in_initialize = true;
  script.bot_username = "wx_bot";
  api_types::PluginConfig config;
  config.credentials.bot_token = "b";
  auto r = run(manager->test_plugin("weixin", config));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "wx_bot");
  auto probe = plugins.probes(PluginType::Weixin).at(0);
  EXPECT_EQ(probe->stops, 1);
  EXPECT_EQ(probe->loop_end, "shutdown");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_plugins"), 0);
  EXPECT_TRUE(bus->events().empty());
  EXPECT_FALSE(manager->is_running("weixin"));
}

TEST_F(ManagerTest, LoopEndingByItselfIsStoredAsErrorAndBroadcast) {
  plugins.scripts[PluginType::Telegram].loop_self_end_ticks = 3;
  auto r = run(manager->enable_plugin("telegram", base::Json::parse(R"({"credentials":{}})")));
  ASSERT_TRUE(r);
  EXPECT_EQ(row_status("telegram"), "error");
  EXPECT_EQ(event_plugin_ids(), (std::vector<std::string>{"telegram", "telegram"}));
  EXPECT_EQ(plugins.probes(PluginType::Telegram).at(0)->loop_end, "self");
}

TEST_F(ManagerTest, ConcurrentEnablesOfOneIdLeaveOnePlugin) {
  plugins.scripts[PluginType::Telegram].init_ticks = 5;
  std::vector<base::Task<void>> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.push_back([](std::shared_ptr<ChannelManager> m) -> base::Task<void> {
      auto r = co_await m->enable_plugin("telegram", base::Json::parse(R"({"credentials":{}})"));
      EXPECT_TRUE(r);
    }(manager));
  }
  db::testing::run_parallel(std::move(tasks), 4);
  auto probes = plugins.probes(PluginType::Telegram);
  ASSERT_EQ(probes.size(), 2u);
  int live = 0;
  for (const auto& p : probes) {
    if (!p->destroyed && p->stops == 0) ++live;
  }
  EXPECT_EQ(live, 1);
  // One after the other: the second never initialized beside the first.
  EXPECT_EQ(*plugins.most_inits_at_once, 1);
  EXPECT_TRUE(manager->is_running("telegram"));
  run(manager->stop_all());
  EXPECT_FALSE(manager->is_running("telegram"));
}

// The start-up restore reads every row first and may reach a plugin only
// after the user enabled it meanwhile: the plugin the user started keeps
// running, untouched, with no second instance beside it.
TEST_F(ManagerTest, RestoreLeavesAPluginTheUserEnabledMeanwhileRunning) {
  ASSERT_TRUE(run(manager->enable_plugin("lark", base::Json::parse(R"({"credentials":{}})"))));
  ASSERT_TRUE(run(manager->restore_plugins()));
  const auto probes = plugins.probes(PluginType::Lark);
  ASSERT_EQ(probes.size(), 1u) << "a second instance was started beside the user's";
  EXPECT_EQ(probes[0]->stops, 0);
  EXPECT_TRUE(manager->is_running("lark"));
  EXPECT_EQ(row_status("lark"), "running");
}

// Waits in 1 ms ticks (at most 10 s) on the test's own io_context, where
// the manager's retries run beside it.
base::Task<bool> ticks_until(std::function<bool()> done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) co_return true;
    co_await testing::fake_plugin_tick();
  }
  co_return done();
}

// A platform that cannot be reached at start: the restore fails, the row
// shows error with the reason, and the plugin is tried again until it
// runs; the running listener hears of it once, when it comes up.
TEST_F(ManagerTest, AFailedRestoreIsTriedAgainUntilThePluginRuns) {
  manager->set_restore_retry_policy({.base = std::chrono::milliseconds(1),
                                     .cap = std::chrono::milliseconds(4),
                                     .max_failures = 0});
  std::vector<std::string> came_up;
  manager->set_running_listener([&](std::string id) -> base::Task<void> {
    came_up.push_back(std::move(id));
    co_return;
  });
  auto& script = plugins.scripts[PluginType::Telegram];
  script.init_error = ChannelError::make(ChannelError::Kind::ConnectionFailed, "network is down");
  insert_plugin("telegram", "telegram", true,
                sealed_config(R"({"credentials":{"token":"t"},"config":null})"), 1);
  run([&]() -> base::Task<void> {
    EXPECT_TRUE(co_await manager->restore_plugins());
    EXPECT_EQ(row_status("telegram"), "error");
    auto report = co_await manager->get_plugin_status();
    EXPECT_TRUE(report && report->size() == 1);
    if (report && report->size() == 1) {
      EXPECT_EQ((*report)[0].status, "error");
      EXPECT_FALSE((*report)[0].connected);
      EXPECT_EQ((*report)[0].last_error, "Plugin connection failed: network is down");
    }
    EXPECT_TRUE(
        co_await ticks_until([&] { return plugins.probes(PluginType::Telegram).size() >= 4; }));
    EXPECT_TRUE(came_up.empty());
    script.init_error.reset();
    EXPECT_TRUE(co_await ticks_until([&] { return manager->is_running("telegram"); }));
    co_await manager->stop_all();
  }());
  // The retry ended with the success: the io_context ran out of work.
  EXPECT_EQ(came_up, (std::vector<std::string>{"telegram"}));
  EXPECT_EQ(event_plugin_ids().back(), "telegram");
  const auto events = bus->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data.at("status").at("status"), "running") << events.back().data.dump();
}

// What ends the retrying of a restore: a disable (for good), an enable
// (which takes over), the shutdown. The retry waits an hour, so that each
// must end that wait at once: the test's io_context only runs out of work
// once it has.
TEST_F(ManagerTest, DisableEnableAndShutdownEndARestoreRetryAtOnce) {
  manager->set_restore_retry_policy(
      {.base = std::chrono::hours(1), .cap = std::chrono::hours(1), .max_failures = 0});
  enum class Act { Disable, Enable, StopAll };
  struct Case {
    PluginType type;
    Act act;
    const char* status;  // the stored status afterwards
    bool running;
  };
  // The shutdown last: after it no retry starts.
  const Case cases[] = {{PluginType::Telegram, Act::Disable, "stopped", false},
                        {PluginType::Lark, Act::Enable, "running", true},
                        {PluginType::Dingtalk, Act::StopAll, "error", false}};
  for (const auto& c : cases) {
    const std::string id(base::wire_name(c.type));
    SCOPED_TRACE(id);
    auto& script = plugins.scripts[c.type];
    script.init_error = ChannelError::make(ChannelError::Kind::ConnectionFailed, "unreachable");
    insert_plugin(id, id, true, sealed_config(R"({"credentials":{},"config":null})"), 1);
    const auto started = std::chrono::steady_clock::now();
    run([&]() -> base::Task<void> {
      EXPECT_TRUE(co_await manager->restore_plugins());
      EXPECT_EQ(row_status(id), "error");
      script.init_error.reset();
      switch (c.act) {
        case Act::Disable:
          EXPECT_TRUE(co_await manager->disable_plugin(id));
          break;
        case Act::Enable:
          EXPECT_TRUE(
              co_await manager->enable_plugin(id, base::Json::parse(R"({"credentials":{}})")));
          break;
        case Act::StopAll:
          co_await manager->stop_all();
          break;
      }
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
    EXPECT_EQ(row_status(id), c.status);
    EXPECT_EQ(manager->is_running(id), c.running);
    // The failed restore and, for the enable, the user's plugin: no retry.
    EXPECT_EQ(plugins.probes(c.type).size(), c.act == Act::Enable ? 2u : 1u);
  }
  run(manager->stop_all());
}

TEST_F(ManagerTest, StopWaitsForTheSendInFlight) {
  ASSERT_TRUE(run(manager->enable_plugin("lark", base::Json::parse(R"({"credentials":{}})"))));
  auto probe = plugins.probes(PluginType::Lark).at(0);
  probe->release_sends = false;
  std::vector<base::Task<void>> tasks;
  tasks.push_back([](std::shared_ptr<ChannelManager> m) -> base::Task<void> {
    auto sent = co_await m->send_message("lark", "chat", api_types::UnifiedOutgoingMessage{});
    EXPECT_TRUE(sent);
  }(manager));
  tasks.push_back([](std::shared_ptr<ChannelManager> m,
                     std::shared_ptr<testing::FakePluginProbe> p) -> base::Task<void> {
    while (p->sends_in_flight == 0) co_await testing::fake_plugin_tick();
    auto disabled = co_await m->disable_plugin("lark");
    EXPECT_TRUE(disabled);
  }(manager, probe));
  tasks.push_back([](std::shared_ptr<testing::FakePluginProbe> p) -> base::Task<void> {
    while (p->sends_in_flight == 0) co_await testing::fake_plugin_tick();
    for (int i = 0; i < 20; ++i) co_await testing::fake_plugin_tick();
    p->release_sends = true;
  }(probe));
  db::testing::run_parallel(std::move(tasks), 3);
  EXPECT_EQ(probe->stops, 1);
  EXPECT_FALSE(probe->stop_saw_send_in_flight);
  EXPECT_EQ(row_status("lark"), "stopped");
  auto after = run(manager->send_message("lark", "chat", api_types::UnifiedOutgoingMessage{}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Plugin not found: lark");
}

TEST_F(ManagerTest, DisableWithoutRowAndStatusReport) {
  auto missing = run(manager->disable_plugin("discord"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Record not found: Plugin 'discord' not found");
  EXPECT_TRUE(bus->events().empty());

  insert_plugin("telegram", "telegram", true, "", 1, "error");
  ASSERT_TRUE(run(manager->enable_plugin("lark", base::Json::parse(R"({"credentials":{}})"))));
  auto report = run(manager->get_plugin_status());
  ASSERT_TRUE(report);
  ASSERT_EQ(report->size(), 2u);
  EXPECT_EQ((*report)[0].plugin_id, "telegram");
  EXPECT_FALSE((*report)[0].has_token);
  EXPECT_FALSE((*report)[0].connected);
  EXPECT_EQ((*report)[0].status, "error");
  EXPECT_TRUE((*report)[1].has_token);
  EXPECT_TRUE((*report)[1].connected);
  EXPECT_EQ((*report)[1].status, "running");
  run(manager->stop_all());
}

}  // namespace
}  // namespace quroui::channel
