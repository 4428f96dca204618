#include "quroui_team/guide/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quroui_common/crypto.h"

namespace quroui::team::guide {
namespace {

using base::Json;

TEST(GuideToolRequest, BodiesAreReadWithTheirDefaultsOrRejected) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    bool over_limit;
    unsigned status;  // 0: read
    std::string tool;
    Json args;
    std::optional<std::string> conversation_id;
    std::string backend;
    std::string model;
  } cases[] = {
      {"all members", "application/json",
       R"({"tool":"quro_create_team","args":{"summary":"s"},"conversation_id":"c1",)"
       R"("backend":"codex","model":"m","user_id":"someone-else"})",
       false, 0, "quro_create_team", Json{{"summary", "s"}}, "c1", "codex", "m"},
      {"nothing but an object", "application/json", "{}", false, 0, "", nullptr, std::nullopt,
       "claude", ""},
      {"members of other types take the defaults", "application/json; charset=utf-8",
       R"({"tool":1,"conversation_id":7,"backend":2,"model":null})", false, 0, "", nullptr,
       std::nullopt, "claude", ""},
      {"empty strings: no conversation, but an empty backend is kept", "application/json",
       R"({"tool":"team_members","conversation_id":"","backend":"","args":[1]})", false, 0,
       "team_members", Json::array({1}), std::nullopt, "", ""},
      {"no content type", std::nullopt, "{}", false, 415},
      {"text content type", "text/plain", "{}", false, 415},
      {"over the limit", "application/json", "{", true, 413},
      {"not JSON", "application/json", "{\"tool\":", false, 400},
      {"trailing bytes", "application/json", "{} x", false, 400},
      {"JSON but not an object", "application/json", "[1,2]", false, 422},
      {"a string", "application/json", "\"tool\"", false, 422},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> type;
    if (c.content_type) type = *c.content_type;
    auto read = read_guide_tool_request(type, c.body, c.over_limit);
    if (c.status != 0) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().status, c.status) << c.name;
      EXPECT_FALSE(read.error().body.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().body;
    EXPECT_EQ(read->tool, c.tool) << c.name;
    EXPECT_EQ(read->args, c.args) << c.name;
    EXPECT_EQ(read->conversation_id, c.conversation_id) << c.name;
    EXPECT_EQ(read->backend, c.backend) << c.name;
    EXPECT_EQ(read->model, c.model) << c.name;
  }
}

TEST(GuideAuthorisation, OnlyTheNamedConversationsOwnCredentialInABearerHeader) {
  const std::string own = "Bearer " + common::guide_conversation_token("guide-token", "c1");
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> conversation_id;
    bool ok;
  } cases[] = {
      {"its own credential", own, "c1", true},
      {"no header", std::nullopt, "c1", false},
      {"no conversation named", own, std::nullopt, false},
      {"another conversation's id", own, "c2", false},
      {"the guide token itself", "Bearer guide-token", "c1", false},
      {"lower-case scheme", "bearer " + own.substr(7), "c1", false},
      {"scheme alone with a blank", "bearer ", "c1", false},
      {"two blanks", "Bearer  " + own.substr(7), "c1", false},
      {"another scheme", "Basic " + own.substr(7), "c1", false},
      {"a trailing blank", own + " ", "c1", false},
      {"a byte outside visible ASCII", own + "\x01", "c1", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(authorises_guide_call(header, "guide-token", c.conversation_id), c.ok) << c.name;
  }
}

