// The routes that act on a conversation's running agent, through the real
// binary with the scripted ACP agent as a custom agent: the mode and model
// options, their switch and what it writes back, one switch at a time, the
// agent's permission questions answered over the API, the slash commands
// and usage the agent reports, the side question, and the answers without
// a running agent. Then real agents from the test peers, run without
// credentials or network: a turn must end in an error, never hang.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "sqlite_cli.h"
#include "support/scoped_env.h"

namespace e2e {
namespace live_routes_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using sqlite::sql_text;
using std::chrono::seconds;

constexpr const char* kNoActiveAgent = "No active agent for this conversation";

Json respond_step(Json result) { return {{"step", "respond"}, {"result", std::move(result)}}; }
Json updates_step(Json updates) { return {{"step", "updates"}, {"updates", std::move(updates)}}; }
Json sleep_step(int ms) { return {{"step", "sleep"}, {"ms", ms}}; }
Json end_turn() { return respond_step({{"stopReason", "end_turn"}}); }

// The session the scripted agent opens: two modes and two models, no
// configuration options of its own.
Json session_with_modes_and_models() {
  return {{"sessionId", "s1"},
          {"modes",
           {{"currentModeId", "default"},
            {"availableModes", Json::array({{{"id", "default"}, {"name", "Default"}},
                                            {{"id", "plan"}, {"name", "Plan"}}})}}},
          {"models",
           {{"currentModelId", "m1"},
            {"availableModels",
             Json::array({{{"modelId", "m1"}, {"name", "Model one"}, {"description", "Fast"}},
                          {{"modelId", "m2"}, {"name", "Model two"}}})}}}};
}

// The report an agent without a model update of its own sends once it
// switched: the model as a configuration option with its new value.
Json model_reported(const std::string& current) {
  return Json::array(
      {{{"sessionUpdate", "config_option_update"},
        {"configOptions",
         Json::array({{{"id", "model"},
                       {"name", "Model"},
                       {"category", "model"},
                       {"type", "select"},
                       {"currentValue", current},
                       {"options", Json::array({{{"value", "m1"}, {"name", "Model one"}},
                                                {{"value", "m2"}, {"name", "Model two"}}})}}})}}});
}

// A script whose session is the one above, plus `methods`.
Json modes_and_models_script(Json methods) {
  methods["session/new"] = Json::array({respond_step(session_with_modes_and_models())});
  return {{"methods", std::move(methods)}};
}

// The options the routes answer for that session, with the current values.
Json listed_options(const std::string& mode, const std::string& model) {
  return Json::array(
      {{{"id", "mode"},
        {"name", "Mode"},
        {"category", "mode"},
        {"type", "select"},
        {"current_value", mode},
        {"options", Json::array({{{"value", "default"}, {"name", "Default"}},
                                 {{"value", "plan"}, {"name", "Plan"}}})}},
       {{"id", "model"},
        {"name", "Model"},
        {"category", "model"},
        {"type", "select"},
        {"current_value", model},
        {"options", Json::array({{{"value", "m1"}, {"name", "Model one"}, {"description", "Fast"}},
                                 {{"value", "m2"}, {"name", "Model two"}}})}}});
}

class LiveAgentRoutes : public ChatFixture {
 protected:
  static std::string route(const std::string& id, const std::string& tail) {
    return "/api/conversations/" + id + tail;
  }

  // The `data` of a success envelope.
  static Json data_of(const HttpResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    const Json body = body_of(r);
    if (!body.is_object() || body.value("success", false) != true || !body.contains("data")) {
      ADD_FAILURE() << "no success envelope: " << r.body;
      return Json();
    }
    return body["data"];
  }

  HttpResult put_option(const std::string& id, const std::string& option, const Json& body) {
    return call("PUT", route(id, "/config-options/" + option), body.dump());
  }

  // Starts the conversation's agent without a turn.
  void warm_up(const std::string& id) {
    auto r = call("POST", route(id, "/warmup"));
    ASSERT_EQ(r.status, 200) << r.body << server_->err();
  }

