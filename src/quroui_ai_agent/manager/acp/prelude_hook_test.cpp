#include "quroui_ai_agent/manager/acp/prelude_hook.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_ai_agent/capability/skill_manager/fake_skill_lister.h"
#include "quroui_ai_agent/manager/acp/fake_acp_connection.h"
#include "quroui_ai_agent/manager/acp/session_core.h"

namespace quroui::ai_agent {
namespace {

using base::testing::LogCapture;
using base::testing::run_task;
using testing::FakeSkillLister;
using testing::listed_skill;

std::shared_ptr<FakeSkillLister> two_skills() {
  return std::make_shared<FakeSkillLister>(std::vector<SkillDefinition>{
      listed_skill("pdf", "Read PDFs"), listed_skill("docx", "Word files")});
}

TEST(ListsNativeSkillsDirs, NeedsAtLeastOneDirectory) {
  api_types::AgentMetadata agent;
  EXPECT_FALSE(lists_native_skills_dirs(agent));
  agent.native_skills_dirs.emplace();
  EXPECT_FALSE(lists_native_skills_dirs(agent));
  agent.native_skills_dirs->push_back(".claude/skills");
  EXPECT_TRUE(lists_native_skills_dirs(agent));
}

// How the agent and the skill listing are set up for one case.
enum class AgentSetup {
  Plain,           // no native skill directories
  FailingListing,  // no native skill directories; the listing fails
  NativeAuto,      // native skill directories, automatic workspace
  NativeCustom,    // native skill directories, custom workspace
};

TEST(ApplySessionNewPrelude, DecidesWhatTheFirstPromptCarries) {
  const std::string rules_only = "[Assistant Rules]\nR\n[/Assistant Rules]\n\nhi";
  const std::string pdf_index = std::string(testing::kSkillsIndexHead) + "- **pdf**: Read PDFs";
  const std::string rules_pdf = "[Assistant Rules]\nR\n" + pdf_index + "\n[/Assistant Rules]\n\nhi";
  const std::string pdf_only = "[Assistant Rules]\n" + pdf_index + "\n[/Assistant Rules]\n\nhi";
  using enum AgentSetup;
  struct Case {
    const char* what;
    bool pending;
    std::optional<std::string> rules;
    std::vector<std::string> names;
    AgentSetup setup;
    std::string expected;
    int listings;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"not the first prompt",                  false, "R",          {"pdf"},         Plain,          "hi",       0},
      {"no rules, no skills",                   true,  std::nullopt, {},              Plain,          "hi",       0},
      {"empty rules, no skills",                true,  "",           {},              Plain,          "hi",       0},
      {"rules, no skill names",                 true,  "R",          {},              Plain,          rules_only, 0},
      {"rules and skills, unknown name skipped",true,  "R",          {"pdf", "nope"}, Plain,          rules_pdf,  1},
      {"skills without rules",                  true,  std::nullopt, {"pdf"},         Plain,          pdf_only,   1},
      {"skills with empty rules",               true,  "",           {"pdf"},         Plain,          pdf_only,   1},
      {"no known skill, no rules",              true,  std::nullopt, {"nope"},        Plain,          "hi",       1},
      {"native dirs: rules only, no listing",   true,  "R",          {"pdf"},         NativeAuto,     rules_only, 0},
      {"native dirs, no rules",                 true,  std::nullopt, {"pdf"},         NativeAuto,     "hi",       0},
      {"native dirs, empty rules",              true,  "",           {"pdf"},         NativeAuto,     "hi",       0},
      {"native dirs, custom, no match",         true,  "R",          {"nope"},        NativeCustom,   rules_only, 1},
      {"native dirs, custom, match",            true,  "R",          {"pdf"},         NativeCustom,   rules_pdf,  1},
      {"listing fails: rules only",             true,  "R",          {"pdf"},         FailingListing, rules_only, 1},
      {"listing fails, no rules",               true,  std::nullopt, {"pdf"},         FailingListing, "hi",       1},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto lister = two_skills();
    if (c.setup == FailingListing) lister->answer = std::unexpected(std::string("scan failed"));
    AcpSkillManager skills(lister);
    AcpSession session;
    session.prelude_pending = c.pending;
    const PreludeSettings settings{
        .preset_context = c.rules,
        .skill_names = c.names,
        .native_skills_dirs = c.setup == NativeAuto || c.setup == NativeCustom,
        .custom_workspace = c.setup == NativeCustom};
    LogCapture logs;
    EXPECT_EQ(run_task(apply_session_new_prelude(session, skills, settings, "hi")), c.expected)
        << c.what;
    EXPECT_EQ(lister->calls, c.listings) << c.what;
    EXPECT_FALSE(session.prelude_pending) << c.what;
    EXPECT_EQ(logs.with_message("discover_by_names: list_available_skills failed").size(),
              c.setup == FailingListing ? 1u : 0u)
        << c.what;
  }
}

// Appends its tag, so that the order of the hooks shows in the result.
class TaggingHook final : public PreSendHook {
 public:
  explicit TaggingHook(std::string tag) : tag_(std::move(tag)) {}
  base::Task<std::string> pre_send(PreSendContext&, std::string text) override {
    co_return text + tag_;
  }

