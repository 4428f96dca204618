// The turn loop against an in-process scripted provider.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quro_agent/engine.h"
#include "quro_agent/fakes/fake_tool.h"
#include "quro_agent/fakes/recording_sink.h"
#include "quro_agent/fakes/scripted_provider.h"

namespace quro::agent {
namespace {

using fakes::FakeTool;
using fakes::RecordingSink;
using fakes::ScriptedProvider;
using fakes::ScriptedReply;
using types::ToolCategory;
namespace ev = types::llm_event;

struct TurnFixture {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeTool> lookup = std::make_shared<FakeTool>("Lookup", ToolCategory::Info, true,
                                                                types::ToolResult::ok("found"));
  config::Config config = [] {
    config::Config c;
    c.model = "m";
    c.system_prompt = "SYS";
    c.session.enabled = false;
    c.tools.auto_approve = true;
    return c;
  }();

  AgentEngine make(tools::ToolRegistry registry) {
    return AgentEngine::new_with_provider(provider, config, std::move(registry), sink, "/tmp");
  }
  AgentEngine make() {
    tools::ToolRegistry registry;
    registry.register_tool(lookup);
    return make(std::move(registry));
  }
};

std::expected<AgentResult, AgentError> run_turn(AgentEngine& engine, std::string input) {
  return base::testing::run_task(engine.run(std::move(input), "msg-1"));
}

TEST(TurnLoop, ToolIterationThenTextReply) {
  TurnFixture f;
  f.provider->push(ScriptedReply::of({ev::TextDelta{"checking"},
                                      ev::ToolCall{"c1", "Lookup", {{"q", "x"}}, std::nullopt},
                                      ev::Done{{100, 5, 0, 0}, types::StopReason::ToolUse}}));
  f.provider->push(ScriptedReply::text("answer", {120, 7, 0, 0}));
  AgentEngine engine = f.make();

  auto result = run_turn(engine, "hi");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text, "answer");  // the last reply's text only
  EXPECT_EQ(result->turns, 2u);
  EXPECT_EQ(result->usage, (types::TokenUsage{220, 12, 0, 0}));
  EXPECT_EQ(f.sink->lines(),
            (std::vector<std::string>{"stream_start:msg-1", "text:checking",
                                      R"(tool_call:c1:Lookup:{"q":"x"})",
                                      "tool_result:c1:Lookup:ok:found", "text:answer"}));

  ASSERT_EQ(engine.messages.size(), 4u);
  EXPECT_EQ(engine.messages[0].role, types::Role::User);
  EXPECT_EQ(engine.messages[1].content.size(), 2u);  // text, then the call
  EXPECT_EQ(std::get<types::ToolResultBlock>(engine.messages[2].content[0]),
            (types::ToolResultBlock{"c1", "found", false}));
  EXPECT_TRUE(engine.messages[3].timestamp.has_value());

  auto requests = f.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].system, "SYS");
  EXPECT_EQ(requests[0].model, "m");
  EXPECT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[1].messages.size(), 3u);  // the history is copied, not moved
  ASSERT_EQ(requests[0].tools.size(), 1u);
  EXPECT_EQ(requests[0].tools[0].name, "Lookup");
}

// Inputs that look like commands: only a registered name is a command.
TEST(TurnLoop, SlashCommandDispatch) {
  struct Row {
    std::string input;
    bool reaches_model;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"/help", false, std::nullopt},
      {"  /help  ", false, std::nullopt},
      {"   /nosuch arg", true, std::nullopt},
      {"/", true, std::nullopt},
      {"/quit", false, "User aborted the session"},
      {"/exit now", false, "User aborted the session"},
  };
  for (const Row& row : rows) {
    TurnFixture f;
    AgentEngine engine = f.make();
    auto result = run_turn(engine, row.input);
    EXPECT_EQ(f.provider->request_count(), row.reaches_model ? 1u : 0u) << row.input;
    if (row.error) {
      ASSERT_FALSE(result) << row.input;
      EXPECT_EQ(result.error().message(), *row.error);
      EXPECT_TRUE(engine.messages.empty());
      continue;
    }
    ASSERT_TRUE(result) << row.input;
    if (row.reaches_model) {
      ASSERT_FALSE(engine.messages.empty());
      EXPECT_EQ(std::get<types::TextBlock>(engine.messages[0].content[0]).text, row.input);
    } else {
      EXPECT_EQ(*result, AgentResult{});
      EXPECT_TRUE(engine.messages.empty());
      EXPECT_TRUE(f.sink->with_prefix("stream_start:").empty());
      EXPECT_EQ(f.sink->with_prefix("info:").size(), 1u);  // the help text
    }
  }
}

