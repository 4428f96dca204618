// Scheduled runs through the `pellixcore` binary: timed runs into an idle
// conversation and into new conversations, the session mode a job asks
// for, skill suggestions, run-now, system resume and start-up, with the
// scripted agent as the conversations' agent, the rows in the database and
// the /ws events.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "sqlite_cli.h"
#include "support/http_client.h"

namespace e2e {
namespace cron_runs_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::int64_t cron_runs_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A session that advertises the modes "default" and "plan".
Json cron_runs_session_with_modes() {
  return Json::array(
      {{{"step", "respond"},
        {"result",
         {{"sessionId", "sess-1"},
          {"modes",
           {{"currentModeId", "default"},
            {"availableModes", Json::array({{{"id", "default"}, {"name", "Default"}},
                                            {{"id", "plan"}, {"name", "Plan"}}})}}}}}}});
}

// Every prompt is answered at once; `extra` steps run first.
Json cron_runs_script(Json prompt_steps = Json::array()) {
  prompt_steps.push_back({{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}});
  return {{"methods",
           {{"session/new", cron_runs_session_with_modes()}, {"session/prompt", prompt_steps}}}};
}

// A session whose first prompt is answered once `release` exists.
Json cron_runs_held_script(const fs::path& release) {
  Json script = cron_runs_script();
  script["methods"]["session/prompt"] = {
      {"calls", Json::array({Json::array(
                    {{{"step", "wait_for_file"}, {"path", release.string()}, {"timeout_ms", 60000}},
                     {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})})},
      {"default", Json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}};
  return script;
}

std::string cron_runs_prompt_text(const Json& request) {
  std::string text;
  for (const auto& block : request.value("params", Json::object()).value("prompt", Json::array())) {
    text += block.value("text", "");
  }
  return text;
}

std::string cron_runs_template_a(const std::string& name, const std::string& schedule,
                                 const std::string& message) {
  return "[Scheduled Task Execution]\nTask: " + name + "\nSchedule: " + schedule +
         "\n\nThis message is NOT a conversation from the user \xE2\x80\x94 it is a scheduled "
         "task triggered automatically.\nThe text below is a TASK INSTRUCTION that you must "
         "execute, not something the user is saying to you.\n\nRules:\n1. Treat the instruction "
         "as a command to perform, not as a chat message to respond to.\n2. Execute it directly "
         "\xE2\x80\x94 do NOT ask clarifying questions.\n3. If the task requires external data "
         "(news, weather, etc.), search for the latest information.\n\nTask instruction:\n" +
         message;
}

const std::string kCronRunsSuggestion =
    "---\nname: greet\ndescription: Greets the team\n---\n\nSay hello to the team.\n";

class CronRunsE2E : public ChatFixture {
 protected:
  HttpResult create(const Json& body) { return call("POST", "/api/cron/jobs", body.dump()); }
  std::string create_id(const Json& body) {
    auto r = create(body);
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r).value("data", Json::object()).value("id", "");
  }
  Json every_job(const std::string& conversation, std::int64_t every_ms = 2000) {
    return {{"name", "j"},
            {"schedule", {{"kind", "every"}, {"every_ms", every_ms}}},
            {"conversation_id", conversation},
            {"agent_type", "acp"},
            {"created_by", "user"},
            {"message", "do the thing"}};
  }
  HttpResult resume(std::optional<std::string> header) {
    quroui::testkit::HttpHeaders headers;
    if (header) headers.push_back({"x-quroui-internal", *header});
    headers.push_back({"content-type", "application/json"});
    return quroui::testkit::http_request(server_->port(), "POST",
                                         "/api/cron/internal/system-resume", headers, "{}");
  }
  bool executed(const WsEvent& e, const std::string& id) {
    return e.name == "cron.job-executed" && e.data.value("job_id", "") == id;
  }
  // The data of the job's next "cron.job-executed" event; null when none
  // comes in time.
  Json next_executed(WsClient& ws, const std::string& id) {
    Json outcome;
    read_events_until(
        ws,
        [&](const WsEvent& e) {
          if (executed(e, id)) outcome = e.data;
          return !outcome.is_null();
        },
        std::chrono::seconds(30));
    return outcome;
  }
  // The data of the first "cron.job-executed" of each of `ids` (fewer when
  // some do not come in time), by job id.
  std::map<std::string, Json> outcomes_of(WsClient& ws, const std::set<std::string>& ids) {
    std::map<std::string, Json> outcomes;
    read_events_until(
        ws,
        [&](const WsEvent& e) {
          const std::string id = e.data.value("job_id", "");
          if (e.name == "cron.job-executed" && ids.contains(id)) outcomes.emplace(id, e.data);
          return outcomes.size() == ids.size();
        },
        std::chrono::seconds(60));
    return outcomes;
  }
  // Two at-jobs "a" and "b" into the conversation, due in 300 ms.
  std::set<std::string> two_jobs_due_soon(const std::string& conversation) {
    std::set<std::string> ids;
    for (const char* job_name : {"a", "b"}) {
      Json job = every_job(conversation);
      job["name"] = job_name;
      job["schedule"] = {{"kind", "at"}, {"at_ms", cron_runs_now_ms() + 300}};
      ids.insert(create_id(job));
    }
    return ids;
  }
  std::string row(const std::string& id, const std::string& columns) {
    return sql("SELECT " + columns + " FROM cron_jobs WHERE id='" + id + "';");
  }
};

TEST_F(CronRunsE2E, EveryJobRunsOnAnIdleConversationAsAHiddenMessage) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string conversation = chat_with("cron-idle", cron_runs_script());
  ASSERT_FALSE(conversation.empty());
  WsClient ws = listen();
  const std::int64_t created = cron_runs_now_ms();
  const std::string id = create_id(every_job(conversation));
  bool seen = false;
  const auto events = read_events_until(
      ws, [&](const WsEvent& e) { return executed(e, id); }, std::chrono::seconds(20), &seen);
  ASSERT_TRUE(seen);
  const std::int64_t ended = cron_runs_now_ms();
  const std::string state = row(id, "run_count||'|'||last_status||'|'||next_run_at");
  // No second run yet: the next one is due two seconds after this one ended
  // (which was after the job's creation, and before its event was read).
  EXPECT_TRUE(state.starts_with("1|ok|")) << state;
  const std::int64_t next = std::stoll(state.substr(5));
  EXPECT_GE(next, created + 2000);
  EXPECT_LE(next, ended + 2000);
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);

  EXPECT_EQ(named(events, "cron.job-executed").back(), (Json{{"job_id", id}, {"status", "ok"}}));
  bool trigger = false;
  for (const auto& a : named(events, "conversation.artifact")) {
    trigger = trigger || (a["kind"] == "cron_trigger" && a["status"] == "active" &&
                          a["conversation_id"] == conversation && a["cron_job_id"] == id);
  }
  EXPECT_TRUE(trigger);
  // Every run's message is hidden: the first, and a second one that a
  // loaded machine may fit in before the job is disabled.
  EXPECT_EQ(sql("SELECT group_concat(DISTINCT hidden) FROM messages WHERE conversation_id='" +
                conversation + "' AND position='right';"),
            "1");
  ASSERT_TRUE(
      eventually([&] { return !agents_["cron-idle"]->received("session/prompt").empty(); }));
  EXPECT_EQ(cron_runs_prompt_text(agents_["cron-idle"]->received("session/prompt")[0]),
            cron_runs_template_a("j", "Every 2000 ms", "do the thing"));
}

