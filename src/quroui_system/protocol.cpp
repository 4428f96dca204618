#include "quroui_system/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "base/cancellation.h"
#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/secret_text.h"
#include "quroui_system/protocol_answer.h"

namespace quroui::system {
namespace {

namespace asio = boost::asio;
using api_types::DetectionSuggestion;
using api_types::KeyTestResult;
using api_types::MultiKeyResult;
using api_types::ProtocolDetectionResponse;
using api_types::SuggestionType;

constexpr std::string_view kProtocolTarget = "quroui_system::protocol";
constexpr std::string_view kGeminiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";
constexpr std::string_view kGoogleKeyPrefix = "AIza";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::uint8_t kRefusedConfidence = 50;
// A model list is a few hundred kilobytes at most; a larger answer is not
// one, and reading it whole would let any endpoint fill the memory.
constexpr std::size_t kMaxModelListBytes = 16u << 20;

std::string hint_text(std::optional<ProtocolType> hint) {
  return hint ? std::string(base::wire_name(*hint)) : std::string("none");
}

bool is_success(int status) { return status >= 200 && status <= 299; }
bool is_refusal(int status) { return status == 401 || status == 403; }

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// `text` with every occurrence of `key` replaced by its masked form, so that
// a failure text that quotes the request (an echoing server, a library
// message) never carries the key on. A key of four characters or fewer is
// its own mask, so it is left as it is.
std::string conceal(std::string text, std::string_view key) {
  if (key.size() <= 4) return text;
  const std::string masked = common::mask_api_key(key);
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + masked.size())) {
    text.replace(at, key.size(), masked);
  }
  return text;
}

// The model-list URL of Gemini, whose key rides in the query: percent-encoded
// so that no character of the key can end the query or start a fragment.
// Never logged.
std::string gemini_models_url(std::string_view base, std::string_view key) {
  return fmt::format("{}/v1beta/models?key={}", base,
                     boost::urls::encode(key, boost::urls::unreserved_chars));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ListRequest {
  std::string url;
  Headers headers;
};

// The model-list request of `protocol` at `base` (not "unknown"): the one a
// probe sends and the one a key test sends.
ListRequest list_request(ProtocolType protocol, std::string_view base, std::string_view key) {
  switch (protocol) {
    case ProtocolType::Anthropic:
      return {
          fmt::format("{}/v1/models", base),
          {{"x-api-key", std::string(key)}, {"anthropic-version", std::string(kAnthropicVersion)}}};
    case ProtocolType::Gemini:
      return {gemini_models_url(base, key), {}};
    case ProtocolType::Openai:
    case ProtocolType::Unknown:
      break;
  }
  return {fmt::format("{}/models", base), {{"Authorization", fmt::format("Bearer {}", key)}}};
}

base::Task<std::expected<base::http::Response, base::http::ClientError>> get(
    const base::http::Client& client, ListRequest list, std::chrono::milliseconds timeout) {
  base::http::ClientRequest request{
      .url = std::move(list.url), .headers = std::move(list.headers), .timeout = timeout};
  co_return co_await client.send(std::move(request));
}

// The body of a 2xx answer, at most kMaxModelListBytes; a failure as text.
base::Task<std::expected<std::string, std::string>> read_body(base::http::Response& response) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().message);
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > kMaxModelListBytes) {
      co_return std::unexpected(
          fmt::format("the answer is larger than {} bytes", kMaxModelListBytes));
    }
    body += **chunk;
  }
}

// The model ids of a 2xx answer of `protocol`; a failure as "Parse
// failed: …" with the key concealed.
base::Task<std::expected<std::vector<std::string>, std::string>> read_models(
    base::http::Response& response, ProtocolType protocol, std::string_view key) {
  auto body = co_await read_body(response);
  if (!body) co_return std::unexpected(conceal("Parse failed: " + body.error(), key));
  auto ids = read_model_list(protocol, *body);
  if (!ids) co_return std::unexpected(conceal("Parse failed: " + ids.error(), key));
  co_return std::move(*ids);
}

