#include "quroui_system/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_system/protocol_answer.h"
#include "support/loopback_http_server.h"

namespace quroui::system {
namespace {

using api_types::DetectionSuggestion;
using api_types::DetectProtocolRequest;
using api_types::SuggestionType;
using Server = testkit::LoopbackHttpServer;

constexpr auto kOpenai = ProtocolType::Openai;
constexpr auto kAnthropic = ProtocolType::Anthropic;
constexpr auto kGemini = ProtocolType::Gemini;
constexpr auto kUnknown = ProtocolType::Unknown;

TEST(ProtocolDetection, SplitsTheKeyList) {
  struct Case {
    std::string api_key;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"sk-one", {"sk-one"}},
      {"sk-one, sk-two\nsk-three", {"sk-one", "sk-two", "sk-three"}},
      {" a ,,\r\n b\n\n", {"a", "b"}},
      // Unicode white space is trimmed too (a no-break space and an
      // ideographic space), but it does not separate keys.
      {"\u00a0a b\u3000,c", {"a b", "c"}},
      {",\n , ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_api_keys(c.api_key), c.keys) << c.api_key;
}

TEST(ProtocolDetection, RefusesABlankUrlOrAKeyListWithoutKeys) {
  struct Case {
    std::string base_url;
    std::string api_key;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"http://h", "k", std::nullopt},         {" \t", "k", "baseUrl is required"},
      {"", "", "baseUrl is required"},         {"http://h", " \n ", "apiKey is required"},
      {"http://h", ",", "apiKey is required"}, {"http://h", " , \n,", "apiKey is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + "|" + c.api_key);
    auto checked =
        validate_request(DetectProtocolRequest{.base_url = c.base_url, .api_key = c.api_key});
    if (!c.refusal) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), SystemError::BadRequest(*c.refusal));
  }
}

TEST(ProtocolDetection, HintsFromTheUrlAndTheKey) {
  struct UrlCase {
    std::string url;
    std::optional<ProtocolType> hint;
  };
  const UrlCase urls[] = {
      {"https://api.anthropic.com", kAnthropic},
      {"https://API.ANTHROPIC.COM/v1", kAnthropic},
      // "anthropic" is tested before the others, wherever it stands.
      {"https://openai-proxy.example/anthropic", kAnthropic},
      {"https://generativelanguage.googleapis.com", kGemini},
      {"https://generativelanguage.googleapis.com/openai", kGemini},
      {"https://api.openai.com/v1", kOpenai},
      {"https://my-OpenAI.azure.com", kOpenai},
      {"https://gemini.example", std::nullopt},
      {"http://127.0.0.1:8080", std::nullopt},
  };
  for (const auto& c : urls) EXPECT_EQ(infer_from_url(c.url), c.hint) << c.url;

  struct KeyCase {
    std::string key;
    std::optional<ProtocolType> hint;
  };
  const KeyCase keys[] = {
      {"sk-ant-api03-abc", kAnthropic},
      {"sk-ant-", kAnthropic},
      {"sk-an-x", std::nullopt},
      {"AIzaSyAbc", kGemini},
      {"aiza-lower", std::nullopt},
      {"sk-proj-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : keys) EXPECT_EQ(infer_from_key(c.key), c.hint) << c.key;
}

TEST(ProtocolDetection, TestOrderPutsTheHintsFirstAndHoldsEachProtocolOnce) {
  using Hint = std::optional<ProtocolType>;
  struct Case {
    Hint preferred, from_url, from_key;
    std::vector<ProtocolType> order;
  };
  const Case cases[] = {
      {{}, {}, {}, {kOpenai, kAnthropic, kGemini}},
      {{}, kAnthropic, {}, {kAnthropic, kOpenai, kGemini}},
      {{}, {}, kGemini, {kGemini, kOpenai, kAnthropic}},
      {kGemini, kAnthropic, {}, {kGemini, kAnthropic, kOpenai}},
      {kAnthropic, kAnthropic, kAnthropic, {kAnthropic, kOpenai, kGemini}},
      {kGemini, kAnthropic, kOpenai, {kGemini, kAnthropic, kOpenai}},
      // "unknown" preferred moves nothing.
      {kUnknown, {}, {}, {kOpenai, kAnthropic, kGemini}},
      {kUnknown, {}, kGemini, {kGemini, kOpenai, kAnthropic}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_test_order(c.preferred, c.from_url, c.from_key), c.order);
  }
}

TEST(ProtocolDetection, Suggestions) {
  struct Case {
    ProtocolType detected;
    std::optional<ProtocolType> preferred;
    DetectionSuggestion suggestion;
  };
  const DetectionSuggestion detected_openai{SuggestionType::None, "Detected OpenAI protocol",
                                            "settings.protocolDetected"};
  const Case cases[] = {
      {kOpenai, std::nullopt, detected_openai},
      {kOpenai, kOpenai, detected_openai},
      {kOpenai, kUnknown, detected_openai},
      {kAnthropic,
       std::nullopt,
       {SuggestionType::None, "Detected Anthropic protocol", "settings.protocolDetected"}},
      {kOpenai,
       kGemini,
       {SuggestionType::SwitchPlatform, "Detected OpenAI protocol, but preferred was Gemini",
        "settings.protocolMismatch"}},
      {kGemini,
       kAnthropic,
       {SuggestionType::SwitchPlatform, "Detected Gemini protocol, but preferred was Anthropic",
        "settings.protocolMismatch"}},
  };
  for (const auto& c : cases) EXPECT_EQ(success_suggestion(c.detected, c.preferred), c.suggestion);
  EXPECT_EQ(check_key_suggestion(),
            (DetectionSuggestion{SuggestionType::CheckKey,
                                 "Could not detect protocol. Please check your API key and URL.",
                                 "settings.protocolDetectionFailed"}));
}

TEST(ProtocolDetection, ReadsTheModelListsOfEachProtocol) {
  using Ids = std::vector<std::string>;
  struct Case {
    ProtocolType protocol;
    std::string body;
    std::expected<Ids, std::string> ids;
  };
  const Case cases[] = {
      {kOpenai, R"({"object":"list","data":[{"id":"a","owned_by":"x"},{"id":"b"}]})",
       Ids{"a", "b"}},
      {kAnthropic, R"({"data":[],"has_more":false})", Ids{}},
      {kGemini, R"({"models":[{"name":"models/g1"},{"name":"models/models/g2"},{"name":"g3"}]})",
       Ids{"g1", "models/g2", "g3"}},
      {kOpenai, R"({"models":[{"name":"g"}]})", std::unexpected("missing field `data`")},
      {kGemini, R"({"data":[{"id":"a"}]})", std::unexpected("missing field `models`")},
      {kOpenai, R"({"data":[{"id":"a"},{"id":7}]})",
       std::unexpected("invalid type: integer `7`, expected a string at /data/1/id")},
      {kOpenai, R"("text")",
       std::unexpected(R"(invalid type: string "text", expected struct DataResponse)")},
      {kGemini, "[]",
       std::unexpected("invalid length 0, expected struct GeminiResponse with 1 element")},
      {kUnknown, R"({"data":[]})", std::unexpected("no model list for protocol unknown")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_model_list(c.protocol, c.body), c.ids) << c.body;
  EXPECT_FALSE(read_model_list(kOpenai, "<html>"));
}

// The service against a loopback endpoint, where the answers depend on what
// each request carries.
class ProtocolProbes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  static void answer(int fd, int status, const std::string& body) {
    Server::send_all(fd,
                     Server::head(status, {"Content-Type: application/json"}, body.size()) + body);
  }

  static std::vector<std::string> targets(const Server& server) {
    std::vector<std::string> out;
    for (const auto& head : server.heads()) out.push_back(head.substr(0, head.find("\r\n")));
    return out;
  }

  api_types::ProtocolDetectionResponse detect(DetectProtocolRequest request) {
    const ProtocolDetectionService service(client_);
    auto detected = base::testing::run_task(service.detect_protocol(std::move(request)));
    EXPECT_TRUE(detected) << detected.error().to_string();
    return detected ? *detected : api_types::ProtocolDetectionResponse{};
  }

  base::http::Client client_{base::http::ClientOptions{}};
};

// Gemini: the key travels percent-encoded in the query and the names lose
// their "models/" prefix; the key's form puts Gemini first, so nothing else
// is asked.
TEST_F(ProtocolProbes, GeminiListsModelNamesWithoutTheirPrefix) {
  Server server([](int fd, const Server::Request& r) {
    if (r.target == "/v1beta/models?key=AIza%2Bkey%26x%3D1") {
      answer(fd, 200, R"({"models":[{"name":"models/gemini-pro"},{"name":"tuned/models/x"}]})");
    } else {
      answer(fd, 404, "{}");
    }
  });
  const auto detected =
      detect({.base_url = server.url("//"), .api_key = "AIza+key&x=1", .timeout = 5000});
  EXPECT_EQ(detected.protocol, kGemini);
  EXPECT_EQ(detected.confidence, 90);
  EXPECT_EQ(detected.models, (std::vector<std::string>{"gemini-pro", "tuned/models/x"}));
  EXPECT_EQ(detected.fixed_base_url, std::nullopt);
  EXPECT_EQ(detected.suggestion->type, SuggestionType::None);
  EXPECT_EQ(targets(server),
            (std::vector<std::string>{"GET /v1beta/models?key=AIza%2Bkey%26x%3D1 HTTP/1.1"}));
}

// Anthropic: only a request with both of its headers gets the list; the
// OpenAI-compatible candidates before it fail without a refusal.
TEST_F(ProtocolProbes, AnthropicAnswersWithItsHeaders) {
  Server server([](int fd, const Server::Request& r) {
    const bool anthropic = r.head.find("\r\nx-api-key: plain-key") != std::string::npos &&
                           r.head.find("\r\nanthropic-version: 2023-06-01") != std::string::npos;
    if (r.target == "/v1/models" && anthropic) {
      answer(fd, 200, R"({"data":[{"id":"claude-a","type":"model"},{"id":"claude-b"}]})");
    } else {
      answer(fd, 404, "{}");
    }
  });
  const auto detected = detect({.base_url = server.url(""), .api_key = "plain-key"});
  EXPECT_EQ(detected.protocol, kAnthropic);
  EXPECT_EQ(detected.confidence, 95);
  EXPECT_EQ(detected.models, (std::vector<std::string>{"claude-a", "claude-b"}));
  EXPECT_EQ(targets(server),
            (std::vector<std::string>{"GET /models HTTP/1.1", "GET /v1/models HTTP/1.1",
                                      "GET /v1/models HTTP/1.1"}));
}

// A failure text never carries the key, even when the endpoint quotes it
// back; the debug lines name the order and each failed probe.
TEST_F(ProtocolProbes, FailureTextsAndLogLinesHoldNoKey) {
  const std::string key = "sk-echoed-secret-4242";
  Server server([&](int fd, const Server::Request&) {
    // A JSON text where a model list belongs: the reader's message quotes it.
    answer(fd, 200, "\"" + key + "\"");
  });
  base::testing::LogCapture logs;
  const auto detected = detect({.base_url = server.url("/"), .api_key = key});
  EXPECT_EQ(detected.protocol, kUnknown);
  EXPECT_EQ(detected.confidence, 0);
  EXPECT_EQ(detected.suggestion, check_key_suggestion());
  // The first OpenAI-compatible candidate ends its probe: "/v1/models" is
  // asked only by Anthropic.
  EXPECT_EQ(targets(server).size(), 3u);

  const auto order = logs.with_message("Protocol detection: built test order");
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].fields["test_order"], "[openai, anthropic, gemini]");
  EXPECT_EQ(order[0].fields["url_inferred"], "none");
  EXPECT_EQ(order[0].fields["key_inferred"], "none");
  const auto failed = logs.with_message("Protocol probe failed");
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& line : failed) {
    const std::string error = line.fields["error"];
    EXPECT_TRUE(error.starts_with("Parse failed: ")) << error;
    EXPECT_NE(error.find("sk-echoed-secret-***4242"), std::string::npos) << error;
  }
  EXPECT_EQ(logs.all_text().find(key), std::string::npos) << logs.all_text();
}

}  // namespace
}  // namespace quroui::system
