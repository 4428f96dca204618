// The Vertex provider against a loopback Vertex endpoint and the Python
// token endpoint: the request's URL, headers and body bytes, the bearer
// token and its cache, the failures before anything is sent, and the
// answer's events.
#include "quro_providers/vertex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "providers/vertex_test_support.h"

namespace quro::providers {
namespace {

namespace vt = vertex_testing;
using types::LlmRequest;
using vt::IoThread;
using vt::LoopbackHttpServer;
namespace ev = types::llm_event;

constexpr const char* kVertexModel = "claude-sonnet-4@20250514";

constexpr std::string_view kVertexSse =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,"
    "\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
    "\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"Hello\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":3}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

LlmRequest vertex_request() {
  LlmRequest request;
  request.model = kVertexModel;
  request.system = "Be brief.";
  request.messages = {types::Message{types::Role::User, {types::TextBlock{"Hi"}}, std::nullopt}};
  request.max_tokens = 64;
  return request;
}

TEST(VertexUrl, ProjectRegionAndModelFillThePath) {
  struct Case {
    std::string project;
    std::string region;
    std::string model;
    std::optional<std::string> endpoint;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"proj-1", "us-central1", kVertexModel, std::nullopt,
       "https://us-central1-aiplatform.googleapis.com/v1/projects/proj-1/locations/us-central1/"
       "publishers/anthropic/models/claude-sonnet-4@20250514:streamRawPredict"},
      // No project: an empty segment, still sent.
      {"", "europe-west1", "m", std::nullopt,
       "https://europe-west1-aiplatform.googleapis.com/v1/projects//locations/europe-west1/"
       "publishers/anthropic/models/m:streamRawPredict"},
      // Nothing configured can change the target.
      {"p/../x", "us-east5", "m?x=1#f 2%", std::nullopt,
       "https://us-east5-aiplatform.googleapis.com/v1/projects/p%2F..%2Fx/locations/us-east5/"
       "publishers/anthropic/models/m%3Fx=1%23f%202%25:streamRawPredict"},
      {"p", "us-east5", "m", "http://127.0.0.1:8080",
       "http://127.0.0.1:8080/v1/projects/p/locations/us-east5/publishers/anthropic/models/"
       "m:streamRawPredict"},
  };
  for (const auto& c : cases) {
    VertexProvider vertex(c.project, c.region, std::nullopt, false, {}, c.endpoint);
    EXPECT_EQ(vertex.url_for(c.model), c.url);
  }
}

TEST(VertexCredentials, AConfiguredFileIsUsedAsWritten) {
  VertexProvider with_file("p", "r", "~/keys/../sa.json", false, {});
  EXPECT_EQ(with_file.credentials(),
            (VertexCredentialSource{VertexCredentialSource::KeyFile{"~/keys/../sa.json"}}));
  VertexProvider without("p", "r", std::nullopt, false, {});
  EXPECT_EQ(without.credentials(),
            (VertexCredentialSource{VertexCredentialSource::ApplicationDefault{}}));
}

// One request as the Vertex endpoint received it.
struct VertexReceived {
  std::string head;
  std::string body;
};

// A Vertex endpoint on loopback that records each request and answers with
// `status` and `body` (an event stream for 200).
class VertexEndpoint {
 public:
  explicit VertexEndpoint(int status = 200, std::string body = std::string(kVertexSse))
      : server_([this, status, body](int fd, const LoopbackHttpServer::Request& r) {
          {
            std::lock_guard lock(mu_);
            received_.push_back({r.head, r.body});
          }
          const std::vector<std::string> extra =
              status == 200 ? std::vector<std::string>{"Content-Type: text/event-stream"}
                            : std::vector<std::string>{"Content-Type: application/json"};
          LoopbackHttpServer::send_all(fd,
                                       LoopbackHttpServer::head(status, extra, body.size()) + body);
        }) {}

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<VertexReceived> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<VertexReceived> received_;
  LoopbackHttpServer server_;
};

// The header lines of a request head, without the request line.
std::vector<std::string> vertex_header_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    lines.push_back(head.substr(at + 2, next == std::string::npos ? next : next - at - 2));
    at = next;
  }
  return lines;
}

