// One-shot transcription (POST /api/stt): the uploaded form, and one request
// to the configured provider, the OpenAI audio transcription API or
// Deepgram's pre-recorded listen API.
//
// Upstream bounds: 20 s to connect, then at most 300 s without a byte (a
// provider that stalls fails the request as "… request error: …", 502);
// the whole exchange has no limit of its own, so a long recording is not
// cut while it streams.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "quroui_common/error.h"
#include "quroui_shell/error.h"
#include "quroui_shell/records.h"
#include "quroui_shell/stt_readers.h"

namespace quroui::shell {

// The provider addresses used when a section names no base_url.
struct SttEndpoints {
  std::string openai_base = "https://api.openai.com";
  std::string deepgram_base = "https://api.deepgram.com";
};

inline constexpr std::chrono::milliseconds kSttConnectTimeout{20'000};
inline constexpr std::chrono::milliseconds kSttIdleTimeout{300'000};

// The OpenAI base: trimmed, `fallback` when empty, trailing '/' and "/v1"
// removed (repeatedly).
std::string resolve_openai_base_url(const std::optional<std::string>& base_url,
                                    std::string_view fallback);
// The Deepgram base: trimmed, `fallback` when empty, trailing '/' removed.
std::string resolve_deepgram_base_url(const std::optional<std::string>& base_url,
                                      std::string_view fallback);
// The model of a Deepgram answer: the "name" of the first member (in key
// order) of metadata.model_info.
std::optional<std::string> deepgram_model_name(const base::Json& response);

class SttService {
 public:
  SttService(std::shared_ptr<const base::http::Client> client, SttEndpoints endpoints)
      : client_(std::move(client)), endpoints_(std::move(endpoints)) {}

  const SttEndpoints& endpoints() const { return endpoints_; }

  base::Task<SttResult<SpeechToTextResult>> transcribe(SpeechToTextConfig config,
                                                       SttUpload upload) const;

 private:
  std::shared_ptr<const base::http::Client> client_;
  SttEndpoints endpoints_;
};

}  // namespace quroui::shell