// The OpenAI-compatible probe: "{base}/models", then "{base}/v1/models"
// (which repairs the base URL to "{base}/v1").
base::Task<ProbeOutcome> probe_openai(const base::http::Client& client, std::string_view base,
                                      std::string_view key, std::chrono::milliseconds timeout) {
  const std::optional<std::string> candidates[] = {std::nullopt, fmt::format("{}/v1", base)};
  std::optional<std::optional<std::string>> refusal;
  for (const auto& fixed_base_url : candidates) {
    const std::string_view candidate_base = fixed_base_url ? *fixed_base_url : base;
    auto response =
        co_await get(client, list_request(ProtocolType::Openai, candidate_base, key), timeout);
    // A candidate that cannot be reached or answers otherwise says nothing
    // about the other one.
    if (!response) continue;
    const int status = response->status();
    if (is_success(status)) {
      auto models = co_await read_models(*response, ProtocolType::Openai, key);
      // The endpoint answered as a model list would, yet not as one: the
      // other candidate of the same server will not do better.
      if (!models) co_return ProbeFailed{std::move(models.error())};
      const std::uint8_t confidence = fixed_base_url ? 80 : 90;
      co_return ProbeSuccess{std::move(*models), fixed_base_url, confidence};
    }
    if (is_refusal(status)) refusal = fixed_base_url;
  }
  if (refusal) co_return ProbeKeyRejected{std::move(*refusal)};
  co_return ProbeFailed{"OpenAI probe failed"};
}

// The probe of a protocol with one model-list request (Anthropic, Gemini),
// whose display name opens the failure texts.
base::Task<ProbeOutcome> probe_one_list(const base::http::Client& client, ProtocolType protocol,
                                        std::string_view base, std::string_view key,
                                        std::chrono::milliseconds timeout,
                                        std::uint8_t confidence) {
  const std::string_view name = protocol_display_name(protocol);
  auto response = co_await get(client, list_request(protocol, base, key), timeout);
  if (!response) {
    co_return ProbeFailed{
        conceal(fmt::format("{} probe failed: {}", name, response.error().message), key)};
  }
  const int status = response->status();
  if (is_success(status)) {
    auto models = co_await read_models(*response, protocol, key);
    if (!models) co_return ProbeFailed{std::move(models.error())};
    co_return ProbeSuccess{std::move(*models), std::nullopt, confidence};
  }
  if (is_refusal(status)) co_return ProbeKeyRejected{};
  co_return ProbeFailed{fmt::format("{} returned {}", name, base::http::status_display(status))};
}

// u64 milliseconds as a duration; beyond the duration's range it is no
// limit in practice.
std::chrono::milliseconds detection_timeout(std::optional<std::uint64_t> timeout) {
  if (!timeout) return kDefaultDetectionTimeout;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout, kMax)));
}

}  // namespace

std::string_view protocol_display_name(ProtocolType protocol) {
  switch (protocol) {
    case ProtocolType::Openai:
      return "OpenAI";
    case ProtocolType::Anthropic:
      return "Anthropic";
    case ProtocolType::Gemini:
      return "Gemini";
    case ProtocolType::Unknown:
      break;
  }
  return "Unknown";
}

std::vector<std::string> split_api_keys(std::string_view api_key) {
  std::vector<std::string> keys;
  while (true) {
    const std::size_t cut = api_key.find_first_of(",\n");
    std::string_view piece = base::trim_unicode(api_key.substr(0, cut));
    if (!piece.empty()) keys.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    api_key.remove_prefix(cut + 1);
  }
  return keys;
}

SystemResult<void> validate_request(const api_types::DetectProtocolRequest& request) {
  if (base::trim_unicode(request.base_url).empty()) {
    return std::unexpected(SystemError::BadRequest("baseUrl is required"));
  }
  // A text of separators and blanks names no key to probe with: the same
  // answer as a blank one.
  if (split_api_keys(request.api_key).empty()) {
    return std::unexpected(SystemError::BadRequest("apiKey is required"));
  }
  return {};
}

std::optional<ProtocolType> infer_from_url(std::string_view base_url) {
  const std::string lower = base::utf8_to_lower(base_url);
  if (lower.find("anthropic") != std::string::npos) return ProtocolType::Anthropic;
  if (lower.find(kGeminiHost) != std::string::npos) return ProtocolType::Gemini;
  if (lower.find("openai") != std::string::npos) return ProtocolType::Openai;
  return std::nullopt;
}

std::optional<ProtocolType> infer_from_key(std::string_view key) {
  if (key.starts_with(kAnthropicKeyPrefix)) return ProtocolType::Anthropic;
  if (key.starts_with(kGoogleKeyPrefix)) return ProtocolType::Gemini;
  return std::nullopt;
}

