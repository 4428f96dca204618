#include "quro_agent/compact/estimate.h"

#include <type_traits>
#include <variant>

#include "base/json.h"

namespace quro::agent {

std::uint64_t estimate_tokens_from_messages(const std::vector<types::Message>& messages) {
  std::uint64_t prose_bytes = 0;
  std::uint64_t call_bytes = 0;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      std::visit(
          [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, types::TextBlock>) {
              prose_bytes += b.text.size();
            } else if constexpr (std::is_same_v<B, types::ToolResultBlock>) {
              prose_bytes += b.content.size();
            } else if constexpr (std::is_same_v<B, types::ThinkingBlock>) {
              prose_bytes += b.thinking.size();
            } else {
              call_bytes += b.name.size() + base::dump_compact(b.input).size();
            }
          },
          block);
    }
  }
  return prose_bytes / 4 + call_bytes / 3;
}

}  // namespace quro::agent
