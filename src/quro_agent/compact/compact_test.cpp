// Context compaction: the token estimate, micro-compaction, the summary
// texts, summarising compaction and the engine's automatic path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quro_agent/compact/auto.h"
#include "quro_agent/compact/estimate.h"
#include "quro_agent/compact/micro.h"
#include "quro_agent/compact/prompt.h"
#include "quro_agent/engine.h"
#include "quro_agent/fakes/recording_sink.h"
#include "quro_agent/fakes/scripted_provider.h"

namespace quro::agent {
namespace {

using fakes::RecordingSink;
using fakes::ScriptedProvider;
using fakes::ScriptedReply;
using types::Message;
using types::Role;
namespace ev = types::llm_event;

Message compact_test_message(Role role, std::vector<types::ContentBlock> content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

Message compact_test_text(Role role, std::string text) {
  return compact_test_message(role, {types::TextBlock{std::move(text)}});
}

std::string compact_test_only_text(const Message& m) {
  EXPECT_EQ(m.content.size(), 1u);
  const auto* text = std::get_if<types::TextBlock>(&m.content.at(0));
  EXPECT_NE(text, nullptr);
  return text ? text->text : std::string();
}

// ---------------------------------------------------------------------------
// Token estimate

TEST(CompactEstimate, CountsProseByFourAndCallsByThree) {
  struct Row {
    const char* name;
    std::vector<Message> messages;
    std::uint64_t expected;
  };
  const std::vector<Row> rows = {
      {"empty history", {}, 0},
      {"ten text bytes and a Read call with {\"a\":1}",
       {compact_test_message(
           Role::Assistant,
           {types::TextBlock{"0123456789"},
            types::ToolUseBlock{
                "call-id-ignored", "Read", {{"a", 1}}, base::Json{{"extra", "ignored"}}}})},
       5},
      // 7 + 9 bytes of prose counted together: 16 / 4.
      {"prose totals add up before dividing",
       {compact_test_text(Role::User, "1234567"),
        compact_test_message(Role::User, {types::ToolResultBlock{"id", "123456789", false}})},
       4},
      {"thinking counts, its signature does not",
       {compact_test_message(Role::Assistant,
                             {types::ThinkingBlock{"12345678", std::string(400, 's')}})},
       2},
      {"multi-byte text counts bytes",
       {compact_test_text(Role::User, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")},  // 4 chars, 8 bytes
       2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(estimate_tokens_from_messages(row.messages), row.expected) << row.name;
  }
}

// ---------------------------------------------------------------------------
// Micro-compaction

enum class ResultKind { Live, AlreadyCleared, UnknownId, OtherTool };

// One tool call and its result per entry, oldest first; every live result
// holds 41 bytes, so each clears 10 tokens (rounded down per result).
std::vector<Message> micro_test_history(const std::vector<ResultKind>& kinds) {
  std::vector<Message> history;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    const std::string tool = kinds[i] == ResultKind::OtherTool ? "Spawn" : "Read";
    if (kinds[i] != ResultKind::UnknownId) {
      history.push_back(compact_test_message(
          Role::Assistant, {types::ToolUseBlock{id, tool, base::Json::object(), std::nullopt}}));
    }
    const std::string content = kinds[i] == ResultKind::AlreadyCleared
                                    ? std::string(kToolResultClearedMarker)
                                    : std::string(41, 'x');
    history.push_back(
        compact_test_message(Role::User, {types::ToolResultBlock{id, content, i % 2 == 0}}));
  }
  return history;
}

std::vector<ResultKind> micro_test_live(std::size_t n) {
  return std::vector<ResultKind>(n, ResultKind::Live);
}

const types::Timestamp kMicroNow = types::Timestamp(std::chrono::seconds(1'800'000'000));

TEST(Microcompact, CountsAndClearsOnlyLiveCompactableResults) {
  struct Row {
    const char* name;
    std::vector<ResultKind> kinds;
    std::uint64_t keep_recent;
    bool should;
    std::uint64_t cleared;
  };
  std::vector<ResultKind> with_cleared = micro_test_live(11);
  with_cleared[3] = ResultKind::AlreadyCleared;
  std::vector<ResultKind> with_unknown = micro_test_live(11);
  with_unknown[0] = ResultKind::UnknownId;
  std::vector<ResultKind> with_other = micro_test_live(11);
  with_other[10] = ResultKind::OtherTool;
  const std::vector<Row> rows = {
      {"11 live results, keep 5", micro_test_live(11), 5, true, 6},
      {"10 live results, keep 5", micro_test_live(10), 5, false, 5},
      {"keep 0 still keeps the newest", micro_test_live(3), 0, true, 2},
      {"keep 0 with one result", micro_test_live(1), 0, true, 0},
      {"an already cleared result is not counted", with_cleared, 5, false, 5},
      {"a result without its call is not counted", with_unknown, 5, false, 5},
      {"a result of another tool is not counted", with_other, 5, false, 5},
      {"no results", {}, 5, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config::CompactConfig config;
    config.micro_keep_recent = row.keep_recent;
    std::vector<Message> history = micro_test_history(row.kinds);
    const std::vector<Message> before = history;
    EXPECT_EQ(should_microcompact_at(history, config, kMicroNow), row.should);

    MicrocompactOutcome outcome = microcompact(history, config);
    EXPECT_EQ(outcome.cleared, row.cleared);
    EXPECT_EQ(outcome.tokens_freed, row.cleared * 10);

    // The oldest live results are cleared, everything else is untouched,
    // and a cleared result keeps its id and error flag.
    std::uint64_t seen_live = 0;
    ASSERT_EQ(history.size(), before.size());
    for (std::size_t m = 0; m < history.size(); ++m) {
      const auto* now = std::get_if<types::ToolResultBlock>(&history[m].content[0]);
      if (now == nullptr) {
        EXPECT_EQ(history[m], before[m]);
        continue;
      }
      const auto& was = std::get<types::ToolResultBlock>(before[m].content[0]);
      const std::size_t index = std::stoul(was.tool_use_id.substr(1));
      const bool live = row.kinds[index] == ResultKind::Live;
      if (live && seen_live++ < row.cleared) {
        EXPECT_EQ(now->content, kToolResultClearedMarker) << was.tool_use_id;
        EXPECT_EQ(now->tool_use_id, was.tool_use_id);
        EXPECT_EQ(now->is_error, was.is_error);
      } else {
        EXPECT_EQ(*now, was) << was.tool_use_id;
      }
    }
  }
}

TEST(Microcompact, SettingsThatTurnItOff) {
  const std::vector<Message> history = micro_test_history(micro_test_live(11));
  config::CompactConfig disabled;
  disabled.enabled = false;
  EXPECT_FALSE(should_microcompact_at(history, disabled, kMicroNow));

  config::CompactConfig no_tools;
  no_tools.compactable_tools.clear();
  EXPECT_FALSE(should_microcompact_at(history, no_tools, kMicroNow));
  std::vector<Message> copy = history;
  EXPECT_EQ(microcompact(copy, no_tools).cleared, 0u);
  EXPECT_EQ(copy, history);

  // Names are compared exactly.
  config::CompactConfig lower_case;
  lower_case.compactable_tools = {"read"};
  EXPECT_EQ(microcompact(copy, lower_case).cleared, 0u);
}

TEST(Microcompact, GapSinceTheLastTimestampedAssistantMessage) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  auto assistant_at = [](types::Timestamp at) {
    Message m = compact_test_text(Role::Assistant, "hi");
    m.timestamp = at;
    return m;
  };
  auto user_at = [](types::Timestamp at) {
    Message m = compact_test_text(Role::User, "q");
    m.timestamp = at;
    return m;
  };
  struct Row {
    const char* name;
    std::vector<Message> history;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"exactly the gap", {assistant_at(kMicroNow - seconds(3600))}, true},
      {"two hours ago", {assistant_at(kMicroNow - seconds(7200))}, true},
      {"just under the gap counts whole seconds",
       {assistant_at(kMicroNow - seconds(3600) + milliseconds(1))},
       false},
      {"an untimed assistant message is passed over",
       {assistant_at(kMicroNow - seconds(7200)), compact_test_text(Role::Assistant, "x"),
        compact_test_text(Role::User, "y")},
       true},
      {"only the newest timestamped assistant message counts",
       {assistant_at(kMicroNow - seconds(7200)), assistant_at(kMicroNow - seconds(10))},
       false},
      {"user timestamps do not count", {user_at(kMicroNow - seconds(7200))}, false},
      {"a time in the future is no gap", {assistant_at(kMicroNow + seconds(7200))}, false},
  };
  config::CompactConfig config;
  for (const auto& row : rows) {
    EXPECT_EQ(should_microcompact_at(row.history, config, kMicroNow), row.expected) << row.name;
  }

  // The clock-reading form measures from the current time.
  Message old = compact_test_text(Role::Assistant, "old");
  old.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::hours(2));
  EXPECT_TRUE(should_microcompact({old}, config));
  old.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  EXPECT_FALSE(should_microcompact({old}, config));
}

// ---------------------------------------------------------------------------
// Summary texts

TEST(CompactSummaryText, CollapseBlankLines) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {"a", "a"},
      {"a\n", "a"},
      {"a\n\n", "a\n"},
      {"\n\n\na", "a"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\n \n\t\n\nb", "a\n \nb"},
      {"a\r\n\r\n\r\nb\r", "a\n\nb\r"},
      {"a\r\r\nb", "a\r\nb"},
      {"  \na", "  \na"},
      {"a\n\xE3\x80\x80\n\nb", "a\n\xE3\x80\x80\nb"},  // ideographic space is blank
  };
  for (const auto& row : rows) {
    EXPECT_EQ(collapse_blank_lines(row.in), row.out) << testing::PrintToString(row.in);
  }
}

TEST(CompactSummaryText, FormatCompactSummary) {
  struct Row {
    const char* name;
    std::string raw;
    std::string expected;
  };
  const Row rows[] = {
      {"analysis then summary",
       "<analysis>thinking\n\nmore</analysis>\n<summary>\n  S \n\n</summary>", "Summary:\nS"},
      {"no tags", "\n\nFirst\n\n\n\nSecond  \n\n", "First\n\nSecond"},
      {"blank summary keeps the rest",
       "<analysis>x</analysis>\nIntro\n\n\n<summary>   </summary>\n",
       "Intro\n\n<summary>   </summary>"},
      {"empty summary", "<summary></summary>", "<summary></summary>"},
      {"summary inside is not collapsed", "<summary>a\n\n\n\nb</summary>", "Summary:\na\n\n\n\nb"},
      {"analysis only", "<analysis>a</analysis>\n\n\nFinal words.\n", "Final words."},
      {"summary tag inside the analysis is removed with it",
       "<analysis><summary>hidden</summary></analysis><summary>real</summary>", "Summary:\nreal"},
      {"closing analysis tag first keeps the text",
       "</analysis>x<analysis>\n\n\n<summary>S</summary>", "Summary:\nS"},
      {"closing analysis tag first, no summary", "</analysis>x<analysis>\n\n\ny",
       "</analysis>x<analysis>\n\ny"},
      {"misordered summary tags", "</summary> a <summary>", "</summary> a <summary>"},
      {"unclosed analysis", "<analysis>a\n\n\n<summary>S</summary>", "Summary:\nS"},
      {"text around the summary is dropped", "before <summary>S</summary> after", "Summary:\nS"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_compact_summary(row.raw), row.expected) << row.name;
  }
}

TEST(CompactSummaryText, PromptSectionsAndReminder) {
  const std::string prompt = build_compact_prompt();
  EXPECT_TRUE(prompt.starts_with("CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n- "));
  EXPECT_TRUE(prompt.ends_with(
      "\n\nREMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> block "
      "followed by a <summary> block. Tool calls will be rejected and you will fail the task."));
  const std::size_t task = prompt.find(
      "\n\nYour task is to create a detailed summary of the conversation so far, paying close "
      "attention to the user's explicit requests and your previous actions.\n");
  const std::size_t format = prompt.find("\n\nFormat your response exactly as follows:\n");
  ASSERT_NE(task, std::string::npos);
  ASSERT_NE(format, std::string::npos);
  EXPECT_LT(task, format);

  // Four bullets in the preamble, nothing else before the task.
  const std::string preamble = prompt.substr(0, task);
  EXPECT_EQ(std::count(preamble.begin(), preamble.end(), '\n'), 4);
  for (const char* tool : {"Read", "ExecCommand", "Grep", "Glob", "Edit", "Write"})
    EXPECT_NE(preamble.find(tool), std::string::npos) << tool;

  // The nine numbered bold titles, in order, between the task and the format.
  const char* titles[] = {"Primary Request and Intent",
                          "Key Technical Concepts",
                          "Files and Code Sections",
                          "Errors and Fixes",
                          "Problem Solving Progress",
                          "All User Messages",
                          "Pending Tasks",
                          "Current Work",
                          "Suggested Next Step"};
  std::size_t at = task;
  for (int i = 0; i < 9; ++i) {
    const std::string line = "\n" + std::to_string(i + 1) + ". **" + titles[i] + "**: ";
    const std::size_t found = prompt.find(line, at);
    ASSERT_NE(found, std::string::npos) << titles[i];
    EXPECT_LT(found, format);
    at = found + line.size();
    const std::size_t end = prompt.find('\n', at);
    EXPECT_GT(end, at + 10) << "a one-line instruction follows " << titles[i];
  }

  // The format skeleton: each block with one placeholder line.
  const std::string skeleton = prompt.substr(format);
  EXPECT_NE(skeleton.find("\n<analysis>\n["), std::string::npos);
  EXPECT_NE(skeleton.find("]\n</analysis>\n\n<summary>\n["), std::string::npos);
  EXPECT_NE(skeleton.find("]\n</summary>\n\nREMINDER:"), std::string::npos);
}

TEST(CompactSummaryText, SummaryContent) {
  const std::string header =
      "This session is being continued from a previous conversation that ran out of context. "
      "The summary below covers the earlier portion of the conversation.\n\n";
  EXPECT_EQ(build_summary_content("Summary:\nS", false), header + "Summary:\nS");
  EXPECT_EQ(build_summary_content("Summary:\nS", true),
            header +
                "Summary:\nS\n\nContinue the conversation from where it left off without asking "
                "the user any further questions. Resume directly — do not acknowledge the "
                "summary, do not recap what was happening, do not preface with \"I'll "
                "continue\" or similar. Pick up the last task as if the break never happened.");
}

// ---------------------------------------------------------------------------
// Retry truncation

std::vector<Message> compact_test_conversation(std::size_t n, Role first) {
  std::vector<Message> history;
  Role role = first;
  for (std::size_t i = 0; i < n; ++i) {
    history.push_back(compact_test_text(role, "m" + std::to_string(i)));
    role = role == Role::User ? Role::Assistant : Role::User;
  }
  return history;
}

TEST(TruncateForRetry, DropsTheOldestFifth) {
  struct Row {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::size_t> dropped;  // none: no result
    bool marker;
  };
  const std::vector<Row> rows = {
      {"empty", {}, std::nullopt, false},
      {"one message", compact_test_conversation(1, Role::User), std::nullopt, false},
      {"two messages drop one", compact_test_conversation(2, Role::Assistant), 1, false},
      {"two messages, assistant left first", compact_test_conversation(2, Role::User), 1, true},
      {"nine messages drop one", compact_test_conversation(9, Role::Assistant), 1, false},
      {"twelve messages drop two", compact_test_conversation(12, Role::User), 2, false},
      {"twelve messages, assistant left first", compact_test_conversation(12, Role::Assistant), 2,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto kept = truncate_for_retry(row.messages);
    if (!row.dropped) {
      EXPECT_FALSE(kept.has_value());
      continue;
    }
    ASSERT_TRUE(kept.has_value());
    std::vector<Message> expected(row.messages.begin() + static_cast<long>(*row.dropped),
                                  row.messages.end());
    if (row.marker) {
      expected.insert(
          expected.begin(),
          compact_test_text(Role::User, "[earlier conversation truncated for compaction retry]"));
    }
    EXPECT_EQ(*kept, expected);
  }
}

// ---------------------------------------------------------------------------
// Summarising compaction

std::expected<CompactResult, CompactError> compact_test_run(
    std::shared_ptr<ScriptedProvider> provider, std::vector<Message> history, CompactState& state,
    config::CompactConfig config = {}) {
  return base::testing::run_task(
      autocompact(std::move(provider), "sum-model", std::move(history), state, std::move(config)));
}

TEST(Autocompact, SuccessReplacesTheHistoryWithMarkerAndSummary) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply::of({
      ev::ThinkingDelta{"pondering"},
      ev::TextDelta{"<analysis>notes</analysis>\n"},
      ev::ToolCall{"t1", "Read", base::Json::object(), std::nullopt},
      ev::TextDelta{"<summary>\n S \n</summary>"},
      ev::Done{{100, 50, 0, 0}, types::StopReason::EndTurn},
      // Reading stops at Done: this would fail the compaction.
      ev::Error{"after the end"},
  }));
  std::vector<Message> history = compact_test_conversation(4, Role::User);
  for (auto& m : history) m.timestamp = kMicroNow;
  CompactState state{48210, 2};

  auto result = compact_test_run(provider, history, state);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->messages_summarized, 4u);
  EXPECT_EQ(result->pre_compact_tokens, 48210u);
  EXPECT_EQ(state.consecutive_failures, 0u);
  EXPECT_EQ(state.last_input_tokens, 48210u);
  ASSERT_EQ(result->messages.size(), 2u);
  for (const auto& m : result->messages) {
    EXPECT_EQ(m.role, Role::User);
    EXPECT_FALSE(m.timestamp.has_value());
  }
  EXPECT_EQ(compact_test_only_text(result->messages[0]),
            "[Conversation compacted]\n"
            R"({"trigger":"auto","pre_compact_tokens":48210,"messages_summarized":4})");
  EXPECT_EQ(compact_test_only_text(result->messages[1]),
            build_summary_content("Summary:\nS", true));

  ASSERT_EQ(provider->request_count(), 1u);
  const types::LlmRequest request = provider->requests()[0];
  EXPECT_EQ(request.model, "sum-model");
  EXPECT_EQ(request.system,
            "You are a helpful AI assistant tasked with summarizing conversations.");
  EXPECT_EQ(request.max_tokens, 20000u);
  EXPECT_TRUE(request.tools.empty());
  EXPECT_FALSE(request.reasoning_effort.has_value());
  EXPECT_EQ(request.thinking, types::ThinkingConfig::disabled());
  std::vector<Message> sent = history;
  sent.push_back(compact_test_text(Role::User, build_compact_prompt()));
  EXPECT_EQ(request.messages, sent);
}

TEST(Autocompact, PromptTooLongRetriesOnAShorterHistory) {
  auto provider = std::make_shared<ScriptedProvider>();
  for (int i = 0; i < 3; ++i)
    provider->push(ScriptedReply::failure(providers::ProviderError::prompt_too_long("big")));
  const std::vector<Message> history = compact_test_conversation(12, Role::User);
  CompactState state{1000, 0};

  auto result = compact_test_run(provider, history, state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CompactError::Kind::PromptTooLong);
  EXPECT_EQ(result.error().message(), "Prompt too long after 2 retries");
  EXPECT_EQ(state.consecutive_failures, 1u);

  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 3u);
  const Message prompt = compact_test_text(Role::User, build_compact_prompt());
  std::vector<Message> expected = history;
  for (const auto& request : requests) {
    std::vector<Message> sent = expected;
    sent.push_back(prompt);
    EXPECT_EQ(request.messages, sent);
    expected = *truncate_for_retry(expected);
  }
}

TEST(Autocompact, PromptTooLongOnceThenSuccess) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply::failure(providers::ProviderError::prompt_too_long("big")));
  provider->push(ScriptedReply::text("<summary>S</summary>"));
  CompactState state{1000, 1};
  auto result = compact_test_run(provider, compact_test_conversation(12, Role::User), state);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->messages_summarized, 12u);
  EXPECT_EQ(provider->request_count(), 2u);
  EXPECT_EQ(state.consecutive_failures, 0u);
}

