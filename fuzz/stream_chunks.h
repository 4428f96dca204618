// Cutting a fuzz input's stream into network-sized chunks, for targets that
// check that a streaming reader gives the same result however its input is
// split.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace fuzz {

// Chunks of `text` whose sizes come from the bytes of `sizes` (cycled; 1 to
// 16 bytes each); the whole text as one chunk when `sizes` is empty.
inline std::vector<std::string_view> stream_chunks(std::string_view text, std::string_view sizes) {
  std::vector<std::string_view> chunks;
  std::size_t k = 0;
  while (!text.empty()) {
    const std::size_t n = sizes.empty()
                              ? text.size()
                              : 1 + static_cast<unsigned char>(sizes[k++ % sizes.size()]) % 16;
    chunks.push_back(text.substr(0, std::min(n, text.size())));
    text.remove_prefix(std::min(n, text.size()));
  }
  return chunks;
}

}  // namespace fuzz
