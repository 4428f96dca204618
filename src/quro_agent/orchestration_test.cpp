#include "quro_agent/orchestration.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "base/wakeup.h"

namespace quro::agent {
namespace {

namespace asio = boost::asio;
using base::async_test::Spawned;
using base::async_test::SteppedLoop;
using base::testing::run_task;
using protocol::ProtocolEvent;
using types::ToolCategory;

// What happened, in order: questions asked, calls started and finished.
struct OrchJournal {
  std::mutex mutex;
  std::vector<std::string> entries;
  int in_flight = 0;
  int max_in_flight = 0;

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

using OrchBody = std::function<base::Task<types::ToolResult>(base::Json)>;

// A tool whose concurrency safety, category and behaviour the test picks.
// Safety may depend on the input: {"unsafe": true} makes any tool unsafe.
class OrchTool final : public tools::Tool {
 public:
  OrchTool(std::string name, bool safe, ToolCategory category, OrchBody body,
           std::optional<config::HooksConfig> skill_hooks = std::nullopt)
      : name_(std::move(name)),
        safe_(safe),
        category_(category),
        body_(std::move(body)),
        skill_hooks_(std::move(skill_hooks)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return name_; }
  base::Json input_schema() const override { return base::Json::object(); }
  bool is_concurrency_safe(const base::Json& input) const override {
    return safe_ && !input.value("unsafe", false);
  }
  base::Task<types::ToolResult> execute(base::Json input) const override {
    return body_(std::move(input));
  }
  std::optional<types::ContextModifier> context_modifier_for(
      const base::Json& input) const override {
    return types::ContextModifier{{}, input.value("tag", ""), std::nullopt, std::nullopt};
  }
  std::optional<config::HooksConfig> skill_hooks_for(const base::Json&) const override {
    return skill_hooks_;
  }
  types::ToolCategory category() const override { return category_; }

