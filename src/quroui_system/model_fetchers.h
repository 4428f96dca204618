// The requests of model discovery, one per kind of provider API. Each sends
// one request per page of the list (a single attempt each, bounded by the
// client's time limit; only Anthropic and Gemini page their lists),
// to the base URL without its trailing "/" characters, and answers the
// model ids in the order the provider listed them.
//
// No key reaches a log line or an error text: the texts that come from
// outside (the HTTP client's failure, a reader's complaint about the body)
// have every occurrence of the key replaced by "***", and no request URL is
// ever logged (the Gemini key travels in the query).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/task.h"
#include "quroui_system/error.h"
#include "quroui_system/model_lists.h"

namespace quroui::system {

// How long one discovery request may take, body included.
inline constexpr std::chrono::milliseconds kModelFetchTimeout{30'000};

// The most pages of one paged list that are read; a vendor that pages
// further is listed as far as that (with a warning).
inline constexpr std::size_t kMaxModelPages = 50;

// The shared outgoing client and the time limit of every request sent
// through it. Cheap to copy (the client is a shared handle).
struct ModelListClient {
  base::http::Client client;
  std::chrono::milliseconds timeout = kModelFetchTimeout;
};

template <class T>
using FetchTask = base::Task<SystemResult<T>>;

// GET {base}/models with "Authorization: Bearer {key}": the OpenAI-style
// list. Failures: Timeout "Remote API request timed out" when the limit ran
// out before the answer's head; BadGateway "Remote API request failed: {}"
// for any other send failure; BadGateway "Remote API returned {}" (status
// and reason phrase) for a status outside 200-299; BadGateway "Failed to
// parse models response: {}" for a body that cannot be read or does not
// read as the list (a time-out while the body arrives included).
FetchTask<std::vector<ModelInfo>> fetch_openai_compatible(ModelListClient client,
                                                          std::string base_url,
                                                          std::string api_key);

// GET {base}/v1/models with "x-api-key" and "anthropic-version: 2023-06-01".
// Unreachable (any send failure, time-out included) or a status outside
// 200-299: a warning ("Anthropic models API unreachable, using fallback
// list" with `error`, "Anthropic models API failed, using fallback list"
// with `status`) and the fallback list. A body that does not read:
// BadGateway "Failed to parse Anthropic response: {}". While an answer says
// `has_more`, the next page is asked for with `?after_id={last_id}`, up to
// kMaxModelPages pages; a later page that cannot be had ends the list with
// the pages read so far and the warning "Anthropic models API page failed,
// keeping the pages read" (`page`, and `error` or `status`).
FetchTask<std::vector<ModelInfo>> fetch_anthropic_models(ModelListClient client,
                                                         std::string base_url, std::string api_key);

// GET {base}/v1beta/models?key={key} (the key percent-encoded, no header),
// with the same fallback rules and warnings as Anthropic's ("Gemini models
// API unreachable, …", "Gemini models API failed, …") and BadGateway
// "Failed to parse Gemini response: {}". While an answer carries a
// `nextPageToken`, the next page is asked for with `&pageToken={token}`
// (encoded), with the same bound and the same rule for a later page
// ("Gemini models API page failed, keeping the pages read").
FetchTask<std::vector<ModelInfo>> fetch_gemini_models(ModelListClient client, std::string base_url,
                                                      std::string api_key);

// POST {base}/chat/completions, a one-token chat with "qwen-coder-plus",
// only to check the key: a status of 400-499 is BadGateway "Dashscope API
// key validation failed: {}"; any other status (server errors included)
// answers the DashScope coding list. The body is never read. Send failures
// as fetch_openai_compatible's.
FetchTask<std::vector<ModelInfo>> check_dashscope_key(ModelListClient client, std::string base_url,
                                                      std::string api_key);

}  // namespace quroui::system
