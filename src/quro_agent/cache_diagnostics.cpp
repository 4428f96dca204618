#include "quro_agent/cache_diagnostics.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"
#include "base/siphash.h"

namespace quro::agent {
namespace {

CacheBreakDetector::Fingerprint cache_fingerprint(std::string_view system,
                                                  const std::vector<types::ToolDef>& tools) {
  base::SipHasher13 system_hasher;
  system_hasher.write_str(system);

  base::SipHasher13 tools_hasher;
  for (const auto& tool : tools) {
    tools_hasher.write_str(tool.name);
    tools_hasher.write_str(tool.description);
    tools_hasher.write_str(base::dump_compact(tool.input_schema));
    tools_hasher.write_u8(tool.deferred ? 1 : 0);
  }
  return {system_hasher.finish(), tools_hasher.finish()};
}

}  // namespace

std::string_view debug_name(CacheBreakReason reason) {
  switch (reason) {
    case CacheBreakReason::SystemPromptChanged:
      return "SystemPromptChanged";
    case CacheBreakReason::ToolsChanged:
      return "ToolsChanged";
    case CacheBreakReason::TtlExpiry:
      return "TtlExpiry";
    case CacheBreakReason::FirstRequest:
      return "FirstRequest";
  }
  return "FirstRequest";
}

void CacheBreakDetector::record_request(std::string_view system,
                                        const std::vector<types::ToolDef>& tools) {
  previous_request_ = current_request_;
  current_request_ = cache_fingerprint(system, tools);
}

std::optional<CacheStatus> CacheBreakDetector::check_response(std::uint64_t input_tokens,
                                                              std::uint64_t cache_read_tokens,
                                                              std::uint64_t cache_creation_tokens) {
  if (!current_request_) return std::nullopt;

  const auto reason = [&] {
    if (!previous_request_) return CacheBreakReason::FirstRequest;
    if (previous_request_->system_hash != current_request_->system_hash)
      return CacheBreakReason::SystemPromptChanged;
    if (previous_request_->tools_hash != current_request_->tools_hash)
      return CacheBreakReason::ToolsChanged;
    return CacheBreakReason::TtlExpiry;
  };

  const std::optional<Usage> previous = last_usage_;
  last_usage_ = Usage{input_tokens, cache_read_tokens, cache_creation_tokens};

  if (!previous) return CacheStatus{CacheStatus::Kind::Normal, 0, std::nullopt};
  const bool previous_used_cache =
      previous->cache_read_tokens > 0 || previous->cache_creation_tokens > 0;
  if (!previous_used_cache && cache_read_tokens == 0 && cache_creation_tokens == 0)
    return CacheStatus{CacheStatus::Kind::Normal, 0, std::nullopt};
  if (previous_used_cache && cache_read_tokens == 0)
    return CacheStatus{CacheStatus::Kind::FullMiss, 0, reason()};

  const double ratio = input_tokens == 0 ? 0.0
                                         : static_cast<double>(cache_read_tokens) /
                                               static_cast<double>(input_tokens);
  if (previous->cache_read_tokens == 0)
    return CacheStatus{CacheStatus::Kind::Normal, ratio, std::nullopt};
  const double drop = 1.0 - static_cast<double>(cache_read_tokens) /
                                static_cast<double>(previous->cache_read_tokens);
  if (drop > 0.05) return CacheStatus{CacheStatus::Kind::PartialBreak, ratio, reason()};
  return CacheStatus{CacheStatus::Kind::Normal, ratio, std::nullopt};
}

std::int64_t hit_rate_percent(double ratio) { return std::llround(ratio * 100.0); }

std::optional<CacheNotice> cache_notice(const CacheStatus& status, bool diagnostics) {
  switch (status.kind) {
    case CacheStatus::Kind::FullMiss:
      return CacheNotice{
          true, fmt::format("Cache full miss: {}",
                            debug_name(status.reason.value_or(CacheBreakReason::FirstRequest)))};
    case CacheStatus::Kind::PartialBreak:
      if (!diagnostics) return std::nullopt;
      return CacheNotice{
          false, fmt::format("Cache: {}% hit rate (cause: {})", hit_rate_percent(status.hit_ratio),
                             debug_name(status.reason.value_or(CacheBreakReason::FirstRequest)))};
    case CacheStatus::Kind::Normal:
      if (!diagnostics) return std::nullopt;
      return CacheNotice{false,
                         fmt::format("Cache: {}% hit rate", hit_rate_percent(status.hit_ratio))};
  }
  return std::nullopt;
}

}  // namespace quro::agent