base::Task<std::vector<LlmEvent>> vertex_drain(EventReceiver events) {
  std::vector<LlmEvent> out;
  while (auto event = co_await events.recv()) out.push_back(std::move(*event));
  co_return out;
}

// A token endpoint, a key file for it, a private HOME and the captured
// logs; every test ends by checking that no credential reached them.
class VertexStream : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = vt::token_mock_unavailable()) GTEST_SKIP() << *why;
    vt::write_text(dir_ / "public.pem", vt::rsa_test_key().public_pem);
  }
  void TearDown() override {
    const std::string logs = logs_.text();
    vt::expect_no_secret(logs, "the logs");
  }

  void start_token_mock(std::vector<std::string> args = {"--access-token", vt::kAccessToken}) {
    mock_.emplace(std::move(args), dir_ / "public.pem");
  }
  std::string key_file(const std::string& pem) {
    const auto path = dir_ / "key.json";
    vt::write_text(path, vt::key_file_json(pem, mock_->token_url()));
    return path.string();
  }
  VertexProvider provider(const VertexEndpoint& endpoint, bool caching,
                          const std::string& pem = vt::rsa_test_key().private_pem) {
    HttpLimits limits;
    limits.connect_timeout = std::chrono::seconds(5);
    limits.idle_timeout = std::chrono::seconds(5);
    return VertexProvider("proj-1", "us-east5", key_file(pem), caching, {}, endpoint.base_url(),
                          std::nullopt, limits);
  }
  std::expected<EventReceiver, ProviderError> stream(const VertexProvider& vertex,
                                                     const LlmRequest& request) {
    return io_.run(vertex.stream(request));
  }
  std::vector<LlmEvent> drain(EventReceiver events) {
    return io_.run(vertex_drain(std::move(events)));
  }
  int token_requests() { return mock_->stats()["token_requests"].get<int>(); }

  vt::TempDir dir_{"vertex_test"};
  vt::LogCapture logs_;
  std::optional<vt::TokenMock> mock_;
  IoThread io_;
};

TEST_F(VertexStream, RequestBytesAndAnswerEvents) {
  start_token_mock();
  LlmRequest with_tools = vertex_request();
  with_tools.tools = {types::ToolDef{
      "Read", "Read a file",
      base::Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}, false}};
  with_tools.thinking = types::ThinkingConfig::enabled(1024);
  const std::string messages =
      R"("messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}])";
  struct Case {
    std::string name;
    bool caching;
    LlmRequest request;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"caching off", false, vertex_request(),
       R"({"anthropic_version":"vertex-2023-10-16","max_tokens":64,)" + messages +
           R"(,"stream":true,"system":"Be brief."})"},
      {"caching on, no tools", true, vertex_request(),
       R"({"anthropic_version":"vertex-2023-10-16","max_tokens":64,)" + messages +
           R"(,"stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}]})"},
      {"caching on, a tool, thinking", true, with_tools,
       R"({"anthropic_version":"vertex-2023-10-16","max_tokens":64,)" + messages +
           R"(,"stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}],)"
           R"("thinking":{"budget_tokens":1024,"type":"enabled"},)"
           R"("tools":[{"cache_control":{"type":"ephemeral"},"description":"Read a file",)"
           R"("input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"Read"}]})"},
      {"caching off, a tool", false,
       [&] {
         LlmRequest r = with_tools;
         r.thinking.reset();
         return r;
       }(),
       R"({"anthropic_version":"vertex-2023-10-16","max_tokens":64,)" + messages +
           R"(,"stream":true,"system":"Be brief.","tools":[{"description":"Read a file",)"
           R"("input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"Read"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VertexEndpoint endpoint;
    VertexProvider vertex = provider(endpoint, c.caching);
    auto events = stream(vertex, c.request);
    ASSERT_TRUE(events) << events.error().display();
    EXPECT_EQ(
        drain(std::move(*events)),
        (std::vector<LlmEvent>{ev::TextDelta{"Hello"}, ev::Done{types::TokenUsage{10, 3, 0, 0},
                                                                types::StopReason::EndTurn}}));

    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].head.starts_with(
        "POST /v1/projects/proj-1/locations/us-east5/publishers/anthropic/models/"
        "claude-sonnet-4@20250514:streamRawPredict HTTP/1.1\r\n"))
        << received[0].head;
    const auto lines = vertex_header_lines(received[0].head);
    const auto content_type =
        std::find(lines.begin(), lines.end(), "content-type: application/json");
    const auto authorization = std::find(lines.begin(), lines.end(),
                                         std::string("authorization: Bearer ") + vt::kAccessToken);
    EXPECT_NE(content_type, lines.end()) << received[0].head;
    EXPECT_NE(authorization, lines.end()) << received[0].head;
    EXPECT_LT(content_type, authorization);
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("x-api-key") || line.starts_with("anthropic-")) << line;
    }
    EXPECT_EQ(received[0].body, c.body);
  }
  EXPECT_EQ(mock_->stats()["refused"], 0) << mock_->stats().dump();
  EXPECT_NE(logs_.text().find("outgoing request"), std::string::npos);
}