  // A conversation with the scripted agent `name` whose preset assistant
  // remembers the model the user picks ("auto") but not the mode
  // ("fixed"), so that it has a snapshot row to write back to.
  std::string assistant_chat(const std::string& name, const Json& script) {
    script_agent(name, script);
    const std::string agent_id = add_custom_agent(name);
    sql("INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, "
        "name, agent_backend, rule_resource_type, default_model_mode, default_permission_mode, "
        "default_skills_mode, default_mcps_mode, created_at, updated_at) VALUES ('d1', 'helper', "
        "'user', 'user', 'Helper', 'claude', 'none', 'auto', 'fixed', 'auto', 'auto', 1, 1);");
    auto r = call("POST", "/api/conversations",
                  Json{{"type", "acp"},
                       {"assistant", {{"id", "helper"}}},
                       {"extra", {{"backend", "claude"}, {"agent_id", agent_id}}}}
                      .dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r)["data"].value("id", "");
  }

  // resolved model | resolved permission of the conversation's snapshot.
  std::string snapshot_of(const std::string& id) {
    return sql(
        "SELECT ifnull(resolved_model_id, '-') || '|' || ifnull(resolved_permission_value, '-') "
        "FROM conversation_assistant_snapshots WHERE conversation_id = " +
        sql_text(id) + ";");
  }
  // last model | last permission remembered for the assistant.
  std::string preference_of_helper() {
    return sql(
        "SELECT ifnull(last_model_id, '-') || '|' || ifnull(last_permission_value, '-') FROM "
        "assistant_preferences WHERE definition_id = 'd1';");
  }
};

TEST_F(LiveAgentRoutes, WithoutARunningAgentTheRoutesAnswerAndStartNothing) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = chat_with("idle-agent", Json::object());
  ASSERT_FALSE(id.empty());
  const std::size_t runs = agents_["idle-agent"]->events("started").size();

  struct Case {
    std::string method;
    std::string tail;
    Json body;
  };
  const Case refused[] = {
      {"GET", "/config-options", nullptr},
      {"PUT", "/config-options/model", {{"value", "m2"}}},
      {"GET", "/usage", nullptr},
      {"GET", "/slash-commands", nullptr},
      // The missing agent is told before the blank question.
      {"POST", "/side-question", {{"question", "   "}}},
      {"POST", "/confirmations/call-1/confirm", {{"msg_id", "m"}, {"data", "allow"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.tail);
    expect_error(call(c.method, route(id, c.tail), c.body.is_null() ? "" : c.body.dump()), 404,
                 "NOT_FOUND", kNoActiveAgent);
  }
  // Reads that have an answer without an agent.
  EXPECT_EQ(data_of(call("GET", route(id, "/confirmations"))), Json::array());
  EXPECT_EQ(data_of(call("GET", route(id, "/approvals/check?action=run"))),
            (Json{{"approved", false}}));
  // A conversation that does not exist is not the same answer.
  expect_error(call("GET", route("nope", "/usage")), 404, "NOT_FOUND",
               "Conversation nope not found");

  EXPECT_EQ(agents_["idle-agent"]->events("started").size(), runs) << "an agent was started";
}

TEST_F(LiveAgentRoutes, ModeAndModelSwitchesAreObservedAndWrittenBack) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = assistant_chat(
      "config-agent",
      modes_and_models_script(
          {// Each switch is acknowledged first and reported a moment later,
           // as the agent's own session state would tell it.
           {"session/set_mode",
            Json::array({respond_step(Json::object()), sleep_step(100),
                         updates_step({{{"sessionUpdate", "current_mode_update"},
                                        {"currentModeId", "plan"}}})})},
           {"session/set_model", Json::array({respond_step(Json::object()), sleep_step(100),
                                              updates_step(model_reported("m2"))})}}));
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(snapshot_of(id), "-|-");
  warm_up(id);
  ASSERT_FALSE(HasFatalFailure());
  auto& agent = *agents_["config-agent"];

  EXPECT_EQ(data_of(call("GET", route(id, "/config-options"))),
            (Json{{"config_options", listed_options("default", "m1")}}));

  struct Refusal {
    std::string option;
    Json body;
    int status;
    std::string code;
    std::optional<std::string> error;
  };
  const Refusal refusals[] = {
      {"model", {{"value", " \t "}}, 400, "BAD_REQUEST", "value must not be empty"},
      {"model",
       {{"value", "m9"}},
       400,
       "BAD_REQUEST",
       "Value 'm9' is not selectable for config option 'model'"},
      {"effort",
       {{"value", "high"}},
       400,
       "BAD_REQUEST",
       "Config option 'effort' is not available"},
      {"model", {{"other", "m2"}}, 400, "BAD_REQUEST", std::nullopt},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.option + " " + r.body.dump());
    expect_error(put_option(id, r.option, r.body), r.status, r.code, r.error);
  }
  EXPECT_TRUE(agent.received("session/set_model").empty());

