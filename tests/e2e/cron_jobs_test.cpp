// Scheduled jobs through the `pellixcore` binary: the /api/cron routes
// with the rows they leave and the /ws events they send, and the cron
// commands a scripted agent writes into its replies.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat_fixture.h"
#include "sqlite_cli.h"

namespace e2e {
namespace cron_jobs_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::int64_t kCronE2eDayMs = 86'400'000;

std::int64_t cron_e2e_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The error envelope with exactly this status, code and message.
void cron_error_is(const HttpResult& r, int status, const char* code, const std::string& message) {
  e2e::expect_error(r, status, code, std::optional<std::string>(message));
}

Json cron_text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// One prompt of the scripted agent: it replies `text` and ends its turn.
Json cron_reply(const std::string& text) {
  return Json::array({{{"step", "updates"},
                       {"updates", Json::array({{{"sessionUpdate", "agent_message_chunk"},
                                                 {"content", cron_text_block(text)}}})}},
                      {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}});
}

class CronJobsE2E : public ChatFixture {
 protected:
  Json tokyo_job(const std::string& conversation_id = "") {
    return {{"name", "morning"},
            {"schedule", {{"kind", "cron"}, {"expr", "0 9 * * *"}, {"tz", "Asia/Tokyo"}}},
            {"conversation_id", conversation_id},
            {"agent_type", "acp"},
            {"created_by", "user"},
            {"message", "good morning"}};
  }
  HttpResult create(const Json& body) { return call("POST", "/api/cron/jobs", body.dump()); }
};

TEST_F(CronJobsE2E, CreateAnswersStoresAndAnnounces) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const std::int64_t before = cron_e2e_now_ms();
  const auto created = create(tokyo_job());
  ASSERT_EQ(created.status, 201) << created.body;
  const Json data = body_of(created)["data"];
  // 09:00 in Tokyo is 00:00 UTC: the next midnight after the request.
  EXPECT_EQ(data["state"]["next_run_at_ms"], (before / kCronE2eDayMs + 1) * kCronE2eDayMs);
  EXPECT_EQ(data["state"]["max_retries"], 3);
  EXPECT_EQ(data["schedule"],
            (Json{{"kind", "cron"}, {"expr", "0 9 * * *"}, {"tz", "Asia/Tokyo"}}));
  EXPECT_FALSE(body_of(created).contains("message"));
  const std::string id = data.value("id", "");
  ASSERT_EQ(id.rfind("cron_", 0), 0u) << id;
  EXPECT_EQ(sql("SELECT schedule_kind||'|'||schedule_value||'|'||schedule_tz||'|'||enabled||'|'||"
                "created_by FROM cron_jobs WHERE id='" +
                id + "';"),
            "cron|0 9 * * *|Asia/Tokyo|1|user");
  const auto events =
      read_events_until(ws, [](const WsEvent& e) { return e.name == "cron.job-created"; });
  const auto announced = named(events, "cron.job-created");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], data);
}

