#include "quroui_ai_agent/protocol/engine_sinks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "base/testing.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;
namespace qp = quro::protocol;
using base::Delivery;
using events::EventType;
using quro::types::ToolCategory;

constexpr const char* kEngineSinksTestTarget = "quroui_ai_agent::protocol::engine_sinks";

// The compact {"type","data"} texts (fields in declared order, so absent
// fields show) of every event the receiver holds right now.
std::vector<std::string> engine_sinks_drain(AgentRuntime::EventReceiver& r) {
  std::vector<std::string> out;
  while (auto got = r.try_recv()) {
    if (!*got) break;
    out.push_back((*got)->to_json());
  }
  return out;
}

std::vector<common::Confirmation> engine_sinks_pending(const PendingConfirmations& pending) {
  return pending.snapshot();
}

qp::ToolApprovalRequested engine_sinks_request(std::string call_id, std::string tool,
                                               ToolCategory category) {
  return {"msg-1",
          std::move(call_id),
          std::move(tool),
          "run ls in the workspace",
          base::Json{{"command", "ls"}},
          category};
}

TEST(EngineSinks, CallIdIsTheTrimmedToolUseIdAfterThePrefix) {
  struct Case {
    const char* tool_use_id;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"toolu_01", "qurors-toolu_01"},
      {"  abc  ", "qurors-abc"},
      {"\t\nabc\r\n", "qurors-abc"},
      // Unicode white space: NBSP before, ideographic space after.
      {"\xC2\xA0"
       "abc\xE3\x80\x80",
       "qurors-abc"},
      {"a b", "qurors-a b"},  // inner white space is part of the id
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xC2\xA0\xE2\x80\xA8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool_use_id);
    EXPECT_EQ(qurors_call_id(c.tool_use_id), c.expected);
  }
}

