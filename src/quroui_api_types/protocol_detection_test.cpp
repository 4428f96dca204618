#include "quroui_api_types/protocol_detection.h"

#include <gtest/gtest.h>

#include <string>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using common::ProtocolType;
using testing::read_outcome;

TEST(DetectProtocolRequest, ReadsTheBodyWithNullAsAbsent) {
  struct Case {
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"base_url":"u","api_key":"k"})", "<ok>"},
      {R"({"base_url":"u","api_key":"k","timeout":null,"preferred_protocol":null,"x":1})", "<ok>"},
      {R"({"api_key":"k"})", "missing field `base_url`"},
      {R"({"base_url":"u"})", "missing field `api_key`"},
      {R"({"base_url":"u","api_key":"k","timeout":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"base_url":"u","api_key":"k","test_all_keys":null})",
       "invalid type: null, expected a boolean"},
      {R"({"base_url":"u","api_key":"k","preferred_protocol":"OpenAI"})",
       "unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `gemini`, `unknown`"},
      {R"({"base_url":"u","api_key":"k","base_url":"v"})", "duplicate field `base_url`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<DetectProtocolRequest>(c.body), c.outcome) << c.body;
  }

  auto full = base::read_json<DetectProtocolRequest>(
      R"({"base_url":"u","api_key":"a,b","timeout":0,"test_all_keys":true,)"
      R"("preferred_protocol":"gemini"})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->timeout, 0u);
  EXPECT_TRUE(full->test_all_keys);
  EXPECT_EQ(full->preferred_protocol, ProtocolType::Gemini);

  auto bare = base::read_json<DetectProtocolRequest>(R"({"base_url":"u","api_key":"k"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->timeout, std::nullopt);
  EXPECT_FALSE(bare->test_all_keys);
  EXPECT_EQ(bare->preferred_protocol, std::nullopt);
}

TEST(ProtocolDetectionResponse, WritesInDeclaredOrderAndLeavesOutWhatIsUnset) {
  struct Case {
    ProtocolDetectionResponse response;
    std::string text;
  };
  const Case cases[] = {
      {ProtocolDetectionResponse{.protocol = ProtocolType::Unknown, .confidence = 0},
       R"({"protocol":"unknown","confidence":0})"},
      {ProtocolDetectionResponse{
           .protocol = ProtocolType::Openai,
           .confidence = 80,
           .fixed_base_url = "http://h/v1",
           .models = std::vector<std::string>{"m1", "m2"},
           .suggestion = DetectionSuggestion{SuggestionType::SwitchPlatform, "msg",
                                             "settings.protocolMismatch"},
           .multi_key_result =
               MultiKeyResult{.total = 2,
                              .valid = 1,
                              .invalid = 1,
                              .details = {KeyTestResult{0, "***abcd", true, 12, std::nullopt},
                                          KeyTestResult{1, "sk-***wxyz", false, std::nullopt,
                                                        "Bad gateway: Status: 401 Unauthorized"}}}},
       R"({"protocol":"openai","confidence":80,"fixed_base_url":"http://h/v1","models":["m1","m2"],)"
       R"("suggestion":{"type":"switch_platform","message":"msg","i18n_key":"settings.protocolMismatch"},)"
       R"("multi_key_result":{"total":2,"valid":1,"invalid":1,"details":[)"
       R"({"index":0,"masked_key":"***abcd","valid":true,"latency":12},)"
       R"({"index":1,"masked_key":"sk-***wxyz","valid":false,)"
       R"("error":"Bad gateway: Status: 401 Unauthorized"}]}})"},
      {ProtocolDetectionResponse{
           .protocol = ProtocolType::Anthropic,
           .confidence = 50,
           .suggestion = DetectionSuggestion{SuggestionType::CheckKey, "m", std::nullopt}},
       R"({"protocol":"anthropic","confidence":50,"suggestion":{"type":"check_key","message":"m"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::write_json(c.response), c.text);
}

}  // namespace
}  // namespace quroui::api_types