TEST(TurnLoop, IterationLimit) {
  {
    TurnFixture f;
    f.config.max_turns = 0;
    AgentEngine engine = f.make();
    auto result = run_turn(engine, "hi");
    ASSERT_TRUE(result);
    EXPECT_EQ(f.provider->request_count(), 0u);
    EXPECT_EQ(result->turns, 0u);
    EXPECT_EQ(result->stop_reason, types::StopReason::MaxTurns);
    EXPECT_EQ(engine.messages.size(), 1u);
  }
  {
    TurnFixture f;
    f.config.max_turns = 2;
    f.provider->set_fallback([](const types::LlmRequest& request) {
      return ScriptedReply::tool_call("c" + std::to_string(request.messages.size()), "Lookup",
                                      base::Json::object());
    });
    AgentEngine engine = f.make();
    auto result = run_turn(engine, "hi");
    ASSERT_TRUE(result);
    EXPECT_EQ(f.provider->request_count(), 2u);
    EXPECT_EQ(result->turns, 2u);
    EXPECT_EQ(result->text, "");
    EXPECT_EQ(result->stop_reason, types::StopReason::MaxTurns);
    EXPECT_EQ(f.lookup->calls(), 2);
  }
}

TEST(TurnLoop, StreamShapes) {
  {  // reasoning and a signature only: one thinking block
    TurnFixture f;
    f.provider->push(
        ScriptedReply::of({ev::ThinkingDelta{"hm"}, ev::ThinkingSignature{"s1"},
                           ev::ThinkingSignature{"s2"}, ev::Done{{}, types::StopReason::EndTurn}}));
    AgentEngine engine = f.make();
    ASSERT_TRUE(run_turn(engine, "hi"));
    ASSERT_EQ(engine.messages.size(), 2u);
    ASSERT_EQ(engine.messages[1].content.size(), 1u);
    EXPECT_EQ(std::get<types::ThinkingBlock>(engine.messages[1].content[0]),
              (types::ThinkingBlock{"hm", "s2"}));
    EXPECT_EQ(f.sink->with_prefix("thinking:"), std::vector<std::string>{"hm"});
  }
  {  // no Done: zero usage, EndTurn
    TurnFixture f;
    f.provider->push(ScriptedReply::of({ev::TextDelta{"partial"}}));
    AgentEngine engine = f.make();
    auto result = run_turn(engine, "hi");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->usage, types::TokenUsage{});
    EXPECT_EQ(result->stop_reason, types::StopReason::EndTurn);
    EXPECT_EQ(result->text, "partial");
  }
  {  // an Error event fails the turn and drops the partial reply
    TurnFixture f;
    f.provider->push(ScriptedReply::of({ev::TextDelta{"par"}, ev::Error{"overloaded"}}));
    AgentEngine engine = f.make();
    auto result = run_turn(engine, "hi");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "API error: overloaded");
    EXPECT_EQ(engine.messages.size(), 1u);
  }
  {  // a provider error is carried unchanged
    TurnFixture f;
    f.provider->push(ScriptedReply::failure(providers::ProviderError::api(500, "boom")));
    AgentEngine engine = f.make();
    auto result = run_turn(engine, "hi");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AgentError::Kind::Provider);
    EXPECT_EQ(result.error().message(), "Provider error: API error 500: boom");
    EXPECT_EQ(engine.messages.size(), 1u);
  }
}

