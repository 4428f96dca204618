#include "quroui_assistant/service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/record.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "support/scoped_env.h"

namespace quroui::assistant {
namespace {

namespace fs = std::filesystem;
using db::testing::run_task;

void write_test_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CreateAssistantRequest create_request(std::string id, std::string name) {
  CreateAssistantRequest r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.preset_agent_type = "claude";
  return r;
}

class AssistantServiceTest : public db::testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    start(std::make_shared<BuiltinAssistantRegistry>(BuiltinAssistantRegistry::load_embedded()));
  }
  void start(std::shared_ptr<const BuiltinAssistantRegistry> registry) {
    auto deps = sqlite_assistant_deps(db(), std::move(registry));
    deps.file_roots = {dir_.path()};
    service_ = std::make_shared<AssistantService>(data_, db(), std::move(deps));
  }
  Outcome<void> bootstrap() { return run_task(service_->bootstrap_assistant_storage()); }
  std::string rows(const std::string& sql) const {
    auto text = one<std::string>(sql);
    return text.value_or("<none>");
  }

  fs::path data_ = dir_ / "data";
  std::shared_ptr<AssistantService> service_;
};

TEST_F(AssistantServiceTest, BootstrapKeepsIdentitiesAndRevivesAReturningBuiltin) {
  ASSERT_TRUE(bootstrap());
  const std::string ids = rows(
      "SELECT group_concat(definition_id, ',') FROM (SELECT definition_id FROM "
      "assistant_definitions ORDER BY assistant_key)");
  // A manifest that lacks the document assistant soft-deletes it ...
  fs::path manifest_dir = dir_ / "manifest";
  write_test_file(
      manifest_dir / "assistants.json",
      R"({"assistants":[{"id":"pellix-assistant","name":"P","preset_agent_type":"claude"}]})");
  start(std::make_shared<BuiltinAssistantRegistry>(
      BuiltinAssistantRegistry::load_from_dir(manifest_dir)));
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE deleted_at IS NOT NULL AND "
                  "assistant_key = 'pellix-document-assistant'"),
            1);
  // ... and the embedded set brings it back under its old id.
  start(std::make_shared<BuiltinAssistantRegistry>(BuiltinAssistantRegistry::load_embedded()));
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(rows("SELECT group_concat(definition_id, ',') FROM (SELECT definition_id FROM "
                 "assistant_definitions ORDER BY assistant_key)"),
            ids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE deleted_at IS NULL"), 2);
}

TEST_F(AssistantServiceTest, LegacyRowsKeepTheirLocalisedTextsModelsAndDefaults) {
  exec(
      "INSERT INTO assistants (id, name, preset_agent_type, enabled_skills, models, name_i18n, "
      "prompts_i18n, created_at, updated_at) VALUES ('old', 'Old', 'claude', '', '[\"m1\"]', "
      "'{\"de\":\"Alt\"}', '{\"de\":[\"hallo\"]}', 1, 1)");
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(rows("SELECT source || '|' || name_i18n || '|' || recommended_prompts_i18n || '|' || "
                 "default_model_mode || '|' || default_model_value || '|' || default_skill_ids "
                 "FROM assistant_definitions WHERE assistant_key = 'old'"),
            R"(user|{"de":"Alt"}|{"de":["hallo"]}|fixed|m1|[])");
  EXPECT_EQ(rows("SELECT name_i18n || '|' || prompts_i18n || '|' || models FROM assistants"),
            R"({"de":"Alt"}|{"de":["hallo"]}|["m1"])");
  // A permission default set through the API survives the next start.
  exec(
      "UPDATE assistant_definitions SET default_permission_mode = 'fixed', "
      "default_permission_value = 'yolo', default_mcps_mode = 'fixed', default_mcp_ids = "
      "'[\"fs\"]' WHERE assistant_key = 'old'");
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(rows("SELECT default_permission_value || '|' || default_mcp_ids FROM "
                 "assistant_definitions WHERE assistant_key = 'old'"),
            R"(yolo|["fs"])");
}

