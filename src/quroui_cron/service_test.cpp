#include "quroui_cron/service.h"

#include <gtest/gtest.h>

namespace quroui::cron {
namespace {

db::models::ConversationRow svcTestConversation(std::string extra,
                                                std::optional<std::string> model = std::nullopt) {
  db::models::ConversationRow row;
  row.id = "c1";
  row.name = "Chat";
  row.type = "acp";
  row.extra = std::move(extra);
  row.model = std::move(model);
  return row;
}

TEST(CronAgentDoor, DerivesTheConfigurationFromTheConversation) {
  // Preset with backend claude: preset id doubles as custom agent id.
  auto c = derive_agent_config(svcTestConversation(
      R"({"backend":"claude","presetAssistantId":"p1","agent_name":"","agentName":"Bot",)"
      R"("cli_path":"","cliPath":"/bin/c","workspace":"/w","current_model_id":"m"})"));
  EXPECT_EQ(c.backend, "claude");
  EXPECT_EQ(c.name, "Bot");
  EXPECT_EQ(c.mode, "bypassPermissions");
  EXPECT_EQ(c.is_preset, true);
  EXPECT_EQ(c.custom_agent_id, "p1");
  EXPECT_EQ(c.preset_agent_type, "claude");
  EXPECT_EQ(c.cli_path, "/bin/c");
  EXPECT_EQ(c.workspace, "/w");
  EXPECT_EQ(c.model_id, "m");
  // No backend: the model's provider, then the mode table's default.
  c = derive_agent_config(svcTestConversation(R"({"gateway":{"cli_path":""}})",
                                              R"({"provider_id":"opencode","model":"x"})"));
  EXPECT_EQ(c.backend, "opencode");
  EXPECT_EQ(c.mode, "build");
  EXPECT_EQ(c.name, "Chat");
  EXPECT_EQ(c.cli_path, "");
  EXPECT_EQ(c.model_id, "x");
  EXPECT_EQ(c.is_preset, std::nullopt);
  // Neither: the conversation's type; unreadable extra is an empty object.
  c = derive_agent_config(svcTestConversation("not json"));
  EXPECT_EQ(c.backend, "acp");
  EXPECT_EQ(c.mode, "yolo");
  EXPECT_EQ(c.cli_path, std::nullopt);
  EXPECT_EQ(c.workspace, std::nullopt);
}

TEST(CronAgentDoor, ModeTable) {
  const std::pair<const char*, const char*> cases[] = {{"claude", "bypassPermissions"},
                                                       {"codebuddy", "bypassPermissions"},
                                                       {"codex", "full-access"},
                                                       {"opencode", "build"},
                                                       {"cursor", "agent"},
                                                       {"hermes", "default"},
                                                       {"Claude", "yolo"},
                                                       {"gemini", "yolo"}};
  for (const auto& [backend, mode] : cases) {
    auto c = derive_agent_config(
        svcTestConversation(std::string(R"({"backend":")") + backend + R"("})"));
    EXPECT_EQ(c.mode, mode) << backend;
  }
}

TEST(CronJobRules, SmallReaders) {
  const base::Json v = base::Json::parse(R"({"a":"","b":"x","n":1,"s":"  "})");
  EXPECT_EQ(get_string(v, {"a", "b"}), "x");
  EXPECT_EQ(get_string(v, {"n", "b"}), "x");
  EXPECT_EQ(get_string(v, {"s"}), "  ");
  EXPECT_EQ(get_string(base::Json::array(), {"a"}), std::nullopt);

  EXPECT_EQ(parse_execution_mode(std::nullopt).value(), ExecutionMode::Existing);
  EXPECT_EQ(parse_execution_mode("new_conversation").value(), ExecutionMode::NewConversation);
  EXPECT_EQ(parse_execution_mode(" existing").error().message(),
            "Invalid execution mode:  existing");

  for (const char* ok : {"acp", "", "whatever"}) {
    EXPECT_TRUE(reject_deprecated_new_conversation_agent_type(ok).has_value()) << ok;
  }
  for (const char* refused : {"qurors", "codex", "gemini", "remote"}) {
    auto r = reject_deprecated_new_conversation_agent_type(refused);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().message(),
              "Invalid agent config: This agent type is no longer supported for new "
              "conversations.");
  }
}

TEST(CronJobRules, ZoneKeptOnlyFromAnEarlierCronSchedule) {
  const CronSchedule tokyo = CronExprSchedule{"0 9 * * *", "Asia/Tokyo", std::nullopt};
  const api_types::CronScheduleDto bare = api_types::CronScheduleCronDto{"0 10 * * *", {}, {}};
  EXPECT_EQ(std::get<CronExprSchedule>(schedule_from_dto_with_existing_timezone(bare, tokyo)).tz,
            "Asia/Tokyo");
  const api_types::CronScheduleDto berlin =
      api_types::CronScheduleCronDto{"0 10 * * *", "Europe/Berlin", {}};
  EXPECT_EQ(std::get<CronExprSchedule>(schedule_from_dto_with_existing_timezone(berlin, tokyo)).tz,
            "Europe/Berlin");
  EXPECT_EQ(std::get<CronExprSchedule>(
                schedule_from_dto_with_existing_timezone(bare, EverySchedule{5, std::nullopt}))
                .tz,
            std::nullopt);
}

TEST(CronJobRules, UpdateParamsNameOnlyTheRequestsColumns) {
  CronJob job;
  job.schedule = EverySchedule{60000, "each minute"};
  job.next_run_at = 77;
  api_types::UpdateCronJobRequest name_only;
  name_only.name = "n";
  auto p = build_update_params(job, name_only);
  EXPECT_EQ(p.name, "n");
  EXPECT_FALSE(p.schedule_kind || p.enabled || p.max_retries || p.payload_message);
  EXPECT_TRUE(p.next_run_at.is_absent());
  EXPECT_TRUE(p.schedule_tz.is_absent());

  api_types::UpdateCronJobRequest schedule;
  schedule.schedule = api_types::CronScheduleEveryDto{60000, "each minute"};
  schedule.max_retries = 5;
  p = build_update_params(job, schedule);
  EXPECT_EQ(p.schedule_kind, "every");
  EXPECT_EQ(p.schedule_value, "60000");
  EXPECT_TRUE(p.schedule_tz.is_null());
  EXPECT_EQ(p.schedule_description.value(), "each minute");
  EXPECT_EQ(p.next_run_at.value(), 77);
  EXPECT_EQ(p.max_retries, 5);

  api_types::UpdateCronJobRequest disable;
  disable.enabled = false;
  job.next_run_at.reset();
  p = build_update_params(job, disable);
  EXPECT_EQ(p.enabled, false);
  EXPECT_TRUE(p.next_run_at.is_null());
}

}  // namespace
}  // namespace quroui::cron
