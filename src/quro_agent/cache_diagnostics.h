// Notices when consecutive model requests stop reusing the provider's prompt
// cache, and names the likely cause by comparing fingerprints of the system
// prompt and the tool list of the last two requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quro_types/types.h"

namespace quro::agent {

enum class CacheBreakReason { SystemPromptChanged, ToolsChanged, TtlExpiry, FirstRequest };

// "SystemPromptChanged", "ToolsChanged", "TtlExpiry" or "FirstRequest".
std::string_view debug_name(CacheBreakReason reason);

struct CacheStatus {
  enum class Kind { Normal, PartialBreak, FullMiss };
  Kind kind = Kind::Normal;
  // Cache-read tokens over input tokens (0 without input); unused for FullMiss.
  double hit_ratio = 0;
  // Set for PartialBreak and FullMiss.
  std::optional<CacheBreakReason> reason;

  friend bool operator==(const CacheStatus&, const CacheStatus&) = default;
};

class CacheBreakDetector {
 public:
  struct Fingerprint {
    std::uint64_t system_hash = 0;
    std::uint64_t tools_hash = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  };
  struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
  };

  // Called just before a request is sent, with what it carries.
  void record_request(std::string_view system, const std::vector<types::ToolDef>& tools);
  // Called once the reply's stream has ended; none before any request.
  std::optional<CacheStatus> check_response(std::uint64_t input_tokens,
                                            std::uint64_t cache_read_tokens,
                                            std::uint64_t cache_creation_tokens);

 private:
  std::optional<Fingerprint> previous_request_;
  std::optional<Fingerprint> current_request_;
  std::optional<Usage> last_usage_;
};

// The hit rate of a verdict as a whole percentage: ratio × 100 rounded to
// the nearest integer, a value exactly halfway rounded away from zero (a
// ratio of 0.125 shows as 13).
std::int64_t hit_rate_percent(double ratio);

// What the user is shown for a verdict: a full miss always, as an error
// ("Cache full miss: {reason}"); a partial break ("Cache: {}% hit rate
// (cause: {reason})") and a normal reply ("Cache: {}% hit rate") only with
// cache diagnostics switched on, as information. None when nothing is shown.
struct CacheNotice {
  bool is_error = false;
  std::string text;
  friend bool operator==(const CacheNotice&, const CacheNotice&) = default;
};
std::optional<CacheNotice> cache_notice(const CacheStatus& status, bool diagnostics);

}  // namespace quro::agent
