// The readers of a conversation's stored columns, the workspace rules and
// the session context builder over a real, migrated database.
#include "quroui_conversation/session_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/testing.h"
#include "quroui_conversation/create_steps_test_support.h"

namespace quroui::conversation {
namespace {
namespace session_context_test {

namespace fs = std::filesystem;
using ai_agent::AcpSessionBuildContext;
using ai_agent::BuildTaskOptions;
using api_types::AcpBuildExtra;
using base::Json;
using db::models::ConversationRow;
using Kind = ConversationError::Kind;

ConversationRow row_of(std::string id, std::string type, std::string extra,
                       std::optional<std::string> model = std::nullopt) {
  ConversationRow row;
  row.id = std::move(id);
  row.user_id = "u1";
  row.name = "Chat";
  row.type = std::move(type);
  row.extra = std::move(extra);
  row.model = std::move(model);
  row.source = "desktop";
  return row;
}

const AcpSessionBuildContext& acp_of(const BuildTaskOptions& options) {
  return std::get<AcpSessionBuildContext>(options.kind);
}

// --- readers -------------------------------------------------------------------------

TEST(ParseExtra, ReadsOneValueOfAnyKindAndRefusesTheRest) {
  for (const char* text : {"{}", "  {\"a\":1}\n", "null", "[1]", "\"s\""}) {
    auto parsed = parse_extra(row_of("c1", "acp", text));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, Json::parse(text)) << text;
  }
  for (const char* text : {"", "{\"a\":", "{} x", "{'a':1}"}) {
    auto parsed = parse_extra(row_of("c1", "acp", text));
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), Kind::Internal) << text;
    EXPECT_TRUE(parsed.error().reason().starts_with("Invalid extra JSON: ")) << text;
    EXPECT_GT(parsed.error().reason().size(), std::string("Invalid extra JSON: ").size());
  }
}

TEST(AcpBuildExtraRead, AcceptsAndRefusesAsStored) {
  struct Case {
    const char* extra;
    bool ok;
    const char* error_part;  // in the message (or the path, prefixed "@")
  };
  const Case cases[] = {
      {R"({})", true, ""},
      {R"({"mcp_server_ids":null,"sessionMode":"x","customAgentId":"y"})", true, ""},
      {R"(["a","b"])", true, ""},
      {R"(null)", false, "struct AcpBuildExtra"},
      {R"(7)", false, "struct AcpBuildExtra"},
      {R"({"skills":null})", false, "@/skills"},
      {R"({"skills":[1]})", false, "@/skills/0"},
      {R"({"session_mcp_servers":null})", false, "@/session_mcp_servers"},
      {R"({"team_mcp_stdio_config":{"team_id":"t","port":1,"slot_id":"s","binary_path":"b"}})",
       false, "missing field `token`"},
      {R"([null,null,null,null,null,null,[],null,null,null,null,null,null,null,null,[],null,"x"])",
       false, "fewer elements in array"},
      // Of two faulty keys the one with the smaller name is reported,
      // whatever the declaration order.
      {R"({"backend":5,"agent_name":5})", false, "@/agent_name"},
      {R"({"user_id":5,"cron_job_id":5,"skills":"a"})", false, "@/cron_job_id"},
  };
  for (const auto& c : cases) {
    auto read = base::read_value<AcpBuildExtra>(Json::parse(c.extra));
    ASSERT_EQ(read.has_value(), c.ok) << c.extra;
    if (c.ok) continue;
    std::string_view part = c.error_part;
    if (part.starts_with('@')) {
      EXPECT_EQ(read.error().path, part.substr(1)) << c.extra << ": " << read.error().message;
    } else {
      EXPECT_NE(read.error().message.find(part), std::string::npos)
          << c.extra << ": " << read.error().message;
    }
  }
  auto empty = base::read_value<AcpBuildExtra>(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->agent_id || empty->backend || empty->session_mode || empty->user_id ||
               empty->mcp_server_ids || empty->team_mcp_stdio_config || empty->cron_job_id);
  EXPECT_TRUE(empty->skills.empty() && empty->session_mcp_servers.empty());
  auto positional = base::read_value<AcpBuildExtra>(Json::parse(R"(["a","b"])"));
  EXPECT_EQ(positional->agent_id, "a");
  EXPECT_EQ(positional->backend, "b");
  EXPECT_FALSE(positional->cli_path);
}