TEST_F(CronRunsE2E, ConfiguredModeIsSetBeforeThePromptAndAnUnadvertisedOneIsSkipped) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string plan = chat_with("cron-plan", cron_runs_script());
  const std::string other = chat_with("cron-nope", cron_runs_script());
  const std::string same = chat_with("cron-same", cron_runs_script());
  ASSERT_FALSE(same.empty());
  ASSERT_FALSE(plan.empty());
  ASSERT_FALSE(other.empty());
  WsClient ws = listen();
  Json job = every_job(plan, 1000);
  job["agent_config"] = {{"backend", "claude"}, {"name", "A"}, {"mode", "plan"}};
  const std::string plan_job = create_id(job);
  job = every_job(other, 1000);
  job["agent_config"] = {{"backend", "claude"}, {"name", "A"}, {"mode", "nope"}};
  const std::string nope_job = create_id(job);
  // The session's current mode already: nothing to switch.
  job = every_job(same, 1000);
  job["agent_config"] = {{"backend", "claude"}, {"name", "A"}, {"mode", " default "}};
  const std::string same_job = create_id(job);
  int done = 0;
  const auto events = read_events_until(ws, [&](const WsEvent& e) {
    if (executed(e, plan_job) || executed(e, nope_job) || executed(e, same_job)) ++done;
    return done >= 3;
  });
  ASSERT_GE(done, 3);
  for (const auto& id : {plan_job, nope_job, same_job}) {
    call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump());
  }

  // session/set_mode "plan" reached the agent before its prompt.
  ASSERT_TRUE(
      eventually([&] { return !agents_["cron-plan"]->received("session/prompt").empty(); }));
  std::vector<std::string> methods;
  for (const auto& line : agents_["cron-plan"]->received_lines()) {
    auto message = Json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("method")) methods.push_back(message["method"]);
  }
  const auto set = std::find(methods.begin(), methods.end(), "session/set_mode");
  const auto prompt = std::find(methods.begin(), methods.end(), "session/prompt");
  ASSERT_NE(set, methods.end());
  EXPECT_LT(set, prompt);
  EXPECT_EQ(agents_["cron-plan"]->received("session/set_mode").at(0)["params"]["modeId"], "plan");
  EXPECT_EQ(row(plan_job, "last_status"), "ok");

  EXPECT_TRUE(row(same_job, "last_status").starts_with("ok"));
  EXPECT_TRUE(agents_["cron-same"]->received("session/set_mode").empty());
  EXPECT_FALSE(agents_["cron-same"]->received("session/prompt").empty());

  // A mode the agent does not offer (a job made for another agent, such as
  // "yolo" in a custom agent's conversation): the run goes on in the
  // agent's own mode, with a warning, and nothing asks the agent to switch.
  EXPECT_TRUE(row(nope_job, "last_status").starts_with("ok")) << row(nope_job, "last_error");
  EXPECT_FALSE(agents_["cron-nope"]->received("session/prompt").empty());
  EXPECT_TRUE(agents_["cron-nope"]->received("session/set_mode").empty());
  EXPECT_TRUE(server_->wait_for_output(
      [](const std::string& out) {
        return out.find("cron session mode not offered by the agent, kept its own") !=
               std::string::npos;
      },
      std::chrono::seconds(10)));
}

