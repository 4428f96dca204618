// Remote agents through a local-mode server: an openclaw agent created with
// a token that is answered masked and stored encrypted, the list without
// secrets, the connection test against loopback endpoints (one that
// upgrades, one that answers plain HTTP, one that never answers) and the
// handshake, which records its outcome in the agent's status.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server_process.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/websocket_upgrade.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;

Json remote_data(const HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || body.value("success", false) != true) {
    ADD_FAILURE() << "no success envelope: " << r.body.substr(0, 400);
    return Json();
  }
  return body.value("data", Json());
}

std::string endpoint(const LoopbackHttpServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/gateway";
}

void answer_plain_http(int fd, const LoopbackHttpServer::Request&) {
  LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 0));
}

void never_answer(int fd, const LoopbackHttpServer::Request&) {
  LoopbackHttpServer::wait_for_close(fd, std::chrono::seconds(30));
}

class RemoteAgentsApi : public testing::Test {
 protected:
  void SetUp() override { server_.emplace(ServerProcess::local(data_)); }

  HttpResult send(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->request(method, target, {{"Content-Type", "application/json"}}, body);
  }

  Json create(const std::string& protocol, const std::string& url, const std::string& extra = {}) {
    return remote_data(send("POST", "/api/remote-agents",
                            R"({"name":"Gateway","protocol":")" + protocol + R"(","url":")" + url +
                                R"(","auth_type":"bearer")" + extra + "}"));
  }

  std::string stored(const std::string& column, const std::string& id) {
    auto r = quroui::testkit::run_process(
        {"sqlite3", "-batch", "-cmd", ".timeout 10000", (data_ / "pellix-backend.db").string(),
         "SELECT " + column + " FROM remote_agents WHERE id = '" + id + "'"},
        std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  TempDir dir_{"e2e-remote-agents"};
  std::filesystem::path data_ = dir_.path() / "data";
  std::optional<ServerProcess> server_;
};

TEST_F(RemoteAgentsApi, AnOpenclawAgentIsAnsweredMaskedAndStoredEncrypted) {
  const Json agent = create("openclaw", "wss://gateway.example/ws", R"(,"auth_token":"abcdefgh")");
  const std::string id = agent.value("id", "");
  EXPECT_TRUE(id.starts_with("ra_")) << agent.dump();
  EXPECT_EQ(agent["auth_token"], "***efgh");
  EXPECT_TRUE(agent.value("device_id", "").starts_with("dev_")) << agent.dump();
  EXPECT_EQ(agent.value("device_public_key", "").size(), 44u);
  EXPECT_EQ(agent["status"], "unknown");
  EXPECT_FALSE(agent.contains("device_private_key"));

  if (quroui::testkit::find_executable("sqlite3")) {
    // The column holds the stored-secret form (nonce, ciphertext and tag
    // of the eight bytes, Base64), never the token itself.
    const std::string token = stored("auth_token", id);
    EXPECT_EQ(token.size(), 48u) << token;
    EXPECT_EQ(token.find("abcdefgh"), std::string::npos);
    EXPECT_NE(Json(stored("device_public_key", id)), agent["device_public_key"]);
  }

  const Json list = remote_data(send("GET", "/api/remote-agents"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["id"], id);
  for (const char* key : {"auth_token", "device_id", "device_public_key"}) {
    EXPECT_FALSE(list[0].contains(key)) << key;
  }
}

TEST_F(RemoteAgentsApi, TheConnectionTestAnswersByWhatTheEndpointDoes) {
  LoopbackHttpServer upgrading(quroui::testkit::accepting_websockets());
  LoopbackHttpServer plain(answer_plain_http);
  LoopbackHttpServer silent(never_answer);
  auto test = [&](const LoopbackHttpServer& server) {
    return send("POST", "/api/remote-agents/test-connection",
                R"({"url":")" + endpoint(server) + R"("})");
  };

  auto reached = test(upgrading);
  EXPECT_EQ(reached.status, 200);
  EXPECT_EQ(reached.body, R"({"success":true})");
  EXPECT_EQ(upgrading.heads().size(), 1u);

  auto declined = test(plain);
  EXPECT_EQ(declined.status, 502);
  EXPECT_EQ(declined.body,
            R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})");

  // The one slow case: the server's own ten-second limit.
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = test(silent);
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(timed_out.body,
            R"({"success":false,"error":"Request timed out.","code":"GATEWAY_TIMEOUT"})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The server is still serving afterwards.
  EXPECT_EQ(test(upgrading).status, 200);
}

TEST_F(RemoteAgentsApi, TheHandshakeRecordsConnectedThenErrorKeepingTheTime) {
  LoopbackHttpServer upgrading(quroui::testkit::accepting_websockets());
  LoopbackHttpServer plain(answer_plain_http);

  const Json acp = create("acp", endpoint(upgrading));
  auto refused = send("POST", "/api/remote-agents/" + acp.value("id", "") + "/handshake");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Handshake is only supported for OpenClaw protocol"),
            std::string::npos)
      << refused.body;

  const Json agent = create("openclaw", endpoint(upgrading));
  const std::string path = "/api/remote-agents/" + agent.value("id", "");
  EXPECT_EQ(remote_data(send("POST", path + "/handshake")), Json({{"status", "ok"}}));
  const Json connected = remote_data(send("GET", path));
  EXPECT_EQ(connected["status"], "connected");
  ASSERT_TRUE(connected["last_connected_at"].is_number_integer()) << connected.dump();

  remote_data(send("PUT", path, R"({"url":")" + endpoint(plain) + R"("})"));
  EXPECT_EQ(send("POST", path + "/handshake").status, 502);
  const Json failed = remote_data(send("GET", path));
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["last_connected_at"], connected["last_connected_at"]);
}

TEST(RemoteAgentsAuth, NoRouteIsServedWithoutALoginInRemoteMode) {
  TempDir dir("e2e-remote-agents-auth");
  auto server = ServerProcess::remote(dir.path());
  LoopbackHttpServer endpoint_server(quroui::testkit::accepting_websockets());
  const std::string test_body = R"({"url":")" + endpoint(endpoint_server) + R"("})";
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* code;
  };
  // Reads meet the authentication layer; unsafe methods meet the CSRF
  // check in front of it first.
  const Case cases[] = {
      {"GET", "/api/remote-agents", 401, "UNAUTHORIZED"},
      {"GET", "/api/remote-agents/ra_x", 401, "UNAUTHORIZED"},
      {"POST", "/api/remote-agents/test-connection", 403, "CSRF_INVALID"},
      {"DELETE", "/api/remote-agents/ra_x", 403, "CSRF_INVALID"},
      {"POST", "/api/remote-agents/ra_x/handshake", 403, "CSRF_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = server.request(c.method, c.target, {{"Content-Type", "application/json"}}, test_body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << r.body;
  }
  EXPECT_TRUE(endpoint_server.heads().empty());
}

}  // namespace
}  // namespace e2e