TEST(TurnLoop, ToolCallsWithOddIds) {
  TurnFixture f;
  f.provider->push(ScriptedReply::of(
      {ev::ToolCall{"", "Lookup", {}, std::nullopt}, ev::ToolCall{"d", "Lookup", {}, std::nullopt},
       ev::ToolCall{"d", "Other", {}, std::nullopt}, ev::Done{{}, types::StopReason::ToolUse}}));
  f.provider->push(ScriptedReply::text("ok"));
  AgentEngine engine = f.make();
  base::testing::LogCapture logs;
  ASSERT_TRUE(run_turn(engine, "hi"));
  EXPECT_EQ(f.lookup->calls(), 2);  // the empty id still runs
  EXPECT_EQ(logs.with_message("provider emitted tool call with empty tool_use_id").size(), 1u);
  auto results = f.sink->with_prefix("tool_result:");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], ":Lookup:ok:found");
  EXPECT_EQ(results[1], "d:Lookup:ok:found");
  // Same id as the call before: reported under the first call's name.
  EXPECT_TRUE(results[2].starts_with("d:Lookup:error:Unknown tool: Other")) << results[2];
}

TEST(TurnLoop, TokenWatermark) {
  struct Row {
    std::size_t input_bytes;
    std::uint64_t expected;
    bool notice;
  };
  // The estimate of a text is bytes / 4; the provider reports 50000.
  for (const Row row : {Row{244000, 61000, true}, Row{240000, 60000, false}}) {
    TurnFixture f;
    f.config.compact.enabled = false;
    f.provider->push(ScriptedReply::text("ok", {50000, 1, 0, 0}));
    AgentEngine engine = f.make();
    ASSERT_TRUE(run_turn(engine, std::string(row.input_bytes, 'a')));
    EXPECT_EQ(engine.compact_state.last_input_tokens, row.expected);
    auto infos = f.sink->with_prefix("info:");
    if (row.notice) {
      EXPECT_EQ(infos, std::vector<std::string>{
                           "Token watermark override: provider=50000, local_estimate=61000, "
                           "using=61000"});
    } else {
      EXPECT_TRUE(infos.empty());
    }
  }
}

TEST(TurnLoop, CompactionThresholds) {
  {  // one below the threshold: nothing
    TurnFixture f;
    AgentEngine engine = f.make();
    engine.compact_state.last_input_tokens = 166999;
    ASSERT_TRUE(run_turn(engine, "hi"));
    EXPECT_EQ(f.provider->request_count(), 1u);
  }
  {  // at the threshold: a summary request before the turn's own
    TurnFixture f;
    f.provider->push(ScriptedReply::text("<summary>S</summary>"));
    AgentEngine engine = f.make();
    engine.messages.push_back(types::Message::now(types::Role::User, {types::TextBlock{"a"}}));
    engine.messages.push_back(types::Message::now(types::Role::Assistant, {types::TextBlock{"b"}}));
    engine.compact_state.last_input_tokens = 167000;
    ASSERT_TRUE(run_turn(engine, "hi"));
    auto requests = f.provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].system,
              "You are a helpful AI assistant tasked with summarizing conversations.");
    EXPECT_TRUE(requests[0].tools.empty());
    EXPECT_EQ(requests[0].max_tokens, 20000u);
    EXPECT_EQ(requests[1].system, "SYS");
    const auto& first = std::get<types::TextBlock>(requests[1].messages[0].content[0]).text;
    EXPECT_TRUE(first.starts_with("[Conversation compacted]\n{\"trigger\":\"auto\",")) << first;
  }
  {  // disabled: a notice and nothing else
    TurnFixture f;
    f.config.compact.enabled = false;
    AgentEngine engine = f.make();
    engine.compact_state.last_input_tokens = 167000;
    ASSERT_TRUE(run_turn(engine, "hi"));
    EXPECT_EQ(f.provider->request_count(), 1u);
    EXPECT_EQ(f.sink->with_prefix("info:"),
              std::vector<std::string>{"Autocompact: disabled (compact.enabled=false, "
                                       "last_input_tokens=167000, threshold=167000)"});
  }
  {  // the circuit breaker is open and the window is full: nothing is sent
    TurnFixture f;
    AgentEngine engine = f.make();
    engine.compact_state.last_input_tokens = 197000;
    engine.compact_state.consecutive_failures = 3;
    auto result = run_turn(engine, "hi");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Context window nearly full (197000 tokens used, limit 197000)");
    EXPECT_EQ(f.provider->request_count(), 0u);
  }
}