TEST_F(AssistantServiceTest, BrokenLegacyListStopsTheBootstrapAndWritesNothing) {
  exec(
      "INSERT INTO assistants (id, name, preset_agent_type, enabled_skills, created_at, "
      "updated_at) VALUES ('bad', 'Bad', 'claude', 'word', 1, 1)");
  auto done = bootstrap();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), AssistantError::Kind::Internal);
  EXPECT_TRUE(done.error().message().starts_with("decode list: ")) << done.error().message();
  // One transaction: not even the built-ins of step 1 stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions"), 0);
}

// A failure after the legacy row was written rolls that row back: the same
// create succeeds once the cause is gone, instead of answering 409.
TEST_F(AssistantServiceTest, FailedCreateLeavesNoRowBehind) {
  ASSERT_TRUE(bootstrap());
  exec(
      "CREATE TRIGGER refuse_definitions BEFORE INSERT ON assistant_definitions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = run_task(service_->create(create_request("x1", "A")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AssistantError::Kind::Internal);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants"), 0);
  exec("DROP TRIGGER refuse_definitions");
  auto created = run_task(service_->create(create_request("x1", "A")));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->id, "x1");
}

TEST_F(AssistantServiceTest, FailedDeleteKeepsTheAssistant) {
  ASSERT_TRUE(bootstrap());
  ASSERT_TRUE(run_task(service_->create(create_request("x1", "A"))));
  exec(
      "CREATE TRIGGER refuse_soft_delete BEFORE UPDATE OF deleted_at ON assistant_definitions "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = run_task(service_->remove("x1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'x1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'x1'"), 1);
  exec("DROP TRIGGER refuse_soft_delete");
  ASSERT_TRUE(run_task(service_->remove("x1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'x1' AND "
                  "deleted_at IS NOT NULL"),
            1);
  // The key comes back under its old definition.
  auto again = run_task(service_->create(create_request("x1", "B")));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key = 'x1'"), 1);
}

TEST_F(AssistantServiceTest, BuiltinUpdateChecksDefaultsFirstAndResetsOnBackendChange) {
  ASSERT_TRUE(bootstrap());
  UpdateAssistantRequest invalid;
  invalid.name = "x";
  invalid.preset_agent_type = "claude";
  invalid.defaults = AssistantDefaultsRequest{.model = AssistantDefaultScalarRequest{"Fixed", "m"}};
  auto refused = run_task(service_->update("pellix-assistant", invalid));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "defaults.model.mode must be 'auto' or 'fixed', got 'Fixed'");

  UpdateAssistantRequest fix;
  fix.preset_agent_type = "claude";
  fix.defaults = AssistantDefaultsRequest{.model = AssistantDefaultScalarRequest{"fixed", "m1"}};
  auto fixed = run_task(service_->update("pellix-assistant", fix));
  ASSERT_TRUE(fixed) << fixed.error().display();
  EXPECT_EQ(fixed->models, StrList{"m1"});
  EXPECT_EQ(rows("SELECT last_model_id FROM assistant_preferences"), "m1");
  // A restart keeps the built-in's fixed model.
  ASSERT_TRUE(bootstrap());
  EXPECT_EQ(run_task(service_->get("pellix-assistant"))->models, StrList{"m1"});

  UpdateAssistantRequest other_backend;
  other_backend.preset_agent_type = "codex";
  auto moved = run_task(service_->update("pellix-assistant", other_backend));
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(moved->preset_agent_type, "codex");
  EXPECT_TRUE(moved->models.empty());
  EXPECT_EQ(rows("SELECT preset_agent_type FROM assistant_overrides WHERE assistant_id = "
                 "'pellix-assistant'"),
            "codex");

  // A user assistant's remembered model goes with the fixed default.
  CreateAssistantRequest user = create_request("u", "U");
  user.defaults = fix.defaults;
  ASSERT_TRUE(run_task(service_->create(user)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences"), 2);
  UpdateAssistantRequest back_to_auto;
  back_to_auto.defaults =
      AssistantDefaultsRequest{.model = AssistantDefaultScalarRequest{"auto", std::nullopt}};
  ASSERT_TRUE(run_task(service_->update("u", back_to_auto)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences"), 1);
}

TEST_F(AssistantServiceTest, ListSortsByOrderThenLastUseAndDropsOrphanOverrides) {
  ASSERT_TRUE(bootstrap());
  ASSERT_TRUE(run_task(service_->create(create_request("a", "A"))));
  ASSERT_TRUE(run_task(service_->create(create_request("b", "B"))));
  ASSERT_TRUE(run_task(service_->set_state("b", {.enabled = false, .sort_order = -1})));
  ASSERT_TRUE(run_task(service_->set_state("pellix-assistant", {.last_used_at = 5})));
  exec(
      "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, updated_at) VALUES "
      "('gone', 1, 0, 1)");
  auto listed = run_task(service_->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].id, "b");
  EXPECT_FALSE((*listed)[0].enabled);
  EXPECT_EQ((*listed)[1].id, "pellix-assistant");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'gone'"), 0);
}

TEST_F(AssistantServiceTest, ImportCountsEachEntryAndResolvesTheDefaultAgentOnce) {
  ASSERT_TRUE(bootstrap());
  ASSERT_TRUE(run_task(service_->create(create_request("taken", "T"))));
  exec(
      "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, enabled, "
      "created_at, updated_at) VALUES ('p', 'openai', 'P', 'http://127.0.0.1', 'x', 1, 1, 1)");
  ImportAssistantsRequest request;
  request.assistants.push_back(create_request("blank", "   "));
  request.assistants.push_back(create_request("taken", "T"));
  CreateAssistantRequest fresh;
  fresh.id = "fresh";
  fresh.name = " Fresh ";
  request.assistants.push_back(fresh);
  request.assistants.push_back(create_request("pellix-assistant", "P"));
  auto result = run_task(service_->import(request));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->imported, 1u);
  EXPECT_EQ(result->skipped, 2u);
  EXPECT_EQ(result->failed, 1u);
  ASSERT_EQ(result->errors.size(), 1u);
  EXPECT_EQ(result->errors[0].id, "blank");
  EXPECT_EQ(result->errors[0].error, "name is required");
  EXPECT_EQ(rows("SELECT name || '|' || preset_agent_type FROM assistants WHERE id = 'fresh'"),
            "Fresh|claude");
}

TEST_F(AssistantServiceTest, DispatcherServesBuiltinsAndWritesUserTextsWhole) {
  ASSERT_TRUE(bootstrap());
  auto zh = run_task(service_->read_rule("pellix-assistant", "zh-CN"));
  ASSERT_TRUE(zh);
  EXPECT_NE(zh->find("Pellix 助手"), std::string::npos);
  EXPECT_EQ(run_task(service_->read_rule("pellix-assistant", "../x")).value(), "");
  EXPECT_EQ(run_task(service_->read_rule("pellix-assistant", std::nullopt)).value(), "");
  write_test_file(data_ / "assistant-skills" / "pellix-assistant.md", "not served");
  EXPECT_EQ(run_task(service_->read_skill("pellix-assistant", std::nullopt)).value(), "");

  auto refused = run_task(service_->write_rule("pellix-assistant", std::nullopt, "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid request: Cannot write rule for built-in assistant");
  auto traversal = run_task(service_->write_rule("u1", "../x", "x"));
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error().message(), "Path traversal detected: ../x");

  // No text for an assistant that does not exist: a later assistant of
  // that id would inherit it.
  for (const bool rule : {true, false}) {
    auto orphan = rule ? run_task(service_->write_rule("u1", std::nullopt, "early"))
                       : run_task(service_->write_skill("u1", std::nullopt, "early"));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "Extension not found: assistant 'u1' not found");
  }
  EXPECT_FALSE(fs::exists(data_ / "assistant-rules" / "u1.md"));
  EXPECT_FALSE(fs::exists(data_ / "assistant-skills" / "u1.md"));
  ASSERT_TRUE(run_task(service_->create(create_request("u1", "U"))));

  ASSERT_TRUE(run_task(service_->write_rule("u1", "zh-CN", "规则")));
  ASSERT_TRUE(run_task(service_->write_rule("u1", std::nullopt, "plain")));
  ASSERT_TRUE(run_task(service_->write_rule("u1", std::nullopt, "plain 2")));
  EXPECT_EQ(file_text(data_ / "assistant-rules" / "u1.md"), "plain 2");
  EXPECT_EQ(run_task(service_->read_rule("u1", "zh-CN")).value(), "规则");
  // No fallback from a locale to the plain file.
  EXPECT_EQ(run_task(service_->read_rule("u1", "en-US")).value(), "");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_ / "assistant-rules"))
    ++entries;
  EXPECT_EQ(entries, 2u) << "a temporary file of the atomic write stayed behind";
  EXPECT_TRUE(run_task(service_->delete_rule("u1")).value());
  EXPECT_FALSE(run_task(service_->delete_rule("u1")).value());
}

