#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "base/async_test_support.h"
#include "base/record.h"
#include "base/testing.h"
#include "quroui_ai_agent/manager/acp/fake_acp_connection.h"
#include "quroui_ai_agent/manager/acp/session_test_support.h"

namespace quroui::ai_agent {
namespace {

using base::async_test::Spawned;
using base::async_test::SteppedLoop;
using base::testing::run_task;
using events::AgentStreamEvent;
using events::EventType;
using Event = AcpSessionEvent;

std::shared_ptr<AcpSessionCore> make_tracker_core(const SessionEventAttach& attach) {
  return std::make_shared<AcpSessionCore>(AcpSession{},
                                          std::make_shared<session_testing::FakeAcpConnection>(),
                                          api_types::AgentMetadata{}, "conv-1", attach);
}

// A core whose committed changes stay in the channel for the test to read.
struct Tracked {
  Tracked()
      : core(make_tracker_core([this](SessionEventReceiver rx) { events = std::move(rx); })) {}

  // Runs the tracker over `notes` until they are all read.
  void track(std::vector<acp::SessionNotification> notes) {
    auto [tx, rx] = base::bounded_queue<acp::SessionNotification>(256);
    for (auto& n : notes) ASSERT_TRUE(tx.try_send(std::move(n)));
    tx = {};
    run_task(start_session_event_tracker(core, std::move(rx)));
  }
  AcpSession& session() { return **core->session.try_write(); }
  std::vector<Event> committed() {
    std::vector<Event> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  SessionEventReceiver events;
  std::shared_ptr<AcpSessionCore> core;
};

acp::SessionNotification tracker_note(acp::SessionUpdate update) {
  return acp::SessionNotification{.session_id = "sess-1", .update = std::move(update), .meta = {}};
}

acp::SessionNotification tracker_text_chunk() {
  acp::AgentMessageChunk chunk;
  chunk.content = acp::ContentBlock(acp::TextContent{.text = "hi", .annotations = {}, .meta = {}});
  return tracker_note(chunk);
}

TEST(SessionEventTracker, ModeUpdateWithOnlyTheCurrentId) {
  Tracked t;
  t.session().advertised.modes = session_testing::mode_state("plan", {"plan", "code"});
  t.track({tracker_note(acp::CurrentModeUpdate{.current_mode_id = "code", .meta = {}})});
  EXPECT_EQ(t.session().observed.mode, "code");
  EXPECT_EQ(t.session().advertised.modes, session_testing::mode_state("code", {"plan", "code"}));
  EXPECT_EQ(t.committed(), (std::vector<Event>{Event::observed_mode_changed("code")}));
}

TEST(SessionEventTracker, AppliesOptionsUsageAndCommandsInOrder) {
  Tracked t;
  acp::ConfigOptionUpdate options;
  options.config_options.items = {
      session_testing::select_option("mode", "mode", "ask", {"ask", "code"})};
  acp::UsageUpdate usage{.used = 10, .size = 200, .cost = {}, .meta = {}};
  acp::AvailableCommandsUpdate commands;
  commands.available_commands.items = {
      {.name = "review", .description = "Review", .input = {}, .meta = {}}};

  t.track({tracker_note(options), tracker_text_chunk(), tracker_note(usage), tracker_note(commands),
           tracker_note(usage)});

  EXPECT_EQ(t.session().observed.config, (ConfigSelections{{"mode", "ask"}}));
  EXPECT_EQ(t.session().observed.mode, "ask");  // derived from the mode option
  EXPECT_EQ(t.session().advertised.context_usage, usage);
  ASSERT_TRUE(t.session().advertised.commands);
  EXPECT_EQ(t.session().advertised.commands->at(0).name, "review");
  EXPECT_EQ(t.committed(),
            (std::vector<Event>{Event::observed_mode_changed("ask"),
                                Event::observed_config_changed({{"mode", "ask"}}),
                                Event::context_usage_changed(base::write_json(usage))}));
  EXPECT_TRUE(t.session().pending_events().empty());
}

TEST(SessionStateEvent, UnreadableDataChangesNothing) {
  struct Case {
    const char* name;
    AgentStreamEvent event;
  };
  const Case cases[] = {
      {"model info", AgentStreamEvent::make<EventType::AcpModelInfo>(base::Json{{"bad", 1}})},
      {"mode info",
       AgentStreamEvent::make<EventType::AcpModeInfo>(base::Json{{"currentModeId", 3}})},
      {"usage", AgentStreamEvent::make<EventType::AcpContextUsage>(base::Json{{"used", "x"}})},
      {"options",
       AgentStreamEvent::make<EventType::AcpConfigOption>(base::Json{{"configOptions", 1}})},
      {"commands", AgentStreamEvent::make<EventType::AvailableCommands>({base::Json{{"x", 1}}})},
  };
  for (const auto& c : cases) {
    AcpSession s;
    s.apply_advertised_models(session_testing::model_state("m1", {"m1"}));
    (void)s.take_pending_events();
    const auto before_models = s.advertised.models;
    apply_session_state_event(s, c.event);
    EXPECT_TRUE(s.pending_events().empty()) << c.name;
    EXPECT_EQ(s.advertised.models, before_models) << c.name;
    EXPECT_FALSE(s.observed.mode || s.advertised.context_usage || s.advertised.config_options ||
                 s.advertised.commands)
        << c.name;
  }
}

TEST(SessionStateEvent, ReadableModelAndModeStates) {
  AcpSession s;
  apply_session_state_event(s, AgentStreamEvent::make<EventType::AcpModelInfo>(base::to_value(
                                   session_testing::model_state("m2", {"m1", "m2"}))));
  apply_session_state_event(s, AgentStreamEvent::make<EventType::AcpModeInfo>(
                                   base::to_value(session_testing::mode_state("plan", {"plan"}))));
  EXPECT_EQ(s.advertised.models, session_testing::model_state("m2", {"m1", "m2"}));
  EXPECT_EQ(s.advertised.modes, session_testing::mode_state("plan", {"plan"}));
  EXPECT_EQ(s.pending_events(), (std::vector<Event>{Event::observed_model_changed("m2"),
                                                    Event::observed_mode_changed("plan")}));
}

TEST(SessionEventTracker, ANotificationWithoutSessionStateDoesNotLock) {
  for (bool session_relevant : {false, true}) {
    SteppedLoop loop;
    auto core = make_tracker_core({});
    auto held = core->session.try_write();
    ASSERT_TRUE(held);
    auto [tx, rx] = base::bounded_queue<acp::SessionNotification>(4);
    ASSERT_TRUE(tx.try_send(session_relevant ? tracker_note(acp::CurrentModeUpdate{
                                                   .current_mode_id = "code", .meta = {}})
                                             : tracker_text_chunk()));
    tx = {};
    Spawned<void> tracker(loop, start_session_event_tracker(core, std::move(rx)));
    loop.poll();
    // The chunk goes by while another writer holds the session; the mode
    // update waits for it.
    EXPECT_EQ(tracker.done(), !session_relevant);
    held->unlock();
    loop.poll();
    EXPECT_TRUE(tracker.done());
    EXPECT_EQ(core->session.try_read().value()->observed.mode,
              session_relevant ? std::optional<std::string>("code") : std::nullopt);
  }
}

TEST(SessionEventTracker, FollowsTheAgentWithTheSyncServiceGone) {
  auto core = make_tracker_core({});  // no sync service: the channel is closed
  auto [tx, rx] = base::bounded_queue<acp::SessionNotification>(4);
  ASSERT_TRUE(
      tx.try_send(tracker_note(acp::CurrentModeUpdate{.current_mode_id = "code", .meta = {}})));
  tx = {};
  run_task(start_session_event_tracker(core, std::move(rx)));
  auto session = core->session.try_read();
  EXPECT_EQ((*session)->observed.mode, "code");
  EXPECT_TRUE((*session)->pending_events().empty());
}

TEST(CommitSessionChanges, SendsInOrderAndEmptiesTheQueue) {
  Tracked t;
  auto& s = t.session();
  s.set_session_id("sess-1");
  s.mark_opened();
  s.apply_observed_mode("plan");
  run_task(commit_session_changes(s, t.core->session_event_tx));
  EXPECT_TRUE(s.pending_events().empty());
  EXPECT_EQ(t.committed(),
            (std::vector<Event>{Event::session_id_assigned("sess-1"), Event::opened(),
                                Event::observed_mode_changed("plan")}));
}

TEST(CommitSessionChanges, AClosedChannelDropsAndGoesOn) {
  Tracked t;
  t.events.close();
  auto& s = t.session();
  s.set_session_id("sess-1");
  s.mark_opened();
  run_task(commit_session_changes(s, t.core->session_event_tx));
  EXPECT_TRUE(s.pending_events().empty());
  EXPECT_TRUE(t.committed().empty());
}

TEST(CommitSessionChanges, WaitsForRoomWhileTheChannelIsFull) {
  SteppedLoop loop;
  Tracked t;
  auto& s = t.session();
  for (std::size_t i = 0; i <= kSessionEventCapacity; ++i) {
    s.set_desired_config("k", std::to_string(i));
  }
  Spawned<void> commit(loop, commit_session_changes(s, t.core->session_event_tx));
  loop.poll();
  EXPECT_FALSE(commit.done());  // the 257th change waits
  auto first = t.events.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->config.at("k"), "0");
  loop.poll();
  EXPECT_TRUE(commit.done());
  auto rest = t.committed();
  ASSERT_EQ(rest.size(), kSessionEventCapacity);
  EXPECT_EQ(rest.back().config.at("k"), std::to_string(kSessionEventCapacity));
}

// The core's channel is read from the moment the core exists, so writers
// that commit more changes than the channel holds never stall.
TEST(AcpSessionCore, ChangesBeyondCapacityFlowToAReaderAttachedAtConstruction) {
  constexpr int kChanges = 300;
  boost::asio::io_context io;
  std::vector<Event> received;
  bool reader_done = false;
  bool writer_done = false;
  auto core = make_tracker_core([&](SessionEventReceiver rx) {
    auto read_all = [](SessionEventReceiver rx, std::vector<Event>& out,
                       bool& done) -> base::Task<void> {
      while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
      done = true;
    };
    boost::asio::co_spawn(io, read_all(std::move(rx), received, reader_done),
                          boost::asio::detached);
  });
  auto write_all = [](std::shared_ptr<AcpSessionCore> core, bool& done) -> base::Task<void> {
    for (int i = 0; i < kChanges; ++i) {
      auto session = co_await core->session.write();
      session->set_desired_config("k", std::to_string(i));
      co_await commit_session_changes(*session, core->session_event_tx);
    }
    done = true;
  };
  boost::asio::co_spawn(io, write_all(core, writer_done), boost::asio::detached);
  // The reader waits for more until the core goes, so the loop never runs
  // out of work on its own: step it until the writer is through, bounded
  // in case it hangs.
  auto run_until = [&io](const bool& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
  };
  run_until(writer_done);
  ASSERT_TRUE(writer_done);
  io.poll();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kChanges));
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_EQ(received[i], Event::desired_config_changed({{"k", std::to_string(i)}})) << i;
  }
  // Dropping the core (its sender) ends the reader.
  core.reset();
  run_until(reader_done);
  EXPECT_TRUE(reader_done);
}

TEST(AcpSessionCore, WithoutASyncServiceCommitsNeverWait) {
  auto core = make_tracker_core({});
  auto commit_many = [](std::shared_ptr<AcpSessionCore> core) -> base::Task<void> {
    for (int i = 0; i < 300; ++i) {
      auto session = co_await core->session.write();
      session->set_desired_config("k", std::to_string(i));
      co_await commit_session_changes(*session, core->session_event_tx);
    }
  };
  run_task(commit_many(core));
  EXPECT_EQ(core->session.try_read().value()->desired.config.at("k"), "299");
}

}  // namespace
}  // namespace quroui::ai_agent
