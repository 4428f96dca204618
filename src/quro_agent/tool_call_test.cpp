#include "quro_agent/tool_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/testing.h"
#include "base/utf8.h"

namespace quro::agent {
namespace {

using base::testing::run_task;

const std::string kToolCallTestHint =
    "\n\nThis is a deferred tool \xE2\x80\x94 its full parameter schema was not loaded. Call "
    "ToolSearch to load the schema, then retry.";

// A tool that answers every call with a fixed result and counts its runs.
struct ToolCallFakeSetup {
  std::string name = "Fake";
  types::ToolResult result = types::ToolResult::ok("done");
  bool deferred = false;
  std::size_t max_result_size = tools::kDefaultMaxResultSize;
  std::optional<types::ContextModifier> modifier;
  std::optional<config::HooksConfig> skill_hooks;
  base::Json schema = base::Json{{"type", "object"}, {"required", {"path"}}};
};

class ToolCallFakeTool final : public tools::Tool {
 public:
  explicit ToolCallFakeTool(ToolCallFakeSetup setup) : setup_(std::move(setup)) {}
  std::string name() const override { return setup_.name; }
  std::string description() const override { return "fake"; }
  base::Json input_schema() const override { return setup_.schema; }
  bool is_concurrency_safe(const base::Json&) const override { return false; }
  base::Task<types::ToolResult> execute(base::Json input) const override {
    ++runs;
    last_input = std::move(input);
    co_return setup_.result;
  }
  std::optional<types::ContextModifier> context_modifier_for(const base::Json&) const override {
    return setup_.modifier;
  }
  std::optional<config::HooksConfig> skill_hooks_for(const base::Json&) const override {
    return setup_.skill_hooks;
  }
  std::size_t max_result_size() const override { return setup_.max_result_size; }
  types::ToolCategory category() const override { return types::ToolCategory::Exec; }
  bool is_deferred() const override { return setup_.deferred; }

  mutable std::atomic<int> runs{0};
  mutable base::Json last_input;