TEST(AssistantFilesTest, RemovalMatchesOnlyTheAssistantsOwnNames) {
  db::testing::TempDir dir;
  for (std::string_view name : {"a1.md", "a1.en-US.md", "a1.x.y.md", "a1x.md", "a1.md.bak",
                                "a1.txt", "a1.png", "a1.old.jpg", "a12.png"}) {
    write_test_file(dir.path() / name, "x");
  }
  EXPECT_TRUE(remove_assistant_md_files(dir.path(), "a1"));
  remove_assistant_avatar_files(dir.path(), "a1");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"a12.png", "a1x.md"}));
  EXPECT_FALSE(remove_assistant_md_files(dir.path() / "missing", "a1"));
}

TEST_F(AssistantServiceTest, AvatarInputs) {
  const fs::path image = dir_ / "Face.JPG";
  write_test_file(image, "jpeg");
  write_test_file(dir_ / "x.bmp", "bmp");
  const fs::path avatars = data_ / "assistant-avatars";

  auto copied = service_->normalize_user_avatar_input("u1", "file://" + image.string());
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(*copied, (avatars / "u1.jpg").string());
  // The route URL of the same assistant keeps its file; of another copies it.
  EXPECT_EQ(service_->normalize_user_avatar_input("u1", " /api/assistants/u1/avatar ").value(),
            (avatars / "u1.jpg").string());
  EXPECT_EQ(service_->normalize_user_avatar_input("u2", "/api/assistants/u1/avatar").value(),
            (avatars / "u2.jpg").string());
  EXPECT_EQ(file_text(avatars / "u2.jpg"), "jpeg");
  // A built-in whose avatar is an emoji: the URL is kept as text.
  EXPECT_EQ(service_->normalize_user_avatar_input("u3", "/api/assistants/pellix-assistant/avatar")
                .value(),
            "/api/assistants/pellix-assistant/avatar");

  auto bmp = service_->normalize_user_avatar_input("u1", (dir_ / "x.bmp").string());
  ASSERT_FALSE(bmp);
  EXPECT_EQ(bmp.error().message(), "unsupported assistant avatar format: .bmp");
  EXPECT_TRUE(fs::exists(avatars / "u1.jpg")) << "a refused avatar removed the old one";
  auto unsafe = service_->normalize_user_avatar_input("../u1", "🙂");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message(), "Path traversal detected: ../u1");

  EXPECT_EQ(service_->normalize_user_avatar_input("u1", "🙂").value(), "🙂");
  EXPECT_FALSE(fs::exists(avatars / "u1.jpg"));
  EXPECT_EQ(service_->normalize_user_avatar_input("u2", "https://example.test/a.png").value(),
            "https://example.test/a.png");
  EXPECT_FALSE(fs::exists(avatars / "u2.jpg"));
  EXPECT_EQ(service_->normalize_user_avatar_input("u2", "  ").value(), std::nullopt);
}