std::vector<ProtocolType> build_test_order(std::optional<ProtocolType> preferred,
                                           std::optional<ProtocolType> from_url,
                                           std::optional<ProtocolType> from_key) {
  std::vector<ProtocolType> order;
  auto add = [&](std::optional<ProtocolType> protocol) {
    if (!protocol || *protocol == ProtocolType::Unknown) return;
    if (std::find(order.begin(), order.end(), *protocol) != order.end()) return;
    order.push_back(*protocol);
  };
  add(preferred);
  add(from_url);
  add(from_key);
  add(ProtocolType::Openai);
  add(ProtocolType::Anthropic);
  add(ProtocolType::Gemini);
  return order;
}

DetectionSuggestion success_suggestion(ProtocolType detected,
                                       std::optional<ProtocolType> preferred) {
  if (!preferred || *preferred == ProtocolType::Unknown || *preferred == detected) {
    return {SuggestionType::None,
            fmt::format("Detected {} protocol", protocol_display_name(detected)),
            "settings.protocolDetected"};
  }
  return {SuggestionType::SwitchPlatform,
          fmt::format("Detected {} protocol, but preferred was {}", protocol_display_name(detected),
                      protocol_display_name(*preferred)),
          "settings.protocolMismatch"};
}

DetectionSuggestion check_key_suggestion() {
  return {SuggestionType::CheckKey, "Could not detect protocol. Please check your API key and URL.",
          "settings.protocolDetectionFailed"};
}

ProtocolDetectionService::ProtocolDetectionService(base::http::Client client)
    : client_(std::move(client)) {}

base::Task<SystemResult<ProtocolDetectionResponse>> ProtocolDetectionService::detect_protocol(
    api_types::DetectProtocolRequest request) const {
  if (auto valid = validate_request(request); !valid) co_return std::unexpected(valid.error());
  const std::vector<std::string> keys = split_api_keys(request.api_key);
  const std::string& probe_key = keys.front();
  const std::chrono::milliseconds timeout = detection_timeout(request.timeout);

  const auto from_url = infer_from_url(request.base_url);
  const auto from_key = infer_from_key(probe_key);
  const auto order = build_test_order(request.preferred_protocol, from_url, from_key);
  if (base::log::enabled(base::log::Level::Debug, kProtocolTarget)) {
    std::vector<std::string_view> names;
    for (ProtocolType p : order) names.push_back(base::wire_name(p));
    base::log::debug(kProtocolTarget, "Protocol detection: built test order",
                     {{"url_inferred", hint_text(from_url)},
                      {"key_inferred", hint_text(from_key)},
                      {"test_order", fmt::format("[{}]", fmt::join(names, ", "))}});
  }

  const std::string base = without_trailing_slashes(request.base_url);
  std::optional<ProtocolDetectionResponse> answer;
  for (ProtocolType protocol : order) {
    ProbeOutcome outcome = co_await probe_protocol(protocol, base, probe_key, timeout);
    if (auto* success = std::get_if<ProbeSuccess>(&outcome)) {
      answer = ProtocolDetectionResponse{
          .protocol = protocol,
          .confidence = success->confidence,
          .fixed_base_url = std::move(success->fixed_base_url),
          .models = std::move(success->models),
          .suggestion = success_suggestion(protocol, request.preferred_protocol),
          .multi_key_result = std::nullopt,
      };
      break;
    }
    if (auto* refused = std::get_if<ProbeKeyRejected>(&outcome)) {
      // The first refusal in the order is the likeliest protocol; later
      // ones add nothing.
      if (!answer) {
        answer = ProtocolDetectionResponse{.protocol = protocol,
                                           .confidence = kRefusedConfidence,
                                           .fixed_base_url = std::move(refused->fixed_base_url),
                                           .models = std::nullopt,
                                           .suggestion = check_key_suggestion(),
                                           .multi_key_result = std::nullopt};
      }
      continue;
    }
    base::log::debug(kProtocolTarget, "Protocol probe failed",
                     {{"protocol", base::wire_name(protocol)},
                      {"error", std::get<ProbeFailed>(outcome).message}});
  }

  if (!answer) {
    co_return ProtocolDetectionResponse{.protocol = ProtocolType::Unknown,
                                        .confidence = 0,
                                        .fixed_base_url = std::nullopt,
                                        .models = std::nullopt,
                                        .suggestion = check_key_suggestion(),
                                        .multi_key_result = std::nullopt};
  }
  if (request.test_all_keys && keys.size() >= 2) {
    const std::string& key_base = answer->fixed_base_url.value_or(request.base_url);
    answer->multi_key_result = co_await test_all_keys(key_base, keys, answer->protocol, timeout);
  }
  co_return std::move(*answer);
}

