// The built-in engine as a conversation's agent, in this process, through
// the real pieces: the services as the server builds them (task manager,
// agent factory with its engine builder), the turn orchestrator with its
// stream relay, the router with its /ws socket and live-agent routes, and a
// scripted OpenAI-compatible model service on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/scripted_llm_server.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_app/router/app_router_fixture.h"
#include "quroui_auth/middleware.h"
#include "quroui_common/crypto.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/turn_orchestrator.h"
#include "quroui_db/repository/provider_repository.h"
#include "support/scoped_env.h"
#include "support/engine_home_env.h"

namespace quroui::app::router {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using quroui::testkit::ScriptedLlmServer;
using quroui::testkit::WsClient;

constexpr std::string_view kModel = "scripted-model";

std::string engine_conversation_id(int n) { return fmt::format("c{:07x}", 0xe1000 + n); }

class EngineConversationTest : public AppRouterTest {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    start(true);
    ASSERT_TRUE(services_->conversation_service);
    ASSERT_TRUE(services_->task_manager);
  }

  // Runs `task` on the I/O pool and waits for it.
  template <class T>
  T run(base::Task<T> task) {
    auto boxed = [](base::Task<T> inner) -> base::Task<std::shared_ptr<T>> {
      co_return std::make_shared<T>(co_await std::move(inner));
    };
    return std::move(*asio::co_spawn(io_, boxed(std::move(task)), asio::use_future).get());
  }

  // A provider row of platform "new-api" pointing at the mock's "/v1".
  std::string add_provider(const ScriptedLlmServer& llm) {
    db::SqliteProviderRepository repo(services_->database);
    db::CreateProviderParams params;
    params.platform = "new-api";
    params.name = "scripted";
    params.base_url = llm.base_url() + "/v1";
    auto key = common::derive_encryption_key(services_->jwt_secret);
    auto sealed = common::encrypt_string("sk-scripted-key", key);
    EXPECT_TRUE(sealed);
    params.api_key_encrypted = sealed.value_or("");
    auto created = run(repo.create(std::move(params)));
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    return created ? created->id : std::string();
  }

  // A conversation row of the local user with its own workspace.
  fs::path add_conversation(const std::string& id) {
    const fs::path workspace = dir_.path() / "workspaces" / id;
    fs::create_directories(workspace);
    db::models::ConversationRow row;
    row.id = id;
    row.user_id = std::string(auth::kSystemUserId);
    row.name = "engine chat";
    row.type = "acp";
    row.status = "pending";
    row.created_at = row.updated_at = 1766000000000;
    row.extra = json{{"workspace", workspace.string()}, {"backend", "claude"}}.dump();
    auto created = run(services_->conversation_service->conversation_repo()->create(row));
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    return workspace;
  }

  // Starts a user turn of the engine agent; the future says whether it failed.
  std::future<conversation::TurnEnd> start_turn(const std::string& id, const fs::path& workspace,
                                                const std::string& provider_id, std::string content,
                                                api_types::QurorsBuildExtra extra = {}) {
    auto state = services_->conversation_service->runtime_state();
    const std::string turn_id = fmt::format("turn_{:08x}", ++turns_);
    auto claim = conversation::ConversationRuntimeStateService::try_claim_turn(state, id, turn_id);
    EXPECT_TRUE(claim);
    auto row = run(services_->conversation_service->conversation_repo()->get(id));
    conversation::TurnStartInput input{
        .user_id = std::string(auth::kSystemUserId),
        .row = row && *row ? **row : db::models::ConversationRow{},
        .request = api_types::SendMessageRequest{.content = std::move(content)},
        .options =
            ai_agent::BuildTaskOptions{
                .kind = ai_agent::QurorsSessionBuildContext{.extra = std::move(extra)},
                .conversation = {.id = id,
                                 .user_id = std::string(auth::kSystemUserId),
                                 .agent_type = common::AgentType::Qurors},
                .workspace = {.workspace = workspace.string(),
                              .persisted_workspace = workspace.string(),
                              .is_custom = false},
                .model = {.provider_id = provider_id, .model = std::string(kModel)},
            },
        .workspace = workspace.string(),
        .turn_id = turn_id,
        .claim = std::move(*claim),
    };
    conversation::ConversationTurnOrchestrator orchestrator(*services_->conversation_service,
                                                            services_->task_manager);
    // On a strand, as the server runs a turn on its request's strand: the
    // stream relay races its two waits, and a race must not run on two
    // threads at once.
    return asio::co_spawn(
        asio::make_strand(io_),
        conversation::ConversationTurnOrchestrator::run_user_turn(std::move(orchestrator),
                                                                  std::move(input)),
        asio::use_future);
  }