TEST_F(AssistantServiceTest, AvatarFilesComeOnlyFromInsideTheFileSandbox) {
  db::testing::TempDir outside;
  write_test_file(outside.path() / "secret.png", "outside bytes");
  write_test_file(dir_ / "real.png", "inside bytes");
  fs::create_symlink(outside.path() / "secret.png", dir_ / "pic.png");
  fs::create_symlink(outside.path(), dir_ / "out");
  fs::create_symlink(dir_ / "real.png", dir_ / "alias.png");
  const fs::path avatars = data_ / "assistant-avatars";
  struct Case {
    std::string input;
    std::optional<std::string> copied;  // the avatar's bytes; none when refused
  };
  const Case cases[] = {
      {(dir_ / "pic.png").string(), std::nullopt},
      {"file://" + (dir_ / "pic.png").string(), std::nullopt},
      {(dir_ / "out/secret.png").string(), std::nullopt},
      {(outside.path() / "secret.png").string(), std::nullopt},
      // A link that stays inside is followed, as /api/fs follows it.
      {(dir_ / "alias.png").string(), "inside bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    fs::remove_all(avatars);
    auto stored = service_->normalize_user_avatar_input("u1", c.input);
    if (c.copied) {
      ASSERT_TRUE(stored) << stored.error().display();
      EXPECT_EQ(*stored, (avatars / "u1.png").string());
      EXPECT_EQ(file_text(avatars / "u1.png"), *c.copied);
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), AssistantError::Kind::PathOutsideSandbox);
    const auto api = stored.error().to_api_error();
    EXPECT_EQ(api.status(), 403);
    EXPECT_EQ(api.code(), "PATH_OUTSIDE_SANDBOX");
    EXPECT_FALSE(fs::exists(avatars / "u1.png"));
  }
}

