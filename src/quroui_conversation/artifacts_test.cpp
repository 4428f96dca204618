#include "quroui_conversation/artifacts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quroui::conversation {
namespace {

using api_types::ConversationArtifactKind;
using api_types::ConversationArtifactResponse;
using api_types::ConversationArtifactStatus;

db::models::MessageRow legacy_cron_message(std::string content) {
  db::models::MessageRow row;
  row.id = "msg-7";
  row.conversation_id = "conv-1";
  row.type = "cron_trigger";
  row.content = std::move(content);
  row.created_at = 1'700'000'000'123;
  return row;
}

TEST(ArtifactLegacyCronTrigger, ConvertsAnyJsonContent) {
  struct Case {
    const char* content;
    std::optional<std::string> cron_job_id;
  };
  const Case cases[] = {
      {R"({"cronJobId":"job-1","title":"Daily","n":2})", "job-1"},
      {R"({"cron_job_id":"job-2","cronJobId":"other"})", "job-2"},
      // A present snake_case key decides even when it is not a string.
      {R"({"cron_job_id":null,"cronJobId":"job-3"})", std::nullopt},
      {R"({"cron_job_id":7,"cronJobId":"job-3"})", std::nullopt},
      {R"({"cronJobId":42})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["cron_job_id","job-4"])", std::nullopt},
      {R"("cronJobId")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto artifact = legacy_cron_trigger_to_artifact(legacy_cron_message(c.content));
    ASSERT_TRUE(artifact.has_value()) << artifact.error().reason();
    EXPECT_EQ(artifact->id, "legacy-cron-trigger:msg-7");
    EXPECT_EQ(artifact->conversation_id, "conv-1");
    EXPECT_EQ(artifact->cron_job_id, c.cron_job_id);
    EXPECT_EQ(artifact->kind, ConversationArtifactKind::CronTrigger);
    EXPECT_EQ(artifact->status, ConversationArtifactStatus::Active);
    EXPECT_EQ(artifact->payload, base::parse_json(c.content)->value);
    EXPECT_EQ(artifact->created_at, 1'700'000'000'123);
    EXPECT_EQ(artifact->updated_at, 1'700'000'000'123);
  }
}

TEST(ArtifactLegacyCronTrigger, ContentThatIsNotJsonIsAnInternalError) {
  for (const char* content : {"", "{broken", "not json", R"({"a":1} trailing)"}) {
    SCOPED_TRACE(content);
    auto artifact = legacy_cron_trigger_to_artifact(legacy_cron_message(content));
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().kind(), ConversationError::Kind::Internal);
    EXPECT_EQ(artifact.error().reason(), "Invalid legacy cron trigger payload JSON: " +
                                             base::parse_json(content).error().message);
  }
}

ConversationArtifactResponse artifact_at(std::int64_t created_at, std::string id,
                                         std::string marker) {
  ConversationArtifactResponse a;
  a.id = std::move(id);
  a.conversation_id = std::move(marker);  // tells equal keys apart
  a.created_at = created_at;
  a.updated_at = created_at;
  return a;
}

TEST(ArtifactSort, OrdersByTimeThenIdBytesAndKeepsTiesInPlace) {
  std::vector<ConversationArtifactResponse> artifacts = {
      artifact_at(20, "b", "1"),
      artifact_at(10, "zzz", "2"),
      artifact_at(20, "legacy-cron-trigger:m1", "3"),
      artifact_at(20, "ab", "4"),
      artifact_at(20, "a", "5"),
      artifact_at(20, "\xC3\xA9", "6"),  // a byte above 0x7F sorts after ASCII
      artifact_at(20, "B", "7"),
      artifact_at(20, "a", "8"),
      artifact_at(-5, "x", "9"),
  };
  sort_artifacts(artifacts);
  std::vector<std::string> order;
  for (const auto& a : artifacts) order.push_back(a.id + "#" + a.conversation_id);
  EXPECT_EQ(order, (std::vector<std::string>{"x#9", "zzz#2", "B#7", "a#5", "a#8", "ab#4", "b#1",
                                             "legacy-cron-trigger:m1#3", "\xC3\xA9#6"}));
}

}  // namespace
}  // namespace quroui::conversation