TEST(EngineSinks, EachOutputCallSendsOneEvent) {
  using Call = std::function<base::Task<void>(BackendOutputSink&)>;
  struct Case {
    const char* name;
    Call call;
    std::string expected;
  };
  const Case cases[] = {
      {"text delta", [](BackendOutputSink& s) { return s.emit_text_delta("hello", "m1"); },
       R"({"type":"content","data":{"content":"hello"}})"},
      {"thinking", [](BackendOutputSink& s) { return s.emit_thinking("hmm", "m1"); },
       R"({"type":"thinking","data":{"content":"hmm","subject":null,"duration":null,"status":null}})"},
      {"tool call with a JSON object input",
       [](BackendOutputSink& s) {
         return s.emit_tool_call("  abc  ", "Bash", R"({"z":1,"a":[true,null]})");
       },
       R"({"type":"tool_call","data":{"call_id":"qurors-abc","name":"Bash",)"
       R"("args":{"a":[true,null],"z":1},"status":"running","input":{"a":[true,null],"z":1}}})"},
      {"tool call with an input that is not JSON",
       [](BackendOutputSink& s) { return s.emit_tool_call("toolu_01", "Bash", "ls -la {"); },
       R"({"type":"tool_call","data":{"call_id":"qurors-toolu_01","name":"Bash",)"
       R"("args":"ls -la {","status":"running","input":"ls -la {"}})"},
      {"tool call with truncated JSON input",
       [](BackendOutputSink& s) { return s.emit_tool_call("t1", "Read", R"({"path":)"); },
       R"({"type":"tool_call","data":{"call_id":"qurors-t1","name":"Read",)"
       R"("args":"{\"path\":","status":"running","input":"{\"path\":"}})"},
      {"tool result",
       [](BackendOutputSink& s) { return s.emit_tool_result(" abc ", "Bash", false, "file.txt"); },
       R"({"type":"tool_call","data":{"call_id":"qurors-abc","name":"Bash","args":null,)"
       R"("status":"completed","output":"file.txt"}})"},
      {"failed tool result",
       [](BackendOutputSink& s) { return s.emit_tool_result("abc", "Bash", true, "exit 1"); },
       R"({"type":"tool_call","data":{"call_id":"qurors-abc","name":"Bash","args":null,)"
       R"("status":"error","output":"exit 1"}})"},
      {"tool result without content",
       [](BackendOutputSink& s) { return s.emit_tool_result("abc", "Write", false, ""); },
       R"({"type":"tool_call","data":{"call_id":"qurors-abc","name":"Write","args":null,)"
       R"("status":"completed"}})"},
      {"stream start", [](BackendOutputSink& s) { return s.emit_stream_start("m1"); },
       R"({"type":"start","data":{"session_id":null}})"},
      {"stream end", [](BackendOutputSink& s) { return s.emit_stream_end(); },
       R"({"type":"finish","data":{"session_id":null}})"},
      {"error", [](BackendOutputSink& s) { return s.emit_error("rate limited"); },
       R"({"type":"error","data":{"message":"rate limited"}})"},
      {"info is a success tip", [](BackendOutputSink& s) { return s.emit_info("compacted"); },
       R"({"type":"tips","data":{"content":"compacted","type":"success"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
    auto relay = runtime.subscribe(Delivery::Lossless);
    BackendOutputSink sink(runtime);
    base::testing::run_task(c.call(sink));
    EXPECT_EQ(engine_sinks_drain(relay), std::vector<std::string>{c.expected});
  }
}

TEST(EngineSinks, AToolUseIdOfWhiteSpaceOnlySendsNothingAndLogsOneError) {
  using Call = std::function<base::Task<void>(BackendOutputSink&)>;
  struct Case {
    const char* name;
    Call call;
    const char* message;
  };
  const Case cases[] = {
      {"tool call", [](BackendOutputSink& s) { return s.emit_tool_call("   ", "Bash", "{}"); },
       "Cannot emit tool_call with empty tool_use_id"},
      {"tool call, empty id",
       [](BackendOutputSink& s) { return s.emit_tool_call("", "Bash", "{}"); },
       "Cannot emit tool_call with empty tool_use_id"},
      {"tool result",
       [](BackendOutputSink& s) { return s.emit_tool_result(" \t ", "Bash", false, "out"); },
       "Cannot emit tool_result with empty tool_use_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs;
    AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
    auto relay = runtime.subscribe(Delivery::Lossless);
    BackendOutputSink sink(runtime);
    base::testing::run_task(c.call(sink));
    EXPECT_TRUE(engine_sinks_drain(relay).empty());
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[0].target, kEngineSinksTestTarget);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].fields, (base::Json{{"tool", "Bash"}}));
  }
}

TEST(EngineSinks, ToolCallsAndResultsAreLoggedWithBothIds) {
  base::testing::LogCapture logs;
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
  BackendOutputSink sink(runtime);
  base::testing::run_task(sink.emit_tool_call(" toolu_9 ", "Grep", "{}"));
  base::testing::run_task(sink.emit_tool_result("toolu_9", "Grep", true, ""));

  const auto fields = [](const char* status) {
    return base::Json{{"tool_use_id", "toolu_9"},
                      {"call_id", "qurors-toolu_9"},
                      {"tool", "Grep"},
                      {"status", status}};
  };
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, "debug");
  EXPECT_EQ(events[0].message, "Derived internal tool_call id from qurors tool_use_id");
  EXPECT_EQ(events[0].fields, fields("Running"));
  EXPECT_EQ(events[1].level, "info");
  EXPECT_EQ(events[1].message, "Emitting qurors tool_call event");
  EXPECT_EQ(events[1].fields, fields("Running"));
  EXPECT_EQ(events[2].level, "info");
  EXPECT_EQ(events[2].message, "Emitting qurors tool_result event");
  EXPECT_EQ(events[2].fields, fields("Error"));
  for (const auto& e : events) EXPECT_EQ(e.target, kEngineSinksTestTarget);
}