 private:
  std::string name_;
  bool safe_;
  ToolCategory category_;
  OrchBody body_;
  std::optional<config::HooksConfig> skill_hooks_;
};

// Records the call, lets the other coroutines run once, and answers
// "<name>:<tag>".
base::Task<types::ToolResult> orch_record_body(std::shared_ptr<OrchJournal> journal,
                                               std::string name, base::Json input) {
  const std::string tag = input.value("tag", "");
  {
    std::lock_guard lock(journal->mutex);
    journal->entries.push_back("run:" + tag);
    journal->max_in_flight = std::max(journal->max_in_flight, ++journal->in_flight);
  }
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  {
    std::lock_guard lock(journal->mutex);
    --journal->in_flight;
  }
  if (input.value("fail", false)) co_return types::ToolResult::error(name + " failed:" + tag);
  co_return types::ToolResult::ok(name + ":" + tag);
}

// Two calls that can only finish together: each signals its start and waits
// for the other's.
struct OrchRendezvous {
  base::Wakeup started[2];
};

base::Task<types::ToolResult> orch_rendezvous_body(std::shared_ptr<OrchRendezvous> meeting,
                                                   std::shared_ptr<OrchJournal> journal, int mine,
                                                   base::Json input) {
  journal->add("start:" + input.value("tag", ""));
  meeting->started[mine].notify();
  const bool met = co_await meeting->started[1 - mine].wait();
  co_return types::ToolResult::ok(met ? "met:" + input.value("tag", "") : "alone");
}

// Waits until cancelled; `destroyed` is set when its coroutine frame goes.
struct OrchFrameGuard {
  std::shared_ptr<bool> destroyed;
  ~OrchFrameGuard() { *destroyed = true; }
};

base::Task<types::ToolResult> orch_forever_body(std::shared_ptr<bool> destroyed, base::Json) {
  OrchFrameGuard guard{destroyed};
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  co_return types::ToolResult::ok("woke");
}

std::shared_ptr<OrchTool> orch_recording_tool(std::string name, bool safe, ToolCategory category,
                                              std::shared_ptr<OrchJournal> journal,
                                              std::optional<config::HooksConfig> hooks = {}) {
  return std::make_shared<OrchTool>(
      name, safe, category,
      [journal, name](base::Json input) {
        return orch_record_body(journal, name, std::move(input));
      },
      std::move(hooks));
}

types::ContentBlock orch_call(std::string id, std::string name,
                              base::Json input = base::Json::object()) {
  if (input.is_object() && !input.contains("tag")) input["tag"] = id;
  return types::ToolUseBlock{std::move(id), std::move(name), std::move(input), std::nullopt};
}

// Answers questions from a script and notes each one in the journal.
class OrchPrompter final : public ConfirmPrompter {
 public:
  OrchPrompter(std::deque<std::string> answers, std::shared_ptr<OrchJournal> journal)
      : answers_(std::move(answers)), journal_(std::move(journal)) {}
  std::optional<std::string> ask(std::string_view prompt) override {
    journal_->add("ask:" + std::string(prompt.substr(8, prompt.find('(') - 8)));
    if (answers_.empty()) return std::nullopt;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

 private:
  std::deque<std::string> answers_;
  std::shared_ptr<OrchJournal> journal_;
};

std::shared_ptr<ToolConfirmer> orch_confirmer(std::deque<std::string> answers,
                                              std::shared_ptr<OrchJournal> journal) {
  return std::make_shared<ToolConfirmer>(
      false, std::vector<std::string>{},
      std::make_shared<OrchPrompter>(std::move(answers), std::move(journal)));
}

std::vector<std::string> orch_contents(const BatchResults& out) {
  std::vector<std::string> texts;
  for (const auto& r : out.results) texts.push_back(r.tool_use_id + "=" + r.content);
  return texts;
}

TEST(PartitionTest, SafeRunsShareABatchAndEveryOtherCallStandsAlone) {
  auto journal = std::make_shared<OrchJournal>();
  tools::ToolRegistry registry;
  for (const char* name : {"Read", "Grep", "Glob"})
    registry.register_tool(orch_recording_tool(name, true, ToolCategory::Info, journal));
  registry.register_tool(orch_recording_tool("Write", false, ToolCategory::Edit, journal));

  struct Row {
    std::vector<types::ContentBlock> blocks;
    std::string expected;
  };
  const Row rows[] = {
      {{orch_call("0", "Read"), orch_call("1", "Read"), orch_call("2", "Write"),
        orch_call("3", "Grep"), orch_call("4", "Glob")},
       "c[0,1] s[2] c[3,4]"},
      {{orch_call("0", "Read")}, "c[0]"},
      {{orch_call("0", "Write"), orch_call("1", "Write")}, "s[0] s[1]"},
      // Other blocks are skipped and do not end a run of safe calls.
      {{types::TextBlock{"x"}, orch_call("0", "Read"), types::TextBlock{"y"},
        orch_call("1", "Grep")},
       "c[0,1]"},
      {{orch_call("0", "Nope"), orch_call("1", "Read")}, "s[0] c[1]"},
      // Safety is asked per call, with the call's input.
      {{orch_call("0", "Read"), orch_call("1", "Read", {{"unsafe", true}}), orch_call("2", "Read")},
       "c[0] s[1] c[2]"},
      {{}, ""},
  };
  for (const auto& row : rows) {
    std::string got;
    for (const Batch& batch : partition(registry, row.blocks)) {
      if (!got.empty()) got += " ";
      got += batch.concurrent ? "c[" : "s[";
      for (std::size_t i = 0; i < batch.calls.size(); ++i) {
        if (i > 0) got += ",";
        got += batch.calls[i]->id;
        // The batch points into the given blocks.
        bool found = false;
        for (const auto& block : row.blocks)
          found = found || std::get_if<types::ToolUseBlock>(&block) == batch.calls[i];
        EXPECT_TRUE(found);
      }
      got += "]";
    }
    EXPECT_EQ(got, row.expected);
  }
}

TEST(ExecuteToolCallsTest, ConcurrentBatchIsConfirmedFirstThenRunsTogetherInCallOrder) {
  auto journal = std::make_shared<OrchJournal>();
  auto meeting = std::make_shared<OrchRendezvous>();
  tools::ToolRegistry registry;
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "PingA" : "PingB";
    registry.register_tool(std::make_shared<OrchTool>(
        name, true, ToolCategory::Info, [meeting, journal, i](base::Json input) {
          return orch_rendezvous_body(meeting, journal, i, std::move(input));
        }));
  }
  const std::vector<types::ContentBlock> calls = {orch_call("a", "PingA"), orch_call("b", "PingB")};

  SteppedLoop loop;
  Spawned<std::optional<BatchResults>> run(
      loop, execute_tool_calls(calls, registry, nullptr, orch_confirmer({"y", "y"}, journal),
                               compact::CompactionLevel::Off, false));
  for (int i = 0; i < 50 && !run.done(); ++i) loop.poll();