TEST(ParseStringArray, OnlyArraysOfStrings) {
  struct Case {
    const char* value;  // nullptr: absent
    std::optional<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {"\"a\"", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"[\"a\",1]", std::nullopt},
      {"[]", std::vector<std::string>{}},
      {"[\"b\",\"a\",\"b\",\"\"]", std::vector<std::string>{"b", "a", "b", ""}},
  };
  for (const auto& c : cases) {
    std::optional<Json> value;
    if (c.value != nullptr) value = Json::parse(c.value);
    EXPECT_EQ(parse_string_array(value ? &*value : nullptr), c.expected)
        << (c.value ? c.value : "absent");
  }
}

TEST(NormalizeCronAlias, FillsOnlyAnAbsentSlotFromANonEmptyAlias) {
  struct Case {
    const char* extra;
    std::optional<std::string> slot;
    std::optional<std::string> expected;
    bool logged;
  };
  const Case cases[] = {
      {R"({"cronJobId":" job "})", std::nullopt, " job ", true},
      {R"({"cronJobId":"job"})", "", "", false},
      {R"({"cronJobId":"job"})", "own", "own", false},
      {R"({"cronJobId":""})", std::nullopt, std::nullopt, false},
      {R"({"cronJobId":5})", std::nullopt, std::nullopt, false},
      {R"(["job"])", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs;
    auto slot = c.slot;
    normalize_cron_alias(row_of("c9", "acp", c.extra), Json::parse(c.extra), slot);
    EXPECT_EQ(slot, c.expected) << c.extra;
    auto lines = logs.with_message("session_context: normalized legacy cronJobId alias");
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.extra;
    if (c.logged) {
      EXPECT_EQ(lines[0].level, "debug");
      EXPECT_EQ(lines[0].target, kSessionContextTarget);
      EXPECT_EQ(lines[0].fields["conversation_id"], "c9");
    }
  }
}

TEST(ProviderModelFromRow, StrictThenLenientReading) {
  struct Case {
    std::optional<std::string> model;
    common::ProviderWithModel expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"not json", {}},
      {R"({"provider_id":"p","model":"m","use_model":"u"})", {"p", "m", "u"}},
      // The camelCase key is not part of the strict record.
      {R"({"provider_id":"p","model":"m","useModel":"u"})", {"p", "m", std::nullopt}},
      {R"({"providerId":"p","model":"m","useModel":"u"})", {"p", "m", "u"}},
      {R"(["p","m","u"])", {"p", "m", "u"}},
      {R"(["p","m"])", {}},
      {R"(["p","m",null])", {"p", "m", std::nullopt}},
      // An earlier present key decides even when it is unusable.
      {R"({"provider_id":5,"providerId":"p","model":"m"})", {}},
      {R"({"id":"p","model":5})", {"p", "", std::nullopt}},
      {R"({"provider_id":"","model":"m"})", {"", "m", std::nullopt}},
      {R"({"providerId":"","model":"m"})", {}},
      {R"({"id":"p","use_model":5,"useModel":"u"})", {"p", "", std::nullopt}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    auto row = row_of("c1", "acp", "{}", c.model);
    EXPECT_EQ(provider_model_from_conversation_row(row), c.expected) << c.model.value_or("<null>");
  }
}

TEST(ContextAccessors, BackendOnlyWhenNotEmpty) {
  struct Case {
    std::optional<std::string> backend;
    std::optional<Json> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" ", Json(" ")},
      {"claude", Json("claude")},
  };
  for (const auto& c : cases) {
    BuildTaskOptions options;
    AcpSessionBuildContext acp;
    acp.extra.backend = c.backend;
    options.kind = std::move(acp);
    options.skills = {"b", "a"};
    EXPECT_EQ(context_backend_value(options), c.expected) << c.backend.value_or("<absent>");
    EXPECT_EQ(context_skill_names(options), (std::vector<std::string>{"b", "a"}));
  }
}