 private:
  ToolCallFakeSetup setup_;
};

types::ToolUseBlock tool_call_use(std::string name, base::Json input, std::string id = "call-1") {
  return types::ToolUseBlock{std::move(id), std::move(name), std::move(input), std::nullopt};
}

std::string tool_call_marker(std::size_t n) {
  return "\n\n... [truncated " + std::to_string(n) + " chars] ...\n\n";
}

config::HookDef tool_call_hook(std::string name, std::string command,
                               std::vector<std::string> tool_match = {},
                               std::uint64_t timeout_ms = config::kDefaultHookTimeoutMs) {
  return config::HookDef{
      std::move(name), std::move(tool_match), {}, std::move(command), timeout_ms};
}

TEST(TruncateResultTest, AsciiKeepsHalfTheLimitAtEachEnd) {
  std::string content;
  for (int i = 0; i < 60000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const std::string at_50001 = content.substr(0, 50001);
  EXPECT_EQ(truncate_result(at_50001, 50000),
            at_50001.substr(0, 25000) + tool_call_marker(1) + at_50001.substr(50001 - 25000));
  EXPECT_EQ(truncate_result(content, 50000),
            content.substr(0, 25000) + tool_call_marker(10000) + content.substr(35000));
  const std::string at_limit = content.substr(0, 50000);
  EXPECT_EQ(truncate_result(at_limit, 50000), at_limit);
  EXPECT_EQ(truncate_result("", 0), "");
}

TEST(TruncateResultTest, MultiByteTextIsCutByCharactersNeverInsideOne) {
  struct Row {
    std::vector<std::string> chars;
    std::size_t max;
  };
  auto repeat = [](std::vector<std::string> unit, int times) {
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
  };
  const Row rows[] = {
      {repeat({"\xC3\xA9"}, 11), 21},                                          // é: 22 bytes
      {repeat({"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}, 3), 20},  // 30 bytes
      {repeat({"\xF0\x9F\x98\x80", "b"}, 9), 44},                              // 45 bytes
  };
  for (const auto& row : rows) {
    std::string content;
    for (const auto& c : row.chars) content += c;
    ASSERT_GT(content.size(), row.max);
    const std::size_t half = row.max / 2;
    std::string head, tail;
    for (std::size_t i = 0; i < std::min(half, row.chars.size()); ++i) head += row.chars[i];
    for (std::size_t i = row.chars.size() - std::min(half, row.chars.size()); i < row.chars.size();
         ++i) {
      tail += row.chars[i];
    }
    const std::string out = truncate_result(content, row.max);
    EXPECT_EQ(out, head + tool_call_marker(content.size() - row.max) + tail) << content;
    EXPECT_TRUE(base::is_valid_utf8(out));
  }
}

TEST(DeferredHintTest, AppendedOnlyWhenARequiredStringIsMissing) {
  struct Row {
    const char* what;
    base::Json schema;
    base::Json input;
    bool hint;
  };
  const Row rows[] = {
      {"one of two missing", {{"required", {"path", "mode"}}}, {{"path", "x"}}, true},
      {"all present", {{"required", {"path", "mode"}}}, {{"path", "x"}, {"mode", 1}}, false},
      {"null value still present", {{"required", {"path"}}}, {{"path", nullptr}}, false},
      {"input not an object", {{"required", {"path"}}}, "path", true},
      {"no required member", {{"type", "object"}}, base::Json::object(), false},
      {"required not an array", {{"required", "path"}}, base::Json::object(), false},
      {"only non-string entries", {{"required", {1, true}}}, base::Json::object(), false},
      {"empty required", {{"required", base::Json::array()}}, base::Json::object(), false},
      {"schema not an object", base::Json::array({"path"}), base::Json::object(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(maybe_append_deferred_hint("failed", row.schema, row.input),
              row.hint ? "failed" + kToolCallTestHint : std::string("failed"));
  }
}

TEST(ExecuteSingleTest, SuccessCarriesTheModifierAndCompactedContent) {
  tools::ToolRegistry registry;
  types::ContextModifier modifier{{"Read"}, "other-model", std::nullopt, std::nullopt};
  auto tool = std::make_shared<ToolCallFakeTool>(ToolCallFakeSetup{
      .name = "Fake", .result = types::ToolResult::ok("\x1b[31mred\x1b[0m"), .modifier = modifier});
  registry.register_tool(tool);

  auto safe = run_task(execute_single(registry, tool_call_use("Fake", {{"path", "a"}}, "id-9"),
                                      nullptr, compact::CompactionLevel::Safe, false));
  EXPECT_EQ(safe.result, (types::ToolResultBlock{"id-9", "red", false}));
  EXPECT_EQ(safe.modifier, modifier);
  EXPECT_EQ(tool->last_input, (base::Json{{"path", "a"}}));

  auto off = run_task(execute_single(registry, tool_call_use("Fake", {}), nullptr,
                                     compact::CompactionLevel::Off, false));
  EXPECT_EQ(off.result.content, "\x1b[31mred\x1b[0m");
}

TEST(ExecuteSingleTest, ErrorsGetTheDeferredHintOnlyFromDeferredTools) {
  struct Row {
    const char* what;
    bool deferred;
    base::Json input;
    bool hint;
  };
  const Row rows[] = {
      {"deferred, parameter missing", true, base::Json::object(), true},
      {"deferred, parameter present", true, {{"path", "a"}}, false},
      {"not deferred, parameter missing", false, base::Json::object(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tools::ToolRegistry registry;
    registry.register_tool(std::make_shared<ToolCallFakeTool>(ToolCallFakeSetup{
        .name = "Mcp",
        .result = types::ToolResult::error("bad call"),
        .deferred = row.deferred,
        .modifier = types::ContextModifier{{"X"}, std::nullopt, std::nullopt, std::nullopt}}));
    auto out = run_task(execute_single(registry, tool_call_use("Mcp", row.input), nullptr,
                                       compact::CompactionLevel::Off, false));
    EXPECT_TRUE(out.result.is_error);
    EXPECT_EQ(out.result.content, row.hint ? "bad call" + kToolCallTestHint : "bad call");
    // A failed call never changes the engine.
    EXPECT_EQ(out.modifier, std::nullopt);
  }
}

TEST(ExecuteSingleTest, HintIsCutTogetherWithTheContent) {
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<ToolCallFakeTool>(
      ToolCallFakeSetup{.name = "Mcp",
                       .result = types::ToolResult::error(std::string(100, 'x')),
                       .deferred = true,
                       .max_result_size = 100}));
  auto out = run_task(execute_single(registry, tool_call_use("Mcp", base::Json::object()), nullptr,
                                     compact::CompactionLevel::Off, false));
  EXPECT_TRUE(out.result.content.starts_with(std::string(50, 'x') + "\n\n... [truncated "));
  EXPECT_TRUE(out.result.content.ends_with("to load the schema, then retry."))
      << out.result.content;
}

TEST(ExecuteSingleTest, ToonRewritesUniformArraysAfterTruncation) {
  const std::string rows = R"([{"a":1,"b":"x"},{"a":2,"b":"y"}])";
  struct Row {
    bool toon;
    std::size_t max;
    std::string expected;
  };
  const Row cases[] = {
      {false, 1000, rows},
      {true, 1000, "[2]{a,b}:\n  1,x\n  2,y"},
      // Cut short, the text is no JSON any more and stays as it is.
      {true, 20, truncate_result(rows, 20)},
  };
  for (const auto& c : cases) {
    tools::ToolRegistry registry;
    registry.register_tool(std::make_shared<ToolCallFakeTool>(ToolCallFakeSetup{
        .name = "List", .result = types::ToolResult::ok(rows), .max_result_size = c.max}));
    auto out = run_task(execute_single(registry, tool_call_use("List", {}), nullptr,
                                       compact::CompactionLevel::Off, c.toon));
    EXPECT_EQ(out.result.content, c.expected);
  }
}

TEST(ExecuteSingleTest, UnknownToolIsAnErrorAndLogsBothLines) {
  base::testing::LogCapture logs;
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<ToolCallFakeTool>(ToolCallFakeSetup{.name = "Read"}));
  auto out = run_task(execute_single(registry, tool_call_use("read", {}, "c-7"), nullptr,
                                     compact::CompactionLevel::Full, true));
  EXPECT_EQ(out.result, (types::ToolResultBlock{"c-7", "Unknown tool: read", true}));
  EXPECT_EQ(out.modifier, std::nullopt);

  auto started = logs.with_message("tool execution started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "quro_agent::tool_call");
  EXPECT_EQ(started[0].fields["tool"], "read");
  EXPECT_EQ(started[0].fields["call_id"], "c-7");
  auto completed = logs.with_message("tool execution completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].fields["success"], false);
  EXPECT_TRUE(completed[0].fields["duration_ms"].is_number_unsigned());
}

class ExecuteSingleHooksTest : public ::testing::Test {
 protected:
  config::HookEngine engine(config::HooksConfig hooks) {
    return config::HookEngine(std::move(hooks), std::filesystem::temp_directory_path());
  }
  ToolCallOutcome run(const tools::ToolRegistry& registry, const config::HookEngine& hooks,
                      std::string name) {
    return run_task(execute_single(registry, tool_call_use(std::move(name), {{"path", "p"}}),
                                   &hooks, compact::CompactionLevel::Off, false));
  }
  std::vector<std::string> post_lines() const {
    std::vector<std::string> out;
    for (const auto& e : logs_.with_message("post-tool-use hook output"))
      out.push_back(e.fields["hook_message"].get<std::string>());
    return out;
  }
  base::testing::LogCapture logs_;
  tools::ToolRegistry registry_;
};

TEST_F(ExecuteSingleHooksTest, FailingPreHookBlocksEvenAnUnknownTool) {
  auto hooks = engine({.pre_tool_use = {tool_call_hook("guard", "echo no entry; exit 1")},
                       .post_tool_use = {tool_call_hook("post", "echo ran")}});
  auto out = run(registry_, hooks, "Nope");
  EXPECT_EQ(out.result,
            (types::ToolResultBlock{
                "call-1", "Blocked by hook: Hook 'guard' blocked execution: no entry\n", true}));
  // Nothing runs after a block and no completion is logged.
  EXPECT_TRUE(post_lines().empty());
  EXPECT_TRUE(logs_.with_message("tool execution completed").empty());
}

TEST_F(ExecuteSingleHooksTest, PassingPreHookLetsTheCallThroughAndPostHooksOnlyLog) {
  auto tool = std::make_shared<ToolCallFakeTool>(
      ToolCallFakeSetup{.name = "Write", .result = types::ToolResult::ok("written")});
  registry_.register_tool(tool);
  auto hooks = engine({.pre_tool_use = {tool_call_hook("hi", "echo hi"),
                                        tool_call_hook("only-read", "exit 1", {"Read"})},
                       .post_tool_use = {tool_call_hook("post", "echo \"  out=$TOOL_OUTPUT  \""),
                                         tool_call_hook("bad", "echo failing; exit 3"),
                                         tool_call_hook("quiet", "true")}});

  auto unknown = run(registry_, hooks, "Nope");
  EXPECT_EQ(unknown.result, (types::ToolResultBlock{"call-1", "Unknown tool: Nope", true}));
  EXPECT_EQ(post_lines(),
            (std::vector<std::string>{"[hook:post] out=Unknown tool: Nope", "[hook:bad] failing"}));

  logs_.clear();
  auto written = run(registry_, hooks, "Write");
  EXPECT_EQ(written.result, (types::ToolResultBlock{"call-1", "written", false}));
  EXPECT_EQ(tool->runs, 1);
  EXPECT_EQ(post_lines(),
            (std::vector<std::string>{"[hook:post] out=written", "[hook:bad] failing"}));
  auto completed = logs_.with_message("tool execution completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].fields["success"], true);
}

TEST_F(ExecuteSingleHooksTest, PreHookThatRunsOutOfTimeBlocks) {
  auto tool = std::make_shared<ToolCallFakeTool>(ToolCallFakeSetup{.name = "Write"});
  registry_.register_tool(tool);
  auto hooks = engine({.pre_tool_use = {tool_call_hook("slow", "sleep 5", {}, 50)}});
  auto out = run(registry_, hooks, "Write");
  EXPECT_EQ(out.result.content, "Blocked by hook: Hook timed out after 50ms");
  EXPECT_TRUE(out.result.is_error);
  EXPECT_EQ(tool->runs, 0);
}

TEST(MaybeMergeSkillHooksTest, OnlyAnExactSkillCallMerges) {
  const config::HooksConfig skill_hooks{.pre_tool_use = {tool_call_hook("from-skill", "true")},
                                        .post_tool_use = {tool_call_hook("after", "true")}};
  struct Row {
    const char* what;
    const char* registered;
    const char* called;
    bool merged;
  };
  const Row rows[] = {
      {"skill call", "Skill", "Skill", true},
      {"name differs in case", "Skill", "skill", false},
      {"no Skill tool registered", "Other", "Skill", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    tools::ToolRegistry registry;
    registry.register_tool(std::make_shared<ToolCallFakeTool>(
        ToolCallFakeSetup{.name = row.registered, .skill_hooks = skill_hooks}));
    config::HookEngine hooks({.pre_tool_use = {tool_call_hook("own", "true")}}, "/");
    maybe_merge_skill_hooks(registry, tool_call_use(row.called, {}), &hooks);
    EXPECT_EQ(hooks.hooks().pre_tool_use.size(), row.merged ? 2u : 1u);
    EXPECT_EQ(hooks.hooks().post_tool_use.size(), row.merged ? 1u : 0u);
    // Without a hook engine there is nothing to merge into.
    maybe_merge_skill_hooks(registry, tool_call_use(row.called, {}), nullptr);
  }
}

}  // namespace
}  // namespace quro::agent