TEST_F(VertexStream, TwoStreamsShareOneToken) {
  start_token_mock();
  VertexEndpoint endpoint;
  VertexProvider vertex = provider(endpoint, false);
  const LlmRequest request = vertex_request();
  for (int i = 0; i < 2; ++i) {
    auto events = stream(vertex, request);
    ASSERT_TRUE(events) << events.error().display();
    EXPECT_EQ(drain(std::move(*events)).size(), 2u);
  }
  EXPECT_EQ(token_requests(), 1);
  const auto received = endpoint.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) {
    EXPECT_NE(r.head.find(std::string("authorization: Bearer ") + vt::kAccessToken),
              std::string::npos);
  }
}

TEST_F(VertexStream, NoUsableTokenMeansNothingIsSent) {
  struct Case {
    std::string name;
    std::vector<std::string> mock_args;
    std::string pem;
    std::string error_start;
    int token_requests;
  };
  const std::vector<Case> cases = {
      {"token endpoint refuses",
       {"--always-refuse"},
       vt::rsa_test_key().private_pem,
       "Connection error: Token parse error: missing field `access_token`",
       1},
      {"key is not PEM",
       {},
       "-----BEGIN NOTHING-----\nabc\n",
       "Connection error: Invalid RSA key: ",
       0},
      {"token is no header value",
       {"--access-token", "ya29.bad\ntoken"},
       vt::rsa_test_key().private_pem,
       "Connection error: Header error: failed to parse header value",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_token_mock(c.mock_args);
    VertexEndpoint endpoint;
    VertexProvider vertex = provider(endpoint, false, c.pem);
    auto events = stream(vertex, vertex_request());
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind(), ProviderError::Kind::Connection);
    EXPECT_TRUE(events.error().display().starts_with(c.error_start)) << events.error().display();
    EXPECT_EQ(token_requests(), c.token_requests);
    EXPECT_TRUE(endpoint.received().empty());
  }
}

TEST_F(VertexStream, RefusedRequestsBecomeErrors) {
  start_token_mock();
  struct Case {
    int status;
    std::string body;
    std::string display;
  };
  const std::vector<Case> cases = {
      {429, R"({"error":{"code":429}})", "Rate limited, retry after 5000ms"},
      {500, "", "API error 500: "},
      {404, R"({"error":{"message":"Publisher Model not found."}})",
       R"(API error 404: {"error":{"message":"Publisher Model not found."}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    VertexEndpoint endpoint(c.status, c.body);
    VertexProvider vertex = provider(endpoint, false);
    auto events = stream(vertex, vertex_request());
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().display(), c.display);
  }
}

TEST_F(VertexStream, ARegionThatIsNoHostNameIsAnUnusableUrl) {
  start_token_mock();
  VertexProvider vertex("proj-1", "evil.example/x?", key_file(vt::rsa_test_key().private_pem),
                        false, {});
  auto events = stream(vertex, vertex_request());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind(), ProviderError::Kind::Http);
}

}  // namespace
}  // namespace quro::providers
