// The record of one context compaction.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace quro::types {

// What started a compaction.
enum class CompactTrigger { Auto, Manual };

constexpr auto json_enum(base::Tag<CompactTrigger>) {
  using E = CompactTrigger;
  return base::enumeration<E>("CompactTrigger", {{E::Auto, "auto"}, {E::Manual, "manual"}});
}

struct CompactMetadata {
  CompactTrigger trigger = CompactTrigger::Auto;
  // The engine's token watermark when the compaction started.
  std::uint64_t pre_compact_tokens = 0;
  // How many messages the summary replaced.
  std::uint64_t messages_summarized = 0;
  friend bool operator==(const CompactMetadata&, const CompactMetadata&) = default;
};

constexpr auto json_record(base::Tag<CompactMetadata>) {
  using R = CompactMetadata;
  return base::record<R>("CompactMetadata", base::field("trigger", &R::trigger),
                         base::field("pre_compact_tokens", &R::pre_compact_tokens),
                         base::field("messages_summarized", &R::messages_summarized));
}

// Compact JSON text: {"trigger":"manual","pre_compact_tokens":1,"messages_summarized":2}.
std::string to_json_text(const CompactMetadata& metadata);

}  // namespace quro::types
