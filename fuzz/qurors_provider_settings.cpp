// A stored model provider's settings as the built-in engine reads them
// (quroui_ai_agent/factory/qurors_provider.h): the `model_protocols` and
// `bedrock_config` JSON texts and the base URL of a provider row, all typed
// in by users or written by other programs. The input's first line is the
// model name and the base URL; the rest is read as both JSON texts.
// Checks: the provider kind is one of the engine's; a platform other than
// "new-api" ignores the protocols; Bedrock settings that read carry no
// session token, and their secret access key comes back as it was stored
// before sealing, whether the column holds it sealed or (older rows) clear; a resolved base URL
// ends in "/" only where a final "/v1" was removed and is never empty unless the row's full URL is;
// the gemini and full-URL rules set their request path; the official-host switch ignores letter
// case and only applies to the "openai" kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/record.h"
#include "fuzz/check.h"
#include "quroui_ai_agent/factory/qurors_provider.h"
#include "quroui_api_types/provider.h"
#include "quroui_common/secret_text.h"

namespace agent = quroui::ai_agent;
namespace common = quroui::common;

namespace {

const auto kKey = common::derive_encryption_key("fuzz-qurors-provider");

// A column whose clear secret is stored sealed resolves to the clear
// secret; left clear, it resolves to itself unless it looks sealed.
void check_bedrock_secret(const std::optional<std::string>& column) {
  auto stored = base::read_json<quroui::api_types::BedrockConfig>(*column);
  if (!stored || !stored->secret_access_key) return;
  const std::string clear = *stored->secret_access_key;
  if (!common::is_sealed_secret(clear)) {
    fuzz::require(agent::resolve_bedrock_config(column, kKey)->secret_access_key == clear,
                  "a clear stored secret is taken as it is");
  }
  auto sealed = common::seal_secret(clear, kKey);
  fuzz::require(sealed.has_value(), "a secret seals");
  stored->secret_access_key = *sealed;
  const auto resolved = agent::resolve_bedrock_config(base::write_json(*stored), kKey);
  fuzz::require(resolved && resolved->secret_access_key == clear, "a sealed secret unseals");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first_line, rest] = fuzz::split_at(fuzz::as_text(data, size), '\n');
  const std::optional<std::string> json(std::string{rest});

  const std::string kind = agent::map_qurors_provider("new-api", first_line, json);
  fuzz::require(kind == "anthropic" || kind == "openai", "new-api maps to anthropic or openai");
  fuzz::require(agent::map_qurors_provider("custom", first_line, json) == "openai",
                "another platform ignores the protocols");

  if (auto bedrock = agent::resolve_bedrock_config(json, kKey)) {
    fuzz::require(!bedrock->session_token.has_value(), "no session token is passed on");
    fuzz::require(bedrock->region.has_value(), "Bedrock settings that read carry a region");
    check_bedrock_secret(json);
  }

  const std::string upper = fuzz::ascii_upper(first_line);
  std::string_view trimmed = first_line;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  for (const char* platform : {"custom", "gemini"}) {
    for (const char* provider_kind : {"openai", "anthropic"}) {
      for (bool full : {false, true}) {
        const auto [url, compat] =
            agent::resolve_qurors_url_and_compat(platform, first_line, provider_kind, full);
        if (url) {
          // Only the removal of a final "/v1" may leave a "/" behind: nothing
          // is trimmed after it.
          fuzz::require(!url->ends_with('/') || (!full && *url + "/v1" == trimmed),
                        "a resolved base URL ends in / only where /v1 was removed");
          fuzz::require(full || !url->empty(), "only a full URL may stay empty");
        }
        if (full) {
          fuzz::require(url.has_value() && compat.api_path == "", "a full URL has no path");
          fuzz::require(!compat.max_tokens_field, "a full URL takes no token field switch");
        } else if (std::string_view(platform) == "gemini") {
          fuzz::require(url.has_value() && url->ends_with("/v1beta/openai"),
                        "gemini gets its compatible surface");
          fuzz::require(compat.api_path == "/chat/completions", "gemini sets its path");
        } else {
          fuzz::require(!compat.api_path, "other platforms keep the resolved path");
          if (compat.max_tokens_field) {
            fuzz::require(std::string_view(provider_kind) == "openai",
                          "the token field switch is for the openai kind");
          }
          const auto shouted =
              agent::resolve_qurors_url_and_compat(platform, upper, provider_kind, full);
          fuzz::require(shouted.second.max_tokens_field == compat.max_tokens_field,
                        "the official host compares without letter case");
        }
      }
    }
  }
  return 0;
}