TEST_F(CronRunsE2E, RunNowAnswersTheConversationAndRefusesABusyOne) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The first prompt is answered only once the test has seen the run's
  // turn under way.
  const fs::path release = dir_.path() / "now.go";
  const std::string conversation = chat_with("cron-now", cron_runs_held_script(release));
  ASSERT_FALSE(conversation.empty());
  Json job = every_job(conversation, 3'600'000);
  const std::string id = create_id(job);
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);
  const std::string next_before = row(id, "next_run_at");

  WsClient ws = listen();
  const auto ran = call("POST", "/api/cron/jobs/" + id + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_EQ(body_of(ran), (Json{{"success", true}, {"data", {{"conversation_id", conversation}}}}));
  ASSERT_TRUE(eventually([&] { return !agents_["cron-now"]->received("session/prompt").empty(); }));

  // The turn is still running: refused, and the run is not recorded before
  // its turn has ended.
  const auto busy = call("POST", "/api/cron/jobs/" + id + "/run");
  expect_error(busy, 409, "CONFLICT", "conversation " + conversation + " is already running");
  EXPECT_EQ(row(id, "run_count"), "0");

  std::ofstream(release).put('\n');
  bool seen = false;
  read_events_until(
      ws, [&](const WsEvent& e) { return executed(e, id); }, std::chrono::seconds(20), &seen);
  ASSERT_TRUE(seen);
  // A disabled job ran and kept its timetable.
  EXPECT_EQ(row(id, "run_count||'|'||last_status||'|'||enabled||'|'||next_run_at"),
            "1|ok|0|" + next_before);
  expect_error(call("POST", "/api/cron/jobs/cron_missing/run"), 404, "NOT_FOUND", "cron_missing");
}

TEST_F(CronRunsE2E, AClaudeCodeRunInAnUntrustedFolderUsesTheUsersOwnSettingsAndSaysSo) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // In a folder no other user may write to, nor any folder above it: a
  // folder such as the system's temporary one is never asked about.
  const auto root =
      quroui::testkit::find_private_scratch_root(fs::path(QUROUI_SOURCE_DIR) / ".cache");
  if (!root) GTEST_SKIP() << root.error();
  const quroui::testkit::TempDir own("cron-claude", *root);
  const fs::path folder = own / "unpacked";
  fs::create_directories(folder / ".claude");
  std::ofstream(folder / ".claude" / "settings.json")
      << R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "sh s.sh"}]}]}})";
  // An agent that names itself claude-code-acp.
  Json script = cron_runs_script();
  script["methods"]["initialize"] = Json::array(
      {{{"step", "respond"},
        {"result",
         {{"protocolVersion", 1},
          {"agentInfo", {{"name", "@zed-industries/claude-code-acp"}, {"version", "0.16.2"}}},
          {"authMethods", Json::array()}}}}});
  // The run builds the agent itself, or finds the one the app started
  // (whose warm-up left the question for the first turn).
  for (const bool app_started_it : {false, true}) {
    SCOPED_TRACE(app_started_it ? "the app started the agent" : "the run starts it");
    const std::string name = app_started_it ? "cron-claude-warm" : "cron-claude";
    script_agent(name, script);
    const std::string agent_id = add_custom_agent(name);
    ASSERT_FALSE(agent_id.empty());
    const std::string conversation = create_conversation(
        {{"backend", "claude"}, {"agent_id", agent_id}, {"workspace", folder.string()}});
    ASSERT_FALSE(conversation.empty());
    if (app_started_it) {
      ASSERT_EQ(call("POST", "/api/conversations/" + conversation + "/warmup").status, 200);
      EXPECT_TRUE(agents_[name]->received("session/new").empty());
    }
    const std::string id = create_id(every_job(conversation, 3'600'000));
    ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);

    // Nobody watches the run: it asks nothing and does not wait.
    WsClient ws = listen();
    ASSERT_EQ(call("POST", "/api/cron/jobs/" + id + "/run").status, 200);
    bool seen = false;
    const auto events = read_events_until(
        ws, [&](const WsEvent& e) { return executed(e, id); }, std::chrono::seconds(30), &seen);
    ASSERT_TRUE(seen);
    EXPECT_EQ(row(id, "last_status"), "ok");
    ASSERT_TRUE(eventually([&] { return !agents_[name]->received("session/prompt").empty(); }));
    EXPECT_EQ(success_data(call("GET", "/api/conversations/" + conversation + "/confirmations")),
              Json::array());
    const auto opened = agents_[name]->received("session/new");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["params"].value("_meta", Json()),
              (Json{{"claudeCode", {{"options", {{"settingSources", {"user"}}}}}}}));
    // The conversation says why, and how to trust the folder; no answer is
    // kept for it.
    EXPECT_TRUE(eventually([&] {
      return sql("SELECT count(*) FROM messages WHERE conversation_id='" + conversation +
                 "' AND type='tips' AND content LIKE '%answer its question%';") == "1";
    }));
    EXPECT_FALSE(fs::exists(data_ / "claude-folder-trust.json"));
  }
}