TEST(EngineSinks, StreamEndSendsFinishEvenAfterTheTurnEnded) {
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
  auto relay = runtime.subscribe(Delivery::Lossless);
  BackendOutputSink sink(runtime);
  runtime.set_status(common::ConversationStatus::Running);
  runtime.emit_finish("s-1");
  base::testing::run_task(sink.emit_stream_end());
  // The sink's events do not go through the once-per-turn rule; a later
  // turn end of the runtime still does.
  base::testing::run_task(sink.emit_error("late"));
  runtime.emit_finish("s-2");
  EXPECT_EQ(engine_sinks_drain(relay),
            (std::vector<std::string>{R"({"type":"finish","data":{"session_id":"s-1"}})",
                                      R"({"type":"finish","data":{"session_id":null}})",
                                      R"({"type":"error","data":{"message":"late"}})"}));
}

// The sink waits for room instead of dropping: a subscriber that must see
// every event holds the engine back once it has a channel's worth unread,
// and loses none; a lossy subscriber alongside it holds nobody back and
// learns how many it missed.
TEST(EngineSinks, AFullLosslessSubscriberHoldsTheSinkBackAndLosesNothing) {
  constexpr int kDeltas = 300;
  base::async_test::SteppedLoop loop;
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
  auto relay = runtime.subscribe(Delivery::Lossless);
  auto monitor = runtime.subscribe();
  auto sink = std::make_shared<BackendOutputSink>(runtime);
  auto completed = std::make_shared<int>(0);

  auto produce = [](std::shared_ptr<BackendOutputSink> sink,
                    std::shared_ptr<int> completed) -> base::Task<void> {
    for (int i = 0; i < kDeltas; ++i) {
      const std::string text = std::to_string(i);
      co_await sink->emit_text_delta(text, "m1");
      ++*completed;
    }
  };
  base::async_test::Spawned<void> producer(loop, produce(sink, completed));
  loop.poll();
  ASSERT_EQ(*completed, static_cast<int>(AgentRuntime::kEngineEventCapacity));
  EXPECT_FALSE(producer.done());

  std::vector<std::string> seen;
  auto take_one = [&] {
    auto got = relay.try_recv();
    ASSERT_TRUE(got && *got);
    seen.push_back((*got)->get_if<EventType::Content>()->content);
  };
  take_one();
  if (HasFatalFailure()) return;
  EXPECT_EQ(*completed, static_cast<int>(AgentRuntime::kEngineEventCapacity));  // not before a poll
  loop.poll();
  EXPECT_EQ(*completed, static_cast<int>(AgentRuntime::kEngineEventCapacity) + 1);

  while (!producer.done()) {
    take_one();
    if (HasFatalFailure()) return;
    loop.poll();
  }
  while (auto got = relay.try_recv()) {
    ASSERT_TRUE(*got);
    seen.push_back((*got)->get_if<EventType::Content>()->content);
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kDeltas));
  for (int i = 0; i < kDeltas; ++i) EXPECT_EQ(seen[i], std::to_string(i));

  auto lag = monitor.try_recv();
  ASSERT_TRUE(lag && !*lag);
  EXPECT_EQ(lag->error().kind, base::RecvError::Kind::Lagged);
  EXPECT_EQ(lag->error().missed, kDeltas - AgentRuntime::kEngineEventCapacity);
}