  ASSERT_TRUE(run.done()) << "the two calls did not run at the same time";
  ASSERT_TRUE(run.result.has_value());
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ(orch_contents(**run.result), (std::vector<std::string>{"a=met:a", "b=met:b"}));
  auto entries = journal->snapshot();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], "ask:PingA");
  EXPECT_EQ(entries[1], "ask:PingB");
}

TEST(ExecuteToolCallsTest, DenialsComeFirstInsideAConcurrentBatch) {
  auto journal = std::make_shared<OrchJournal>();
  tools::ToolRegistry registry;
  registry.register_tool(orch_recording_tool("Read", true, ToolCategory::Info, journal));
  const std::vector<types::ContentBlock> calls = {orch_call("r1", "Read"), orch_call("r2", "Read"),
                                                  orch_call("r3", "Read")};

  auto out = run_task(execute_tool_calls(calls, registry, nullptr,
                                         orch_confirmer({"y", "n", "yes"}, journal),
                                         compact::CompactionLevel::Off, false));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(orch_contents(*out), (std::vector<std::string>{"r2=Tool execution denied by user",
                                                           "r1=Read:r1", "r3=Read:r3"}));
  EXPECT_TRUE(out->results[0].is_error);
  ASSERT_EQ(out->modifiers.size(), 3u);
  EXPECT_EQ(out->modifiers[0], std::nullopt);
  ASSERT_TRUE(out->modifiers[1].has_value());
  EXPECT_EQ(out->modifiers[1]->model, "r1");
  EXPECT_EQ(out->modifiers[2]->model, "r3");
  for (const auto& entry : journal->snapshot()) EXPECT_NE(entry, "run:r2");
}

TEST(ExecuteToolCallsTest, QuitAbortsAndDropsWhatAlreadyRan) {
  auto journal = std::make_shared<OrchJournal>();
  tools::ToolRegistry registry;
  registry.register_tool(orch_recording_tool("Write", false, ToolCategory::Edit, journal));
  const std::vector<types::ContentBlock> calls = {
      orch_call("w1", "Write"), orch_call("w2", "Write"), orch_call("w3", "Write")};

  auto out = run_task(execute_tool_calls(calls, registry, nullptr,
                                         orch_confirmer({"y", "y", "q"}, journal),
                                         compact::CompactionLevel::Off, false));
  EXPECT_EQ(out, std::nullopt);
  EXPECT_EQ(journal->snapshot(),
            (std::vector<std::string>{"ask:Write", "run:w1", "ask:Write", "run:w2", "ask:Write"}));
}

TEST(ExecuteToolCallsTest, WithoutAConfirmerCallsThatWouldAskAreDenied) {
  auto journal = std::make_shared<OrchJournal>();
  tools::ToolRegistry registry;
  registry.register_tool(orch_recording_tool("Write", false, ToolCategory::Edit, journal));
  const std::vector<types::ContentBlock> calls = {orch_call("w1", "Write")};
  auto out = run_task(
      execute_tool_calls(calls, registry, nullptr, nullptr, compact::CompactionLevel::Off, false));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(orch_contents(*out), (std::vector<std::string>{"w1=Tool execution denied by user"}));
  EXPECT_TRUE(journal->snapshot().empty());
}

// The Skill call of a reply adds its hooks before the next call of the same
// reply runs, on both paths; a failed Skill call adds none.
TEST(ToolCallSkillHooksTest, SuccessfulSkillCallGuardsTheRestOfTheReply) {
  const config::HooksConfig skill_hooks{
      .pre_tool_use = {config::HookDef{"gate", {"Write"}, {}, "echo gated; exit 1", 5000}}};
  struct Row {
    bool approval_path;
    bool skill_fails;
    std::string write_result;
  };
  const Row rows[] = {
      {false, false, "w=Blocked by hook: Hook 'gate' blocked execution: gated\n"},
      {false, true, "w=Write:w"},
      {true, false, "w=Blocked by hook: Hook 'gate' blocked execution: gated\n"},
      {true, true, "w=Write:w"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.approval_path ? "approval" : "plain") +
                 (row.skill_fails ? ", failing skill" : ""));
    auto journal = std::make_shared<OrchJournal>();
    tools::ToolRegistry registry;
    registry.register_tool(
        orch_recording_tool("Skill", false, ToolCategory::Info, journal, skill_hooks));
    registry.register_tool(orch_recording_tool("Write", false, ToolCategory::Edit, journal));
    config::HookEngine hooks({}, std::filesystem::temp_directory_path());
    const std::vector<types::ContentBlock> calls = {
        orch_call("s", "Skill", {{"fail", row.skill_fails}}), orch_call("w", "Write")};

    std::optional<BatchResults> out;
    if (row.approval_path) {
      out = run_task(execute_tool_calls_with_approval(
          calls, registry, &hooks, "m", {}, std::make_shared<protocol::ToolApprovalManager>(),
          nullptr, true, compact::CompactionLevel::Off, false));
    } else {
      out = run_task(
          execute_tool_calls(calls, registry, &hooks,
                             std::make_shared<ToolConfirmer>(true, std::vector<std::string>{}),
                             compact::CompactionLevel::Off, false));
    }
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->results.size(), 2u);
    EXPECT_EQ(orch_contents(*out)[1], row.write_result);
  }
}

