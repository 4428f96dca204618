// The one-line text of an error together with its causes, for log fields:
// "A: B: C" for an error A caused by B, itself caused by C.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

namespace quroui::common {

// Borrows an error's own text and its causes' texts, nearest cause first;
// both must outlive the ErrorChain. Formats with fmt ("{}") or text().
class ErrorChain {
 public:
  ErrorChain(std::string_view error, std::span<const std::string> causes)
      : error_(error), causes_(causes) {}

  // The error's text followed, for each cause from the nearest outward, by
  // ": " and that cause's text. Without causes, the error's text alone.
  std::string text() const {
    std::size_t size = error_.size();
    for (const std::string& cause : causes_) size += 2 + cause.size();
    std::string out;
    out.reserve(size);
    out.append(error_);
    for (const std::string& cause : causes_) {
      out.append(": ");
      out.append(cause);
    }
    return out;
  }

 private:
  std::string_view error_;
  std::span<const std::string> causes_;
};

}  // namespace quroui::common

template <>
struct fmt::formatter<quroui::common::ErrorChain> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quroui::common::ErrorChain& chain, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(chain.text(), ctx);
  }
};