TEST(EngineSinks, AnApprovalRequestBecomesAPendingConfirmation) {
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
  auto relay = runtime.subscribe(Delivery::Lossless);
  auto pending = std::make_shared<PendingConfirmations>();
  BackendProtocolSink sink(runtime, pending);

  auto result = base::testing::run_task(
      sink.emit(engine_sinks_request(" toolu_01", "Bash", ToolCategory::Exec)));
  EXPECT_TRUE(result.has_value());

  const auto recorded = engine_sinks_pending(*pending);
  ASSERT_EQ(recorded.size(), 1u);
  const common::Confirmation& c = recorded[0];
  EXPECT_FALSE(c.id.empty());
  EXPECT_EQ(c.call_id, " toolu_01");  // the engine's id, not trimmed nor prefixed
  EXPECT_EQ(c.title, "exec wants to use: Bash");
  EXPECT_EQ(c.action, "Bash");
  EXPECT_EQ(c.description, "run ls in the workspace");
  EXPECT_EQ(c.command_type, "exec");
  const std::vector<common::ConfirmationOption> options = {
      {"messages.confirmation.yesAllowOnce", "proceed_once", std::nullopt},
      {"messages.confirmation.yesAllowAlways", "proceed_always", std::nullopt},
      {"messages.confirmation.no", "cancel", std::nullopt},
  };
  EXPECT_EQ(c.options, options);

  // The event carries the confirmation itself, untagged.
  auto got = relay.try_recv();
  ASSERT_TRUE(got && *got);
  const auto* data = (*got)->get_if<EventType::AcpPermission>();
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(std::holds_alternative<common::Confirmation>(*data));
  EXPECT_EQ(std::get<common::Confirmation>(*data), c);
  EXPECT_EQ((*got)->data_value(), base::to_value(c));
  EXPECT_FALSE(relay.try_recv().has_value());
}

TEST(EngineSinks, TheConfirmationNamesTheCategoryAndEachGetsItsOwnId) {
  struct Case {
    ToolCategory category;
    const char* tool;
    const char* title;
    const char* command_type;
  };
  const Case cases[] = {
      {ToolCategory::Info, "Read", "info wants to use: Read", "info"},
      {ToolCategory::Edit, "Write", "edit wants to use: Write", "edit"},
      {ToolCategory::Exec, "Bash", "exec wants to use: Bash", "exec"},
      {ToolCategory::Mcp, "mcp__fs__list", "mcp wants to use: mcp__fs__list", "mcp"},
  };
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
  auto pending = std::make_shared<PendingConfirmations>();
  BackendProtocolSink sink(runtime, pending);
  for (const auto& c : cases) {
    base::testing::run_task(sink.emit(engine_sinks_request("t", c.tool, c.category)));
  }
  const auto recorded = engine_sinks_pending(*pending);
  ASSERT_EQ(recorded.size(), std::size(cases));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(cases[i].tool);
    EXPECT_EQ(recorded[i].title, cases[i].title);
    EXPECT_EQ(recorded[i].command_type, cases[i].command_type);
    ids.insert(recorded[i].id);
  }
  EXPECT_EQ(ids.size(), recorded.size());
}

TEST(EngineSinks, ADenialDropsTheCallsConfirmationsAndFailsTheCall) {
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
  auto pending = std::make_shared<PendingConfirmations>();
  BackendProtocolSink sink(runtime, pending);
  for (const char* id : {"toolu_a", "toolu_b", "toolu_a"}) {
    base::testing::run_task(sink.emit(engine_sinks_request(id, "Bash", ToolCategory::Exec)));
  }
  auto relay = runtime.subscribe(Delivery::Lossless);

  auto result = base::testing::run_task(
      sink.emit(qp::ProtocolEvent{qp::ToolCancelled{"msg-1", "toolu_a", "user declined"}}));
  EXPECT_TRUE(result.has_value());
  const auto left = engine_sinks_pending(*pending);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].call_id, "toolu_b");
  EXPECT_EQ(
      engine_sinks_drain(relay),
      std::vector<std::string>{
          R"({"type":"tool_call","data":{"call_id":"toolu_a","name":"cancelled: user declined",)"
          R"("args":null,"status":"error"}})"});

  // A denial without a pending question still fails the call.
  base::testing::run_task(
      sink.emit(qp::ProtocolEvent{qp::ToolCancelled{"msg-1", "toolu_z", "no"}}));
  EXPECT_EQ(engine_sinks_pending(*pending).size(), 1u);
  EXPECT_EQ(engine_sinks_drain(relay).size(), 1u);
}

