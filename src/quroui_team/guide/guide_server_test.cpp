#include "quroui_team/guide/guide_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "quroui_common/crypto.h"

namespace quroui::team::guide {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A guide server before the team service is injected, served by one
// thread; requests go over loopback as a bridge sends them.
class GuideServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = GuideMcpServer::start(io_);
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  bhttp::response<bhttp::string_body> post(std::string_view method, const std::string& body,
                                           std::optional<std::string> authorization) {
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), "/tool", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    if (authorization) req.set(bhttp::field::authorization, *authorization);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(socket, req);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    return res;
  }

  std::string bearer(std::string_view conversation_id) const {
    return "Bearer " + common::guide_conversation_token(server_->token(), conversation_id);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<GuideMcpServer> server_;
};

TEST_F(GuideServerFixture, BeforeTheServiceIsInjectedRequestsAreStillAnswered) {
  EXPECT_EQ(server_->token().size(), 36u);
  EXPECT_GT(server_->port(), 0);
  struct Case {
    const char* name;
    std::string body;
    std::string answer;  // empty: the built-in listing
  } cases[] = {
      {"create-team",
       R"({"tool":"quro_create_team","args":{"summary":"s"},"conversation_id":"c1"})",
       R"({"error":"service_unavailable"})"},
      {"a team tool", R"({"tool":"team_members","conversation_id":"c1"})",
       R"({"error":"service_unavailable"})"},
      {"the bare prefix is a team tool", R"({"tool":"team_","conversation_id":"c1"})",
       R"({"error":"service_unavailable"})"},
      {"an unknown tool", R"({"tool":"quro_create_teams","conversation_id":"c1"})",
       R"({"error":"Unknown tool: quro_create_teams"})"},
      {"no tool", R"({"conversation_id":"c1"})", R"({"error":"Unknown tool: "})"},
      {"models", R"({"tool":"quro_list_models","conversation_id":"c1"})", ""},
  };
  for (const auto& c : cases) {
    auto res = post("POST", c.body, bearer("c1"));
    EXPECT_EQ(res.result_int(), 200) << c.name;
    EXPECT_FALSE(res.keep_alive()) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body(), c.answer) << c.name;
      continue;
    }
    const base::Json body = base::Json::parse(res.body());
    const base::Json listing = base::Json::parse(body.at("result").get<std::string>());
    EXPECT_EQ(listing, handle_quro_list_models()) << c.name;
  }
}

TEST_F(GuideServerFixture, OnlyTheConversationsCredentialPassesAndOnlyPostIsRouted) {
  const std::string body = R"({"tool":"quro_list_models","conversation_id":"c1"})";
  for (const auto& authorization :
       {std::optional<std::string>(), std::optional<std::string>("Bearer " + server_->token()),
        std::optional<std::string>(bearer("c2"))}) {
    auto res = post("POST", body, authorization);
    EXPECT_EQ(res.result_int(), 401) << authorization.value_or("(none)");
    EXPECT_EQ(res.body(), R"({"error":"unauthorized"})");
  }
  EXPECT_EQ(post("GET", "", bearer("c1")).result_int(), 405);
}

TEST_F(GuideServerFixture, StopClosesTheListener) {
  const auto port = server_->port();
  server_->stop();
  server_->stop();  // a second stop does nothing
  // The listener closes on the server's thread; connecting is refused once
  // it has. A connection made while it closes may be reset instead (the
  // kernel had already queued it for the listener): that is not yet the
  // answer, nor is one still accepted. The deadline only catches a listener
  // that never closes.
  asio::io_context client;
  boost::system::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec == asio::error::connection_refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace quroui::team::guide