TEST(Autocompact, FailuresLeaveTheHistoryAndCountOne) {
  struct Row {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::size_t history_size;
    std::uint32_t failures_before;
    std::uint32_t max_failures;
    std::string message;
    std::size_t requests;
    std::uint32_t failures_after;
  };
  const std::vector<Row> rows = {
      {"text then close without Done",
       {ScriptedReply::of({ev::TextDelta{"<summary>S</summary>"}})},
       4,
       0,
       3,
       "Empty response from LLM",
       1,
       1},
      {"only whitespace",
       {ScriptedReply::text(" \n\t ")},
       4,
       1,
       3,
       "Empty response from LLM",
       1,
       2},
      {"error event",
       {ScriptedReply::of({ev::TextDelta{"partial"}, ev::Error{"overloaded"}})},
       4,
       0,
       3,
       "Stream error: overloaded",
       1,
       1},
      {"provider error",
       {ScriptedReply::failure(providers::ProviderError::api(500, "boom"))},
       4,
       2,
       3,
       "LLM provider error: API error 500: boom",
       1,
       3},
      {"nothing left to truncate counts the attempt",
       {ScriptedReply::failure(providers::ProviderError::prompt_too_long("big"))},
       1,
       0,
       3,
       "Prompt too long after 1 retries",
       1,
       1},
      {"circuit breaker",
       {},
       4,
       3,
       3,
       "Circuit breaker tripped after 3 consecutive failures",
       0,
       3},
      {"circuit breaker with max_failures 0",
       {},
       4,
       0,
       0,
       "Circuit breaker tripped after 0 consecutive failures",
       0,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto provider = std::make_shared<ScriptedProvider>();
    for (const auto& reply : row.replies) provider->push(reply);
    CompactState state{5000, row.failures_before};
    config::CompactConfig config;
    config.max_failures = row.max_failures;
    auto result = compact_test_run(
        provider, compact_test_conversation(row.history_size, Role::User), state, config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), row.message);
    EXPECT_EQ(provider->request_count(), row.requests);
    EXPECT_EQ(state.consecutive_failures, row.failures_after);
    EXPECT_EQ(state.last_input_tokens, 5000u);
  }
}

