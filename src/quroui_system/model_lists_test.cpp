#include "quroui_system/model_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::system {
namespace {

std::vector<std::string> ids(const std::vector<ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

TEST(EnsureV1Path, GivesExactlyOneV1AtTheEnd) {
  struct Case {
    std::string_view base;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://h.test", "https://h.test/v1"},
      {"https://h.test/", "https://h.test/v1"},
      {"https://h.test/v1", "https://h.test/v1"},
      {"https://h.test/v1/", "https://h.test/v1"},
      {"https://h.test/v1///", "https://h.test/v1"},
      {"https://h.test/api/v1", "https://h.test/api/v1"},
      // Only a whole last segment counts.
      {"https://h.test/xv1", "https://h.test/xv1/v1"},
      {"https://h.test/v1/x", "https://h.test/v1/x/v1"},
      {"https://h.test/v2", "https://h.test/v2/v1"},
      {"https://h.test/V1", "https://h.test/V1/v1"},
      {"", "/v1"},
      {"///", "/v1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensure_v1_path(c.base), c.expected) << c.base;
  }
  EXPECT_EQ(trimmed_base("https://h.test/x//"), "https://h.test/x");
}

// The readers as the three vendors' answers reach them: the ids in order,
// or the branch's failure text with the reader's complaint naming the
// record it expected.
TEST(ModelAnswers, ReadTheIdsOrFailNamingTheExpectedRecord) {
  struct Case {
    ModelAnswer answer;
    std::string_view body;
    std::vector<std::string> models;
    std::string_view error;  // empty: success
  };
  const Case cases[] = {
      {ModelAnswer::OpenAi,
       R"({"object":"list","data":[{"id":"b","x":1},{"id":"a"}]})",
       {"b", "a"}},
      {ModelAnswer::OpenAi, R"({"data":[]})", {}},
      {ModelAnswer::OpenAi,
       R"({"object":"list"})",
       {},
       "Failed to parse models response: missing field `data`"},
      {ModelAnswer::OpenAi,
       R"({"data":[{"name":"a"}]})",
       {},
       "Failed to parse models response: missing field `id`"},
      {ModelAnswer::OpenAi,
       R"({"data":[7]})",
       {},
       "Failed to parse models response: invalid type: integer `7`, expected struct OpenAiModel"},
      {ModelAnswer::OpenAi,
       R"("list")",
       {},
       "Failed to parse models response: invalid type: string \"list\", expected struct "
       "OpenAiModelsResponse"},
      {ModelAnswer::OpenAi,
       R"({"data":[{"id":"a"}],"data":[]})",
       {},
       "Failed to parse models response: duplicate field `data`"},
      {ModelAnswer::Anthropic,
       R"({"data":[{"id":"claude-x","type":"model"}],"has_more":false})",
       {"claude-x"}},
      {ModelAnswer::Anthropic,
       R"({"models":[]})",
       {},
       "Failed to parse Anthropic response: missing field `data`"},
      {ModelAnswer::Anthropic,
       R"({"data":[null]})",
       {},
       "Failed to parse Anthropic response: invalid type: null, expected struct AnthropicModel"},
      {ModelAnswer::Gemini,
       R"({"models":[{"name":"models/g1"},{"name":"x2"},)"
       R"({"name":"models/models/g3"},{"name":"models/"}]})",
       {"g1", "x2", "models/g3", ""}},
      {ModelAnswer::Gemini,
       R"({"models":[{"id":"g"}]})",
       {},
       "Failed to parse Gemini response: missing field `name`"},
      {ModelAnswer::Gemini,
       "5",
       {},
       "Failed to parse Gemini response: invalid type: integer `5`, expected struct "
       "GeminiModelsResponse"},
      {ModelAnswer::Gemini,
       R"({"models":[{"name":"models/g","supportedGenerationMethods":["x"]}],)"
       R"("nextPageToken":"t"})",
       {"g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto models = read_model_answer(c.answer, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(models) << models.error().message();
      EXPECT_EQ(ids(*models), c.models);
      for (const auto& m : *models) EXPECT_FALSE(m.name);
    } else {
      ASSERT_FALSE(models);
      EXPECT_EQ(models.error(), SystemError::BadGateway(std::string(c.error)));
    }
  }
  // A body that is not JSON at all fails the same way.
  auto html = read_model_answer(ModelAnswer::OpenAi, "<html>Bad Gateway</html>");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().message().starts_with("Failed to parse models response: "))
      << html.error().message();
}

TEST(ModelInfoWriting, BareIdsAndNamedModelsMixInOneAnswer) {
  api_types::FetchModelsResponse answer{
      .models = {ModelInfo::bare("a"), ModelInfo{"b", "Model B"}}};
  EXPECT_EQ(base::write_json(answer), R"({"models":["a",{"id":"b","name":"Model B"}]})");
  answer.fixed_base_url = "https://h.test/v1";
  EXPECT_EQ(base::write_json(answer),
            R"({"models":["a",{"id":"b","name":"Model B"}],"fixed_base_url":"https://h.test/v1"})");
}

TEST(FetchModelsRecords, TryFixMayBeAbsentButNotNull) {
  struct Case {
    std::string_view body;
    bool reads;
    bool try_fix;
  };
  const Case cases[] = {
      {"{}", true, false},
      {R"({"try_fix":true,"other":1})", true, true},
      {R"({"try_fix":null})", false, false},
      {R"({"try_fix":"true"})", false, false},
  };
  for (const auto& c : cases) {
    auto request = base::read_json<api_types::FetchModelsRequest>(c.body);
    EXPECT_EQ(request.has_value(), c.reads) << c.body;
    if (request) {
      EXPECT_EQ(request->try_fix, c.try_fix) << c.body;
    }
  }
  auto anonymous = base::read_json<api_types::FetchModelsAnonymousRequest>(
      R"({"platform":"p","base_url":"u","api_key":"k","bedrock_config":null})");
  ASSERT_TRUE(anonymous) << anonymous.error().message;
  EXPECT_FALSE(anonymous->bedrock_config);
  EXPECT_FALSE(anonymous->try_fix);
  EXPECT_FALSE(base::read_json<api_types::FetchModelsAnonymousRequest>(
      R"({"platform":"p","base_url":"u","api_key":"k","try_fix":null})"));
  EXPECT_EQ(
      base::read_json<api_types::FetchModelsAnonymousRequest>(R"({"platform":"p","base_url":"u"})")
          .error()
          .message,
      "missing field `api_key`");
}

}  // namespace
}  // namespace quroui::system