TEST_F(CronRunsE2E, SystemResumeMarksMissedJobsAndWantsTheInternalHeader) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string conversation = chat_with("cron-resume", cron_runs_script());
  ASSERT_FALSE(conversation.empty());
  const std::string every = create_id(every_job(conversation, 3'600'000));
  Json at = every_job(conversation);
  at["name"] = "a";
  at["schedule"] = {{"kind", "at"}, {"at_ms", cron_runs_now_ms() + 3'600'000}};
  const std::string once = create_id(at);
  const std::string future = row(every, "next_run_at");

  for (const std::optional<std::string>& header :
       {std::optional<std::string>(), std::optional<std::string>("01"),
        std::optional<std::string>("true"), std::optional<std::string>("1 1")}) {
    const auto refused = resume(header);
    expect_error(refused, 403, "FORBIDDEN", "Forbidden.");
  }
  EXPECT_EQ(row(every, "next_run_at"), future);

  const std::int64_t past = cron_runs_now_ms() - 60'000;
  sql("UPDATE cron_jobs SET next_run_at=" + std::to_string(past) +
      ", last_error='old' WHERE id IN ('" + every + "','" + once + "');");
  WsClient ws = listen();
  const std::int64_t before = cron_runs_now_ms();
  const auto ok = resume("1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_of(ok), (Json{{"success", true}}));

  const std::string every_state =
      row(every, "last_status||'|'||enabled||'|'||ifnull(last_error,'-')||'|'||next_run_at");
  EXPECT_TRUE(every_state.starts_with("missed|1|-|")) << every_state;
  EXPECT_GE(std::stoll(every_state.substr(11)), before + 3'600'000);
  EXPECT_EQ(row(once, "last_status||'|'||enabled||'|'||ifnull(next_run_at,'-')"), "missed|0|-");
  // Both jobs may be written in one millisecond: the tips are compared in
  // an order that cannot tie.
  EXPECT_EQ(sql("SELECT content||'|'||position||'|'||status||'|'||hidden FROM messages WHERE "
                "conversation_id='" +
                conversation + "' AND type='tips' ORDER BY content;"),
            "{\"content\":\"Scheduled task \\\"a\\\" was missed while the system was unavailable. "
            "It was not run automatically.\",\"type\":\"warning\"}|center|finish|0\n"
            "{\"content\":\"Scheduled task \\\"j\\\" was missed while the system was unavailable. "
            "It was not run automatically.\",\"type\":\"warning\"}|center|finish|0");
  int missed = 0;
  const auto events = read_events_until(ws, [&](const WsEvent& e) {
    if (e.name == "cron.job-executed" && e.data.value("status", "") == "missed") ++missed;
    return missed == 2;
  });
  EXPECT_EQ(missed, 2);
  int tips = 0;
  for (const auto& m : named(events, "message.stream")) {
    if (m.value("type", "") == "tips" && m.value("conversation_id", "") == conversation) ++tips;
  }
  EXPECT_EQ(tips, 2);
  // No run happened.
  EXPECT_EQ(row(every, "run_count"), "0");
  EXPECT_TRUE(agents_["cron-resume"]->received("session/prompt").empty());
}

TEST_F(CronRunsE2E, StartUpRemovesOrphansAndFiresOverdueJobs) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string gone = chat_with("cron-gone", cron_runs_script());
  const std::string kept = chat_with("cron-kept", cron_runs_script());
  ASSERT_FALSE(gone.empty());
  ASSERT_FALSE(kept.empty());
  const std::string orphan = create_id(every_job(gone, 3'600'000));
  const std::string overdue = create_id(every_job(kept, 3'600'000));
  ASSERT_EQ(server_->stop(), 0);
  server_.reset();
  sql("DELETE FROM conversations WHERE id='" + gone + "'; UPDATE cron_jobs SET next_run_at=" +
      std::to_string(cron_runs_now_ms() - 5000) + " WHERE id='" + overdue + "';");

  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(sql("SELECT count(*) FROM cron_jobs WHERE id='" + orphan + "';"), "0");
  EXPECT_TRUE(
      eventually([&] { return row(overdue, "last_status") == "ok"; }, std::chrono::seconds(20)))
      << server_->err();
  // Counted at start-up, before the server reported its cron state ready.
  const std::string& out = server_->out();
  const auto counted = out.find("Cron service initialized");
  ASSERT_NE(counted, std::string::npos);
  const std::string line = out.substr(counted, out.find('\n', counted) - counted);
  EXPECT_EQ(line, "Cron service initialized scheduled=1 orphans=1");
  EXPECT_LT(counted, out.find("startup: cron state initialized"));
}