TEST(EngineSinks, OtherProtocolEventsSendNothingAndChangeNothing) {
  AgentRuntime runtime("c1", "/ws", AgentRuntime::kEngineEventCapacity);
  auto pending = std::make_shared<PendingConfirmations>();
  BackendProtocolSink sink(runtime, pending);
  base::testing::run_task(sink.emit(engine_sinks_request("toolu_a", "Bash", ToolCategory::Exec)));
  const auto before = engine_sinks_pending(*pending);
  auto relay = runtime.subscribe(Delivery::Lossless);

  const qp::ProtocolEvent others[] = {
      qp::ToolRunning{"msg-1", "toolu_a", "Bash"},
      qp::ToolCompleted{"msg-1", "toolu_a", "Bash", "done", false},
      qp::ToolCompleted{"msg-1", "toolu_a", "Bash", "boom", true},
  };
  for (const auto& event : others) {
    auto result = base::testing::run_task(sink.emit(event));
    EXPECT_TRUE(result.has_value());
  }
  EXPECT_TRUE(engine_sinks_drain(relay).empty());
  EXPECT_EQ(engine_sinks_pending(*pending), before);
}

// Engine tasks on several threads asking at once: every question is
// recorded once and sent once, each with an id of its own.
TEST(EngineSinks, ConcurrentApprovalRequestsAreAllRecordedAndSent) {
  constexpr int kTasks = 4, kEach = 50;
  asio::io_context io;
  std::optional<AgentRuntime> runtime(std::in_place, "c1", "/ws",
                                      AgentRuntime::kEngineEventCapacity);
  auto relay = runtime->subscribe(Delivery::Lossless);
  auto pending = std::make_shared<PendingConfirmations>();
  auto sink = std::make_shared<BackendProtocolSink>(*runtime, pending);

  // Reads until the channel closes, so that a lost event fails the test
  // instead of hanging it.
  auto collect = [](AgentRuntime::EventReceiver r) -> base::Task<std::vector<std::string>> {
    std::vector<std::string> call_ids;
    while (auto got = co_await r.recv()) {
      const auto* data = got->get_if<EventType::AcpPermission>();
      if (data == nullptr) continue;
      call_ids.push_back(std::get<common::Confirmation>(*data).call_id);
    }
    co_return call_ids;
  };
  auto collected = asio::co_spawn(io, collect(std::move(relay)), asio::use_future);
  std::vector<std::future<void>> askers;
  for (int t = 0; t < kTasks; ++t) {
    auto ask = [](std::shared_ptr<BackendProtocolSink> sink, int t) -> base::Task<void> {
      for (int i = 0; i < kEach; ++i) {
        auto request = engine_sinks_request(std::to_string(t) + "-" + std::to_string(i), "Bash",
                                            ToolCategory::Exec);
        co_await sink->emit(std::move(request));
      }
    };
    askers.push_back(asio::co_spawn(io, ask(sink, t), asio::use_future));
  }
  std::thread closer([&] {
    for (auto& f : askers) f.get();
    sink.reset();
    runtime.reset();  // the last copy: the channel closes
  });
  base::async_test::run_on_threads(io, kTasks);
  closer.join();

  const auto sent = collected.get();
  const std::set<std::string> sent_calls(sent.begin(), sent.end());
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kTasks * kEach));
  EXPECT_EQ(sent_calls.size(), sent.size());
  const auto recorded = engine_sinks_pending(*pending);
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kTasks * kEach));
  std::set<std::string> ids, recorded_calls;
  for (const auto& c : recorded) {
    ids.insert(c.id);
    recorded_calls.insert(c.call_id);
  }
  EXPECT_EQ(ids.size(), recorded.size());
  EXPECT_EQ(recorded_calls, sent_calls);
}

}  // namespace
}  // namespace quroui::ai_agent
