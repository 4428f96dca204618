#include "quro_agent/spawner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/queue.h"
#include "base/testing.h"
#include "quro_agent/agent_error.h"
#include "quro_agent/fakes/scripted_provider.h"
#include "quro_agent/spawn_tool.h"
#include "support/temp_dir.h"

namespace quro::agent {
namespace {

using fakes::ScriptedProvider;
using fakes::ScriptedReply;

// The text of the first user message: which task a sub-agent's request
// belongs to.
std::string spawner_task_of(const types::LlmRequest& request) {
  for (const auto& message : request.messages) {
    if (message.role != types::Role::User) continue;
    for (const auto& block : message.content) {
      if (const auto* text = std::get_if<types::TextBlock>(&block)) return text->text;
    }
  }
  return {};
}

base::Json spawner_task(std::string name, std::string prompt) {
  return {{"name", std::move(name)}, {"prompt", std::move(prompt)}};
}

struct SpawnerFixture : ::testing::Test {
  quroui::testkit::TempDir dir;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  config::Config parent;

  SpawnerFixture() {
    parent.model = "parent-model";
    parent.system_prompt = "PARENT PROMPT";
    parent.max_tokens = 32000;
    parent.max_turns = 9;
    parent.session.directory = (dir.path() / "sessions").string();
  }