// --- retired runtimes, workspace rules -------------------------------------------------

TEST(RejectDeprecatedRuntimeRow, OnlyKnownTypesOtherThanAcpAreArchived) {
  for (const char* type : {"acp", "ACP", "something"}) {
    EXPECT_TRUE(reject_deprecated_runtime_row(row_of("c1", type, "{}"))) << type;
  }
  for (const char* type : {"gemini", "qurors", "codex", "openclaw-gateway", "nanobot", "remote"}) {
    base::testing::LogCapture logs;
    auto refused = reject_deprecated_runtime_row(row_of("c1", type, "{}"));
    ASSERT_FALSE(refused) << type;
    EXPECT_EQ(refused.error(),
              ConversationError::archived("c1", std::string(kArchivedConversationReason)));
    EXPECT_EQ(refused.error().to_api_error().status(), 410u);
    auto lines = logs.with_message("Rejected deprecated runtime conversation");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields["agent_type"], type);
    EXPECT_EQ(lines[0].fields["conversation_id"], "c1");
  }
}

TEST(SameWorkspacePath, ComparesComponentsLexically) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/w/conversations/acp-temp-1", "/w/conversations/acp-temp-1/", true},
      {"/w/conversations/acp-temp-1", "/w//conversations/./acp-temp-1", true},
      {"/w/c", "/w/c//", true},
      {"./w/c", "w/c", false},
      {"./w/c", "././w/c", true},
      {"/w/c", "w/c", false},
      {"/w/x/../c", "/w/c", false},
      {"/w/C", "/w/c", false},
      {" /w/c", "/w/c", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_workspace_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_workspace_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(ExpectedAutoWorkspacePath, LabelByTypeAndBackend) {
  struct Case {
    common::AgentType type;
    std::optional<Json> backend;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {common::AgentType::Acp, Json("claude"), "/w/conversations/claude-temp-c1"},
      {common::AgentType::Acp, Json(""), "/w/conversations/acp-temp-c1"},
      {common::AgentType::Acp, Json(5), "/w/conversations/acp-temp-c1"},
      {common::AgentType::Acp, std::nullopt, "/w/conversations/acp-temp-c1"},
      {common::AgentType::Acp, Json(" Claude "), "/w/conversations/ Claude -temp-c1"},
      {common::AgentType::Codex, Json("claude"), "/w/conversations/codex-temp-c1"},
      // A label that cannot be one directory name has no workspace.
      {common::AgentType::Acp, Json("../x"), std::nullopt},
      {common::AgentType::Acp, Json(std::string("a\0b", 3)), std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = expected_auto_workspace_path("/w", "c1", c.type, c.backend ? &*c.backend : nullptr);
    std::optional<std::string> text;
    if (path) text = path->string();
    EXPECT_EQ(text, c.expected) << (c.backend ? c.backend->dump() : "absent");
  }
}

TEST(MapWorkspaceValidationError, EmptyIsBadRequestTheRestUnavailable) {
  using E = common::WorkspacePathValidationError;
  EXPECT_EQ(map_runtime_workspace_validation_error(E::empty()),
            ConversationError::bad_request("Workspace directory is empty"));
  for (auto error : {E::not_found("/a"), E::not_a_directory("/a"),
                     E::inaccessible("/a", "Permission denied (os error 13)")}) {
    auto mapped = map_runtime_workspace_validation_error(error);
    EXPECT_EQ(mapped, ConversationError::workspace_path_runtime_unavailable("/a"));
    EXPECT_EQ(mapped.error_code(), "WORKSPACE_PATH_RUNTIME_UNAVAILABLE");
  }
}

TEST(DecodePersistedSessionState, KeepsOnlyWhollyReadableParts) {
  struct Case {
    std::optional<std::string> selections;
    std::optional<std::string> usage;
    ai_agent::ConfigSelections expected_selections;
    bool usage_present;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, false},
      {R"({"a":"x","b":"y"})", R"({"used":5,"size":10})", {{"a", "x"}, {"b", "y"}}, true},
      {R"({"a":"x","b":2})", R"({"used":"5","size":10})", {}, false},
      {"not json", "not json", {}, false},
      {R"(["a"])", "null", {}, false},
  };
  for (const auto& c : cases) {
    db::PersistedSessionState stored{"mode", std::nullopt, c.selections, c.usage};
    auto decoded = decode_persisted_session_state(stored);
    EXPECT_EQ(decoded.current_mode_id, "mode");
    EXPECT_FALSE(decoded.current_model_id);
    EXPECT_EQ(decoded.config_selections, c.expected_selections) << c.selections.value_or("-");
    EXPECT_EQ(decoded.context_usage.has_value(), c.usage_present) << c.usage.value_or("-");
    if (c.usage_present) {
      EXPECT_EQ(decoded.context_usage->used, 5u);
      EXPECT_EQ(decoded.context_usage->size, 10u);
    }
  }
}

// --- the builder over a database -------------------------------------------------------

class SessionContextBuilderTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    agents_ = std::make_shared<db::SqliteAgentMetadataRepository>(*db_);
    sessions_ = std::make_shared<db::SqliteAcpSessionRepository>(*db_);
    work_dir_ = dir() / "work";
    fs::create_directories(work_dir_);
  }

  SessionContextBuilder builder() const { return {work_dir_, *agents_, *sessions_}; }

  ConversationResult<BuildTaskOptions> build(const ConversationRow& row,
                                             std::optional<std::string> workspace = std::nullopt) {
    auto b = builder();
    return run(b.build_with_workspace_override(row, std::move(workspace)));
  }
  ConversationResult<ai_agent::WorkspaceContext> resolve(
      const ConversationRow& row, std::optional<std::string> passed = std::nullopt) {
    auto extra = parse_extra(row);
    EXPECT_TRUE(extra);
    auto type = base::from_wire_name<common::AgentType>(row.type).value_or(common::AgentType::Acp);
    return builder().resolve_workspace(row, type, *extra, passed);
  }

  fs::path auto_dir(std::string_view label, std::string_view id) const {
    return work_dir_ / "conversations" / (std::string(label) + "-temp-" + std::string(id));
  }
  std::string text(const fs::path& p) const { return p.string(); }

  void seed_session(const std::string& id, const char* session_id, const char* config) {
    if (session_id != nullptr) {
      exec(
          "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, "
          "session_id, session_config) VALUES (?, 'claude', 'builtin', 'a', ?, ?)",
          id, std::string(session_id), std::string(config));
    } else {
      exec(
          "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, "
          "session_config) VALUES (?, 'claude', 'builtin', 'a', ?)",
          id, std::string(config));
    }
  }
  std::string first_builtin(const std::string& backend) {
    return one<std::string>(
               "SELECT id FROM agent_metadata WHERE backend = ? AND agent_source = 'builtin' "
               "ORDER BY sort_order, name LIMIT 1",
               backend)
        .value_or("");
  }

  std::shared_ptr<db::SqliteAgentMetadataRepository> agents_;
  std::shared_ptr<db::SqliteAcpSessionRepository> sessions_;
  fs::path work_dir_;
};

