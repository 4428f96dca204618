// The artifact rows jobs build, their announcement, and the tips message.
#include "quroui_cron/artifacts.h"

#include <gtest/gtest.h>

#include "quroui_cron/events.h"
#include "quroui_realtime/recording_broadcaster.h"

namespace quroui::cron {
namespace {

CronJob artifactTestJob() {
  CronJob job;
  job.id = "cron_7";
  job.name = "Daily \"news\"";
  return job;
}

TEST(CronArtifacts, TriggerRowsGetAFreshIdEachRun) {
  const auto a = build_cron_trigger_artifact("c1", artifactTestJob(), 1700000000123);
  const auto b = build_cron_trigger_artifact("c1", artifactTestJob(), 1700000000123);
  EXPECT_TRUE(a.id.starts_with("c1:cron_trigger:")) << a.id;
  EXPECT_GT(a.id.size(), std::string("c1:cron_trigger:").size());
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.conversation_id, "c1");
  EXPECT_EQ(a.cron_job_id, "cron_7");
  EXPECT_EQ(a.kind, "cron_trigger");
  EXPECT_EQ(a.status, "active");
  EXPECT_EQ(
      a.payload,
      R"({"cron_job_id":"cron_7","cron_job_name":"Daily \"news\"","triggered_at":1700000000123})");
  EXPECT_EQ(a.created_at, 1700000000123);
  EXPECT_EQ(a.updated_at, 1700000000123);
}

TEST(CronArtifacts, OneSuggestionIdPerConversationAndJob) {
  const auto a = build_skill_suggest_artifact("c1", "cron_7", "news", "Reads\nnews", "body", 5);
  const auto b = build_skill_suggest_artifact("c1", "cron_7", "other", "d", "x", 9);
  EXPECT_EQ(a.id, "c1:skill_suggest:cron_7");
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.cron_job_id, "cron_7");
  EXPECT_EQ(a.kind, "skill_suggest");
  EXPECT_EQ(a.status, "pending");
  EXPECT_EQ(a.payload, R"({"cron_job_id":"cron_7","name":"news","description":"Reads\nnews",)"
                       R"("skillContent":"body"})");
  EXPECT_EQ(a.created_at, 5);
  EXPECT_EQ(a.updated_at, 5);
}

TEST(CronArtifacts, AnnouncesTheRowWithItsPayloadAsJson) {
  auto bus = std::make_shared<realtime::RecordingBroadcaster>();
  const auto row = build_skill_suggest_artifact("c1", "cron_7", "news", "d", "body", 5);
  ASSERT_TRUE(broadcast_artifact(bus, row).has_value());
  const auto events = bus->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "conversation.artifact");
  EXPECT_EQ(events[0].data, base::Json::parse(R"({
    "id":"c1:skill_suggest:cron_7","conversation_id":"c1","cron_job_id":"cron_7",
    "kind":"skill_suggest","status":"pending",
    "payload":{"cron_job_id":"cron_7","name":"news","description":"d","skillContent":"body"},
    "created_at":5,"updated_at":5})"));
}

TEST(CronArtifacts, UnreadableRowsAreNotAnnounced) {
  struct Case {
    const char* kind;
    const char* status;
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {"trigger", "active", "{}",
       "Scheduler error: invalid artifact enum value 'trigger': unknown variant `trigger`, "
       "expected `cron_trigger` or `skill_suggest`"},
      {"cron_trigger", "Active", "{}",
       "Scheduler error: invalid artifact enum value 'Active': unknown variant `Active`, "
       "expected one of `active`, `pending`, `dismissed`, `saved`"},
      {"cron_trigger", "active", "{\"a\":", "Scheduler error: invalid artifact payload JSON: "},
  };
  for (const auto& c : cases) {
    auto bus = std::make_shared<realtime::RecordingBroadcaster>();
    auto row = build_cron_trigger_artifact("c1", artifactTestJob(), 1);
    row.kind = c.kind;
    row.status = c.status;
    row.payload = c.payload;
    const auto sent = broadcast_artifact(bus, row);
    ASSERT_FALSE(sent.has_value()) << c.kind << " " << c.status;
    EXPECT_EQ(sent.error().kind(), CronError::Kind::Scheduler);
    EXPECT_TRUE(sent.error().message().starts_with(c.error)) << sent.error().message();
    EXPECT_TRUE(bus->events().empty());
  }
}

TEST(CronEvents, TipsAreVisibleMessagesWithTheKindInside) {
  auto bus = std::make_shared<realtime::RecordingBroadcaster>();
  CronEventEmitter events(bus);
  events.emit_conversation_tips("c1", "Skill saved", "warning");
  events.emit_conversation_tips("c1", "again", "success");
  const auto sent = bus->events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "message.stream");
  auto data = sent[0].data;
  ASSERT_TRUE(data["msg_id"].is_string());
  EXPECT_FALSE(data["msg_id"].get<std::string>().empty());
  EXPECT_NE(data["msg_id"], sent[1].data["msg_id"]);
  data.erase("msg_id");
  EXPECT_EQ(data, base::Json::parse(R"({"conversation_id":"c1","type":"tips",
    "data":{"content":"Skill saved","type":"warning"},"hidden":false})"));
}

}  // namespace
}  // namespace quroui::cron
