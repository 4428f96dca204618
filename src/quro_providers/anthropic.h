// The provider for the Anthropic Messages API reached directly with an API
// key.
//
//   AnthropicProvider provider(api_key, "https://api.anthropic.com", compat);
//   provider.set_prompt_caching(false);
//   auto events = co_await provider.stream(request);
//
// One POST to "<base_url>/v1/messages" per call (the base URL is used as
// given: a trailing "/" makes a double slash); the streamed answer is read by
// a detached task that re-sends the request when the body breaks before any
// content arrived. The key travels only in the "x-api-key" header: it is
// never logged nor part of an error text.
#pragma once

#include <expected>
#include <string>

#include "base/http_client.h"
#include "base/task.h"
#include "quro_providers/provider.h"
#include "quro_providers/retry.h"
#include "quroui_api_types/provider_config.h"

namespace quro::providers {

class AnthropicProvider final : public LlmProvider {
 public:
  // Prompt caching starts on. Cannot fail.
  AnthropicProvider(std::string api_key, std::string base_url,
                    quroui::api_types::ProviderCompat compat, HttpLimits limits = {});

  void set_prompt_caching(bool on) { prompt_caching_ = on; }
  bool prompt_caching() const { return prompt_caching_; }

  // "x-api-key", "anthropic-version", "content-type" and, with prompt
  // caching, "anthropic-beta", in that order. A key holding a control
  // character other than a tab is refused with a Connection error.
  std::expected<Headers, ProviderError> build_headers() const;

  // The request body: the shared Anthropic keys plus "model" and "stream".
  base::Json build_body(const LlmRequest& request) const;

  base::Task<std::expected<EventReceiver, ProviderError>> stream(
      const LlmRequest& request) const override;

 private:
  std::string api_key_;
  std::string base_url_;
  quroui::api_types::ProviderCompat compat_;
  base::http::Client client_;
  bool prompt_caching_ = true;
};

}  // namespace quro::providers