  // The mode: the permission value of the snapshot follows, the fixed
  // preference does not.
  // The agent's success answer already makes the mode known.
  const Json moded = data_of(put_option(id, "mode", {{"value", "plan"}}));
  EXPECT_EQ(moded, (Json{{"confirmation", "command_ack"},
                         {"config_options", listed_options("plan", "m1")}}));
  EXPECT_EQ(snapshot_of(id), "-|plan");

  // The model: the agent is asked with the session's id; its success
  // answer makes the model known before it reports it, and the snapshot and
  // the remembered ("auto") model follow.
  // The agent reports the model right after its answer, so which of the two
  // the route sees first is a matter of timing: either is a confirmation.
  const Json modelled = data_of(put_option(id, "model", {{"value", "m2"}}));
  const std::string modelled_by = modelled.value("confirmation", "");
  EXPECT_TRUE(modelled_by == "command_ack" || modelled_by == "observed") << modelled.dump();
  const auto asked = agent.received("session/set_model");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["params"], (Json{{"sessionId", "s1"}, {"modelId", "m2"}}));
  EXPECT_EQ(snapshot_of(id), "m2|plan");
  EXPECT_EQ(preference_of_helper(), "m2|-");

  // The route lists what the response listed; the session's saved state
  // catches up too.
  const Json listed = data_of(call("GET", route(id, "/config-options")));
  EXPECT_EQ(listed["config_options"], modelled["config_options"]);
  const auto model = std::find_if(listed["config_options"].begin(), listed["config_options"].end(),
                                  [](const Json& o) { return o.value("id", "") == "model"; });
  ASSERT_NE(model, listed["config_options"].end()) << listed.dump();
  EXPECT_EQ(model->value("current_value", ""), "m2");
  EXPECT_TRUE(eventually([&] {
    return sql("SELECT json_extract(session_config, '$.runtime.current_model_id') || '|' || "
               "json_extract(session_config, '$.runtime.current_mode_id') FROM acp_session WHERE "
               "conversation_id = " +
               sql_text(id) + ";") == "m2|plan";
  })) << sql("SELECT session_config FROM acp_session;");
}