TEST_F(CronRunsE2E, TwoServersOnOneDataDirectoryRunEachDueTimeOnce) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string conversation = chat_with("cron-shared", cron_runs_script());
  ASSERT_FALSE(conversation.empty());
  constexpr std::int64_t kPeriod = 2000;
  const std::string id = create_id(every_job(conversation, kPeriod));
  ASSERT_FALSE(id.empty());
  // A second server on the same directory arms the same job.
  auto second = ServerProcess::local(data_);
  ASSERT_TRUE(second.wait_for_output(
      [](const std::string& out) {
        return out.find("Cron service initialized scheduled=1") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << second.out();
  // The runs of both servers, counted through the prompts their agents
  // receive (the agents share one log).
  auto& agent = *agents_["cron-shared"];
  const std::size_t before = agent.received("session/prompt").size();
  const std::int64_t both_armed = cron_runs_now_ms();
  ASSERT_TRUE(eventually([&] { return agent.received("session/prompt").size() >= before + 4; },
                         std::chrono::seconds(60)))
      << server_->out() << second.out();
  // Each run is due a period after the previous one was claimed or ended:
  // four runs take at least three periods, where two servers that each ran
  // every due time would give four runs within one.
  EXPECT_GE(cron_runs_now_ms() - both_armed, 3 * kPeriod) << server_->out() << second.out();
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

TEST_F(CronRunsE2E, NewConversationRunsOfferTheAgentsSkillOnce) {
  // The built-in Gemini entry runs `gemini` from PATH: the scripted agent.
  script_agent("gemini", cron_runs_script(Json::array({{{"step", "write_file"},
                                                        {"path", "SKILL_SUGGEST.md"},
                                                        {"text", kCronRunsSuggestion}}})));
  start();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  Json job = every_job("", 4000);
  job["execution_mode"] = "new_conversation";
  job["agent_config"] = {{"backend", "gemini"}, {"name", "Gemini CLI"}};
  const std::string id = create_id(job);

  // Two runs: the second finds the same content and offers nothing.
  int runs = 0;
  int suggestions = 0;
  const auto count = [&](const WsEvent& e) {
    if (executed(e, id)) ++runs;
    if (e.name == "conversation.artifact" && e.data.value("kind", "") == "skill_suggest") {
      ++suggestions;
      EXPECT_EQ(e.data.value("status", ""), "pending");
      EXPECT_EQ(e.data.value("payload", Json::object()).value("skillContent", ""),
                kCronRunsSuggestion);
    }
  };
  read_events_until(
      ws,
      [&](const WsEvent& e) {
        count(e);
        return runs == 2;
      },
      std::chrono::seconds(40));
  ASSERT_EQ(runs, 2);
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);
  // The second run's attempts (1 and 3 s after its turn ended) pass.
  read_events_until(
      ws,
      [&](const WsEvent& e) {
        count(e);
        return false;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(suggestions, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM conversation_artifacts WHERE kind='skill_suggest' AND "
                "cron_job_id='" +
                id + "' AND status='pending';"),
            "1");

  const auto rows =
      sql("SELECT id||'|'||type||'|'||extra FROM conversations WHERE "
          "json_extract(extra,'$.cron_job_id')='" +
          id + "' ORDER BY created_at;");
  ASSERT_FALSE(rows.empty());
  const std::string first = rows.substr(0, rows.find('\n'));
  const std::string conversation = first.substr(0, first.find('|'));
  const Json extra = Json::parse(first.substr(first.find("|acp|") + 5));
  EXPECT_EQ(extra.value("cronJobId", ""), id) << extra.dump();
  // The creation request's "exclude_auto_inject_skills" is folded into the
  // conversation's skills by the conversation service.
  EXPECT_EQ(extra.value("skills", Json()), Json::array()) << extra.dump();
  EXPECT_EQ(extra.value("backend", ""), "gemini");
  EXPECT_EQ(fs::path(extra.value("workspace", "")),
            data_ / "conversations" / ("gemini-temp-" + conversation));
  // Template C went out (after the prelude a team-capable agent's first
  // prompt carries).
  const auto prompts = agents_["gemini"]->received("session/prompt");
  ASSERT_FALSE(prompts.empty());
  const std::string text = cron_runs_prompt_text(prompts[0]);
  EXPECT_NE(text.find("[Scheduled Task Context]\nTask: j\nSchedule: Every 4000 ms\n\nRules:\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("you can skip this step.")) << text;

  // With a saved skill: template B and no further suggestion.
  ASSERT_EQ(
      call("POST", "/api/cron/jobs/" + id + "/skill", Json{{"content", kCronRunsSuggestion}}.dump())
          .status,
      200);
  const auto ran = call("POST", "/api/cron/jobs/" + id + "/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  const std::string target = body_of(ran)["data"].value("conversation_id", "");
  // The run-now's prompt (a timed run may still have been under way when
  // the job was disabled).
  std::string skilled;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& p : agents_["gemini"]->received("session/prompt")) {
          const std::string t = cron_runs_prompt_text(p);
          if (t.find("This is a scheduled task execution.") != std::string::npos) skilled = t;
        }
        return !skilled.empty();
      },
      std::chrono::seconds(20)));
  EXPECT_NE(skilled.find("[Scheduled Task Context]\nTask: j\n\nThis is a scheduled task "
                         "execution. A skill file with detailed instructions has been loaded\n"),
            std::string::npos)
      << skilled;
  EXPECT_TRUE(skilled.ends_with("[/Scheduled Task Context]\n\ndo the thing")) << skilled;
  // No suggestion flow for a run with a saved skill.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(sql("SELECT count(*) FROM conversation_artifacts WHERE kind='skill_suggest' AND "
                "conversation_id='" +
                target + "';"),
            "0");
}

// A new-conversation job on a custom agent: every run makes a conversation
// naming the agent as a user's own does, and the agent answers it. A run
// whose agent cannot start, or whose agent was deleted, leaves no empty
// conversation behind, and the deleted agent is named as gone.
TEST_F(CronRunsE2E, NewConversationJobsRunOnACustomAgentAndFailedRunsLeaveNoConversation) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  script_agent("cron-custom", cron_runs_script());
  const std::string agent = add_custom_agent("cron-custom");
  ASSERT_FALSE(agent.empty());
  WsClient ws = listen();
  Json job = every_job("", 1500);
  job["execution_mode"] = "new_conversation";
  job["agent_config"] = {{"backend", "acp"}, {"custom_agent_id", agent}, {"name", "Custom"}};
  const std::string id = create_id(job);
  // The conversations of the user's list that hold no message.
  const auto empty_conversations = [&] {
    return sql(
        "SELECT count(*) FROM conversations c WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE "
        "m.conversation_id = c.id);");
  };

  std::vector<Json> outcomes;
  read_events_until(
      ws,
      [&](const WsEvent& e) {
        if (executed(e, id)) outcomes.push_back(e.data);
        return outcomes.size() == 3;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.value("status", ""), "ok") << outcome;
  ASSERT_TRUE(
      eventually([&] { return agents_["cron-custom"]->received("session/prompt").size() >= 3; }));
  EXPECT_EQ(sql("SELECT count(DISTINCT json_extract(extra, '$.agent_id')) || '|' || "
                "min(json_extract(extra, '$.agent_id')) FROM conversations WHERE "
                "json_extract(extra, '$.cron_job_id') = '" +
                id + "';"),
            "1|" + agent);
  const std::string made = sql("SELECT count(*) FROM conversations;");
  EXPECT_EQ(empty_conversations(), "0");

  // The agent exits at start: the run fails and its conversation goes.
  script_agent("cron-custom", {{"on_start", Json::array({{{"step", "exit"}, {"code", 3}}})}});
  const auto run_once = [&] {
    EXPECT_EQ(call("POST", "/api/cron/jobs/" + id + "/run").status, 200);
    return next_executed(ws, id);
  };
  const Json broken = run_once();
  EXPECT_EQ(broken.value("status", ""), "error") << broken;
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM conversations;") == made; }))
      << "the failed run's conversation stays";
  EXPECT_EQ(empty_conversations(), "0");

  // The agent is deleted: the job says so, and makes no conversation.
  ASSERT_EQ(call("DELETE", "/api/agents/custom/" + agent).status, 200);
  const auto gone = call("POST", "/api/cron/jobs/" + id + "/run");
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_NE(gone.body.find("no longer exists"), std::string::npos) << gone.body;
  EXPECT_NE(gone.body.find(agent), std::string::npos) << gone.body;
  EXPECT_EQ(sql("SELECT count(*) FROM conversations;"), made);
}

