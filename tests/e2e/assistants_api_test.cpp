// /api/assistants and the assistant storage through the real `pellixcore
// --local`: the start-up bootstrap over the database file, checked and
// seeded from outside with the sqlite3 tool, the create, update, delete,
// avatar and import routes, the rule dispatcher of the skill routes and the
// assistant snapshot of a new conversation.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "file_sandbox.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using sqlite::run_sql;

constexpr std::string_view kAssistantsEnv = "QUROUI_BUILTIN_ASSISTANTS_PATH";

class AssistantsApi : public ::testing::Test {
 protected:
  fs::path db_file() const { return dir_.path() / "pellix-backend.db"; }
  std::string sql(const std::string& statements) const { return run_sql(db_file(), statements); }
  // The port is announced before the database is migrated and the
  // assistant storage bootstrapped; the assistant list answers once both
  // are done.
  void start() {
    server_.emplace(ServerProcess::local(dir_.path()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (call("GET", "/api/assistants").status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void stop() { server_.reset(); }
  HttpResult call(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->call(method, target, body);
  }
  // A start that must fail: its status and everything it printed.
  RunResult failed_start() {
    return run_to_exit({"--managed-resources-mode", "bundled", "--local", "--host", "127.0.0.1",
                        "--port", "0", "--data-dir", dir_.path().string()});
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
};

TEST_F(AssistantsApi, StartsKeepTheBuiltinIdentitiesAndAddNoRows) {
  ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
  start();
  stop();
  EXPECT_EQ(sql("SELECT assistant_key || '|' || source || '|' || owner_type || '|' || avatar_type "
                "|| '|' || rule_resource_type FROM assistant_definitions WHERE deleted_at IS NULL "
                "ORDER BY assistant_key;"),
            "pellix-assistant|builtin|system|emoji|builtin_asset\n"
            "pellix-document-assistant|builtin|system|emoji|builtin_asset");
  EXPECT_EQ(sql("SELECT group_concat(enabled || ',' || sort_order, ' ') FROM assistant_overrides;"),
            "1,0 1,0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistants;"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_overlays;"), "0");
  const std::string ids =
      sql("SELECT group_concat(definition_id) FROM (SELECT definition_id FROM "
          "assistant_definitions ORDER BY assistant_key);");
  const std::string count_rows =
      "SELECT (SELECT COUNT(*) FROM assistant_definitions) + (SELECT COUNT(*) FROM "
      "assistant_overlays) + (SELECT COUNT(*) FROM assistant_overrides) + (SELECT COUNT(*) FROM "
      "assistants);";
  start();
  stop();
  EXPECT_EQ(sql("SELECT group_concat(definition_id) FROM (SELECT definition_id FROM "
                "assistant_definitions ORDER BY assistant_key);"),
            ids);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_overlays;"), "2");
  const std::string rows_after_second = sql(count_rows);
  start();
  stop();
  EXPECT_EQ(sql(count_rows), rows_after_second);
}

TEST_F(AssistantsApi, LegacyRowsAndManifestDirectoryAtStart) {
  {
    ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
    start();
    stop();
  }
  sql("INSERT INTO assistants (id, name, preset_agent_type, name_i18n, created_at, updated_at) "
      "VALUES ('legacy', 'Legacy', 'claude', '{\"de\":\"Alt\"}', 1, 1);");
  {
    ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
    start();
    stop();
  }
  EXPECT_EQ(sql("SELECT source || '|' || name_i18n FROM assistant_definitions WHERE "
                "assistant_key = 'legacy';"),
            R"(user|{"de":"Alt"})");

  // A plain word where a JSON list belongs stops the start.
  sql("INSERT INTO assistants (id, name, preset_agent_type, enabled_skills, created_at, "
      "updated_at) VALUES ('broken', 'B', 'claude', 'word', 1, 1);");
  {
    ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
    RunResult r = failed_start();
    EXPECT_NE(r.status, 0);
    const std::string printed = r.out + r.err;
    EXPECT_NE(printed.find("router.assistant.bootstrap"), std::string::npos) << printed;
    EXPECT_NE(printed.find("decode list: "), std::string::npos) << printed;
  }
  sql("DELETE FROM assistants WHERE id = 'broken';");

  // A manifest directory without the document assistant soft-deletes it;
  // the embedded set revives the same definition.
  const std::string document_id =
      sql("SELECT definition_id FROM assistant_definitions WHERE assistant_key = "
          "'pellix-document-assistant';");
  const fs::path manifest = dir_.path() / "manifest";
  fs::create_directories(manifest);
  std::ofstream(manifest / "assistants.json")
      << R"({"assistants":[{"id":"pellix-assistant","name":"P","preset_agent_type":"claude"}]})";
  {
    ScopedEnv env(std::string(kAssistantsEnv), manifest.string());
    start();
    stop();
  }
  EXPECT_EQ(sql("SELECT deleted_at IS NOT NULL FROM assistant_definitions WHERE assistant_key = "
                "'pellix-document-assistant';"),
            "1");
  {
    ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
    start();
    stop();
  }
  EXPECT_EQ(sql("SELECT definition_id || '|' || (deleted_at IS NULL) FROM assistant_definitions "
                "WHERE assistant_key = 'pellix-document-assistant';"),
            document_id + "|1");
}

TEST_F(AssistantsApi, CreateUpdateDeleteAvatarAndImport) {
  ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
  start();
  struct Step {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* error;  // the `error` text; empty for a success
  };
  const Step steps[] = {
      {"POST", "/api/assistants", R"({"name":"A"})", 400,
       "Cannot create assistant: no providers configured. Add a provider before creating an "
       "assistant, or pass an explicit `preset_agent_type` in the request body."},
      {"POST", "/api/assistants", R"({"id":"x1","name":" A ","preset_agent_type":"claude"})", 201,
       ""},
      {"POST", "/api/assistants", R"({"id":"x1","name":"A","preset_agent_type":"claude"})", 409,
       "Assistant with id 'x1' already exists"},
      {"POST", "/api/assistants", R"({"name":"   ","preset_agent_type":"claude"})", 400,
       "name is required"},
      {"POST", "/api/assistants", R"({"id":"pellix-assistant","name":"A"})", 400,
       "Id conflicts with built-in assistant"},
      {"POST", "/api/assistants", R"({"id":"../x","name":"A","preset_agent_type":"claude"})", 400,
       "Path traversal detected: ../x"},
      {"POST", "/api/assistants", R"({"id":"x2","name":"A","name":"B","preset_agent_type":"c"})",
       400, "Invalid JSON request body."},
      {"POST", "/api/assistants", R"({"id":"x2","name":"A","prompts":"one"})", 400,
       "Invalid JSON request body."},
      {"PUT", "/api/assistants/pellix-assistant", R"({"name":"B","preset_agent_type":"claude"})",
       403, "Forbidden."},
      {"PUT", "/api/assistants/pellix-assistant", R"({"defaults":{"model":{"mode":"auto"}}})", 400,
       "'preset_agent_type' is required when updating a built-in assistant"},
      {"DELETE", "/api/assistants/pellix-assistant", "", 403, "Forbidden."},
  };
  for (const Step& s : steps) {
    auto r = call(s.method, s.target, s.body);
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << " " << s.body << ": " << r.body;
    const Json body = Json::parse(r.body, nullptr, false);
    if (*s.error != '\0') {
      EXPECT_EQ(body.value("error", ""), s.error) << r.body;
    } else if (s.status == 201) {
      EXPECT_EQ(body["data"]["name"], "A") << r.body;
    }
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistants;"), "1") << "a refused create left a row";

  // Avatars: an image path is copied and served; an unsupported one refused.
  const fs::path png = dir_.path() / "face.png";
  std::ofstream(png, std::ios::binary) << "\x89PNG fake";
  auto updated = call("PUT", "/api/assistants/x1", Json{{"avatar", png.string()}}.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Json::parse(updated.body)["data"]["avatar"], "/api/assistants/x1/avatar");
  auto image = call("GET", "/api/assistants/x1/avatar");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("content-type"), "image/png");
  EXPECT_EQ(image.body, "\x89PNG fake");
  const fs::path bmp = dir_.path() / "face.bmp";
  std::ofstream(bmp) << "bmp";
  auto refused = call("PUT", "/api/assistants/x1", Json{{"avatar", bmp.string()}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "unsupported assistant avatar format: .bmp");
  EXPECT_EQ(call("GET", "/api/assistants/x1/avatar").body, "\x89PNG fake");

  // Delete: every row but the soft-deleted definition, and the files, go.
  ASSERT_EQ(call("POST", "/api/skills/assistant-rule/write",
                 R"({"assistant_id":"x1","locale":"en-US","content":"rules"})")
                .status,
            200);
  ASSERT_EQ(call("PATCH", "/api/assistants/x1/state", R"({"sort_order":3})").status, 200);
  auto removed = call("DELETE", "/api/assistants/x1");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM assistants WHERE id = 'x1') + (SELECT COUNT(*) FROM "
                "assistant_overrides WHERE assistant_id = 'x1') + (SELECT COUNT(*) FROM "
                "assistant_overlays o JOIN assistant_definitions d USING (definition_id) WHERE "
                "d.assistant_key = 'x1') + (SELECT COUNT(*) FROM assistant_preferences p JOIN "
                "assistant_definitions d USING (definition_id) WHERE d.assistant_key = 'x1');"),
            "0");
  EXPECT_EQ(sql("SELECT deleted_at IS NOT NULL FROM assistant_definitions WHERE assistant_key = "
                "'x1';"),
            "1");
  EXPECT_FALSE(fs::exists(dir_.path() / "assistant-rules" / "x1.en-US.md"));
  EXPECT_FALSE(fs::exists(dir_.path() / "assistant-avatars" / "x1.png"));

  // Import: a blank name, an existing id and a new one.
  ASSERT_EQ(
      call("POST", "/api/assistants", R"({"id":"kept","name":"K","preset_agent_type":"c"})").status,
      201);
  auto imported =
      call("POST", "/api/assistants/import",
           R"({"assistants":[{"id":"blank","name":" ","preset_agent_type":"c"},)"
           R"({"id":"kept","name":"K"},{"id":"new","name":"N","preset_agent_type":"c"}]})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(Json::parse(imported.body)["data"],
            Json::parse(R"({"imported":1,"skipped":1,"failed":1,)"
                        R"("errors":[{"id":"blank","error":"name is required"}]})"));
}

// A user's SVG avatar holds whatever the user's file holds; opened on its
// own in a browser it must run nothing as a page of the API. A raster
// avatar needs no such policy.
TEST_F(AssistantsApi, AnSvgAvatarIsServedSandboxed) {
  start();
  ASSERT_EQ(
      call("POST", "/api/assistants", R"({"id":"s1","name":"S","preset_agent_type":"claude"})")
          .status,
      201);
  const std::pair<const char*, const char*> sources[] = {
      {"face.svg",
       R"(<svg xmlns="http://www.w3.org/2000/svg"><script>fetch('/api/providers')</script></svg>)"},
      {"face.png", "\x89PNG fake"},
  };
  for (const auto& [name, bytes] : sources) {
    const fs::path source = dir_.path() / name;
    std::ofstream(source, std::ios::binary) << bytes;
    auto updated = call("PUT", "/api/assistants/s1", Json{{"avatar", source.string()}}.dump());
    ASSERT_EQ(updated.status, 200) << updated.body;
    auto image = call("GET", "/api/assistants/s1/avatar");
    EXPECT_EQ(image.status, 200) << name;
    EXPECT_EQ(image.body, bytes) << name;
    EXPECT_EQ(image.header("x-content-type-options"), "nosniff") << name;
    const bool svg = std::string_view(name).ends_with(".svg");
    EXPECT_EQ(image.header("content-type"), svg ? "image/svg+xml" : "image/png") << name;
    EXPECT_EQ(image.header("content-security-policy"), svg ? "sandbox" : "") << name;
  }
}

// A server whose sandbox roots are scratch folders (file_sandbox.h), with
// a folder outside all of them.
class AssistantAvatarSandbox : public FileSandboxTest {
 protected:
  AssistantAvatarSandbox() : FileSandboxTest("e2e-avatar") {}
  void SetUp() override {
    FileSandboxTest::SetUp();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->call("GET", "/api/assistants").status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(AssistantAvatarSandbox, AnAvatarFileOutsideTheRootsIsRefusedAsTheFileRoutesRefuseIt) {
  std::ofstream(o_ / "secret.png", std::ios::binary) << "outside bytes";
  std::ofstream(h_ / "real.png", std::ios::binary) << "inside bytes";
  fs::create_symlink(o_ / "secret.png", h_ / "pic.png");
  fs::create_symlink(h_ / "real.png", h_ / "alias.png");
  const std::string link = (h_ / "pic.png").string();
  const std::string sandboxed =
      R"({"success":false,"error":"Path is outside the allowed sandbox.",)"
      R"("code":"PATH_OUTSIDE_SANDBOX","details":{"field":"avatar","operation":"access"}})";
  ASSERT_EQ(server_
                ->call("POST", "/api/assistants",
                       R"({"id":"x1","name":"A","preset_agent_type":"claude"})")
                .status,
            201);
  // The file routes refuse the same file.
  EXPECT_EQ(fs_call("read", {{"path", link}}).status, 403);

  struct Case {
    const char* method;
    std::string target;
    Json body;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/assistants/x1", {{"avatar", link}}},
      {"PUT", "/api/assistants/x1", {{"avatar", "file://" + link}}},
      {"PUT", "/api/assistants/x1", {{"avatar", (o_ / "secret.png").string()}}},
      {"POST",
       "/api/assistants",
       {{"id", "x2"}, {"name", "B"}, {"preset_agent_type", "claude"}, {"avatar", link}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.dump());
    const HttpResult r = server_->call(c.method, c.target, c.body.dump());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, sandboxed);
  }
  EXPECT_EQ(server_->call("GET", "/api/assistants/x1/avatar").status, 404);
  EXPECT_EQ(server_->call("GET", "/api/assistants/x2").status, 404);
  EXPECT_TRUE(files_holding(data_.path(), "outside bytes").empty());

  // A link that stays inside a root is followed, as the file routes follow it.
  const HttpResult inside = server_->call("PUT", "/api/assistants/x1",
                                          Json{{"avatar", (h_ / "alias.png").string()}}.dump());
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(server_->call("GET", "/api/assistants/x1/avatar").body, "inside bytes");
}

TEST_F(AssistantsApi, DispatcherAndConversationSnapshotUseTheBuiltinRules) {
  ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
  start();
  auto refused = call("POST", "/api/skills/assistant-rule/write",
                      R"({"assistant_id":"pellix-assistant","content":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Cannot write rule for built-in assistant");
  auto zh = call("POST", "/api/skills/assistant-rule/read",
                 R"({"assistant_id":"pellix-assistant","locale":"zh-CN"})");
  ASSERT_EQ(zh.status, 200);
  const std::string rules = Json::parse(zh.body)["data"];
  EXPECT_TRUE(rules.starts_with("# Pellix 助手")) << rules;
  auto escape = call("POST", "/api/skills/assistant-rule/read",
                     R"({"assistant_id":"pellix-assistant","locale":"../x"})");
  EXPECT_EQ(Json::parse(escape.body)["data"], "");

  auto created = call("POST", "/api/conversations",
                      R"({"type":"acp","assistant":{"id":"pellix-assistant","locale":"zh-CN"},)"
                      R"("extra":{"backend":"claude"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Json::parse(created.body)["data"]["id"];
  EXPECT_EQ(sql("SELECT rules_content FROM conversation_assistant_snapshots WHERE "
                "conversation_id = " +
                sqlite::sql_text(id) + ";"),
            rules);
}

// A database that refuses the definition row: the create answers 500 and
// leaves no legacy row, so the same create succeeds once the cause is gone.
TEST_F(AssistantsApi, FailedCreateRollsBackItsLegacyRow) {
  ScopedEnv env(std::string(kAssistantsEnv), std::nullopt);
  start();
  sql("CREATE TRIGGER refuse_definitions BEFORE INSERT ON assistant_definitions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::string body = R"({"id":"t1","name":"T","preset_agent_type":"claude"})";
  auto failed = call("POST", "/api/assistants", body);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(Json::parse(failed.body)["error"], "Internal server error.");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistants;"), "0");
  sql("DROP TRIGGER refuse_definitions;");
  auto created = call("POST", "/api/assistants", body);
  EXPECT_EQ(created.status, 201) << created.body;
}

}  // namespace
}  // namespace e2e