 private:
  std::string tag_;
};

// An agent's session behind its lock, with the pipeline the agent installs.
struct PipelineHarness {
  std::shared_ptr<FakeSkillLister> lister = two_skills();
  std::shared_ptr<AcpSkillManager> skills = AcpSkillManager::make(lister);
  AcpSessionCore core{
      AcpSession{}, std::make_shared<session_testing::FakeAcpConnection>(), {}, "conv-1", {}};
  PreludeSettings settings{.preset_context = "R", .skill_names = {"docx"}};
  PromptPipeline pipeline{{std::make_shared<SessionNewPreludeHook>()}};

  // What a fresh "session/new" leaves behind.
  void open_new_session() { core.session.try_write().value()->prelude_pending = true; }

  // The turn path: the prompt prepared under the session write lock.
  std::string send(std::string message) {
    return run_task([](PipelineHarness& h, std::string m) -> base::Task<std::string> {
      auto session = co_await h.core.session.write();
      PreSendContext context{*session, h.settings, *h.skills};
      co_return co_await h.pipeline.pre_send(context, std::move(m));
    }(*this, std::move(message)));
  }
};

TEST(PromptPipeline, PreludeOnlyOnTheFirstPromptOfEachNewSession) {
  const std::string prelude = "[Assistant Rules]\nR\n" + std::string(testing::kSkillsIndexHead) +
                              "- **docx**: Word files\n" + "[/Assistant Rules]\n\n";
  PipelineHarness h;
  // A resumed session (no mark): nothing added.
  EXPECT_EQ(h.send("first"), "first");

  h.open_new_session();
  EXPECT_EQ(h.send("hello"), prelude + "hello");
  EXPECT_EQ(h.send("again"), "again");
  EXPECT_EQ(h.lister->calls, 1);

  // A stale id replaced by a new session: the prelude comes once more.
  h.open_new_session();
  EXPECT_EQ(h.send("rebuilt"), prelude + "rebuilt");
  EXPECT_EQ(h.send("next"), "next");
  EXPECT_EQ(h.lister->calls, 2);
}

TEST(PromptPipeline, RunsHooksInListOrderOnEachOthersText) {
  PipelineHarness h;
  h.pipeline.hooks = {std::make_shared<TaggingHook>("+a"),
                      std::make_shared<SessionNewPreludeHook>(),
                      std::make_shared<TaggingHook>("+b")};
  h.settings.skill_names.clear();
  h.open_new_session();
  EXPECT_EQ(h.send("m"), "[Assistant Rules]\nR\n[/Assistant Rules]\n\nm+a+b");
  EXPECT_EQ(h.send("m"), "m+a+b");
  h.pipeline.hooks.clear();
  EXPECT_EQ(h.send("m"), "m");
}

}  // namespace
}  // namespace quroui::ai_agent