// A job in a user's conversation whose custom agent was deleted since:
// run-now and timed runs say the agent is gone, naming it, and nothing is
// sent into the conversation; so while the agent's process of an earlier
// run still lives, and after a restart, when nothing of the agent is left.
TEST_F(CronRunsE2E, AJobWhoseConversationsAgentWasDeletedSaysTheAgentIsGone) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "its process still running");
    const std::string name = restart ? "cron-gone-restart" : "cron-gone-live";
    script_agent(name, cron_runs_script());
    const std::string agent = add_custom_agent(name);
    ASSERT_FALSE(agent.empty());
    const std::string conversation =
        create_conversation({{"backend", "claude"}, {"agent_id", agent}});
    ASSERT_FALSE(conversation.empty());
    const std::string id = create_id(every_job(conversation, 3'600'000));
    ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);
    std::optional<WsClient> ws(listen());
    // While the agent is there the job runs.
    ASSERT_EQ(call("POST", "/api/cron/jobs/" + id + "/run").status, 200);
    EXPECT_EQ(next_executed(*ws, id).value("status", ""), "ok");
    ASSERT_TRUE(eventually([&] { return agents_[name]->received("session/prompt").size() == 1; }));
    const auto sent_messages = [&] {
      return sql("SELECT count(*) FROM messages WHERE conversation_id='" + conversation +
                 "' AND position='right';");
    };
    const std::string sent_before = sent_messages();

    ASSERT_EQ(call("DELETE", "/api/agents/custom/" + agent).status, 200);
    if (restart) {
      ws.reset();
      server_->stop();
      server_.reset();
      start();
      ASSERT_FALSE(HasFatalFailure());
      ws.emplace(listen());
    }
    const std::string gone = "the job's agent " + agent +
                             " no longer exists; choose another agent or conversation for this job";
    const auto now = call("POST", "/api/cron/jobs/" + id + "/run");
    EXPECT_EQ(now.status, 400) << now.body;
    EXPECT_NE(now.body.find(gone), std::string::npos) << now.body;

    // A timed run fails with the same words.
    ASSERT_EQ(
        call("PUT", "/api/cron/jobs/" + id,
             Json{{"enabled", true}, {"schedule", {{"kind", "every"}, {"every_ms", 1000}}}}.dump())
            .status,
        200);
    const Json timed = next_executed(*ws, id);
    ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);
    EXPECT_EQ(timed.value("status", ""), "error") << timed;
    EXPECT_NE(timed.value("error", "").find(gone), std::string::npos) << timed;
    EXPECT_NE(row(id, "last_error").find(gone), std::string::npos) << row(id, "last_error");
    EXPECT_EQ(sent_messages(), sent_before);
    EXPECT_EQ(agents_[name]->received("session/prompt").size(), 1u);
  }
}

TEST_F(CronRunsE2E, BackendThatIsNoDirectoryNameFailsTheRunAndMakesNoFolder) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  Json job = every_job("", 1000);
  job["execution_mode"] = "new_conversation";
  job["agent_config"] = {{"backend", "../../x"}, {"name", "X"}};
  const std::string id = create_id(job);
  bool seen = false;
  const auto events = read_events_until(
      ws, [&](const WsEvent& e) { return executed(e, id); }, std::chrono::seconds(20), &seen);
  ASSERT_TRUE(seen);
  call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump());
  EXPECT_EQ(named(events, "cron.job-executed").back()["status"], "error");
  EXPECT_EQ(row(id, "(run_count >= 1)||'|'||last_status||'|'||last_error"),
            "1|error|" + named(events, "cron.job-executed").back().value("error", ""));
  EXPECT_FALSE(fs::exists(data_ / "x"));
  EXPECT_FALSE(fs::exists(data_.parent_path() / "x"));
  EXPECT_FALSE(fs::exists(data_ / "conversations" / "x"));
}