// Cancelling the coroutine that awaits the executor stops the running calls
// at once, whether they run alone or together.
TEST(ExecuteToolCallsTest, CancellingTheTurnStopsRunningCalls) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "concurrent batch" : "single call");
    auto first_gone = std::make_shared<bool>(false);
    auto second_gone = std::make_shared<bool>(false);
    tools::ToolRegistry registry;
    registry.register_tool(std::make_shared<OrchTool>(
        "Wait1", together, ToolCategory::Info,
        [first_gone](base::Json in) { return orch_forever_body(first_gone, std::move(in)); }));
    registry.register_tool(std::make_shared<OrchTool>(
        "Wait2", together, ToolCategory::Info,
        [second_gone](base::Json in) { return orch_forever_body(second_gone, std::move(in)); }));
    const std::vector<types::ContentBlock> calls = {orch_call("1", "Wait1"),
                                                    orch_call("2", "Wait2")};

    SteppedLoop loop;
    Spawned<std::optional<BatchResults>> run(
        loop, execute_tool_calls(calls, registry, nullptr,
                                 std::make_shared<ToolConfirmer>(true, std::vector<std::string>{}),
                                 compact::CompactionLevel::Off, false));
    for (int i = 0; i < 10; ++i) loop.poll();
    ASSERT_FALSE(run.done());

    run.cancel_now();
    for (int i = 0; i < 10 && !run.done(); ++i) loop.poll();
    ASSERT_TRUE(run.done());
    EXPECT_TRUE(run.aborted());
    EXPECT_TRUE(*first_gone);
    // The second call of a sequential reply never started.
    EXPECT_EQ(*second_gone, together);
  }
}

// ---- approval path ----

// Records every event and may answer a request on the spot, as the backend
// does when the user has already decided.
class OrchEmitter final : public protocol::ProtocolEmitter {
 public:
  std::function<void(const protocol::ToolApprovalRequested&)> on_request;
  bool fail = false;
  std::vector<ProtocolEvent> events;

  base::Task<std::expected<void, std::string>> emit(ProtocolEvent event) override {
    events.push_back(event);
    if (auto* request = std::get_if<protocol::ToolApprovalRequested>(&event); request && on_request)
      on_request(*request);
    if (fail) co_return std::unexpected(std::string("pipe closed"));
    co_return std::expected<void, std::string>{};
  }

  // "kind:call_id" per event.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      std::visit(
          [&out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            const char* kind = std::is_same_v<E, protocol::ToolApprovalRequested> ? "requested"
                               : std::is_same_v<E, protocol::ToolRunning>         ? "running"
                               : std::is_same_v<E, protocol::ToolCompleted>       ? "completed"
                                                                                  : "cancelled";
            out.push_back(std::string(kind) + ":" + e.call_id);
          },
          event);
    }
    return out;
  }
};

struct OrchApprovalFixture {
  std::shared_ptr<OrchJournal> journal = std::make_shared<OrchJournal>();
  tools::ToolRegistry registry;
  std::shared_ptr<protocol::ToolApprovalManager> manager =
      std::make_shared<protocol::ToolApprovalManager>();
  std::shared_ptr<OrchEmitter> emitter = std::make_shared<OrchEmitter>();