TEST_F(LiveAgentRoutes, TwoSwitchesAtOnceOneIsRefusedAndTheAgentIsFreedAfter) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The agent holds its answer to the first switch until the test has seen
  // the second refused (the deadline only keeps a failed test from hanging).
  const std::filesystem::path go_on = dir_.path() / "answer-the-first-switch";
  const std::string id = chat_with(
      "slow-agent",
      modes_and_models_script(
          {{"session/set_model",
            Json::array(
                {{{"step", "wait_for_file"}, {"path", go_on.string()}, {"timeout_ms", 60000}},
                 respond_step(Json::object()),
                 updates_step(model_reported("m2"))})},
           // Once the agent has reported an option of its own, switches go
           // as configuration options.
           {"session/set_config_option",
            Json::array(
                {respond_step({{"configOptions", model_reported("m1")[0]["configOptions"]}})})}}));
  ASSERT_FALSE(id.empty());
  warm_up(id);
  ASSERT_FALSE(HasFatalFailure());
  auto& agent = *agents_["slow-agent"];

  auto first = std::async(std::launch::async, [&] {
    return put_option(id, "model", {{"value", "m2"}});
  });
  // The first switch is at the agent, which holds its answer back.
  ASSERT_TRUE(eventually([&] { return agent.received("session/set_model").size() == 1; }));
  auto second = put_option(id, "model", {{"value", "m1"}});
  std::ofstream(go_on).put('\n');
  ASSERT_EQ(first.wait_for(seconds(30)), std::future_status::ready);
  auto first_result = first.get();

  expect_error(second, 409, "CONFLICT", "ACP config update is already in progress");
  // Answered from the agent's success answer or from its report right after
  // it, whichever the route saw first.
  const std::string first_by = data_of(first_result).value("confirmation", "");
  EXPECT_TRUE(first_by == "command_ack" || first_by == "observed") << data_of(first_result).dump();
  EXPECT_EQ(agent.received("session/set_model").size(), 1u) << "the refused switch reached it";
  // The first switch may answer before the agent's own report of it (which
  // lists its options without the session's descriptions) is applied; from
  // that report on, switches go as configuration options.
  ASSERT_TRUE(eventually([&] {
    const Json listed = data_of(call("GET", route(id, "/config-options")));
    for (const auto& option : listed.value("config_options", Json::array())) {
      if (option.value("id", "") != "model") continue;
      const Json& values = option.value("options", Json::array());
      return option.value("current_value", "") == "m2" && !values.empty() &&
             !values[0].contains("description");
    }
    return false;
  })) << data_of(call("GET", route(id, "/config-options"))).dump();

  // Once the first is done the next switch goes through.
  EXPECT_EQ(data_of(put_option(id, "model", {{"value", "m1"}})).value("confirmation", ""),
            "observed");
  EXPECT_EQ(agent.received("session/set_model").size(), 1u);
  const auto options = agent.received("session/set_config_option");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0]["params"].value("configId", ""), "model");
  EXPECT_EQ(options[0]["params"].value("value", ""), "m1");
}

TEST_F(LiveAgentRoutes, APermissionQuestionIsListedAndAnsweredOverTheApi) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Json question = {
      {"toolCall",
       {{"toolCallId", "call-7"},
        {"title", "Delete build"},
        {"kind", "delete"},
        {"status", "pending"}}},
      {"options",
       Json::array({{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                    {{"optionId", "no"}, {"name", "Reject"}, {"kind", "reject_once"}}})}};
  const std::string id = chat_with(
      "asking-agent",
      {{"methods",
        {{"session/prompt",
          Json::array({{{"step", "request_permission"}, {"params", question}}, end_turn()})}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  ASSERT_EQ(send_text(id, "clean up").status, 202);

  bool asked = false;
  read_events_until(
      ws,
      [](const WsEvent& e) {
        return e.name == "message.stream" && e.data.value("type", "") == "acp_permission";
      },
      seconds(30), &asked);
  ASSERT_TRUE(asked) << server_->err();

  Json listed;
  ASSERT_TRUE(eventually([&] {
    listed = data_of(call("GET", route(id, "/confirmations")));
    return listed.is_array() && !listed.empty();
  })) << listed.dump();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("call_id", ""), "call-7");
  EXPECT_EQ(listed[0].value("title", ""), "Delete build");
  EXPECT_EQ(listed[0]["options"],
            (Json::array({{{"label", "Allow"}, {"value", "yes"}, {"params", nullptr}},
                          {{"label", "Reject"}, {"value", "no"}, {"params", nullptr}}})));
  // An ACP agent never approves beforehand; a blank action is refused.
  EXPECT_EQ(data_of(call("GET", route(id, "/approvals/check?action=rm%20-rf"))),
            (Json{{"approved", false}}));
  expect_error(call("GET", route(id, "/approvals/check?action=%20%20")), 400, "BAD_REQUEST",
               "action must not be empty");

  EXPECT_EQ(call("POST", route(id, "/confirmations/call-7/confirm"),
                 Json{{"msg_id", "m-1"}, {"data", "no"}}.dump())
                .body,
            R"({"success":true})");
  bool completed = false;
  const auto events = read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->err();
  EXPECT_EQ(named(events, "confirmation.remove"),
            (std::vector<Json>{{{"conversation_id", id}, {"id", listed[0]["id"]}}}));

  // The agent got the user's choice, not a default one.
  const auto answers = agents_["asking-agent"]->events("client_result");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["method"], "session/request_permission");
  EXPECT_EQ(answers[0]["result"],
            (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "no"}}}}));
  EXPECT_EQ(data_of(call("GET", route(id, "/confirmations"))), Json::array());
  // A question answered once cannot be answered again.
  expect_error(call("POST", route(id, "/confirmations/call-7/confirm"),
                    Json{{"msg_id", "m-1"}, {"data", "yes"}}.dump()),
               400, "BAD_REQUEST", "Pending ACP permission not found: call-7");
  EXPECT_EQ(agents_["asking-agent"]->events("client_result").size(), 1u);
}

