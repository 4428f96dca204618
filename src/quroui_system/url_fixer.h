// The repair of an OpenAI-compatible base URL that a model list failed on:
// users often paste a provider's address without the version path its list
// lives under, or with the wrong one. The common variants are probed at
// once and the first whose list answers wins. Nothing is stored here; the
// caller answers the working URL and the client decides whether to keep it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_system/model_fetchers.h"

namespace quroui::system {

// The version paths tried, in this order.
inline constexpr std::array<std::string_view, 8> kFixSuffixes = {
    "/v1", "/api/v1", "/openai/v1",   "/compatible-mode/v1",
    "/v2", "/api/v3", "/api/paas/v4", "/compatibility/v1"};

// The base without its trailing "/" characters followed by each suffix, in
// the order above. Any path the base carries stays (a base ending in "/v1"
// also gets ".../v1/v1").
std::vector<std::string> fix_candidates(std::string_view base_url);

// A candidate whose list answered, with that list.
struct FixedBaseUrl {
  std::vector<ModelInfo> models;
  std::string base_url;
};

// Probes every candidate at the same time, each with fetch_openai_compatible
// (a 2xx with a readable list, an empty one included, is a success), on a
// strand of the awaiting coroutine's executor. The first probe to succeed
// wins; the others are cancelled at once, which ends their transfers and
// closes their connections. nullopt when every probe failed: the probes'
// failures are dropped unlogged, and the caller answers its own first
// error. Logs "Starting URL auto-fix probe" and "URL auto-fix succeeded" at
// debug level (base URLs only, never the key). Cancelling the awaiting
// coroutine cancels every probe.
base::Task<std::optional<FixedBaseUrl>> try_fix_url(ModelListClient client, std::string base_url,
                                                    std::string api_key);

}  // namespace quroui::system