  OrchApprovalFixture() {
    registry.register_tool(orch_recording_tool("Read", true, ToolCategory::Info, journal));
    registry.register_tool(orch_recording_tool("Write", false, ToolCategory::Edit, journal));
    registry.register_tool(orch_recording_tool("Edit", false, ToolCategory::Edit, journal));
    registry.register_tool(orch_recording_tool("ExecCommand", false, ToolCategory::Exec, journal));
    registry.register_tool(orch_recording_tool("search_docs", false, ToolCategory::Mcp, journal));
  }
  base::Task<std::optional<BatchResults>> run(const std::vector<types::ContentBlock>& calls,
                                              std::vector<std::string> allowed = {},
                                              bool auto_approve = false) {
    return execute_tool_calls_with_approval(calls, registry, nullptr, "msg-1", std::move(allowed),
                                            manager, emitter, auto_approve,
                                            compact::CompactionLevel::Off, false);
  }
};

TEST(ApprovalPathTest, YoloRunsEachCallAloneWithRunningAndCompletedOnly) {
  OrchApprovalFixture f;
  f.manager->set_mode(protocol::SessionMode::Yolo);
  f.emitter->fail = true;  // failed emits change nothing
  const std::vector<types::ContentBlock> calls = {orch_call("r1", "Read"), orch_call("r2", "Read"),
                                                  orch_call("r3", "Read")};
  auto out = run_task(f.run(calls));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(orch_contents(*out),
            (std::vector<std::string>{"r1=Read:r1", "r2=Read:r2", "r3=Read:r3"}));
  EXPECT_EQ(f.journal->max_in_flight, 1);
  EXPECT_EQ(f.emitter->kinds(),
            (std::vector<std::string>{"running:r1", "completed:r1", "running:r2", "completed:r2",
                                      "running:r3", "completed:r3"}));
  EXPECT_EQ(std::get<protocol::ToolRunning>(f.emitter->events[0]),
            (protocol::ToolRunning{"msg-1", "r1", "Read"}));
  EXPECT_EQ(std::get<protocol::ToolCompleted>(f.emitter->events[1]),
            (protocol::ToolCompleted{"msg-1", "r1", "Read", "Read:r1", false}));
}

