#include "quroui_system/model_lists.h"

#include <fmt/format.h>

#include <optional>

#include "base/record.h"

namespace quroui::system {
// A namespace of their own, not an anonymous one: the component compiles in
// unity batches, and other readers of the same vendors' answers may use the
// same record names.
namespace model_answers {

// The providers' answers, as far as discovery reads them: any other member
// is ignored, and a missing one makes the answer unreadable.
struct OpenAiModel {
  std::string id;
};
constexpr auto json_record(base::Tag<OpenAiModel>) {
  return base::record<OpenAiModel>("OpenAiModel", base::field("id", &OpenAiModel::id));
}
struct OpenAiModelsResponse {
  std::vector<OpenAiModel> data;
};
constexpr auto json_record(base::Tag<OpenAiModelsResponse>) {
  return base::record<OpenAiModelsResponse>("OpenAiModelsResponse",
                                            base::field("data", &OpenAiModelsResponse::data));
}

struct AnthropicModel {
  std::string id;
};
constexpr auto json_record(base::Tag<AnthropicModel>) {
  return base::record<AnthropicModel>("AnthropicModel", base::field("id", &AnthropicModel::id));
}
struct AnthropicModelsResponse {
  std::vector<AnthropicModel> data;
  std::optional<bool> has_more;
  std::optional<std::string> last_id;
};
constexpr auto json_record(base::Tag<AnthropicModelsResponse>) {
  return base::record<AnthropicModelsResponse>(
      "AnthropicModelsResponse", base::field("data", &AnthropicModelsResponse::data),
      base::optional("has_more", &AnthropicModelsResponse::has_more),
      base::optional("last_id", &AnthropicModelsResponse::last_id));
}

struct GeminiModel {
  std::string name;
};
constexpr auto json_record(base::Tag<GeminiModel>) {
  return base::record<GeminiModel>("GeminiModel", base::field("name", &GeminiModel::name));
}
struct GeminiModelsResponse {
  std::vector<GeminiModel> models;
  std::optional<std::string> next_page_token;
};
constexpr auto json_record(base::Tag<GeminiModelsResponse>) {
  return base::record<GeminiModelsResponse>(
      "GeminiModelsResponse", base::field("models", &GeminiModelsResponse::models),
      base::optional("nextPageToken", &GeminiModelsResponse::next_page_token));
}

// Where the list goes on after this answer, as each vendor says it.
std::optional<std::string> next_page(OpenAiModelsResponse&) { return std::nullopt; }
std::optional<std::string> next_page(AnthropicModelsResponse& answer) {
  if (!answer.has_more.value_or(false) || !answer.last_id || answer.last_id->empty()) {
    return std::nullopt;
  }
  return std::move(answer.last_id);
}
std::optional<std::string> next_page(GeminiModelsResponse& answer) {
  if (!answer.next_page_token || answer.next_page_token->empty()) return std::nullopt;
  return std::move(answer.next_page_token);
}

// The text of every entry of `Answer`'s list, in order, as bare ids, and
// the answer's next page; the answer's failure when the body does not read.
template <class Answer, class Entry>
SystemResult<ModelPage> read_model_ids(std::string_view body, ModelAnswer kind,
                                       std::vector<Entry> Answer::*list, std::string Entry::*text) {
  auto answer = base::read_json<Answer>(body);
  if (!answer) return std::unexpected(unreadable_answer(kind, answer.error().message));
  ModelPage page;
  page.models.reserve(((*answer).*list).size());
  for (Entry& entry : (*answer).*list) {
    page.models.push_back(ModelInfo::bare(std::move(entry.*text)));
  }
  page.next = next_page(*answer);
  return page;
}

}  // namespace model_answers

std::vector<ModelInfo> fallback_models(std::initializer_list<std::string_view> names) {
  std::vector<ModelInfo> models;
  models.reserve(names.size());
  for (std::string_view name : names) models.push_back(ModelInfo::bare(std::string(name)));
  return models;
}

std::vector<ModelInfo> minimax_models() {
  return fallback_models({"MiniMax-Text-01", "abab6.5s-chat", "abab6.5-chat"});
}

std::vector<ModelInfo> vertex_ai_models() {
  return fallback_models({"gemini-2.5-pro", "gemini-2.5-flash"});
}

std::vector<ModelInfo> anthropic_fallback_models() {
  return fallback_models(
      {"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-7-sonnet-20250219"});
}

std::vector<ModelInfo> gemini_fallback_models() {
  return fallback_models({"gemini-2.5-pro", "gemini-2.5-flash"});
}

std::vector<ModelInfo> dashscope_coding_models() {
  return fallback_models({"qwen-coder-plus", "qwen-coder-turbo"});
}

std::string_view trimmed_base(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return base_url;
}

std::string ensure_v1_path(std::string_view base_url) {
  const std::string_view base = trimmed_base(base_url);
  if (base.ends_with("/v1")) return std::string(base);
  return std::string(base) + "/v1";
}

SystemError unreadable_answer(ModelAnswer answer, std::string_view why) {
  std::string_view failure = "Failed to parse models response";
  if (answer == ModelAnswer::Anthropic) failure = "Failed to parse Anthropic response";
  if (answer == ModelAnswer::Gemini) failure = "Failed to parse Gemini response";
  return SystemError::BadGateway(fmt::format("{}: {}", failure, why));
}

SystemResult<std::vector<ModelInfo>> read_model_answer(ModelAnswer answer, std::string_view body) {
  auto page = read_model_page(answer, body);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::move(page->models);
}

SystemResult<ModelPage> read_model_page(ModelAnswer answer, std::string_view body) {
  namespace a = model_answers;
  switch (answer) {
    case ModelAnswer::OpenAi:
      return a::read_model_ids(body, answer, &a::OpenAiModelsResponse::data, &a::OpenAiModel::id);
    case ModelAnswer::Anthropic:
      return a::read_model_ids(body, answer, &a::AnthropicModelsResponse::data,
                               &a::AnthropicModel::id);
    case ModelAnswer::Gemini:
      break;
  }
  auto page =
      a::read_model_ids(body, answer, &a::GeminiModelsResponse::models, &a::GeminiModel::name);
  if (!page) return page;
  // The API names its models "models/<id>"; only the one leading prefix goes.
  for (ModelInfo& model : page->models) {
    if (std::string_view(model.id).starts_with("models/")) model.id.erase(0, 7);
  }
  return page;
}

}  // namespace quroui::system