// An answer must be one of the question's values: a label is refused with
// the values named, the question stays open and the agent hears nothing of
// it. `always_allow` answers with the question's allow-always option, and
// says so where the question has none.
TEST_F(LiveAgentRoutes, AnAnswerIsAnOfferedValueAndAlwaysAllowAnswersWithAllowAlways) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto question = [](const char* call_id, Json options) {
    return Json{{"toolCall",
                 {{"toolCallId", call_id},
                  {"title", "Run the tests"},
                  {"kind", "execute"},
                  {"status", "pending"}}},
                {"options", std::move(options)}};
  };
  const Json once = {{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}};
  const Json always = {
      {"optionId", "allow_always"}, {"name", "Always allow"}, {"kind", "allow_always"}};
  const Json reject = {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}};
  const std::string id = chat_with(
      "asking-twice",
      {{"methods",
        {{"session/prompt",
          Json::array({{{"step", "request_permission"},
                        {"params", question("call-1", Json::array({once, always, reject}))}},
                       {{"step", "request_permission"},
                        {"params", question("call-2", Json::array({once, reject}))}},
                       end_turn()})}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  ASSERT_EQ(send_text(id, "run the tests").status, 202);
  const auto asked = [&](const std::string& call_id) {
    bool seen = false;
    read_events_until(
        ws,
        [&](const WsEvent& e) {
          return e.name == "message.stream" && e.data.value("type", "") == "acp_permission" &&
                 e.data.dump().find(call_id) != std::string::npos;
        },
        seconds(30), &seen);
    return seen;
  };
  const auto confirm = [&](const std::string& call_id, Json body) {
    body["msg_id"] = "m-1";
    return call("POST", route(id, "/confirmations/" + call_id + "/confirm"), body.dump());
  };
  ASSERT_TRUE(asked("call-1")) << server_->err();

  expect_error(confirm("call-1", {{"data", "Allow"}}), 400, "BAD_REQUEST",
               "'Allow' is not an option of this question; answer with one of its values: allow, "
               "allow_always, reject");
  const Json listed = data_of(call("GET", route(id, "/confirmations")));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("call_id", ""), "call-1");
  EXPECT_EQ(confirm("call-1", {{"data", "allow"}, {"always_allow", true}}).body,
            R"({"success":true})");

  ASSERT_TRUE(asked("call-2")) << server_->err();
  expect_error(confirm("call-2", {{"data", "allow"}, {"always_allow", true}}), 400, "BAD_REQUEST",
               "This question has no allow-always option, so always_allow cannot be kept; answer "
               "without it, with one of its values: allow, reject");
  EXPECT_EQ(confirm("call-2", {{"data", "allow"}}).body, R"({"success":true})");
  bool completed = false;
  read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->err();

  // One answer a question, each the option the agent offered.
  const auto answers = agents_["asking-twice"]->events("client_result");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"],
            (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow_always"}}}}));
  EXPECT_EQ(answers[1]["result"],
            (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
}

TEST_F(LiveAgentRoutes, SlashCommandsAndUsageFollowTheAgentsReports) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Json first_commands = Json::array(
      {{{"name", "review"}, {"description", "Review the changes"}, {"input", {{"hint", "path"}}}},
       {{"name", "plan"},
        {"description", "Make a plan"},
        {"_meta", {{"completion_behavior", "neutral_tip_on_empty"}}}}});
  const Json usage = {{"sessionUpdate", "usage_update"},
                      {"used", 1200},
                      {"size", 200000},
                      {"cost", {{"amount", 0.25}, {"currency", "USD"}}},
                      {"_meta", {{"cachedTokens", 7}}}};
  const std::string id = chat_with(
      "reporting-agent",
      {{"methods",
        {{"session/new", Json::array({respond_step({{"sessionId", "s1"}}),
                                      updates_step({{{"sessionUpdate", "available_commands_update"},
                                                     {"availableCommands", first_commands}}})})},
         {"session/prompt",
          Json::array({updates_step({usage,
                                     {{"sessionUpdate", "available_commands_update"},
                                      {"availableCommands",
                                       Json::array({{{"name", "compact"},
                                                     {"description", "Compact the history"}}})}}}),
                       end_turn()})}}}});
  ASSERT_FALSE(id.empty());
  warm_up(id);
  ASSERT_FALSE(HasFatalFailure());

  // Nothing reported yet: the key is there, the value null.
  EXPECT_EQ(call("GET", route(id, "/usage")).body, R"({"success":true,"data":null})");
  const Json advertised =
      Json::array({{{"command", "review"}, {"description", "Review the changes"}},
                   {{"command", "plan"},
                    {"description", "Make a plan"},
                    {"completion_behavior", "neutral_tip_on_empty"}}});
  EXPECT_TRUE(eventually([&] {
    return data_of(call("GET", route(id, "/slash-commands"))) == advertised;
  })) << call("GET", route(id, "/slash-commands")).body;

  // The side question is checked and answered without reaching the agent.
  auto& agent = *agents_["reporting-agent"];
  const std::size_t lines_before = agent.received_lines().size();
  EXPECT_EQ(data_of(call("POST", route(id, "/side-question"), R"({"question":"why?"})")),
            (Json{{"status", "unsupported"}}));
  expect_error(call("POST", route(id, "/side-question"), R"({"question":" \n "})"), 400,
               "BAD_REQUEST", "question must not be empty");
  // A body without its field is unprocessable here, not a bad request.
  expect_error(call("POST", route(id, "/side-question"), "{}"), 422, "UNPROCESSABLE_ENTITY",
               "Unprocessable entity.");
  EXPECT_EQ(agent.received_lines().size(), lines_before);

  auto ws = listen();
  ASSERT_EQ(send_text(id, "go").status, 202);
  bool completed = false;
  read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->err();

  // The last reports replace what was there; _meta is passed as sent.
  const Json expected_usage = {{"used", 1200},
                               {"size", 200000},
                               {"cost", {{"amount", 0.25}, {"currency", "USD"}}},
                               {"_meta", {{"cachedTokens", 7}}}};
  EXPECT_TRUE(eventually([&] {
    return data_of(call("GET", route(id, "/usage"))) == expected_usage;
  })) << call("GET", route(id, "/usage")).body;
  EXPECT_TRUE(eventually([&] {
    return data_of(call("GET", route(id, "/slash-commands"))) ==
           Json::array({{{"command", "compact"}, {"description", "Compact the history"}}});
  })) << call("GET", route(id, "/slash-commands")).body;
}

// Real ACP agents from the test peers, without credentials and without a
// way out to the network: the turn must end in an error the user sees,
// and the conversation must take the next message.
class OfflineAgents : public ChatFixture {
 protected:
  // `code`: the error code the user must be shown, when the agent's
  // failure is a known one.
  void run_until_error(const std::string& name, const fs::path& entry, const std::string& acp_flag,
                       const std::optional<std::string>& code) {
    if (!fs::exists(entry)) GTEST_SKIP() << "the test peers are not installed: " << entry;
    {
      std::ofstream launcher(bin_ / name);
      launcher << "#!/bin/sh\nexec node '" << entry.string() << "' " << acp_flag << " \"$@\"\n";
    }
    fs::permissions(bin_ / name, fs::perms::owner_all);
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string agent_id = add_custom_agent(name);
    ASSERT_FALSE(agent_id.empty());
    const std::string id = create_conversation({{"backend", "claude"}, {"agent_id", agent_id}});
    ASSERT_FALSE(id.empty());

    int turns = 0;
    for (const char* text : {"hello", "hello again"}) {
      SCOPED_TRACE(text);
      ++turns;
      auto ws = listen();
      ASSERT_EQ(send_text(id, text).status, 202);
      // Well past the server's own bounds; past it the server is killed.
      bool completed = false;
      const auto events = read_turn(ws, id, seconds(120), &completed);
      if (!completed) {
        server_->stop(SIGKILL);
        FAIL() << "no turn.completed within 120 s\n" << server_->err();
      }
      std::vector<Json> errors;
      for (const auto& stream : named(events, "message.stream")) {
        if (stream.value("type", "") == "tips" && stream.value("status", "") == "error")
          errors.push_back(stream);
      }
      ASSERT_EQ(errors.size(), 1u) << server_->err();
      const Json& tip = errors[0]["data"];
      EXPECT_EQ(tip.value("type", ""), "error") << tip.dump();
      EXPECT_FALSE(tip.value("content", "").empty()) << tip.dump();
      if (code) {
        EXPECT_EQ(tip["error"].value("code", ""), *code) << tip.dump();
      }
      // The same tip is the stored row.
      EXPECT_EQ(sql("SELECT type || '|' || status || '|' || json_extract(content, '$.type') FROM "
                    "messages WHERE id = " +
                    sql_text(errors[0].value("msg_id", "")) + ";"),
                "tips|error|error");
      // One error row per turn.
      EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE conversation_id = " + sql_text(id) +
                    " AND type = 'tips' AND status = 'error';"),
                std::to_string(turns));
    }
  }

  const fs::path peers_ = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules";
  // No credentials, and a proxy that refuses every connection.
  ScopedEnv no_keys_[8] = {{"GEMINI_API_KEY", std::nullopt},
                           {"GOOGLE_API_KEY", std::nullopt},
                           {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                           {"ANTHROPIC_API_KEY", std::nullopt},
                           {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                           {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
                           {"HTTPS_PROXY", "http://127.0.0.1:9"},
                           {"HTTP_PROXY", "http://127.0.0.1:9"}};
};

TEST_F(OfflineAgents, GeminiCliInAcpModeEndsTheTurnWithAnError) {
  run_until_error("gemini-offline", peers_ / "@google" / "gemini-cli" / "bundle" / "gemini.js",
                  "--acp", "USER_AGENT_AUTH_REQUIRED");
}

TEST_F(OfflineAgents, ClaudeCodeAcpEndsTheTurnWithAnError) {
  run_until_error("claude-offline",
                  peers_ / "@zed-industries" / "claude-code-acp" / "dist" / "index.js", "",
                  std::nullopt);
}

}  // namespace live_routes_e2e
}  // namespace e2e