TEST(ApprovalPathTest, WhichCallsAskAndUnderWhichCategory) {
  struct Row {
    const char* what;
    protocol::SessionMode mode;
    bool auto_approve;
    std::vector<std::string> allowed;
    std::string tool;
    std::optional<ToolCategory> asked;  // none: runs without a question
    std::string result;
  };
  using M = protocol::SessionMode;
  const Row rows[] = {
      {"default asks for info", M::Default, false, {}, "Read", ToolCategory::Info, "c=Read:c"},
      {"allowed-tools list", M::Default, false, {"Read"}, "Read", std::nullopt, "c=Read:c"},
      {"auto approve", M::Default, true, {}, "ExecCommand", std::nullopt, "c=ExecCommand:c"},
      {"auto_edit edit", M::AutoEdit, false, {}, "Write", std::nullopt, "c=Write:c"},
      {"auto_edit exec",
       M::AutoEdit,
       false,
       {},
       "ExecCommand",
       ToolCategory::Exec,
       "c=ExecCommand:c"},
      {"auto_edit mcp",
       M::AutoEdit,
       false,
       {},
       "search_docs",
       ToolCategory::Mcp,
       "c=search_docs:c"},
      {"unknown counts as exec",
       M::AutoEdit,
       false,
       {},
       "Nope",
       ToolCategory::Exec,
       "c=Unknown tool: Nope"},
      {"unknown in yolo", M::Yolo, false, {}, "Nope", std::nullopt, "c=Unknown tool: Nope"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    OrchApprovalFixture f;
    f.manager->set_mode(row.mode);
    auto manager = f.manager;
    f.emitter->on_request = [manager](const protocol::ToolApprovalRequested& r) {
      manager->approve(r.call_id, false);
    };
    const std::vector<types::ContentBlock> calls = {orch_call("c", row.tool, {{"k", 1}})};
    auto out = run_task(f.run(calls, row.allowed, row.auto_approve));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(orch_contents(*out), std::vector<std::string>{row.result});
    if (row.asked) {
      ASSERT_EQ(f.emitter->kinds(),
                (std::vector<std::string>{"requested:c", "running:c", "completed:c"}));
      const auto& request = std::get<protocol::ToolApprovalRequested>(f.emitter->events[0]);
      EXPECT_EQ(request.category, *row.asked);
      EXPECT_EQ(request.msg_id, "msg-1");
      EXPECT_EQ(request.tool_name, row.tool);
      EXPECT_EQ(request.input, (base::Json{{"k", 1}, {"tag", "c"}}));
      auto tool = f.registry.get(row.tool);
      EXPECT_EQ(request.description, tool ? tool->describe(request.input) : "");
    } else {
      EXPECT_EQ(f.emitter->kinds(), (std::vector<std::string>{"running:c", "completed:c"}));
    }
    EXPECT_EQ(f.manager->pending_count(), 0u);
  }
}

TEST(ApprovalPathTest, DenialIsAResultAndTheReplyGoesOn) {
  OrchApprovalFixture f;
  auto manager = f.manager;
  f.emitter->on_request = [manager](const protocol::ToolApprovalRequested& r) {
    if (r.call_id == "e1") {
      manager->resolve(r.call_id,
                       protocol::ToolApprovalResult::denied("User denied the tool request"));
    } else {
      manager->approve(r.call_id, false);
    }
  };
  const std::vector<types::ContentBlock> calls = {orch_call("e1", "ExecCommand"),
                                                  orch_call("e2", "ExecCommand")};
  auto out = run_task(f.run(calls));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(orch_contents(*out),
            (std::vector<std::string>{"e1=Tool denied: User denied the tool request",
                                      "e2=ExecCommand:e2"}));
  EXPECT_TRUE(out->results[0].is_error);
  EXPECT_EQ(out->modifiers[0], std::nullopt);
  EXPECT_EQ(f.emitter->kinds(),
            (std::vector<std::string>{"requested:e1", "cancelled:e1", "requested:e2", "running:e2",
                                      "completed:e2"}));
  EXPECT_EQ(std::get<protocol::ToolCancelled>(f.emitter->events[1]),
            (protocol::ToolCancelled{"msg-1", "e1", "User denied the tool request"}));
  EXPECT_EQ(f.journal->snapshot(), (std::vector<std::string>{"run:e2"}));
}

TEST(ApprovalPathTest, ApproveAlwaysLetsLaterCallsOfTheCategoryThrough) {
  OrchApprovalFixture f;
  auto manager = f.manager;
  f.emitter->on_request = [manager](const protocol::ToolApprovalRequested& r) {
    manager->approve(r.call_id, true);
  };
  const std::vector<types::ContentBlock> calls = {orch_call("e1", "Edit"), orch_call("e2", "Edit"),
                                                  orch_call("w3", "Write"),
                                                  orch_call("x4", "ExecCommand")};
  auto out = run_task(f.run(calls));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(f.emitter->kinds(),
            (std::vector<std::string>{"requested:e1", "running:e1", "completed:e1", "running:e2",
                                      "completed:e2", "running:w3", "completed:w3", "requested:x4",
                                      "running:x4", "completed:x4"}));
}

TEST(ApprovalPathTest, ReplacedRequestAbortsTheReply) {
  OrchApprovalFixture f;
  auto manager = f.manager;
  std::optional<protocol::ApprovalWaiter> newer;
  f.emitter->on_request = [manager, &newer](const protocol::ToolApprovalRequested& r) {
    newer = manager->request_approval(r.call_id, r.category);
  };
  f.manager->set_mode(protocol::SessionMode::AutoEdit);
  const std::vector<types::ContentBlock> calls = {
      orch_call("w1", "Write"), orch_call("x2", "ExecCommand"), orch_call("w3", "Write")};
  auto out = run_task(f.run(calls));
  EXPECT_EQ(out, std::nullopt);
  EXPECT_EQ(f.journal->snapshot(), (std::vector<std::string>{"run:w1"}));
  EXPECT_EQ(f.manager->pending_count(), 1u);  // the newer request is left alone
}

TEST(ApprovalPathTest, CancelledWaitLeavesNoPendingRequest) {
  OrchApprovalFixture f;
  const std::vector<types::ContentBlock> calls = {orch_call("x1", "ExecCommand")};
  SteppedLoop loop;
  Spawned<std::optional<BatchResults>> run(loop, f.run(calls));
  for (int i = 0; i < 10; ++i) loop.poll();
  ASSERT_FALSE(run.done());
  EXPECT_EQ(f.manager->pending_count(), 1u);

  run.cancel_now();
  for (int i = 0; i < 10 && !run.done(); ++i) loop.poll();
  EXPECT_TRUE(run.aborted());
  EXPECT_EQ(f.manager->pending_count(), 0u);
  EXPECT_EQ(f.emitter->kinds(), (std::vector<std::string>{"requested:x1"}));
  // A late answer goes nowhere.
  f.manager->approve("x1", true);
  EXPECT_FALSE(f.manager->is_auto_approved("exec"));
}

}  // namespace
}  // namespace quro::agent