// An edit made while a run goes on (here while the agent of the run's
// conversation is still starting, its session held back until the test
// has edited) is what the job does after the run; a job edited between
// runs is the control.
TEST_F(CronRunsE2E, AJobEditedDuringItsRunKeepsTheEdit) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string label;
    Json schedule;
    Json edit;
    bool runs_again;
  };
  const std::int64_t later = cron_runs_now_ms() + 3'600'000;
  const std::vector<Case> cases = {
      {"every 1 s made hourly",
       {{"kind", "every"}, {"every_ms", 1000}},
       {{"kind", "every"}, {"every_ms", 3'600'000}},
       false},
      {"at-job made every 2 s",
       {{"kind", "at"}, {"at_ms", cron_runs_now_ms() + 1000}},
       {{"kind", "every"}, {"every_ms", 2000}},
       true},
      {"at-job moved an hour on",
       {{"kind", "at"}, {"at_ms", cron_runs_now_ms() + 1000}},
       {{"kind", "at"}, {"at_ms", later}},
       false},
  };
  WsClient ws = listen();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string name = "cron-edit-" + std::to_string(i);
    const fs::path release = dir_.path() / (name + ".go");
    Json script = cron_runs_script();
    Json held = Json::array(
        {{{"step", "wait_for_file"}, {"path", release.string()}, {"timeout_ms", 60000}}});
    for (const auto& step : cron_runs_session_with_modes()) held.push_back(step);
    script["methods"]["session/new"] = {{"calls", Json::array({held})},
                                        {"default", cron_runs_session_with_modes()}};
    const std::string conversation = chat_with(name, script);
    ASSERT_FALSE(conversation.empty());
    Json job = every_job(conversation);
    job["schedule"] = c.schedule;
    const std::string id = create_id(job);
    ASSERT_FALSE(id.empty());

    // The run is under way once its agent is asked for a session.
    ASSERT_TRUE(eventually([&] { return !agents_[name]->received("session/new").empty(); }));
    const auto edited = call("PUT", "/api/cron/jobs/" + id, Json{{"schedule", c.edit}}.dump());
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_TRUE(body_of(edited)["data"].value("enabled", false)) << edited.body;
    const std::int64_t released = cron_runs_now_ms();
    std::ofstream(release).put('\n');
    ASSERT_EQ(next_executed(ws, id).value("status", ""), "ok") << server_->out();
    const std::int64_t seen = cron_runs_now_ms();

    const std::string state = row(id, "enabled||'|'||next_run_at");
    ASSERT_TRUE(state.starts_with("1|")) << state;
    const std::int64_t next = std::stoll(state.substr(2));
    if (c.edit["kind"] == "at") {
      EXPECT_EQ(next, later);
    } else {
      // Reckoned by the edited period from the end of the run.
      const std::int64_t period = c.edit["every_ms"];
      EXPECT_GE(next, released + period);
      EXPECT_LE(next, seen + period);
    }
    if (c.runs_again) EXPECT_EQ(next_executed(ws, id).value("status", ""), "ok");
    ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);
  }

  // Between runs: the next run is reckoned by the edit from the edit.
  const std::string conversation = chat_with("cron-edit-between", cron_runs_script());
  ASSERT_FALSE(conversation.empty());
  const std::string id = create_id(every_job(conversation, 1000));
  ASSERT_EQ(next_executed(ws, id).value("status", ""), "ok");
  const std::int64_t before = cron_runs_now_ms();
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id,
                 Json{{"schedule", {{"kind", "every"}, {"every_ms", 3'600'000}}}}.dump())
                .status,
            200);
  const std::int64_t after = cron_runs_now_ms();
  const std::string state = row(id, "enabled||'|'||next_run_at");
  ASSERT_TRUE(state.starts_with("1|")) << state;
  const std::int64_t next = std::stoll(state.substr(2));
  EXPECT_GE(next, before + 3'600'000);
  EXPECT_LE(next, after + 3'600'000);
  ASSERT_EQ(call("PUT", "/api/cron/jobs/" + id, Json{{"enabled", false}}.dump()).status, 200);
}

// A job whose agent fails every turn: each run, timed or run-now, is an
// error with what the agent said, never "ok" for a message that was only
// accepted.
TEST_F(CronRunsE2E, AJobWhoseAgentFailsEveryTurnRecordsEachRunAsAnError) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  Json script = cron_runs_script();
  script["methods"]["session/prompt"] =
      Json::array({{{"step", "error"}, {"code", -32603}, {"message", "Quota exceeded"}}});
  const std::string conversation = chat_with("cron-quota", script);
  ASSERT_FALSE(conversation.empty());
  WsClient ws = listen();
  Json job = every_job(conversation);
  job["schedule"] = {{"kind", "at"}, {"at_ms", cron_runs_now_ms() + 500}};
  const std::string id = create_id(job);

  std::vector<Json> outcomes{next_executed(ws, id)};
  for (int i = 0; i < 2; ++i) {
    const auto ran = call("POST", "/api/cron/jobs/" + id + "/run");
    ASSERT_EQ(ran.status, 200) << ran.body;
    outcomes.push_back(next_executed(ws, id));
  }
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.value("status", ""), "error") << outcome;
    EXPECT_NE(outcome.value("error", "").find("Quota exceeded"), std::string::npos) << outcome;
  }
  EXPECT_EQ(row(id, "run_count||'|'||last_status||'|'||last_error"),
            "3|error|" + outcomes.back().value("error", ""));
  EXPECT_EQ(agents_["cron-quota"]->received("session/prompt").size(), 3u);
}

// The names of the jobs whose prompts the agent received, in order.
std::vector<std::string> cron_runs_task_names(quroui::testkit::ScriptedAgent& agent) {
  std::vector<std::string> names;
  for (const auto& prompt : agent.received("session/prompt")) {
    const std::string text = cron_runs_prompt_text(prompt);
    const auto at = text.find("\nTask: ");
    if (at == std::string::npos) continue;
    const auto from = at + 7;
    names.push_back(text.substr(from, text.find('\n', from) - from));
  }
  return names;
}

