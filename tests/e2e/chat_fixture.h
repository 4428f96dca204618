// A local-mode server with the scripted ACP agent registered as custom
// agents, for the end-to-end tests that chat with an agent: each test
// writes the scripts it needs, makes conversations over the API, sends,
// and reads the /ws frames, the database and the agents' logs back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/process_table.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "ws_client.h"

namespace e2e {

// Polls `done` until it holds or `limit` runs out.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One /ws event as the client read it.
struct WsEvent {
  std::string name;
  nlohmann::json data;
};

// Reads events until `stop` holds for one (that one included) or `limit`
// runs out; answers every event read, in order. `*stopped` tells which.
inline std::vector<WsEvent> read_events_until(
    WsClient& ws, const std::function<bool(const WsEvent&)>& stop,
    std::chrono::milliseconds limit = std::chrono::seconds(20), bool* stopped = nullptr) {
  std::vector<WsEvent> events;
  if (stopped) *stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return events;
    auto frame = ws.read_text(left);
    if (!frame) return events;
    auto parsed = nlohmann::json::parse(*frame, nullptr, false);
    if (!parsed.is_object()) continue;
    events.push_back({parsed.value("name", std::string()), parsed.value("data", nlohmann::json())});
    if (stop(events.back())) {
      if (stopped) *stopped = true;
      return events;
    }
  }
}

// The data of the events called `name`, in order.
inline std::vector<nlohmann::json> named(const std::vector<WsEvent>& events,
                                         std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e.data);
  return out;
}

// Whether `e` ends the turn of conversation `id` for good: the
// turn.completed published once the turn's claim was released carries the
// runtime summary; the one at the end of each prompt cycle carries none.
inline bool turn_finished(const WsEvent& e, const std::string& id) {
  return e.name == "turn.completed" && e.data.value("conversation_id", "") == id &&
         !e.data.value("runtime", nlohmann::json()).is_null();
}

// Whether `e` streams a permission question of an agent's tool call.
inline bool is_permission_question(const WsEvent& e) {
  return e.name == "message.stream" && e.data.value("type", "") == "acp_permission";
}

// How a test ends a turn before the agent does.
enum class TurnCut { Cancel, Kill, Restart };

