#include "quroui_ai_agent/registry/catalog_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quroui_ai_agent/registry/registry_test_support.h"

namespace quroui::ai_agent::registry_test {
namespace {

using base::Json;

api_types::AgentHandshake commands_report(const std::string& name) {
  return {.available_commands = Json::array({{{"name", name}}})};
}

Json select_option(const std::string& id, const std::string& category, const std::string& current,
                   const std::vector<std::string>& values) {
  Json options = Json::array();
  for (const auto& v : values) options.push_back({{"value", v}, {"name", v}});
  return {{"id", id},
          {"name", id},
          {"category", category},
          {"type", "select"},
          {"currentValue", current},
          {"options", options}};
}

class CatalogSyncTest : public RegistryFixture {
 protected:
  // Queues `reports`, closes the queue and runs a consumer over it to its end.
  void consume(std::vector<CatalogSyncMessage> reports) {
    auto [sender, receiver] = make_catalog_channel();
    for (auto& r : reports) sender.send_partial(std::move(r.agent_id), std::move(r.handshake));
    sender = CatalogSender();
    run(run_catalog_consumer(std::move(receiver), registry_));
  }

  std::optional<Json> column(const std::string& id, const std::string& name) {
    auto stored = text("SELECT " + name + " FROM agent_metadata WHERE id = '" + id + "'");
    if (!stored) return std::nullopt;
    return Json::parse(*stored);
  }

  std::size_t warnings() {
    std::size_t n = 0;
    for (const auto& e : logs_.events()) n += e.level == "warning";
    return n;
  }
};

TEST_F(CatalogSyncTest, AReportOfCommandsAloneChangesThatColumnOnly) {
  exec(R"(UPDATE agent_metadata SET agent_capabilities = '{"load_session":true}',
      auth_methods = '[{"id":"login"}]',
      config_options = '[{"id":"effort","name":"effort","type":"select","currentValue":"x","options":[]}]',
      available_modes = '{"current_mode_id":"ask"}', available_models = '{"current_model_id":"m"}',
      available_commands = '[{"name":"old"}]', updated_at = 1 WHERE id = 'cc126dd5')");
  const std::vector<const char*> others = {"agent_capabilities", "auth_methods", "config_options",
                                           "available_modes", "available_models"};
  std::vector<std::optional<std::string>> before;
  for (auto c : others)
    before.push_back(
        text(std::string("SELECT ") + c + " FROM agent_metadata WHERE id = 'cc126dd5'"));
  hydrate();
  auto stored = get(kGeminiId);

  consume({{kGeminiId, commands_report("new")}});

  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(
        text(std::string("SELECT ") + others[i] + " FROM agent_metadata WHERE id = 'cc126dd5'"),
        before[i])
        << others[i];
  }
  EXPECT_EQ(column(kGeminiId, "available_commands"), Json::parse(R"([{"name":"new"}])"));
  EXPECT_NE(text("SELECT CAST(updated_at AS TEXT) FROM agent_metadata WHERE id = 'cc126dd5'"), "1");