TEST(Autocompact, CancellingStopsTheSummaryRequest) {
  auto provider = std::make_shared<ScriptedProvider>();
  ScriptedReply stalled = ScriptedReply::of({ev::TextDelta{"<summary>S"}});
  stalled.hang = true;
  provider->push(stalled);
  CompactState state{5000, 1};

  base::async_test::SteppedLoop loop;
  base::async_test::Spawned<std::expected<CompactResult, CompactError>> task(
      loop, autocompact(provider, "m", compact_test_conversation(4, Role::User), state, {}));
  loop.poll();
  ASSERT_FALSE(task.done());
  EXPECT_EQ(provider->request_count(), 1u);

  task.cancel_now();
  loop.poll();
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(task.aborted());
  EXPECT_EQ(state.consecutive_failures, 1u);
}

// ---------------------------------------------------------------------------
// The engine's automatic path

struct CompactTestEngine {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AgentEngine engine;

  explicit CompactTestEngine(std::optional<std::uint8_t> pct) : engine(make(provider, sink, pct)) {
    engine.messages = compact_test_conversation(3, Role::User);
    engine.compact_state.last_input_tokens = 170000;
  }

  static AgentEngine make(std::shared_ptr<ScriptedProvider> provider,
                          std::shared_ptr<RecordingSink> sink, std::optional<std::uint8_t> pct) {
    config::Config config;
    config.model = "engine-model";
    config.session.enabled = false;
    config.compact.autocompact_threshold_pct = pct;
    return AgentEngine::new_with_provider(std::move(provider), std::move(config),
                                          tools::ToolRegistry(), std::move(sink), "/tmp");
  }
};

