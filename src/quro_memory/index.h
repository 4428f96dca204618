// The memory index ("MEMORY.md") as the model is shown it: cut to a safe
// size, with a warning that says what was left out and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quro::memory {

inline constexpr std::size_t kMaxIndexLines = 200;
inline constexpr std::size_t kMaxIndexBytes = 25000;

struct TruncatedIndex {
  // What the model sees: the whole index, or its head and the warning.
  std::string content;
  // Lines and bytes of the whole index after trimming.
  std::uint64_t line_count = 0;
  std::uint64_t byte_count = 0;
  // True exactly when the index was over one of the two limits.
  bool was_truncated = false;

  friend bool operator==(const TruncatedIndex&, const TruncatedIndex&) = default;
};

// The index trimmed of white space at both ends. Within 200 lines and 25000
// bytes it is kept whole; otherwise its first 200 lines are kept, then cut
// at the last line break inside the first 25000 bytes (or at a character
// boundary at most 25000 bytes in when there is none), and a warning naming
// the line count and/or size ("31.5 KB") is appended. Ill-formed UTF-8 is
// replaced by U+FFFD first, so the content is always valid UTF-8.
TruncatedIndex truncate_index(std::string_view index);

}  // namespace quro::memory
