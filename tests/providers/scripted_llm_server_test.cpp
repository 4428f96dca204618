// The scripted model service as a real client meets it: the model requests
// a route answers, streamed in deltas or as one message, and the side
// requests it answers without the route.
#include "providers/scripted_llm_server.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace quroui::testkit {
namespace {

using Json = nlohmann::json;

// The data of every "text_delta" of an event stream, in order.
std::vector<std::string> text_deltas(const std::string& stream) {
  std::vector<std::string> pieces;
  std::istringstream in(stream);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("data: ")) continue;
    const Json event = Json::parse(line.substr(6));
    if (event.value("type", "") == "content_block_delta" &&
        event["delta"].value("type", "") == "text_delta")
      pieces.push_back(event["delta"].value("text", ""));
  }
  return pieces;
}

TEST(ScriptedLlmServerTest, ARoutedAnthropicServerAnswersModelAndSideRequests) {
  std::vector<std::string> routed;
  ScriptedLlmServer server(
      ScriptedLlmServer::Format::Anthropic, [&](const ScriptedLlmServer::Request& r) {
        routed.push_back(r.target);
        return ScriptedLlmServer::Reply::with_text(r.body.value("stream", false) ? "streamed answer"
                                                                                 : "A title")
            .in_deltas(4);
      });
  const std::uint16_t port = server.port();
  const HttpHeaders json = {{"Content-Type", "application/json"}};
  const std::string ask = R"({"messages":[{"role":"user","content":"hi"}])";

  const auto streamed =
      http_request(port, "POST", "/v1/messages", json, ask + R"(,"stream":true})");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(text_deltas(streamed.body), (std::vector<std::string>{"stre", "amed", " ans", "wer"}));

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    Json answer;  // null: no body
  };
  const Case cases[] = {
      {"POST", "/v1/messages?beta=true", ask + "}", 200,
       Json{{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "m"},
            {"content", Json::array({{{"type", "text"}, {"text", "A title"}}})},
            {"stop_reason", "end_turn"},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}},
      {"POST", "/v1/messages/count_tokens?beta=true", ask + "}", 200, Json{{"input_tokens", 10}}},
      {"GET", "/v1/models", "", 404,
       Json{{"type", "error"},
            {"error", {{"type", "not_found_error"}, {"message", "Not found: /v1/models"}}}}},
      {"HEAD", "/", "", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto r = http_request(port, c.method, c.target, json, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.answer.is_null()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(Json::parse(r.body, nullptr, false), c.answer) << r.body;
    }
  }
  // Only the model requests took a reply.
  EXPECT_EQ(routed, (std::vector<std::string>{"/v1/messages", "/v1/messages?beta=true"}));
  EXPECT_EQ(server.request_lines().size(), 5u);
  EXPECT_EQ(server.request_lines().back(), "HEAD / HTTP/1.1");
}

}  // namespace
}  // namespace quroui::testkit