TEST(EngineRunCompaction, SuccessReplacesTheHistoryAndReports) {
  base::testing::LogCapture logs;
  CompactTestEngine t(80);
  t.provider->push(ScriptedReply::text("<summary>S</summary>"));

  EXPECT_TRUE(base::testing::run_task(t.engine.run_compaction()));
  EXPECT_EQ(t.sink->lines(),
            (std::vector<std::string>{
                "info:Autocompact threshold: 160000 tokens (80% of 200000)",
                "info:Autocompact: summarized 3 messages (170000 tokens → compact)"}));
  ASSERT_EQ(t.engine.messages.size(), 2u);
  EXPECT_EQ(compact_test_only_text(t.engine.messages[0]),
            "[Conversation compacted]\n"
            R"({"trigger":"auto","pre_compact_tokens":170000,"messages_summarized":3})");
  ASSERT_EQ(t.provider->request_count(), 1u);
  EXPECT_EQ(t.provider->requests()[0].model, "engine-model");

  auto triggered = logs.with_message("context compaction triggered");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(triggered[0].level, "info");
  EXPECT_EQ(triggered[0].fields.dump(), R"({"last_input_tokens":170000})");
}

TEST(EngineRunCompaction, FailureAndCircuitBreakerKeepTheHistory) {
  {
    CompactTestEngine t(std::nullopt);
    const auto before = t.engine.messages;
    t.provider->push(ScriptedReply::failure(providers::ProviderError::connection("refused")));
    EXPECT_FALSE(base::testing::run_task(t.engine.run_compaction()));
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"error:Autocompact failed: LLM provider error: Connection "
                                        "error: refused"}));
    EXPECT_EQ(t.engine.messages, before);
    EXPECT_EQ(t.engine.compact_state.consecutive_failures, 1u);
  }
  {
    CompactTestEngine t(std::nullopt);
    const auto before = t.engine.messages;
    t.engine.compact_state.consecutive_failures = 3;
    EXPECT_FALSE(base::testing::run_task(t.engine.run_compaction()));
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"info:Autocompact: skipped (circuit breaker tripped after "
                                        "3 consecutive failures, last_input_tokens=170000)"}));
    EXPECT_EQ(t.provider->request_count(), 0u);
    EXPECT_EQ(t.engine.messages, before);
  }
}

}  // namespace
}  // namespace quro::agent