class ChatFixture : public testing::Test {
 protected:
  void SetUp() override {
    if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    if (auto why = quroui::testkit::scripted_agent_unavailable()) GTEST_SKIP() << *why;
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_dir_);
  }

  // Starts the server and waits until its conversation routes answer.
  void start(std::vector<std::string> extra_args = {}) {
    server_.emplace(ServerProcess::local(data_, std::move(extra_args)));
    ASSERT_TRUE(eventually([&] { return call("GET", "/api/conversations").status == 200; },
                           std::chrono::seconds(30)))
        << server_->err();
  }

  HttpResult call(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->call(method, target, body);
  }

  std::string sql(const std::string& statements) {
    return sqlite::run_sql(data_ / "pellix-backend.db", statements);
  }

  // Writes the scripted agent `name` with `script` (its log and launcher
  // under the test's directory; the launcher is on PATH as `name`). The
  // agent is not registered: see add_custom_agent.
  quroui::testkit::ScriptedAgent& script_agent(const std::string& name,
                                               const nlohmann::json& script) {
    const auto dir = dir_.path() / ("agent-" + name);
    std::filesystem::create_directories(dir);
    auto agent = std::make_unique<quroui::testkit::ScriptedAgent>(dir, script);
    agent->install_as(bin_ / name);
    auto& slot = agents_[name];
    slot = std::move(agent);
    return *slot;
  }

  // Registers the launcher `command` as a custom agent and answers its id.
  // The server's connection check starts the agent once (initialize only).
  std::string add_custom_agent(const std::string& command) {
    auto created = call("POST", "/api/agents/custom",
                        nlohmann::json{{"name", "Agent " + command}, {"command", command}}.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    return body_of(created)["data"].value("id", "");
  }

  // Live agent processes of the server started through the launcher `name`.
  std::vector<pid_t> agent_pids(const std::string& name) {
    return quroui::testkit::live_processes_below(server_->pid(), (bin_ / name).string(), true);
  }

  // A conversation with the scripted agent `name`, whose connection check
  // has ended, so that the next process of `name` is the turn's own.
  std::string chat_ready(const std::string& name, const nlohmann::json& script) {
    const std::string id = chat_with(name, script);
    EXPECT_TRUE(eventually([&] { return agent_pids(name).empty(); }, std::chrono::seconds(15)))
        << "the checked agent still runs";
    return id;
  }

  // Creates an ACP conversation over the API and answers its id.
  std::string create_conversation(const nlohmann::json& extra) {
    auto r = call("POST", "/api/conversations",
                  nlohmann::json{{"type", "acp"}, {"extra", extra}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r)["data"].value("id", "");
  }

  // A conversation with the scripted agent `name` as its custom agent.
  std::string chat_with(const std::string& name, const nlohmann::json& script) {
    script_agent(name, script);
    const std::string agent_id = add_custom_agent(name);
    if (agent_id.empty()) return {};
    return create_conversation({{"backend", "claude"}, {"agent_id", agent_id}});
  }

  HttpResult send(const std::string& id, const nlohmann::json& body) {
    return call("POST", "/api/conversations/" + id + "/messages", body.dump());
  }
  HttpResult send_text(const std::string& id, const std::string& content) {
    return send(id, {{"content", content}});
  }
  HttpResult cancel(const std::string& id, const std::string& turn_id) {
    return call("POST", "/api/conversations/" + id + "/cancel",
                nlohmann::json{{"turn_id", turn_id}}.dump());
  }

  // Ends the running turn `turn_id` of conversation `id` before its agent
  // does: a cancel over the API, a SIGKILL of its agent process `agent`, or
  // a server stop and start. After a cancel or a kill the rest of the turn
  // is read from `ws`, and it must end and tell the UI that a tool call
  // failed; a restart reads nothing (`ws` is gone with the server).
  void cut_turn_short(TurnCut cut, WsClient& ws, const std::string& id, const std::string& turn_id,
                      pid_t agent, std::chrono::milliseconds limit) {
    if (cut == TurnCut::Restart) {
      server_->stop();
      server_.reset();
      start();
      return;
    }
    if (cut == TurnCut::Cancel) {
      auto cancelled = cancel(id, turn_id);
      ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    } else {
      ASSERT_GT(agent, 0);
      ASSERT_EQ(::kill(agent, SIGKILL), 0);
    }
    bool ended = false;
    const auto rest = read_turn(ws, id, limit, &ended);
    ASSERT_TRUE(ended) << server_->out();
    bool told = false;
    for (const auto& e : named(rest, "message.stream")) {
      told = told || (e.value("type", "") == "acp_tool_call" &&
                      e["data"]["update"].value("status", "") == "failed");
    }
    EXPECT_TRUE(told) << "the UI was not told the call ended";
  }

  // Checks that conversation `id` stores tool calls and that none of them
  // still shows as running, by its row or by the agent's last report.
  void expect_no_tool_call_running(const std::string& id) {
    const std::string calls = "FROM messages WHERE conversation_id = " + sqlite::sql_text(id) +
                              " AND type = 'acp_tool_call'";
    EXPECT_NE(sql("SELECT count(*) " + calls + ";"), "0");
    EXPECT_EQ(sql("SELECT count(*) " + calls +
                  " AND (status IN ('work', 'pending') OR "
                  "json_extract(content, '$.update.status') IN ('pending', 'in_progress'));"),
              "0")
        << sql("SELECT status || ' ' || content " + calls + ";");
  }

  // A /ws client registered before anything it should see happens.
  WsClient listen() { return registered_ws_client(server_->port()); }

  // Reads events until the turn of conversation `id` has ended for good
  // (see turn_finished).
  std::vector<WsEvent> read_turn(WsClient& ws, const std::string& id,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30),
                                 bool* completed = nullptr) {
    return read_events_until(
        ws, [&](const WsEvent& e) { return turn_finished(e, id); }, limit, completed);
  }

  TempDir dir_{"e2e-chat"};
  std::filesystem::path data_ = dir_ / "data";
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path home_dir_ = dir_ / "home";
  quroui::testkit::ScopedEnv path_{"PATH", bin_.string() + ":" +
                                               quroui::testkit::find_executable("node")
                                                   .value_or("/usr/bin/node")
                                                   .parent_path()
                                                   .string() +
                                               ":/usr/bin:/bin"};
  // Neither the login shell nor the home of whoever runs the tests has a
  // say in the agents' environment (credentials included).
  quroui::testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  quroui::testkit::ScopedEnv home_{"HOME", home_dir_.string()};
  quroui::testkit::ScopedEnv work_dir_{"QUROUI_WORK_DIR", std::nullopt};
  // No built-in skills (a missing outside tree), so that the prompts an
  // agent receives are exactly what the tests sent.
  quroui::testkit::ScopedEnv builtin_skills_{"QUROUI_BUILTIN_SKILLS_PATH",
                                             (dir_ / "no-builtin-skills").string()};
  std::map<std::string, std::unique_ptr<quroui::testkit::ScriptedAgent>> agents_;
  std::optional<ServerProcess> server_;
};

}  // namespace e2e