TEST(CreateTeamArgs, SummaryIsRequiredAndNamesTheTeamByItsFirstFiveWords) {
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> team_name;  // none: refused
  } cases[] = {
      {"nine words", Json{{"summary", "Plan and build the new billing export for finance team"}},
       "Plan and build the new"},
      {"an explicit name wins, even empty", Json{{"summary", "a b c"}, {"name", ""}}, ""},
      {"a name that is not a string is ignored", Json{{"summary", "a b"}, {"name", 3}}, "a b"},
      {"fewer than five words", Json{{"summary", "  two   words "}}, "two words"},
      {"exactly five words", Json{{"summary", "one two three four five"}},
       "one two three four five"},
      {"Unicode white space separates words",
       Json{{"summary", "alpha\u00A0beta\u3000gamma\tdelta\ne\u2028f"}},
       "alpha beta gamma delta e"},
      {"all blank", Json{{"summary", " \u00A0 "}}, ""},
      {"empty summary", Json{{"summary", ""}}, ""},
      {"summary not a string", Json{{"summary", 5}}, std::nullopt},
      {"no summary", Json{{"name", "n"}}, std::nullopt},
      {"arguments not an object", Json::array({"summary"}), std::nullopt},
      {"no arguments", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_create_team_args(c.args);
    if (!c.team_name) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error(), "missing required field: summary") << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->name, *c.team_name) << c.name;
    EXPECT_EQ(parsed->summary, c.args["summary"].get<std::string>()) << c.name;
  }
}

TEST(CreateTeamHandoff, SevenSentencesEndingWithTheSummaryAsGiven) {
  const std::string summary = "  Ship it {} now ";
  const std::string text = build_create_team_handoff_next_step(summary);
  const std::string tail = "Task summary: " + summary;
  ASSERT_TRUE(text.ends_with(tail));
  EXPECT_EQ(text.size() - summary.size(), 404u);
  EXPECT_TRUE(
      text.starts_with("Team was created and the UI has switched to the team conversation. "));
  const std::string body = text.substr(0, text.size() - tail.size());
  EXPECT_EQ(std::count(body.begin(), body.end(), '.'), 6) << body;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(GuideModelListing, GeminiIsAppendedOnceToListsOnly) {
  const Json builtin = handle_quro_list_models();
  std::vector<std::string> types;
  for (const auto& entry : builtin["agent_types"]) types.push_back(entry["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"claude", "codex", "gemini"}));
  EXPECT_EQ(builtin["agent_types"][2],
            (Json{{"type", "gemini"}, {"models", {"gemini-2.5-pro", "gemini-2.5-flash"}}}));

  Json with_gemini = {{"agent_types", Json::array({{{"type", "gemini"}, {"models", {"x"}}}})}};
  append_gemini_models(with_gemini, true);
  EXPECT_EQ(with_gemini["agent_types"].size(), 1u);
  EXPECT_EQ(with_gemini["agent_types"][0]["models"], Json::array({"x"}));

  Json not_a_list = {{"agent_types", "none"}};
  append_gemini_models(not_a_list, true);
  EXPECT_EQ(not_a_list, (Json{{"agent_types", "none"}}));
}

TEST(GuideRunScopedTools, OnlyTheToolsThatChangeTheTeamNeedARun) {
  for (const char* tool : {"team_spawn_agent", "team_task_create", "team_task_update",
                           "team_send_message", "team_rename_agent", "team_shutdown_agent"}) {
    EXPECT_TRUE(is_run_scoped_team_tool(tool)) << tool;
  }
  for (const char* tool : {"team_task_list", "team_members", "team_describe_assistant",
                           "team_list_models", "team_", "team_send_message_x"}) {
    EXPECT_FALSE(is_run_scoped_team_tool(tool)) << tool;
  }
}

TEST(GuideAdoptionLocks, OneLockPerConversationWhileHeld) {
  ConversationAdoptionLocks locks;
  auto first = locks.of("c1");
  EXPECT_EQ(locks.of("c1"), first);
  EXPECT_NE(locks.of("c2"), first);
  auto guard = first->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(locks.of("c1")->try_lock()) << "a second caller waits for the first";
  guard.reset();
  first.reset();
  // Nobody holds it any more: a new one is made (the old one is gone).
  auto again = locks.of("c1");
  EXPECT_TRUE(again->try_lock());
}

}  // namespace
}  // namespace quroui::team::guide