TEST(TurnLoop, PlanModeShapesTheRequest) {
  TurnFixture f;
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<FakeTool>("Read", ToolCategory::Info, true));
  registry.register_tool(std::make_shared<FakeTool>("Write", ToolCategory::Edit));
  registry.register_tool(std::make_shared<FakeTool>("EnterPlanMode", ToolCategory::Info, true));
  registry.register_tool(std::make_shared<FakeTool>("ExitPlanMode", ToolCategory::Info, true));
  registry.register_tool(std::make_shared<FakeTool>("mcp_tool", ToolCategory::Mcp));
  AgentEngine engine = f.make(std::move(registry));
  ASSERT_TRUE(run_turn(engine, "one"));
  engine.plan_state.active = true;
  ASSERT_TRUE(run_turn(engine, "two"));

  auto names = [](const types::LlmRequest& request) {
    std::vector<std::string> out;
    for (const auto& def : request.tools) out.push_back(def.name);
    return out;
  };
  auto requests = f.provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(names(requests[0]),
            (std::vector<std::string>{"Read", "Write", "EnterPlanMode", "mcp_tool"}));
  EXPECT_EQ(requests[0].system, "SYS");
  EXPECT_EQ(names(requests[1]), (std::vector<std::string>{"Read", "ExitPlanMode"}));
  EXPECT_EQ(requests[1].system, "SYS\n\n" + std::string(kPlanModeInstructions));
}

// Dropping a turn stops it where it waits; abort_current_turn then closes
// the calls that were left unanswered.
TEST(TurnLoop, CancelledTurnLeavesCallsForAbort) {
  TurnFixture f;
  f.provider->push(ScriptedReply::of({ev::ToolCall{"a", "Lookup", {}, std::nullopt},
                                      ev::ToolCall{"b", "Lookup", {}, std::nullopt},
                                      ev::Done{{}, types::StopReason::ToolUse}}));
  ScriptedReply stalled;
  stalled.events.push_back(ev::TextDelta{"never finished"});
  stalled.hang = true;
  f.provider->push(stalled);
  AgentEngine engine = f.make();

  base::async_test::SteppedLoop loop;
  base::async_test::Spawned<std::expected<AgentResult, AgentError>> turn(loop,
                                                                         engine.run("hi", "msg-1"));
  for (int i = 0; i < 200 && f.provider->request_count() < 2; ++i) loop.poll();
  ASSERT_EQ(f.provider->request_count(), 2u);
  loop.poll();
  EXPECT_FALSE(turn.done());
  turn.cancel_now();
  for (int i = 0; i < 50 && !turn.done(); ++i) loop.poll();
  ASSERT_TRUE(turn.done());
  EXPECT_TRUE(turn.aborted());
  ASSERT_EQ(engine.messages.size(), 3u);  // the partial second reply is not kept

  // The calls of the first reply were answered; simulate a stop between
  // the reply and its results instead.
  engine.messages.pop_back();
  base::testing::run_task(engine.abort_current_turn("Tool execution canceled by user"));
  ASSERT_EQ(engine.messages.size(), 3u);
  const auto& closing = engine.messages.back();
  ASSERT_EQ(closing.content.size(), 2u);
  EXPECT_EQ(std::get<types::ToolResultBlock>(closing.content[1]),
            (types::ToolResultBlock{"b", "Tool execution canceled by user", true}));
  auto results = f.sink->with_prefix("tool_result:");
  EXPECT_EQ(results.back(), "b:Lookup:error:Tool execution canceled by user");

  // Nothing to close any more.
  const auto before = engine.messages.size();
  base::testing::run_task(engine.abort_current_turn("again"));
  EXPECT_EQ(engine.messages.size(), before);
}

}  // namespace
}  // namespace quro::agent