TEST_F(CronJobsE2E, CreateRefusesBadJobsWithTheirReason) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* name;
    void (*change)(Json&);
    const char* message;  // a prefix of the answer's message
  };
  const Case cases[] = {
      {"every 0",
       [](Json& b) {
         b["schedule"] = {{"kind", "every"}, {"every_ms", 0}};
       },
       "every_ms must be positive"},
      {"unknown zone", [](Json& b) { b["schedule"]["tz"] = "Mars/Base"; }, "Mars/Base"},
      {"codex", [](Json& b) { b["agent_type"] = "codex"; },
       "This agent type is no longer supported for new conversations."},
      {"mode case", [](Json& b) { b["execution_mode"] = "Existing"; }, "Existing"},
      {"minute 61",
       [](Json& b) {
         b["schedule"] = {{"kind", "cron"}, {"expr", "61 * * * *"}};
       },
       "61 * * * *: "},
      {"no created_by", [](Json& b) { b.erase("created_by"); }, "Invalid JSON request body."},
      {"fractional every",
       [](Json& b) {
         b["schedule"] = {{"kind", "every"}, {"every_ms", 1.5}};
       },
       "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = tokyo_job();
    c.change(body);
    const auto r = create(body);
    EXPECT_EQ(r.status, 400) << r.body;
    const Json answer = body_of(r);
    EXPECT_EQ(answer.value("code", ""), "BAD_REQUEST") << r.body;
    const std::string message = answer.value("error", "");
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    if (std::string(c.message).back() != ' ') {
      EXPECT_EQ(message, c.message);
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM cron_jobs;"), "0");
}

TEST_F(CronJobsE2E, UpdateChangesOnlyWhatItNamesAndDeleteRemovesAll) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto created = create(tokyo_job());
  ASSERT_EQ(created.status, 201) << created.body;
  const Json job = body_of(created)["data"];
  const std::string id = job.value("id", "");
  const std::string path = "/api/cron/jobs/" + id;

  // A new name keeps the planned run and every schedule column.
  const auto renamed = call("PUT", path, Json{{"name", "renamed"}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(body_of(renamed)["data"]["name"], "renamed");
  EXPECT_EQ(body_of(renamed)["data"]["state"]["next_run_at_ms"], job["state"]["next_run_at_ms"]);
  EXPECT_EQ(sql("SELECT name||'|'||next_run_at FROM cron_jobs WHERE id='" + id + "';"),
            "renamed|" + job["state"]["next_run_at_ms"].dump() + "");

  // A cron schedule without a zone keeps Tokyo: 10:00 there is 01:00 UTC.
  const std::int64_t before = cron_e2e_now_ms();
  const auto moved =
      call("PUT", path, Json{{"schedule", {{"kind", "cron"}, {"expr", "0 10 * * *"}}}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(body_of(moved)["data"]["schedule"]["tz"], "Asia/Tokyo");
  std::int64_t one_am = before / kCronE2eDayMs * kCronE2eDayMs + 3'600'000;
  if (one_am <= before) one_am += kCronE2eDayMs;
  EXPECT_EQ(body_of(moved)["data"]["state"]["next_run_at_ms"], one_am);
  EXPECT_EQ(sql("SELECT schedule_value||'|'||schedule_tz FROM cron_jobs WHERE id='" + id + "';"),
            "0 10 * * *|Asia/Tokyo");

  const auto disabled = call("PUT", path, Json{{"enabled", false}, {"max_retries", 5}}.dump());
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(sql("SELECT enabled||'|'||max_retries FROM cron_jobs WHERE id='" + id + "';"), "0|5");
  const auto shown = call("GET", path);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(body_of(shown)["data"]["enabled"], false);
  EXPECT_EQ(body_of(shown)["data"]["state"]["max_retries"], 5);

  cron_error_is(call("GET", "/api/cron/jobs/nope"), 404, "NOT_FOUND", "nope");
  cron_error_is(call("PUT", "/api/cron/jobs/nope", "{}"), 404, "NOT_FOUND", "nope");

  // Deleting removes the row and the skill folder, and tells the clients.
  const fs::path skill = data_ / "cron" / "skills" / ("cron-" + id);
  fs::create_directories(skill);
  { std::ofstream(skill / "SKILL.md") << "x"; }
  WsClient ws = listen();
  const auto deleted = call("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(body_of(deleted), (Json{{"success", true}}));
  EXPECT_FALSE(fs::exists(skill));
  EXPECT_EQ(sql("SELECT count(*) FROM cron_jobs;"), "0");
  const auto events =
      read_events_until(ws, [](const WsEvent& e) { return e.name == "cron.job-removed"; });
  const auto removed = named(events, "cron.job-removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (Json{{"job_id", id}}));
  cron_error_is(call("DELETE", "/api/cron/jobs/x"), 404, "NOT_FOUND", "cron job 'x'");
}

TEST_F(CronJobsE2E, ListsFilterByConversation) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(create(tokyo_job("c-a")).status, 201);
  ASSERT_EQ(create(tokyo_job("")).status, 201);
  const auto all = call("GET", "/api/cron/jobs");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(body_of(all)["data"].size(), 2u);
  const auto empty = call("GET", "/api/cron/jobs?conversation_id=");
  ASSERT_EQ(empty.status, 200);
  ASSERT_EQ(body_of(empty)["data"].size(), 1u);
  EXPECT_EQ(body_of(empty)["data"][0]["metadata"]["conversation_id"], "");
  cron_error_is(call("GET", "/api/cron/jobs?conversation_id=a&conversation_id=b"), 400,
                "BAD_REQUEST", "Bad request.");
  const auto conversations = call("GET", "/api/cron/jobs/unknown/conversations");
  ASSERT_EQ(conversations.status, 200) << conversations.body;
  EXPECT_EQ(body_of(conversations)["data"], Json::array());
}

TEST_F(CronJobsE2E, SkillIsSavedGeneratedAndRemoved) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  Json body = tokyo_job();
  body["schedule"]["description"] = "every morning";
  const auto created = create(body);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = body_of(created)["data"].value("id", "");
  const std::string path = "/api/cron/jobs/" + id + "/skill";
  const fs::path file = data_ / "cron" / "skills" / ("cron-" + id) / "SKILL.md";

  EXPECT_EQ(body_of(call("GET", path))["data"], (Json{{"has_skill", false}}));
  cron_error_is(call("POST", path, Json{{"content", "TODO: x"}}.dump()), 400, "BAD_REQUEST",
                "content appears to be placeholder text");
  EXPECT_FALSE(fs::exists(file));
  cron_error_is(call("POST", "/api/cron/jobs/nope/skill", Json{{"content", "TODO"}}.dump()), 404,
                "NOT_FOUND", "nope");

  const auto saved = call("POST", path, Json{{"content", "Say hello"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(body_of(saved), (Json{{"success", true}}));
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "---\nname: morning\ndescription: Saved cron skill for morning\n---\n\n"
            "This is a scheduled task: **morning**\nSchedule: every morning\n\n## Instructions\n\n"
            "You are executing a scheduled task. Follow the instructions below directly.\n"
            "Do NOT ask clarifying questions \u2014 just execute the task and produce the "
            "result.\n\nSay hello");
  EXPECT_EQ(sql("SELECT skill_content FROM cron_jobs WHERE id='" + id + "';"), "Say hello");
  EXPECT_EQ(body_of(call("GET", path))["data"], (Json{{"has_skill", true}}));
  EXPECT_FALSE(body_of(call("GET", "/api/cron/jobs/" + id))["data"].contains("skill_content"));

  const auto removed = call("DELETE", path);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_EQ(sql("SELECT skill_content IS NULL FROM cron_jobs WHERE id='" + id + "';"), "1");
  EXPECT_EQ(body_of(call("GET", path))["data"], (Json{{"has_skill", false}}));
}

// Saving a job's skill turns the agent's pending suggestion in the job's
// conversation into a saved one, in the table and for the clients.
TEST_F(CronJobsE2E, SavingASkillMarksTheSuggestionSaved) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string conversation = chat_with(
      "cron-suggest-agent", {{"methods", {{"session/prompt", {{"calls", Json::array()}}}}}});
  ASSERT_FALSE(conversation.empty());
  const auto created = create(tokyo_job(conversation));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = body_of(created)["data"].value("id", "");
  const std::string artifact = conversation + ":skill_suggest:" + id;
  sql("INSERT INTO conversation_artifacts (id, conversation_id, cron_job_id, kind, status, "
      "payload, "
      "created_at, updated_at) VALUES ('" +
      artifact + "', '" + conversation + "', '" + id +
      "', 'skill_suggest', 'pending', '{\"name\":\"news\"}', 1, 1);");
  WsClient ws = listen();
  const auto saved =
      call("POST", "/api/cron/jobs/" + id + "/skill", Json{{"content", "Say hello"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto events =
      read_events_until(ws, [](const WsEvent& e) { return e.name == "conversation.artifact"; });
  const auto announced = named(events, "conversation.artifact");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["id"], artifact);
  EXPECT_EQ(announced[0]["status"], "saved");
  EXPECT_EQ(announced[0]["payload"], (Json{{"name", "news"}}));
  EXPECT_EQ(sql("SELECT status FROM conversation_artifacts WHERE id='" + artifact + "';"), "saved");
}

// An agent creates, lists and (for another conversation's job) fails to
// delete jobs through the commands in its replies; deleting its
// conversation removes its jobs.
TEST_F(CronJobsE2E, AgentCommandsReachOnlyTheirConversation) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Json calls = Json::array({
      cron_reply("[CRON_CREATE]\nname: n\nschedule: 0 9 * * *\nschedule_description: daily\n"
                 "message: hello\n[/CRON_CREATE]"),
      cron_reply("ok"),
      cron_reply("[CRON_LIST]"),
      cron_reply("ok"),
      cron_reply("[CRON_DELETE: cron_other]"),
      cron_reply("ok"),
  });
  const std::string id =
      chat_with("cron-agent", {{"methods", {{"session/prompt", {{"calls", calls}}}}}});
  ASSERT_FALSE(id.empty());
  sql("INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, payload_message, "
      "execution_mode, conversation_id, agent_type, created_by, created_at, updated_at) VALUES "
      "('cron_other', 'other', 1, 'every', '60000', 'p', 'existing', 'someone-else', 'acp', "
      "'user', 1, 1);");
  WsClient ws = listen();
  for (const char* text : {"make a job", "list them", "delete that one"}) {
    ASSERT_EQ(send_text(id, text).status, 202);
    bool completed = false;
    read_turn(ws, id, std::chrono::seconds(30), &completed);
    ASSERT_TRUE(completed) << text;
  }
  const std::string job_id =
      sql("SELECT id FROM cron_jobs WHERE conversation_id='" + id + "';").substr(0, 41);
  ASSERT_EQ(job_id.rfind("cron_", 0), 0u) << job_id;
  // The job is bound both ways: its conversation_id and the conversation's extra.
  EXPECT_EQ(sql("SELECT json_extract(extra,'$.cron_job_id')||'|'||"
                "json_extract(extra,'$.cronJobId') FROM conversations WHERE id='" +
                id + "';"),
            job_id + "|" + job_id + "");
  EXPECT_EQ(sql("SELECT created_by||'|'||agent_type||'|'||execution_mode FROM cron_jobs WHERE "
                "id='" +
                job_id + "';"),
            "agent|acp|existing");

  const auto prompts = agents_.at("cron-agent")->received("session/prompt");
  ASSERT_EQ(prompts.size(), 6u);
  EXPECT_EQ(prompts[1]["params"]["prompt"],
            Json::array({cron_text_block("[System: Created cron job 'n' (" + job_id + ")]")}));
  EXPECT_EQ(prompts[3]["params"]["prompt"],
            Json::array({cron_text_block("[System: Found 1 cron job(s) for conversation '" + id +
                                         "':\n- n (" + job_id + ") [enabled]]")}));
  EXPECT_EQ(prompts[5]["params"]["prompt"],
            Json::array({cron_text_block("[System Error: Cron job not found: cron_other]")}));
  EXPECT_EQ(sql("SELECT count(*) FROM cron_jobs WHERE id='cron_other';"), "1");

  // Deleting the conversation removes its job and leaves the other.
  const auto gone = call("DELETE", "/api/conversations/" + id);
  ASSERT_EQ(gone.status, 200) << gone.body;
  const auto events =
      read_events_until(ws, [](const WsEvent& e) { return e.name == "cron.job-removed"; });
  const auto removed = named(events, "cron.job-removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (Json{{"job_id", job_id}}));
  EXPECT_EQ(sql("SELECT id FROM cron_jobs;"), "cron_other");
}

}  // namespace cron_jobs_e2e
}  // namespace e2e