base::Task<ProbeOutcome> ProtocolDetectionService::probe_protocol(
    ProtocolType protocol, std::string_view base, std::string_view key,
    std::chrono::milliseconds timeout) const {
  switch (protocol) {
    case ProtocolType::Openai:
      co_return co_await probe_openai(client_, base, key, timeout);
    case ProtocolType::Anthropic:
      co_return co_await probe_one_list(client_, protocol, base, key, timeout, 95);
    case ProtocolType::Gemini:
      co_return co_await probe_one_list(client_, protocol, base, key, timeout, 90);
    case ProtocolType::Unknown:
      break;
  }
  co_return ProbeFailed{"Cannot probe unknown"};
}

base::Task<SystemResult<void>> ProtocolDetectionService::test_single_key(
    ProtocolType protocol, std::string_view base, std::string_view key,
    std::chrono::milliseconds timeout) const {
  if (protocol == ProtocolType::Unknown) {
    co_return std::unexpected(SystemError::Internal("Cannot test unknown protocol"));
  }
  auto response = co_await get(client_, list_request(protocol, base, key), timeout);
  if (!response) {
    co_return std::unexpected(SystemError::BadGateway(
        conceal(fmt::format("Request failed: {}", response.error().message), key)));
  }
  // Any 2xx proves the key; the body is not needed.
  if (!is_success(response->status())) {
    co_return std::unexpected(SystemError::BadGateway(
        fmt::format("Status: {}", base::http::status_display(response->status()))));
  }
  co_return SystemResult<void>{};
}

base::Task<KeyTestResult> ProtocolDetectionService::test_key_at(
    std::size_t index, std::string_view base, std::string_view key, ProtocolType protocol,
    std::chrono::milliseconds timeout) const {
  const auto started = std::chrono::steady_clock::now();
  auto tested = co_await test_single_key(protocol, base, key, timeout);
  KeyTestResult result{.index = index,
                       .masked_key = common::mask_api_key(key),
                       .valid = tested.has_value(),
                       .latency = base::log::elapsed_ms(started),
                       .error = std::nullopt};
  if (!tested) result.error = tested.error().to_string();
  co_return result;
}

base::Task<MultiKeyResult> ProtocolDetectionService::test_all_keys(
    std::string_view base, const std::vector<std::string>& keys, ProtocolType protocol,
    std::chrono::milliseconds timeout) const {
  const std::string trimmed = without_trailing_slashes(base);
  // kKeyTestConcurrency workers take the keys in list order, each the next
  // untested one as soon as its previous test ends: at most that many tests
  // run at once, and a slow key holds up only its own worker. The workers
  // share one strand, so the next index needs no lock, and the group hands
  // the caller's cancellation on to every running test.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto next = std::make_shared<std::size_t>(0);
  auto worker = [this, &trimmed, &keys, protocol, timeout,
                 next]() -> base::Task<std::vector<KeyTestResult>> {
    std::vector<KeyTestResult> done;
    while (*next < keys.size()) {
      const std::size_t index = (*next)++;
      done.push_back(co_await test_key_at(index, trimmed, keys[index], protocol, timeout));
    }
    co_return done;
  };
  using Op = decltype(asio::co_spawn(strand, worker(), asio::deferred));
  std::vector<Op> workers;
  const std::size_t count = std::min(kKeyTestConcurrency, keys.size());
  for (std::size_t i = 0; i < count; ++i) {
    workers.push_back(asio::co_spawn(strand, worker(), asio::deferred));
  }
  auto [order, failures, batches] =
      co_await asio::experimental::make_parallel_group(std::move(workers))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  co_await base::throw_if_cancelled();

  MultiKeyResult summary;
  summary.total = keys.size();
  for (auto& batch : batches) {
    for (auto& result : batch) summary.details.push_back(std::move(result));
  }
  std::sort(summary.details.begin(), summary.details.end(),
            [](const KeyTestResult& a, const KeyTestResult& b) { return a.index < b.index; });
  summary.valid =
      static_cast<std::uint64_t>(std::count_if(summary.details.begin(), summary.details.end(),
                                               [](const KeyTestResult& r) { return r.valid; }));
  summary.invalid = summary.total - summary.valid;
  co_return summary;
}

}  // namespace quroui::system
