#include "quroui_conversation/extra.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/temp_dir.h"

namespace quroui::conversation {
namespace {
namespace extra_test {

using base::Json;
using Kind = ConversationError::Kind;

TEST(ExtraMerge, ReplacesNamedTopLevelKeysOnly) {
  struct Case {
    const char* target;
    const char* patch;
    const char* expected;
  };
  const Case cases[] = {
      // A key the patch does not name stays; an object replaces the stored one whole.
      {R"({"a":1,"n":2})", R"({"a":{"x":1}})", R"({"a":{"x":1},"n":2})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"z":3}})", R"({"a":{"z":3}})"},
      {R"({"a":[1,2]})", R"({"a":[3],"b":"new"})", R"({"a":[3],"b":"new"})"},
      {R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      // Anything but two objects changes nothing.
      {R"({"a":1})", R"([{"a":2}])", R"({"a":1})"},
      {R"({"a":1})", R"("a")", R"({"a":1})"},
      {R"({"a":1})", R"(5)", R"({"a":1})"},
      {R"({"a":1})", R"(null)", R"({"a":1})"},
      {R"([1])", R"({"a":2})", R"([1])"},
      {R"(null)", R"({"a":2})", R"(null)"},
  };
  for (const auto& c : cases) {
    Json target = Json::parse(c.target);
    merge_json(target, Json::parse(c.patch));
    EXPECT_EQ(target, Json::parse(c.expected)) << c.target << " + " << c.patch;
  }
}

TEST(ExtraServerOwned, DropsOnlyTheServerKeys) {
  Json patch =
      Json::parse(R"({"team_mcp_stdio_config":{},"guide_mcp_config":1,"teamId":"t","slot_id":"s",)"
                  R"("role":"lead","user_id":"u","workspace":"/w","teamid":"kept"})");
  EXPECT_TRUE(drop_server_owned_keys(patch));
  EXPECT_EQ(patch, Json::parse(R"({"teamid":"kept","workspace":"/w"})"));
  EXPECT_FALSE(drop_server_owned_keys(patch));
  Json not_object = Json::parse(R"(["teamId"])");
  EXPECT_FALSE(drop_server_owned_keys(not_object));
  EXPECT_EQ(not_object, Json::parse(R"(["teamId"])"));
}

class ExtraWorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "ws");
    std::ofstream(dir_.path() / "file.txt") << "x";
  }
  std::string at(std::string_view name) const { return (dir_.path() / name).string(); }

  testkit::TempDir dir_{"extra-workspace"};
};

TEST_F(ExtraWorkspaceTest, PathMustBeAnExistingDirectory) {
  for (const std::string& path : {at("ws"), at("ws") + "/", dir_.path().string()}) {
    auto checked = normalize_workspace_path(path);
    ASSERT_TRUE(checked) << path << ": " << checked.error().to_string();
    EXPECT_EQ(*checked, path);
  }
  for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    auto checked = normalize_workspace_path(blank);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), ConversationError::bad_request("Workspace directory is empty"));
  }
  for (const std::string& path : {at("missing"), at("file.txt"), at("file.txt/below")}) {
    auto checked = normalize_workspace_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), ConversationError::workspace_path_unavailable(path));
  }
}

TEST_F(ExtraWorkspaceTest, RelativePathIsRefusedEvenWhenItExistsFromHere) {
  // Each of these names an existing directory from the server's own working
  // directory, which says nothing about what the user meant.
  const std::string relative_ws =
      std::filesystem::relative(dir_.path() / "ws", std::filesystem::current_path()).string();
  for (const std::string& path :
       {std::string("."), std::string(".."), std::string("../../../../../../../../etc"),
        relative_ws, std::string(" ") + at("ws")}) {
    ASSERT_TRUE(std::filesystem::is_directory(base::trim_unicode(path))) << path;
    auto checked = normalize_workspace_path(path);
    ASSERT_FALSE(checked) << path;
    EXPECT_EQ(checked.error(), ConversationError::bad_request(
                                   "Workspace directory must be an absolute path: " + path));
  }
}

TEST_F(ExtraWorkspaceTest, ExtraChecksOnlyANonEmptyWorkspaceString) {
  struct Case {
    Json extra;
    std::optional<ConversationError> error;
  };
  const Case cases[] = {
      {Json{{"workspace", at("ws")}, {"k", 1}}, std::nullopt},
      {Json{{"workspace", ""}}, std::nullopt},
      {Json{{"workspace", 5}}, std::nullopt},
      {Json{{"workspace", nullptr}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array({at("missing")}), std::nullopt},
      {Json{{"workspace", at("missing")}},
       ConversationError::workspace_path_unavailable(at("missing"))},
      {Json{{"workspace", " "}}, ConversationError::bad_request("Workspace directory is empty")},
  };
  for (const auto& c : cases) {
    Json extra = c.extra;
    auto result = normalize_workspace_extra(extra);
    EXPECT_EQ(extra, c.extra) << c.extra.dump();
    if (c.error) {
      ASSERT_FALSE(result) << c.extra.dump();
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result) << c.extra.dump() << ": " << result.error().to_string();
    }
  }
}

TEST(ExtraCronAlias, BothKeysHoldTheSameId) {
  struct Case {
    const char* extra;
    const char* expected;
    bool changed;
  };
  const Case cases[] = {
      {R"({"cronJobId":"b"})", R"({"cronJobId":"b","cron_job_id":"b"})", true},
      {R"({"cron_job_id":"a"})", R"({"cronJobId":"a","cron_job_id":"a"})", true},
      {R"({"cron_job_id":"a","cronJobId":"b"})", R"({"cronJobId":"a","cron_job_id":"a"})", true},
      {R"({"cron_job_id":5,"cronJobId":"b"})", R"({"cronJobId":"b","cron_job_id":"b"})", true},
      {R"({"cron_job_id":"a","cronJobId":null})", R"({"cronJobId":"a","cron_job_id":"a"})", true},
      {R"({"cron_job_id":""})", R"({"cronJobId":"","cron_job_id":""})", true},
      {R"({"cron_job_id":"a","cronJobId":"a","k":1})",
       R"({"cronJobId":"a","cron_job_id":"a","k":1})", false},
      {R"({"cron_job_id":null,"cronJobId":7})", R"({"cron_job_id":null,"cronJobId":7})", false},
      {R"({"k":1})", R"({"k":1})", false},
      {R"({})", R"({})", false},
      {R"(["cronJobId"])", R"(["cronJobId"])", false},
  };
  for (const auto& c : cases) {
    Json extra = Json::parse(c.extra);
    EXPECT_EQ(backfill_cron_job_id_alias(extra), c.changed) << c.extra;
    EXPECT_EQ(extra, Json::parse(c.expected)) << c.extra;
  }
}

}  // namespace extra_test
}  // namespace
}  // namespace quroui::conversation
