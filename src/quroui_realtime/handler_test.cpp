#include "quroui_realtime/handler.h"

#include <gtest/gtest.h>

#include "quroui_realtime/test_support.h"

namespace quroui::realtime {
namespace {

// Records what it is asked to route; handles the names it is told to.
class RecordingRouter final : public MessageRouter {
 public:
  bool route(ConnectionId, std::string_view name, base::Json data) override {
    seen.emplace_back(std::string(name), std::move(data));
    return name == "handled";
  }
  std::vector<std::pair<std::string, base::Json>> seen;
};

class TextMessageTest : public testing::Test {
 protected:
  TextMessageTest() {
    state_.manager = std::make_shared<WebSocketManager>();
    state_.router = std::make_shared<NoopMessageRouter>();
    auto [tx, rx] = make_outbound_queue(kOutboundQueueCapacity);
    id_ = state_.manager->add_client(std::move(tx));
    rx_ = std::move(rx);
  }
  // The replies queued for the connection, as JSON values.
  std::vector<base::Json> replies() {
    std::vector<base::Json> out;
    while (auto item = rx_.try_pop()) out.push_back(base::Json::parse(**item));
    return out;
  }

  WsHandlerState state_;
  ConnectionId id_;
  OutboundReceiver rx_;
};

TEST_F(TextMessageTest, InboundFramesAndTheirReplies) {
  struct Case {
    const char* frame;
    const char* reply_code;  // nullptr: no reply
  };
  const Case cases[] = {
      {"not json", "REALTIME_INVALID_MESSAGE"},
      {R"({"name":"pong"})", "REALTIME_INVALID_MESSAGE"},                      // no data
      {R"({"name":"  ","data":{}})", "REALTIME_INVALID_MESSAGE"},              // blank name
      {"{\"name\":\"\xE3\x80\x80\",\"data\":1}", "REALTIME_INVALID_MESSAGE"},  // ideographic space
      {R"({"name":"a","name":"b","data":1})", "REALTIME_INVALID_MESSAGE"},
      {R"({"name":"pong","data":null})", nullptr},
      {R"(["pong",null])", nullptr},  // the array form
      {R"({"name":" pong","data":null})", "REALTIME_UNSUPPORTED_MESSAGE"},
      {R"({"name":"conversation.send","data":{}})", "REALTIME_UNSUPPORTED_MESSAGE"},
  };
  for (const auto& c : cases) {
    handle_text_message(id_, c.frame, state_);
    auto got = replies();
    if (c.reply_code == nullptr) {
      EXPECT_TRUE(got.empty()) << c.frame;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.frame;
    EXPECT_EQ(got[0]["name"], "realtime.error") << c.frame;
    EXPECT_EQ(got[0]["data"]["code"], c.reply_code) << c.frame;
  }
  EXPECT_TRUE(state_.manager->contains(id_));  // errors never close the connection
}

TEST_F(TextMessageTest, InvalidMessageReplyCarriesTheExpectedShape) {
  handle_text_message(id_, "{}", state_);
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"]["details"]["expected"], R"({ "name": "event-name", "data": {...} })");
  EXPECT_EQ(got[0]["data"]["recoverable"], true);
}

TEST_F(TextMessageTest, SubscribeShowOpenIsAnsweredOnTheSameConnection) {
  struct Case {
    const char* data;
    const char* reply_data;
  };
  const Case cases[] = {
      {R"({"id":"r1","data":{"properties":["openFile","multiSelections"]}})",
       R"({"id":"r1","isFileMode":true,"properties":["openFile","multiSelections"]})"},
      {R"({"id":"r2","data":{"properties":["openFile","openDirectory"]}})",
       R"({"id":"r2","isFileMode":false,"properties":["openFile","openDirectory"]})"},
      {R"({"id":7,"data":{"properties":[1,"openFile"]}})",
       R"({"id":"","isFileMode":true,"properties":[1,"openFile"]})"},
      {R"({"id":"r3"})", R"({"id":"r3","isFileMode":false,"properties":[]})"},
      {R"({"id":"r4","data":{"properties":"openFile"}})",
       R"({"id":"r4","isFileMode":false,"properties":[]})"},
      {"null", R"({"id":"","isFileMode":false,"properties":[]})"},
  };
  auto [tx, other_rx] = make_outbound_queue(kOutboundQueueCapacity);
  state_.manager->add_client(std::move(tx));
  for (const auto& c : cases) {
    const std::string frame =
        std::string(R"({"name":"subscribe-show-open","data":)") + c.data + "}";
    handle_text_message(id_, frame, state_);
    auto got = replies();
    ASSERT_EQ(got.size(), 1u) << c.data;
    EXPECT_EQ(got[0]["name"], "show-open-request");
    EXPECT_EQ(got[0]["data"].dump(), c.reply_data);
  }
  EXPECT_FALSE(other_rx.try_pop());
}

TEST_F(TextMessageTest, OtherNamesGoToTheRouter) {
  auto router = std::make_shared<RecordingRouter>();
  state_.router = router;
  handle_text_message(id_, R"({"name":"handled","data":{"x":1}})", state_);
  EXPECT_TRUE(replies().empty());
  handle_text_message(id_, R"({"name":"declined","data":null})", state_);
  ASSERT_EQ(router->seen.size(), 2u);
  EXPECT_EQ(router->seen[0].second, (base::Json{{"x", 1}}));
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["data"]["code"], "REALTIME_UNSUPPORTED_MESSAGE");
}

TEST(NoopMessageRouter, DeclinesAndLogs) {
  testing_support::LogCapture logs;
  NoopMessageRouter router;
  EXPECT_FALSE(router.route(ConnectionId{3}, "x.y", nullptr));
  auto lines = logs.with_message("no router registered, message discarded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields["conn_id"], "conn-3");
  EXPECT_EQ(lines[0].fields["message_name"], "x.y");
}

TEST(SelectSubprotocol, EchoesOnlyASingleRequestedProtocol) {
  struct Case {
    std::vector<const char*> values;
    std::optional<std::string> echoed;
  };
  const Case cases[] = {
      {{"eyJ.token.sig"}, "eyJ.token.sig"},
      {{"a, b"}, std::nullopt},
      {{"a", "a"}, "a"},
      {{" a"}, std::nullopt},
      {{"caf\xC3\xA9"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::http::Headers h;
    for (const char* v : c.values) h.add("Sec-WebSocket-Protocol", v);
    EXPECT_EQ(select_subprotocol(h), c.echoed) << (c.values.empty() ? "" : c.values[0]);
  }
}

// Local mode trusts loopback pages; remote mode, where a browser sends the
// session cookie from every page of the same site, only the server's own
// origin. Both admit the configured origins and clients that send none.
TEST(OriginPolicy, EachModeRefusesForeignBrowserOrigins) {
  OriginPolicy local{.local_mode = true, .allowed_origins = {"https://ui.example.com"}};
  OriginPolicy remote{.local_mode = false, .allowed_origins = {"https://ui.example.com"}};
  OriginPolicy remote_tls{
      .local_mode = false, .allowed_origins = {}, .own_scheme = "https", .host_allowed = {}};
  constexpr std::string_view kHost = "127.0.0.1:3000";
  struct Case {
    std::optional<std::string_view> origin;
    bool local;
    bool remote;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {"null", false, false},
      {"chrome-extension://abcdefghijklmnop", false, false},
      {"http://localhost:5173", true, false},
      {"http://LOCALHOST", true, false},
      {"http://127.0.0.1:3000", true, true},
      {"http://127.0.0.1:3001", true, false},
      {"https://[::1]:8443", true, false},
      {"tauri://localhost", true, false},
      {"file://", true, false},
      {"https://UI.example.com", true, true},
      {"https://evil.example", false, false},
      {"http://localhost.evil.example", false, false},
      {"http://127.0.0.1.evil.example:80", false, false},
      {"http://user@localhost", false, false},
      {"garbage", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_allowed(c.origin, kHost, local), c.local) << c.origin.value_or("<none>");
    EXPECT_EQ(origin_allowed(c.origin, kHost, remote), c.remote) << c.origin.value_or("<none>");
  }
  // Behind a TLS proxy the own origin is the https one.
  EXPECT_TRUE(origin_allowed("https://127.0.0.1:3000", kHost, remote_tls));
  EXPECT_FALSE(origin_allowed("http://127.0.0.1:3000", kHost, remote_tls));
}

}  // namespace
}  // namespace quroui::realtime