TEST(AssistantCodecTest, AvatarKindsAndDisplay) {
  struct Case {
    std::string_view source;
    std::optional<std::string_view> input;
    std::string_view type;
  };
  const Case cases[] = {{"user", "🙂", "emoji"},       {"builtin", "a.png", "builtin_asset"},
                        {"user", "a.png", "user_asset"}, {"user", ".hidden", "emoji"},
                        {"user", "  ", "none"},          {"user", std::nullopt, "none"},
                        {"user", "/p/a", "user_asset"}};
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_avatar(c.source, c.input).first, c.type) << c.input.value_or("<none>");
  }
  db::models::AssistantDefinitionRow d;
  d.assistant_key = "k";
  const std::tuple<std::string_view, std::optional<std::string>, std::optional<std::string>>
      shown[] = {{"user_asset", "/data/assistant-avatars/k.png", "/api/assistants/k/avatar"},
                 {"user_asset", "data:image/png;base64,AA", "data:image/png;base64,AA"},
                 {"emoji", "🙂", "🙂"},
                 {"builtin_asset", std::nullopt, std::nullopt}};
  for (const auto& [type, value, expected] : shown) {
    d.avatar_type = type;
    d.avatar_value = value;
    EXPECT_EQ(avatar_display_value(d), expected) << type;
  }
}

TEST(AssistantCodecTest, DefaultsValidationAndListDecoding) {
  EXPECT_EQ(validate_scalar_default({"fixed", "  "}, "defaults.model").error().message(),
            "defaults.model.value is required when mode='fixed'");
  EXPECT_EQ(
      validate_scalar_default({"Auto", std::nullopt}, "defaults.permission").error().message(),
      "defaults.permission.mode must be 'auto' or 'fixed', got 'Auto'");
  EXPECT_EQ(validate_scalar_default({"auto", "m"}, "f")->value, std::nullopt);
  EXPECT_EQ(validate_list_default({"auto", {"a"}}, "defaults.skills")->ids, "[]");
  EXPECT_EQ(validate_list_default({"fixed", {"a"}}, "defaults.skills")->ids, R"(["a"])");
  EXPECT_TRUE(decode_str_list(std::string_view())->empty());
  EXPECT_TRUE(
      decode_str_list(std::string_view(" ")).error().message().starts_with("decode list: "));
  EXPECT_TRUE(decode_str_map("[1]").error().message().starts_with("decode map: "));
  EXPECT_EQ(normalize_json_array_string(std::nullopt).value(), "[]");
  EXPECT_EQ(normalize_json_array_string(std::string_view(R"([ "a" ])")).value(), R"(["a"])");
}

TEST(AssistantFilesTest, GeneratedIdsHaveTheirFormat) {
  const std::string id = generate_user_id();
  EXPECT_EQ(id.size(), 25u) << id;
  EXPECT_TRUE(id.starts_with("custom-")) << id;
  EXPECT_EQ(id[20], '-') << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 21), std::string::npos) << id;
}

}  // namespace
}  // namespace quroui::assistant