  std::shared_ptr<const AgentSpawner> spawner() const {
    return std::make_shared<const AgentSpawner>(parent, dir.path(), provider);
  }
  types::ToolResult spawn(base::Json input) const {
    SpawnTool tool(spawner());
    return base::testing::run_task(tool.execute(std::move(input)));
  }
};

TEST_F(SpawnerFixture, MalformedInputIsRefusedBeforeAnythingStarts) {
  const auto good = spawner_task("a", "p");
  const auto no_prompt = base::Json{{"name", "d"}};
  struct Case {
    const char* label;
    base::Json input;
    const char* error;
  };
  const Case cases[] = {
      {"no tasks", base::Json::object(), "Missing or invalid 'tasks' array"},
      {"tasks an object",
       {{"tasks", {{"name", "a"}, {"prompt", "p"}}}},
       "Missing or invalid 'tasks' array"},
      {"tasks a string", {{"tasks", "do it"}}, "Missing or invalid 'tasks' array"},
      {"input not an object", base::Json::array({good}), "Missing or invalid 'tasks' array"},
      {"empty", {{"tasks", base::Json::array()}}, "No tasks provided"},
      {"name missing, prompt present",
       {{"tasks", {good, {{"prompt", "p"}}}}},
       "Each task must have a 'name' string"},
      {"name not text",
       {{"tasks", {{{"name", 3}, {"prompt", "p"}}}}},
       "Each task must have a 'name' string"},
      {"name checked before prompt",
       {{"tasks", {base::Json::object()}}},
       "Each task must have a 'name' string"},
      {"prompt not text",
       {{"tasks", {{{"name", "a"}, {"prompt", nullptr}}}}},
       "Each task must have a 'prompt' string"},
      {"element not an object", {{"tasks", {"just text"}}}, "Each task must have a 'name' string"},
      {"six valid",
       {{"tasks", {good, good, good, good, good, good}}},
       "Too many sub-agents: 6 (max 5)"},
      {"six, the fourth without prompt",
       {{"tasks", {good, good, good, no_prompt, good, good}}},
       "Each task must have a 'prompt' string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = spawn(c.input);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content, c.error);
  }
  EXPECT_EQ(provider->request_count(), 0u);
}

TEST_F(SpawnerFixture, FiveTasksRunWithTheSubAgentSettings) {
  provider->set_fallback([](const types::LlmRequest& request) {
    return ScriptedReply::text("answer to " + spawner_task_of(request), {3, 4});
  });
  base::Json tasks = base::Json::array();
  for (int i = 1; i <= 5; ++i) {
    tasks.push_back(spawner_task("t" + std::to_string(i), "p" + std::to_string(i)));
  }
  auto result = spawn({{"tasks", tasks}});
  ASSERT_FALSE(result.is_error) << result.content;
  std::string want;
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) want += "\n\n---\n\n";
    want += "## t" + std::to_string(i) + " [OK]\nanswer to p" + std::to_string(i) +
            "\n[turns: 1 | tokens: 3 in / 4 out]";
  }
  EXPECT_EQ(result.content, want);

  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::string> six = {"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob"};
  for (const auto& request : requests) {
    EXPECT_EQ(request.max_tokens, 4096u);
    EXPECT_EQ(request.model, "parent-model");
    EXPECT_EQ(request.system, "PARENT PROMPT");
    std::vector<std::string> names;
    for (const auto& def : request.tools) names.push_back(def.name);
    EXPECT_EQ(names, six);
  }
  // Sessions are off for sub-agents even though the parent keeps them.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions"));
}

TEST_F(SpawnerFixture, ResultsKeepTaskOrderWhateverOrderTheyFinishIn) {
  // "slow" first runs a command; "fast" answers at once and so finishes
  // first.
  std::mutex mu;
  std::vector<std::string> finished;
  provider->set_fallback([&](const types::LlmRequest& request) {
    const std::string task = spawner_task_of(request);
    if (task == "slow" && request.messages.size() == 1) {
      return ScriptedReply::tool_call("c1", "ExecCommand", {{"cmd", "sleep 0.3; echo slept"}});
    }
    std::lock_guard lock(mu);
    finished.push_back(task);
    return ScriptedReply::text("done " + task, {1, 2});
  });
  auto result = spawn({{"tasks", {spawner_task("S", "slow"), spawner_task("F", "fast")}}});
  ASSERT_FALSE(result.is_error);
  EXPECT_EQ(finished, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(result.content,
            "## S [OK]\ndone slow\n[turns: 2 | tokens: 1 in / 2 out]\n\n---\n\n"
            "## F [OK]\ndone fast\n[turns: 1 | tokens: 1 in / 2 out]");
}

TEST_F(SpawnerFixture, OneFailingSubAgentDoesNotFailTheCall) {
  provider->set_fallback([](const types::LlmRequest& request) {
    if (spawner_task_of(request) == "bad") {
      return ScriptedReply::failure(providers::ProviderError::connection("refused"));
    }
    return ScriptedReply::text("fine", {10, 20});
  });
  const std::string failed_section =
      "## B [ERROR]\nSub-agent error: " +
      AgentError::provider(providers::ProviderError::connection("refused")).message() +
      "\n[turns: 0 | tokens: 0 in / 0 out]";

  auto mixed = spawn({{"tasks", {spawner_task("G", "good"), spawner_task("B", "bad")}}});
  EXPECT_FALSE(mixed.is_error);
  EXPECT_EQ(mixed.content,
            "## G [OK]\nfine\n[turns: 1 | tokens: 10 in / 20 out]\n\n---\n\n" + failed_section);

  auto all_bad = spawn({{"tasks", {spawner_task("B", "bad"), spawner_task("B", "bad")}}});
  EXPECT_TRUE(all_bad.is_error);
  EXPECT_EQ(all_bad.content, failed_section + "\n\n---\n\n" + failed_section);
}

// A provider whose stream() throws: the sub-agent's task ends abnormally.
class SpawnerThrowingProvider final : public providers::LlmProvider {
 public:
  base::Task<std::expected<providers::EventReceiver, providers::ProviderError>> stream(
      const types::LlmRequest&) const override {
    throw std::runtime_error("provider blew up");
    co_return std::unexpected(providers::ProviderError::connection("unreachable"));
  }
};

TEST_F(SpawnerFixture, AbnormallyEndedSubAgentIsAJoinError) {
  AgentSpawner spawner(parent, dir.path(), std::make_shared<SpawnerThrowingProvider>());
  types::SubAgentConfig task{"named", "go", std::nullopt, 200, 4096};
  auto results = base::testing::run_task(spawner.spawn_parallel({task}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "unknown");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(results[0].turns, 0u);
  EXPECT_EQ(results[0].usage, types::TokenUsage{});
  EXPECT_EQ(results[0].output.rfind("Task join error: ", 0), 0u) << results[0].output;
  EXPECT_NE(results[0].output.find("provider blew up"), std::string::npos) << results[0].output;
}

// A provider that answers nothing and keeps each stream open, so that a
// test can see whether the engine still holds the receiving end.
class SpawnerHangingProvider final : public providers::LlmProvider {
 public:
  base::Task<std::expected<providers::EventReceiver, providers::ProviderError>> stream(
      const types::LlmRequest&) const override {
    auto [tx, rx] = base::bounded_queue<types::LlmEvent>(4);
    {
      std::lock_guard lock(mu_);
      senders_.push_back(std::move(tx));
    }
    co_return std::move(rx);
  }
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return senders_.size();
  }
  bool all_receivers_dropped() const {
    std::lock_guard lock(mu_);
    for (const auto& tx : senders_) {
      if (!tx.is_closed()) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<providers::EventSender> senders_;
};

TEST_F(SpawnerFixture, CancellingTheCallStopsEverySubAgent) {
  auto hanging = std::make_shared<SpawnerHangingProvider>();
  SpawnTool tool(std::make_shared<const AgentSpawner>(parent, dir.path(), hanging));
  base::async_test::SteppedLoop loop;
  base::async_test::Spawned<types::ToolResult> call(
      loop, tool.execute({{"tasks", {spawner_task("A", "a"), spawner_task("B", "b")}}}));
  for (int i = 0; i < 1000 && hanging->requests() < 2; ++i) loop.poll();
  ASSERT_EQ(hanging->requests(), 2u);
  EXPECT_FALSE(call.done());
  EXPECT_FALSE(hanging->all_receivers_dropped());

  call.cancel_now();
  for (int i = 0; i < 1000 && !call.done(); ++i) loop.poll();
  ASSERT_TRUE(call.done());
  EXPECT_TRUE(call.aborted());
  EXPECT_TRUE(hanging->all_receivers_dropped());
  for (int i = 0; i < 100; ++i) loop.poll();
  EXPECT_EQ(hanging->requests(), 2u);
}

TEST(SpawnResultsTest, Layout) {
  types::SubAgentResult ok{"find", "found it", {7, 8}, 3, false};
  types::SubAgentResult bad{"other", "Sub-agent error: x", {}, 0, true};
  types::SubAgentResult empty_ok{"limit", "", {1, 1}, 200, false};

  struct Case {
    const char* label;
    std::vector<types::SubAgentResult> results;
    std::string content;
    bool is_error;
  };
  const Case cases[] = {
      {"one ok", {ok}, "## find [OK]\nfound it\n[turns: 3 | tokens: 7 in / 8 out]", false},
      {"one failed",
       {bad},
       "## other [ERROR]\nSub-agent error: x\n[turns: 0 | tokens: 0 in / 0 out]",
       true},
      {"empty output still OK",
       {empty_ok},
       "## limit [OK]\n\n[turns: 200 | tokens: 1 in / 1 out]",
       false},
      {"failed then ok",
       {bad, ok},
       "## other [ERROR]\nSub-agent error: x\n[turns: 0 | tokens: 0 in / 0 out]\n\n---\n\n"
       "## find [OK]\nfound it\n[turns: 3 | tokens: 7 in / 8 out]",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = format_spawn_results(c.results);
    EXPECT_EQ(result.content, c.content);
    EXPECT_EQ(result.is_error, c.is_error);
  }
}

TEST(SubAgentConfigTest, ChangesOnlyTheSubAgentSettings) {
  config::Config parent;
  parent.model = "m";
  parent.system_prompt = "assembled";
  parent.max_turns = 3;
  parent.max_tokens = 100;
  parent.session.enabled = true;
  parent.tools.auto_approve = false;
  parent.compact.context_window = 1234;
  parent.hooks.pre_tool_use.push_back({.name = "h", .command = "true"});

  types::SubAgentConfig task{"n", "p", std::nullopt, 200, 4096};
  auto kept = sub_agent_config(parent, task);
  EXPECT_EQ(kept.max_turns, std::optional<std::uint64_t>(200));
  EXPECT_EQ(kept.max_tokens, 4096u);
  EXPECT_EQ(kept.system_prompt, std::optional<std::string>("assembled"));
  EXPECT_FALSE(kept.session.enabled);
  EXPECT_TRUE(kept.tools.auto_approve);
  // Everything else is the parent's.
  auto expected = parent;
  expected.max_turns = 200;
  expected.max_tokens = 4096;
  expected.session.enabled = false;
  expected.tools.auto_approve = true;
  EXPECT_EQ(kept, expected);

  task.system_prompt = "own prompt";
  EXPECT_EQ(sub_agent_config(parent, task).system_prompt, std::optional<std::string>("own prompt"));
}

TEST(BuildToolRegistryTest, SixToolsInFixedOrderFilteredByExactName) {
  const std::filesystem::path cwd = "/tmp";
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, {"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob"}},
      {{"Glob", "Read"}, {"Read", "Glob"}},
      {{"grep", "Skill", "Spawn"}, {}},
      {{"Edit", "Edit"}, {"Edit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allowed));
    EXPECT_EQ(build_tool_registry(c.allowed, cwd).tool_names(), c.names);
  }
}

TEST(SpawnToolTest, DeclaredShape) {
  config::Config config;
  SpawnTool tool(std::make_shared<const AgentSpawner>(config, "/tmp", nullptr));
  EXPECT_EQ(tool.name(), "Spawn");
  EXPECT_EQ(tool.description(),
            "Spawn one or more sub-agents to handle tasks in parallel. Each sub-agent has its own "
            "conversation context and tool access.\n\n- Maximum 5 sub-agents per call.\n- Each "
            "sub-agent runs up to 200 conversation turns with a 4096 token output limit.\n- Use "
            "for independent, parallelizable tasks (e.g., searching different modules, running "
            "separate analyses).\n- Do NOT use for tasks that need shared state or sequential "
            "coordination.");
  const base::Json want = {
      {"type", "object"},
      {"required", {"tasks"}},
      {"properties",
       {{"tasks",
         {{"type", "array"},
          {"description", "List of tasks for sub-agents to execute in parallel"},
          {"items",
           {{"type", "object"},
            {"required", {"name", "prompt"}},
            {"properties",
             {{"name",
               {{"type", "string"}, {"description", "Short descriptive name for the task"}}},
              {"prompt",
               {{"type", "string"},
                {"description", "The task description / prompt for the sub-agent"}}}}}}}}}}}};
  EXPECT_EQ(tool.input_schema(), want);
  EXPECT_FALSE(tool.is_concurrency_safe(base::Json::object()));
  EXPECT_TRUE(tool.is_deferred());
  EXPECT_EQ(tool.category(), types::ToolCategory::Exec);
  EXPECT_EQ(tool.max_result_size(), 50000u);
  EXPECT_EQ(tool.context_modifier_for(base::Json::object()), std::nullopt);
  EXPECT_EQ(tool.skill_hooks_for(base::Json::object()), std::nullopt);

  // 80 bytes at most, never splitting a character: 79 ASCII bytes and a
  // two-byte character do not fit, so the character goes.
  const std::string long_task = std::string(79, 'x') + "\xC3\xA9" + "tail";
  struct Case {
    base::Json input;
    std::string want;
  };
  const Case cases[] = {
      {{{"task", "short job"}}, "Spawn: short job"},
      {{{"task", long_task}}, "Spawn: " + std::string(79, 'x')},
      {{{"task", std::string(100, 'y')}}, "Spawn: " + std::string(80, 'y')},
      {{{"tasks", {spawner_task("a", "b")}}}, "Spawn: sub-agent"},
      {{{"task", 5}}, "Spawn: sub-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(tool.describe(c.input), c.want);
  }
}

}  // namespace
}  // namespace quro::agent