  // The entry in memory is rebuilt from the row as stored.
  auto entry = get(kGeminiId);
  ASSERT_TRUE(entry && stored);
  auto expected = stored->handshake;
  expected.available_commands = Json::parse(R"([{"name":"new"}])");
  EXPECT_EQ(entry->handshake, expected);
  EXPECT_EQ(entry->name, "Gemini CLI");
  EXPECT_EQ(warnings(), 0u);
}

TEST_F(CatalogSyncTest, ReportedOptionsMergeIntoTheStoredOnesAndImplyTheModes) {
  Json stored = Json::array({select_option("mode", "mode", "ask", {"ask", "code"}),
                             select_option("effort", "thought_level", "low", {"low", "high"}),
                             select_option("style", "other", "a", {"a", "b"})});
  exec("UPDATE agent_metadata SET config_options = '" + stored.dump() + "' WHERE id = 'cc126dd5'");
  hydrate();

  api_types::AgentHandshake report{
      .config_options = Json::array({select_option("mode", "mode", "code", {"ask", "code"})})};
  consume({{kGeminiId, report}});

  auto options = column(kGeminiId, "config_options");
  ASSERT_TRUE(options && options->is_array());
  ASSERT_EQ(options->size(), 3u);
  EXPECT_EQ((*options)[0]["id"], "mode");
  EXPECT_EQ((*options)[0]["currentValue"], "code");
  EXPECT_EQ((*options)[1], stored[1]);
  EXPECT_EQ((*options)[2], stored[2]);
  // No modes were reported; the mode option implies them.
  auto modes = column(kGeminiId, "available_modes");
  ASSERT_TRUE(modes);
  EXPECT_EQ((*modes)["current_mode_id"], "code");
  EXPECT_EQ((*modes)["available_modes"].size(), 2u);
  EXPECT_EQ(get(kGeminiId)->handshake.available_modes, modes);
}

TEST_F(CatalogSyncTest, ReportsApplyInOrderAndOneForAnUnknownIdChangesNothing) {
  hydrate();
  const auto rows_before = text(
      "SELECT COUNT(*) || ':' || MAX(updated_at) FROM agent_metadata "
      "WHERE id <> 'cc126dd5'");
  logs_.clear();
  consume({{kGeminiId, commands_report("first")},
           {"no-such-agent", commands_report("ghost")},
           {kGeminiId, commands_report("second")}});

  EXPECT_EQ(column(kGeminiId, "available_commands"), Json::parse(R"([{"name":"second"}])"));
  EXPECT_EQ(get(kGeminiId)->handshake.available_commands, Json::parse(R"([{"name":"second"}])"));
  EXPECT_EQ(text("SELECT COUNT(*) || ':' || MAX(updated_at) FROM agent_metadata "
                 "WHERE id <> 'cc126dd5'"),
            rows_before);
  EXPECT_EQ(get("no-such-agent"), std::nullopt);
  EXPECT_EQ(logs_.all_text().find("no-such-agent"), std::string::npos) << logs_.all_text();
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(logs_.with_message("Catalog sync consumer task exiting — all senders dropped").size(),
            1u);
}

TEST_F(CatalogSyncTest, AStorageFailureIsLoggedAndTheConsumerGoesOn) {
  hydrate();
  auto before = get(kGeminiId);
  db_->close_sync();
  logs_.clear();
  consume({{kGeminiId, commands_report("a")}, {kAuggieId, commands_report("b")}});

  auto failed = logs_.with_message("Catalog sync: apply_handshake failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, "warning");
  EXPECT_EQ(failed[0].fields["agent_metadata_id"], kGeminiId);
  EXPECT_EQ(failed[1].fields["agent_metadata_id"], kAuggieId);
  EXPECT_TRUE(
      failed[0].fields["error"].get<std::string>().starts_with("Internal error: apply_handshake: "))
      << failed[0].fields["error"];
  EXPECT_EQ(get(kGeminiId), before);
  EXPECT_EQ(logs_.with_message("Catalog sync consumer task exiting — all senders dropped").size(),
            1u);
}

TEST_F(CatalogSyncTest, WithTheConsumerStalledReport257IsDroppedAndTheQueuedOnesApplyInOrder) {
  // The registry's own consumer runs on the stepped loop, which is not
  // stepped while the reports go in.
  auto sender = registry_->catalog_sender();
  for (int i = 1; i <= 257; ++i) sender.send_partial(kGeminiId, commands_report(std::to_string(i)));
  auto full = logs_.with_message("Catalog sync channel full; dropping handshake update");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].level, "warning");

  const auto last = Json::parse(R"([{"name":"256"}])");
  for (int step = 0; step < 1000; ++step) {
    auto entry = get(kGeminiId);
    if (entry && entry->handshake.available_commands == last) break;
    loop_.io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(get(kGeminiId)->handshake.available_commands, last);
  EXPECT_EQ(column(kGeminiId, "available_commands"), last);
  EXPECT_TRUE(logs_.with_message("Catalog sync: apply_handshake failed").empty());
}

TEST_F(CatalogSyncTest, TheRegistrysConsumerEndsOnceEverySenderIsGone) {
  auto sender = registry_->catalog_sender();
  std::weak_ptr<AgentRegistry> weak = registry_;
  registry_.reset();
  EXPECT_TRUE(weak.expired());
  const char* exiting = "Catalog sync consumer task exiting — all senders dropped";
  loop_.io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(logs_.with_message(exiting).empty());

  // Nothing is left to apply a report to; it is dropped without a write.
  sender.send_partial(kGeminiId, commands_report("late"));
  loop_.io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(text("SELECT available_commands FROM agent_metadata WHERE id = 'cc126dd5'"),
            std::nullopt);

  sender = CatalogSender();
  for (int step = 0; step < 100 && logs_.with_message(exiting).empty(); ++step) {
    loop_.io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logs_.with_message(exiting).size(), 1u);
}

}  // namespace
}  // namespace quroui::ai_agent::registry_test