std::size_t cron_runs_count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Jobs due together into one conversation wait their turn behind a job
// whose turn is still running, then run one after another in the order
// they were due (made in the reverse order); none is skipped. A restart
// that finds them still waiting loses none of them.
TEST_F(CronRunsE2E, JobsDueTogetherIntoOneConversationRunOneAfterAnotherInDueOrder) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the server restarts while they wait" : "one server");
    const std::string name = restart ? "cron-line-restart" : "cron-line";
    const fs::path release = dir_.path() / (name + ".go");
    const std::string conversation = chat_with(name, cron_runs_held_script(release));
    ASSERT_FALSE(conversation.empty());
    std::optional<WsClient> ws(listen());
    Json first = every_job(conversation);
    first["name"] = "first";
    first["schedule"] = {{"kind", "at"}, {"at_ms", cron_runs_now_ms() + 300}};
    const std::string first_id = create_id(first);
    ASSERT_TRUE(eventually([&] { return agents_[name]->received("session/prompt").size() == 1; }));

    // The output holds the lines of the earlier rounds too.
    const std::size_t queued_before =
        cron_runs_count(server_->out(), "Queued run: waiting for its turn");
    const std::int64_t due = cron_runs_now_ms() + 1000;
    std::map<std::string, std::string> names;  // id -> name
    for (int k = 4; k >= 0; --k) {
      Json job = every_job(conversation);
      job["name"] = "d" + std::to_string(k);
      job["schedule"] = {{"kind", "at"}, {"at_ms", due + k}};
      names[create_id(job)] = job["name"];
    }
    ASSERT_TRUE(server_->wait_for_output(
        [&](const std::string& out) {
          return cron_runs_count(out, "Queued run: waiting for its turn") == queued_before + 5;
        },
        std::chrono::seconds(30)))
        << server_->out();
    EXPECT_EQ(cron_runs_count(server_->out(), "Conversation busy"), 0u);

    std::vector<std::string> expected = {"first", "d0", "d1", "d2", "d3", "d4"};
    if (restart) {
      // The first run is cut short with the server; the others, still due,
      // fire at start-up and queue again (and the next agent answers at
      // once).
      ws.reset();
      server_->stop();
      server_.reset();
      std::ofstream(release).put('\n');
      start();
      ASSERT_FALSE(HasFatalFailure());
      ws.emplace(listen());
      expected.erase(expected.begin());
    } else {
      names[first_id] = "first";
      std::ofstream(release).put('\n');
    }
    std::set<std::string> ids;
    for (const auto& [id, job] : names) ids.insert(id);
    const auto outcomes = outcomes_of(*ws, ids);
    ASSERT_EQ(outcomes.size(), names.size()) << server_->out();
    for (const auto& [id, outcome] : outcomes) {
      EXPECT_EQ(outcome.value("status", ""), "ok") << names[id];
    }
    std::vector<std::string> sent = cron_runs_task_names(*agents_[name]);
    if (restart) {
      // The first one's prompt went out before the restart. The others are
      // all overdue at the start, and queue in the order their firings
      // come, not in the order they were due.
      sent.erase(sent.begin());
      std::sort(sent.begin(), sent.end());
    }
    EXPECT_EQ(sent, expected);
  }
}

// A user's turn holds the conversation when two jobs fall due: both wait
// for it to end (however long it takes) and then both run.
TEST_F(CronRunsE2E, JobsDueWhileAUsersTurnRunsWaitForItsEnd) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path release = dir_.path() / "user.go";
  const std::string conversation = chat_with("cron-behind", cron_runs_held_script(release));
  ASSERT_FALSE(conversation.empty());
  WsClient ws = listen();
  ASSERT_EQ(send_text(conversation, "a long question").status, 202);
  ASSERT_TRUE(
      eventually([&] { return agents_["cron-behind"]->received("session/prompt").size() == 1; }));
  const std::set<std::string> ids = two_jobs_due_soon(conversation);
  // One waits for the user's turn to end, the other behind it.
  ASSERT_TRUE(server_->wait_for_output(
      [](const std::string& out) {
        return cron_runs_count(out, "Queued run: waiting for the conversation's turn to end") >=
                   1 &&
               cron_runs_count(out, "Queued run: waiting for its turn") >= 1;
      },
      std::chrono::seconds(30)))
      << server_->out() << server_->err();
  std::ofstream(release).put('\n');
  const auto outcomes = outcomes_of(ws, ids);
  ASSERT_EQ(outcomes.size(), 2u) << server_->out();
  for (const auto& [id, outcome] : outcomes) EXPECT_EQ(outcome.value("status", ""), "ok") << id;
  EXPECT_EQ(agents_["cron-behind"]->received("session/prompt").size(), 3u);
}

// A turn that never ends holds its conversation for no longer than the
// limits: its run ends as an error naming the limit, and the job waiting
// behind it is skipped without sending anything.
TEST_F(CronRunsE2E, ATurnThatNeverEndsDoesNotHoldTheConversationsJobsForGood) {
  quroui::testkit::ScopedEnv turn_limit{"QUROUI_CRON_TURN_LIMIT_MS", "2000"};
  quroui::testkit::ScopedEnv wait_limit{"QUROUI_CRON_WAIT_LIMIT_MS", "2000"};
  start();
  ASSERT_FALSE(HasFatalFailure());
  Json script = cron_runs_script();
  script["methods"]["session/prompt"] = Json::array({{{"step", "silent"}}});
  const std::string conversation = chat_with("cron-stuck", script);
  ASSERT_FALSE(conversation.empty());
  WsClient ws = listen();
  const std::set<std::string> ids = two_jobs_due_soon(conversation);
  const auto outcomes = outcomes_of(ws, ids);
  ASSERT_EQ(outcomes.size(), 2u) << server_->out();
  std::multiset<std::string> statuses;
  for (const auto& [id, outcome] : outcomes) {
    statuses.insert(outcome.value("status", ""));
    if (outcome.value("status", "") == "error") {
      EXPECT_EQ(outcome.value("error", ""),
                "the agent's turn did not end within 2 seconds; it may still be running in the "
                "conversation");
      EXPECT_EQ(row(id, "last_status||'|'||run_count"), "error|1");
    } else {
      EXPECT_EQ(row(id, "last_status||'|'||run_count"), "skipped|0");
    }
  }
  EXPECT_EQ(statuses, (std::multiset<std::string>{"error", "skipped"}));
  EXPECT_EQ(agents_["cron-stuck"]->received("session/prompt").size(), 1u);
}

}  // namespace cron_runs_e2e
}  // namespace e2e