  // The next "message.stream" payload of conversation `id` whose type is
  // `type` (frames of other types are collected in `seen`).
  std::optional<json> next_stream(WsClient& ws, const std::string& id, std::string_view type,
                                  std::vector<json>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = ws.read_text(std::chrono::seconds(30));
      if (!text) return std::nullopt;
      json frame = json::parse(*text, nullptr, false);
      if (!frame.is_object() || frame.value("name", "") != "message.stream") continue;
      const json& data = frame["data"];
      if (data.value("conversation_id", "") != id) continue;
      if (seen) seen->push_back(data);
      if (data.value("type", "") == type) return data;
    }
    return std::nullopt;
  }

  quroui::testkit::HttpResult post(const std::string& target, const json& body) {
    return quroui::testkit::http_request(server_->port(), "POST", target,
                                         {{"Content-Type", "application/json"}}, body.dump());
  }

  std::vector<db::models::MessageRow> rows(const std::string& id) {
    auto page = run(services_->conversation_service->conversation_repo()->get_messages(
        id, 1, 1000, false));
    EXPECT_TRUE(page);
    return page ? page->items : std::vector<db::models::MessageRow>{};
  }

  // Every text the model service received in one request's messages.
  static std::string request_text(const json& body) { return body["messages"].dump(); }

  fs::path home_ = dir_.path() / "home";
  quroui::testkit::EngineHomeEnv env_{home_};
  int turns_ = 0;
};