TEST_F(SessionContextBuilderTest, ResolvesPassedStoredAndAutomaticWorkspaces) {
  const fs::path custom = dir() / "custom dir";
  fs::create_directories(custom);
  const fs::path file = dir() / "plain.txt";
  std::ofstream(file) << "x";
  const std::string auto_c1 = text(auto_dir("acp", "c1"));
  auto extra_with = [](const std::string& workspace) {
    return Json{{"workspace", workspace}}.dump();
  };

  struct Case {
    const char* name;
    std::string extra;
    std::optional<std::string> passed;
    std::optional<std::string> workspace;  // absent: the build fails
    bool is_custom;
    std::string error_code;
    std::string error_path;
  };
  const std::vector<Case> cases = {
      {"passed with blanks", "{}", "  " + text(custom) + "\t", text(custom), true, "", ""},
      {"passed blank is ignored", "{}", "   ", auto_c1, false, "", ""},
      {"passed missing, nothing else tried", extra_with(text(custom)), " /nope ", std::nullopt,
       false, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", "/nope"},
      {"stored directory", extra_with(text(custom)), std::nullopt, text(custom), true, "", ""},
      {"stored automatic, missing, trailing separator", extra_with(auto_c1 + "/"), std::nullopt,
       auto_c1 + "/", false, "", ""},
      {"stored elsewhere, missing", extra_with("/no/such/dir"), std::nullopt, std::nullopt, false,
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", "/no/such/dir"},
      {"stored regular file", extra_with(text(file)), std::nullopt, std::nullopt, false,
       "WORKSPACE_PATH_RUNTIME_UNAVAILABLE", text(file)},
      {"stored blanks", extra_with("  "), std::nullopt, std::nullopt, false, "BAD_REQUEST", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve(row_of("c1", "acp", c.extra), c.passed);
    if (!c.workspace) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().error_code(), c.error_code);
      if (!c.error_path.empty()) {
        EXPECT_EQ(resolved.error().reason(), c.error_path);
      }
      if (c.error_code == "BAD_REQUEST") {
        EXPECT_EQ(resolved.error().reason(), "Workspace directory is empty");
      }
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(resolved->workspace, *c.workspace);
    EXPECT_EQ(resolved->is_custom, c.is_custom);
    const Json extra = Json::parse(c.extra);
    EXPECT_EQ(resolved->persisted_workspace, extra.value("workspace", std::string()));
  }
  // Only the blank passed-in case made the automatic workspace; the stored
  // automatic one that was missing was accepted, not recreated.
  EXPECT_TRUE(fs::is_directory(auto_c1));
  fs::remove(auto_c1);
  auto again = resolve(row_of("c1", "acp", extra_with(auto_c1)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_custom);
  EXPECT_FALSE(fs::exists(auto_c1));
}

TEST_F(SessionContextBuilderTest, PassedWorkspaceEqualToTheAutomaticOneIsStillCustom) {
  fs::create_directories(auto_dir("claude", "c2"));
  auto resolved =
      resolve(row_of("c2", "acp", R"({"backend":"claude"})"), text(auto_dir("claude", "c2")));
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->is_custom);
}

TEST_F(SessionContextBuilderTest, MakesTheAutomaticWorkspaceOnceAndReportsItsLabel) {
  for (const char* extra :
       {R"({"backend":"claude","workspace":""})", R"({"backend":"claude","workspace":5})"}) {
    SCOPED_TRACE(extra);
    for (int round = 0; round < 2; ++round) {
      auto resolved = resolve(row_of("c3", "acp", extra));
      ASSERT_TRUE(resolved) << resolved.error().to_string();
      EXPECT_EQ(resolved->workspace, text(auto_dir("claude", "c3")));
      EXPECT_FALSE(resolved->is_custom);
      EXPECT_EQ(resolved->persisted_workspace, "");
      EXPECT_TRUE(fs::is_directory(auto_dir("claude", "c3")));
    }
  }
}

TEST_F(SessionContextBuilderTest, BackendThatCannotNameADirectoryMakesNothing) {
  auto refused = resolve(row_of("c4", "acp", R"({"backend":"../../escape"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::BadRequest);
  EXPECT_FALSE(fs::exists(work_dir_ / "conversations"));
  EXPECT_FALSE(fs::exists(dir() / "escape-temp-c4"));
  // A folder the user chose is still usable with such a backend.
  const fs::path custom = dir() / "chosen";
  fs::create_directories(custom);
  auto chosen =
      resolve(row_of("c4", "acp", Json{{"backend", "a/b"}, {"workspace", text(custom)}}.dump()));
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_TRUE(chosen->is_custom);
}

TEST_F(SessionContextBuilderTest, AutomaticWorkspaceThatCannotBeMadeIsInternal) {
  fs::remove_all(work_dir_);
  std::ofstream(work_dir_) << "a file where the work directory should be";
  auto failed = resolve(row_of("c5", "acp", "{}"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Internal);
  EXPECT_TRUE(failed.error().reason().starts_with("Failed to create workspace: "))
      << failed.error().reason();
}

TEST_F(SessionContextBuilderTest, PlainExtraBuildsDefaults) {
  auto row = row_of("c6", "acp", "{}", R"({"provider_id":"p","model":"m"})");
  auto built = build(row);
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& acp = acp_of(*built);
  EXPECT_EQ(acp.extra.user_id, "u1");
  EXPECT_FALSE(acp.extra.agent_id || acp.extra.backend || acp.extra.session_mode);
  EXPECT_FALSE(acp.session_id);
  EXPECT_FALSE(acp.persisted_state);
  EXPECT_FALSE(acp.team);
  EXPECT_FALSE(acp.has_team_binding);
  EXPECT_TRUE(built->skills.empty());
  EXPECT_FALSE(built->team);
  EXPECT_EQ(built->conversation.id, "c6");
  EXPECT_EQ(built->conversation.user_id, "u1");
  EXPECT_EQ(built->conversation.source, "desktop");
  EXPECT_EQ(built->conversation.agent_type, common::AgentType::Acp);
  EXPECT_EQ(built->model, (common::ProviderWithModel{"p", "m", std::nullopt}));
  EXPECT_EQ(built->workspace.workspace, text(auto_dir("acp", "c6")));
  EXPECT_FALSE(built->workspace.is_custom);
}

TEST_F(SessionContextBuilderTest, EveryFailureHasItsText) {
  const std::string bad_team_config =
      R"("team_mcp_stdio_config":{"team_id":"t","port":1,"slot_id":"s","binary_path":"b"})";
  struct Case {
    const char* name;
    std::string type;
    std::string extra;
    Kind kind;
    std::string prefix;
    bool workspace_made;
  };
  const std::vector<Case> cases = {
      {"unknown type", "ACP", "{}", Kind::Internal, "Invalid enum value 'ACP': ", false},
      {"retired type", "gemini", "{}", Kind::Archived, std::string(kArchivedConversationReason),
       false},
      {"extra not JSON", "acp", "{", Kind::Internal, "Invalid extra JSON: ", false},
      {"team keys", "acp", "{\"teamId\":\"t1\"," + bad_team_config + "}", Kind::BadRequest,
       "Invalid Team runtime context: ", true},
      {"same without team", "acp", "{" + bad_team_config + "}", Kind::BadRequest,
       "Invalid ACP build options: ", true},
      {"skills not a list", "acp", R"({"skills":"a"})", Kind::BadRequest,
       "Invalid ACP build options: ", true},
      {"custom source", "acp", R"({"agent_source":"custom","backend":"claude"})", Kind::BadRequest,
       "ACP non-builtin agent requires agent_id in extra", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_dir_ / "conversations");
    auto built = build(row_of("c7", c.type, c.extra));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), c.kind);
    EXPECT_TRUE(built.error().reason().starts_with(c.prefix)) << built.error().reason();
    if (c.kind == Kind::Archived) {
      EXPECT_EQ(built.error().id(), "c7");
    }
    EXPECT_EQ(fs::exists(work_dir_ / "conversations"), c.workspace_made);
  }
}

TEST_F(SessionContextBuilderTest, DatabaseFailuresHaveTheirTexts) {
  seed_session("c8", "sess", "not json");
  auto state = build(row_of("c8", "acp", "{}"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), Kind::Internal);
  EXPECT_TRUE(state.error().reason().starts_with("Failed to load acp_session runtime state: "))
      << state.error().reason();

  exec("DROP TABLE acp_session");
  auto session = build(row_of("c8", "acp", "{}"));
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().reason().starts_with("Failed to load acp_session row: "))
      << session.error().reason();

  exec("DROP TABLE agent_metadata");
  auto lookup = build(row_of("c8", "acp", R"({"backend":"claude"})"));
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().kind(), Kind::Internal);
  EXPECT_TRUE(lookup.error().reason().starts_with("agent_metadata lookup: "))
      << lookup.error().reason();
}

TEST_F(SessionContextBuilderTest, LegacyBackendFallback) {
  const std::string claude = first_builtin("claude");
  ASSERT_FALSE(claude.empty());
  struct Case {
    const char* extra;
    std::optional<std::string> agent_id;
    const char* log;  // nullptr: no fallback line
  };
  const Case cases[] = {
      {R"({"backend":"claude"})", claude, "session_context: resolved legacy ACP backend fallback"},
      {R"({"backend":"claude","agent_id":""})", claude,
       "session_context: resolved legacy ACP backend fallback"},
      {R"({"backend":"claude","agent_source":5})", claude,
       "session_context: resolved legacy ACP backend fallback"},
      {R"({"backend":"claude","agent_source":null})", claude,
       "session_context: resolved legacy ACP backend fallback"},
      {R"({"backend":"nosuch"})", std::nullopt,
       "session_context: legacy ACP backend fallback left for factory resolution"},
      {R"({"backend":"claude","agent_id":"mine"})", "mine", nullptr},
      {R"({})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    base::testing::LogCapture logs;
    auto built = build(row_of("c9", "acp", c.extra));
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(acp_of(*built).extra.agent_id, c.agent_id);
    std::size_t fallback_lines = 0;
    for (const auto& e : logs.events()) {
      if (e.message.find("backend fallback") == std::string::npos) continue;
      ++fallback_lines;
      EXPECT_EQ(e.message, c.log);
      EXPECT_EQ(e.target, kSessionContextTarget);
      EXPECT_EQ(e.fields["conversation_id"], "c9");
      EXPECT_EQ(e.fields["backend"], Json::parse(c.extra)["backend"]);
    }
    EXPECT_EQ(fallback_lines, c.log ? 1u : 0u);
  }
}

TEST_F(SessionContextBuilderTest, TeamBindingSeedsGapsAndLegacyModeSeed) {
  const std::string team = R"("teamId":"t1","backend":"codex","current_model_id":"tm")";
  struct Case {
    std::string extra;
    std::optional<std::string> backend;
    std::optional<std::string> session_mode;
    std::optional<std::string> model;
    bool has_team;
  };
  const std::vector<Case> cases = {
      // The team keys and the record's keys are the same keys of one
      // object, so the record reads them first; the seed fills what is
      // still empty.
      {"{" + team + "}", "codex", std::nullopt, "tm", true},
      {R"({"teamId":"t1","backend":"","session_mode":""})", std::nullopt, std::nullopt,
       std::nullopt, true},
      {R"({"teamId":"t1","session_mode":"","current_mode_id":"legacy"})", std::nullopt, "legacy",
       std::nullopt, true},
      {R"({"teamId":"t1","session_mode":"plan","current_mode_id":"legacy"})", std::nullopt, "plan",
       std::nullopt, true},
      {R"({"session_mode":"","current_mode_id":"legacy"})", std::nullopt, "", std::nullopt, false},
      {R"({"current_mode_id":"legacy"})", std::nullopt, "legacy", std::nullopt, false},
      {R"({"teamId":"  ","backend":"claude"})", "claude", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto built = build(row_of("c10", "acp", c.extra));
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& acp = acp_of(*built);
    EXPECT_EQ(acp.extra.backend, c.backend);
    EXPECT_EQ(acp.extra.session_mode, c.session_mode);
    EXPECT_EQ(acp.extra.current_model_id, c.model);
    EXPECT_EQ(acp.has_team_binding, c.has_team);
    EXPECT_EQ(acp.team.has_value(), c.has_team);
    EXPECT_EQ(built->team, acp.team);
  }
}

TEST_F(SessionContextBuilderTest, TeamMemberWithoutAgentIdFallsBackByItsBackend) {
  const std::string config =
      R"({"team_id":"t1","port":7,"token":"k","slot_id":"s","binary_path":"b"})";
  auto built = build(
      row_of("c11", "acp",
             R"({"teamId":"t1","team_mcp_stdio_config":)" + config + R"(,"backend":"codex"})"));
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& acp = acp_of(*built);
  ASSERT_TRUE(acp.extra.team_mcp_stdio_config);
  EXPECT_EQ(acp.extra.team_mcp_stdio_config->token, "k");
  EXPECT_EQ(acp.extra.agent_id, first_builtin("codex"));
  EXPECT_EQ(acp.team->team_mcp_stdio_config, acp.extra.team_mcp_stdio_config);
}

TEST_F(SessionContextBuilderTest, StoredSessionAndSavedState) {
  struct Case {
    const char* session_id;
    std::string config;
    std::string extra;
    std::optional<std::string> expected_session;
    bool state_present;
    bool seed_logged;
  };
  const std::vector<Case> cases = {
      {nullptr, "{}", R"({"current_model_id":"m1"})", std::nullopt, true, true},
      {"sess-1", R"({"runtime":{"current_model_id":"saved","config_selections":{"a":"x"}}})",
       R"({"current_model_id":"m1"})", "sess-1", true, false},
      {"sess-1", R"({"runtime":{"config_selections":{"a":"x","b":1}}})", R"({})", "sess-1", true,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string id = "s" + std::to_string(n++);
    seed_session(id, c.session_id, c.config.c_str());
    base::testing::LogCapture logs;
    auto built = build(row_of(id, "acp", c.extra));
    ASSERT_TRUE(built) << built.error().to_string();
    const auto& acp = acp_of(*built);
    EXPECT_EQ(acp.session_id, c.expected_session);
    ASSERT_EQ(acp.persisted_state.has_value(), c.state_present);
    EXPECT_EQ(acp.extra.current_model_id, Json::parse(c.extra).contains("current_model_id")
                                              ? std::optional<std::string>("m1")
                                              : std::nullopt);
    EXPECT_EQ(logs.with_message(
                      "session_context: using legacy ACP extra.current_model_id as startup seed")
                  .size(),
              c.seed_logged ? 1u : 0u);
  }
  // Selections with one non-string value give an empty map; a clean object
  // its entries.
  auto clean = build(row_of("s1", "acp", "{}"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(acp_of(*clean).persisted_state->config_selections,
            (ai_agent::ConfigSelections{{"a", "x"}}));
  EXPECT_EQ(acp_of(*clean).persisted_state->current_model_id, "saved");
  auto mixed = build(row_of("s2", "acp", "{}"));
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(acp_of(*mixed).persisted_state->config_selections.empty());

  // No acp_session row at all: no session, no state, the seed is logged.
  base::testing::LogCapture logs;
  auto none = build(row_of("s9", "acp", R"({"current_model_id":"m1"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(acp_of(*none).session_id);
  EXPECT_FALSE(acp_of(*none).persisted_state);
  EXPECT_EQ(
      logs.with_message("session_context: using legacy ACP extra.current_model_id as startup seed")
          .size(),
      1u);
}

TEST_F(SessionContextBuilderTest, SkillsAndCronAlias) {
  auto built = build(row_of("c12", "acp", R"({"skills":["b","a"],"cronJobId":"job-1"})"));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(built->skills, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(acp_of(*built).extra.skills, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(acp_of(*built).extra.cron_job_id, "job-1");
}

TEST_F(SessionContextBuilderTest, OnlyTheAppsOwnConversationsCanAnswerAQuestionAtTheStart) {
  struct Case {
    std::optional<std::string> source;
    std::string extra;
    bool unattended;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"backend":"claude"})", false},
      {"quroui", R"({"backend":"claude"})", false},
      {"", R"({"backend":"claude"})", false},
      {"telegram", R"({"backend":"claude"})", true},
      {"lark", R"({"backend":"claude"})", true},
      {"quroui", R"({"backend":"claude","teamId":"t1"})", true},
      {"quroui", R"({"backend":"claude","cronJobId":"job-1"})", true},
      {"quroui", R"({"backend":"claude","cron_job_id":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.value_or("<none>") + " " + c.extra);
    auto row = row_of("c13", "acp", c.extra);
    row.source = c.source;
    auto built = build(row);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(acp_of(*built).unattended, c.unattended);
  }
}

}  // namespace session_context_test
}  // namespace
}  // namespace quroui::conversation
