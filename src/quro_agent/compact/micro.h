// Micro-compaction: the content of old results of selected tools is
// replaced, in place, by a short marker, without asking the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quro_config/config_file.h"
#include "quro_types/message.h"

namespace quro::agent {

// What a cleared tool result holds from then on.
inline constexpr std::string_view kToolResultClearedMarker = "[Tool result cleared]";

// Tool-call id → tool name over every tool call of the history; a later call
// with the same id wins.
std::unordered_map<std::string, std::string> build_tool_name_map(
    const std::vector<types::Message>& messages);

// A tool result not cleared yet, answering a known call of a tool in
// `compactable` (exact names).
bool is_compactable_and_live(const types::ContentBlock& block,
                             const std::unordered_map<std::string, std::string>& names,
                             const std::unordered_set<std::string>& compactable);

// Whether the history is due for micro-compaction: never when compaction
// is disabled; yes when the newest timestamped assistant message is at
// least `micro_gap_seconds` old; otherwise when there are more than
// 2 × `micro_keep_recent` live compactable results.
bool should_microcompact(const std::vector<types::Message>& messages,
                         const config::CompactConfig& config);
// The same, measured from `now`.
bool should_microcompact_at(const std::vector<types::Message>& messages,
                            const config::CompactConfig& config, types::Timestamp now);

struct MicrocompactOutcome {
  std::uint64_t cleared = 0;
  // Content bytes / 4 of every cleared result, rounded down per result.
  std::uint64_t tokens_freed = 0;
};

// Clears all but the newest `micro_keep_recent` (at least one) live
// compactable results; their ids and error flags stay.
MicrocompactOutcome microcompact(std::vector<types::Message>& messages,
                                 const config::CompactConfig& config);

}  // namespace quro::agent
