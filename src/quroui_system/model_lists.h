// The model lists of model discovery that need no network: the fixed lists
// of the platforms without a usable list endpoint and the fallbacks, the
// readers of the providers' list answers, and the base-URL forms the
// requests are built from. Pure functions; model_fetch.h sends the
// requests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_api_types/provider_models.h"
#include "quroui_system/error.h"

namespace quroui::system {

using api_types::ModelInfo;

// One bare-id entry per name, in order.
std::vector<ModelInfo> fallback_models(std::initializer_list<std::string_view> names);

// "MiniMax-Text-01", "abab6.5s-chat", "abab6.5-chat".
std::vector<ModelInfo> minimax_models();
// "gemini-2.5-pro", "gemini-2.5-flash".
std::vector<ModelInfo> vertex_ai_models();
// What "claude" and "anthropic" answer when their list cannot be had.
std::vector<ModelInfo> anthropic_fallback_models();
// What "gemini" answers when its list cannot be had.
std::vector<ModelInfo> gemini_fallback_models();
// What "dashscope-coding" answers once its key passed the check.
std::vector<ModelInfo> dashscope_coding_models();

// `base_url` without its trailing "/" characters (all of them): every
// request URL and every repair candidate is built on this.
std::string_view trimmed_base(std::string_view base_url);

// The base with exactly one "/v1" at its end: the trimmed base when it
// already ends in "/v1", else the trimmed base followed by "/v1" (an empty
// or all-slash base gives "/v1").
std::string ensure_v1_path(std::string_view base_url);

// The list answers discovery reads, each with the text its failures start
// with:
//   OpenAi     {"data":[{"id":…}]}      "Failed to parse models response"
//   Anthropic  {"data":[{"id":…}]}      "Failed to parse Anthropic response"
//   Gemini     {"models":[{"name":…}]}  "Failed to parse Gemini response"
enum class ModelAnswer { OpenAi, Anthropic, Gemini };

// The ids of an answer's body in the order received, as bare entries (an
// empty list is a success; a Gemini name loses one leading "models/"), or
// BadGateway "{failure text}: {reader text}", where the reader's text names
// the record it expected ("struct OpenAiModelsResponse", "struct
// OpenAiModel", ...).
SystemResult<std::vector<ModelInfo>> read_model_answer(ModelAnswer answer, std::string_view body);

// One answer of a paged list: its models as read_model_answer gives them,
// and where the next page starts: Anthropic's `last_id` while `has_more` is
// true, Gemini's `nextPageToken` while it is not empty; nullopt on the last
// page (always for OpenAi).
struct ModelPage {
  std::vector<ModelInfo> models;
  std::optional<std::string> next;
};
SystemResult<ModelPage> read_model_page(ModelAnswer answer, std::string_view body);

// BadGateway "{failure text}: {why}", for an answer whose body could not be
// read at all.
SystemError unreadable_answer(ModelAnswer answer, std::string_view why);

}  // namespace quroui::system