TEST_F(EngineConversationTest, ApprovedWriteRejectedWriteCancelAndResume) {
  ScriptedLlmServer llm(ScriptedLlmServer::Format::OpenAi);
  const std::string provider_id = add_provider(llm);
  const std::string id = engine_conversation_id(1);
  const fs::path workspace = add_conversation(id);
  WsClient ws = connect();
  ASSERT_TRUE(wait_for_clients(1));

  // Turn 1: a Write call, approved once; the reply streams after it.
  const fs::path target = workspace / "hello.txt";
  llm.push(ScriptedLlmServer::Reply::with_tool_call(
      "call_w1", "Write", {{"file_path", target.string()}, {"content", "hi there\n"}}));
  llm.push(ScriptedLlmServer::Reply::with_text("Wrote the file."));
  auto turn1 = start_turn(id, workspace, provider_id, "write hello");

  std::vector<json> seen;
  auto call = next_stream(ws, id, "tool_call", &seen);
  ASSERT_TRUE(call) << logs_.all_text();
  EXPECT_EQ(call->at("data").at("call_id"), "qurors-call_w1");
  EXPECT_EQ(call->at("data").at("status"), "running");
  auto permission = next_stream(ws, id, "acp_permission", &seen);
  ASSERT_TRUE(permission) << logs_.all_text();
  const json& question = permission->at("data");
  EXPECT_EQ(question.at("title"), "edit wants to use: Write");
  EXPECT_EQ(question.at("call_id"), "call_w1");
  std::vector<std::string> values;
  for (const auto& option : question.at("options")) values.push_back(option.at("value"));
  EXPECT_EQ(values, (std::vector<std::string>{"proceed_once", "proceed_always", "cancel"}));
  EXPECT_FALSE(fs::exists(target));

  auto listed = get("/api/conversations/" + id + "/confirmations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json listed_body = json::parse(listed.body);
  ASSERT_EQ(listed_body["data"].size(), 1u) << listed.body;
  EXPECT_EQ(listed_body["data"][0]["call_id"], "call_w1");

  auto confirmed = post("/api/conversations/" + id + "/confirmations/call_w1/confirm",
                        {{"msg_id", "m1"}, {"data", {{"value", "proceed_once"}}}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;

  std::optional<json> done;
  while (auto result = next_stream(ws, id, "tool_call", &seen)) {
    if (result->at("data").at("status") != "running") {
      done = result;
      break;
    }
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("data").at("call_id"), "qurors-call_w1");
  EXPECT_EQ(done->at("data").at("status"), "completed");
  auto content = next_stream(ws, id, "content", &seen);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->at("data").at("content"), "Wrote the file.");
  ASSERT_TRUE(next_stream(ws, id, "finish", &seen));
  ASSERT_EQ(turn1.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(turn1.get().failure.has_value());

  std::ifstream written(target);
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hi there\n");
  auto bodies = llm.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& t : llm.targets()) EXPECT_EQ(t, "/v1/chat/completions");
  bool result_sent = false;
  for (const auto& message : bodies[1]["messages"]) {
    if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == "call_w1") {
      result_sent = true;
    }
  }
  EXPECT_TRUE(result_sent) << request_text(bodies[1]);

  auto stored = rows(id);
  bool call_row = false;
  bool reply_row = false;
  for (const auto& row : stored) {
    if (row.content.find("qurors-call_w1") != std::string::npos) call_row = true;
    if (row.type == "text" && row.content.find("Wrote the file.") != std::string::npos) {
      reply_row = true;
    }
  }
  EXPECT_TRUE(call_row) << stored.size();
  EXPECT_TRUE(reply_row);
  std::ifstream index_file(dir_.path() / "qurors-sessions" / "index.json");
  std::string index((std::istreambuf_iterator<char>(index_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(index.find(id), std::string::npos) << index;

  // Turn 2: the same kind of call, rejected.
  const fs::path rejected_target = workspace / "rejected.txt";
  llm.push(ScriptedLlmServer::Reply::with_tool_call(
      "call_w2", "Write", {{"file_path", rejected_target.string()}, {"content", "no\n"}}));
  llm.push(ScriptedLlmServer::Reply::with_text("Understood."));
  auto turn2 = start_turn(id, workspace, provider_id, "write another");
  ASSERT_TRUE(next_stream(ws, id, "acp_permission"));
  auto rejected = post("/api/conversations/" + id + "/confirmations/call_w2/confirm",
                       {{"msg_id", "m2"}, {"data", {{"value", "reject"}}}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  ASSERT_TRUE(next_stream(ws, id, "finish"));
  ASSERT_EQ(turn2.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(turn2.get().failure.has_value());
  EXPECT_FALSE(fs::exists(rejected_target));
  bodies = llm.request_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_NE(request_text(bodies[3]).find("Tool denied: User denied the tool request"),
            std::string::npos);

  // Turn 3: cancelled while the approval is pending.
  llm.push(ScriptedLlmServer::Reply::with_tool_call(
      "call_w3", "Write", {{"file_path", (workspace / "never.txt").string()}, {"content", "x"}}));
  auto turn3 = start_turn(id, workspace, provider_id, "write a third");
  ASSERT_TRUE(next_stream(ws, id, "acp_permission"));
  auto agent = services_->task_manager->get_task(id);
  ASSERT_TRUE(agent);
  auto cancelled = run(agent->cancel());
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(next_stream(ws, id, "finish"));
  ASSERT_EQ(turn3.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(agent->get_confirmations().empty());
  EXPECT_FALSE(fs::exists(workspace / "never.txt"));

  // A new agent for the same conversation resumes the saved session.
  asio::co_spawn(io_, services_->task_manager->kill_and_wait(id, std::nullopt), asio::use_future)
      .get();
  ASSERT_FALSE(services_->task_manager->get_task(id));
  llm.push(ScriptedLlmServer::Reply::with_text("Still here."));
  auto turn4 = start_turn(id, workspace, provider_id, "are you there?");
  ASSERT_TRUE(next_stream(ws, id, "finish"));
  ASSERT_EQ(turn4.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(turn4.get().failure.has_value());
  auto again = services_->task_manager->get_task(id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again == *agent);
  bodies = llm.request_bodies();
  ASSERT_EQ(bodies.size(), 6u);
  const std::string resumed = request_text(bodies.back());
  EXPECT_NE(resumed.find("write hello"), std::string::npos);
  EXPECT_NE(resumed.find("Tool execution canceled by user"), std::string::npos);
  EXPECT_NE(resumed.find("are you there?"), std::string::npos);
}

TEST_F(EngineConversationTest, SessionSnapshotToolsReachTheModel) {
  const fs::path entry = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" /
                         "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  const char* node_env = std::getenv("QUROUI_TEST_NODE");
  std::string node = node_env ? node_env : "";
  if (node.empty()) {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
      if (fs::exists(candidate)) node = candidate;
    }
  }
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(entry)) GTEST_SKIP() << "server-everything is not installed at " << entry;

  ScriptedLlmServer llm(ScriptedLlmServer::Format::OpenAi);
  const std::string provider_id = add_provider(llm);
  const std::string id = engine_conversation_id(2);
  const fs::path workspace = add_conversation(id);
  WsClient ws = connect();
  ASSERT_TRUE(wait_for_clients(1));

  api_types::QurorsBuildExtra extra;
  extra.session_mcp_servers.push_back(api_types::SessionMcpServer{
      .id = "snap-1",
      .name = "everything",
      .transport = api_types::SessionMcpStdio{.command = node, .args = {entry.string(), "stdio"}},
  });
  llm.push(ScriptedLlmServer::Reply::with_text("ok"));
  auto turn = start_turn(id, workspace, provider_id, "list your tools", std::move(extra));
  ASSERT_TRUE(next_stream(ws, id, "finish")) << logs_.all_text();
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(turn.get().failure.has_value());
  auto bodies = llm.request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  std::vector<std::string> names;
  for (const auto& tool : bodies[0]["tools"]) names.push_back(tool["function"]["name"]);
  bool echo = false;
  for (const auto& name : names) {
    if (name.find("echo") != std::string::npos) echo = true;
  }
  EXPECT_TRUE(echo) << json(names).dump();
}

}  // namespace
}  // namespace quroui::app::router
