// Cuts a stdio MCP server's output into lines as it arrives, without ever
// holding more than one line's limit of it: a server that writes an endless
// line (or one far longer than any message) is refused instead of growing
// this process's memory until the request's time limit.
//
//   LineFramer framer;
//   if (!framer.feed(chunk, [&](std::string_view line) { ... })) ... refused ...
//   if (auto last = framer.finish()) ...   // at the end of the output
//
// Lines end at line feeds; each is trimmed of Unicode white space and passed
// on unless empty. How the output is cut into chunks does not change which
// lines are passed on, nor whether and where the framer refuses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "quro_mcp/protocol.h"

namespace quro::mcp {

class LineFramer {
 public:
  explicit LineFramer(std::size_t limit = kMaxMessageBytes) : limit_(limit) {}

  // Passes each line that `bytes` completes to `on_line` (a view valid for
  // that call only). False once a line, finished or not, is longer than
  // the limit: the lines before it were passed on, nothing after it is, and
  // every later call is false too.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    if (refused_) return false;
    pending_.append(bytes);
    std::size_t start = 0;
    for (auto nl = pending_.find('\n', scanned_); nl != std::string::npos;
         nl = pending_.find('\n', start)) {
      if (nl - start > limit_) return refuse();
      auto line = base::trim_unicode(std::string_view(pending_).substr(start, nl - start));
      if (!line.empty()) on_line(line);
      start = nl + 1;
    }
    pending_.erase(0, start);
    scanned_ = pending_.size();
    if (pending_.size() > limit_) return refuse();
    return true;
  }

  // At the end of the output: the unfinished last line, trimmed, unless it
  // is empty (or the framer refused).
  std::optional<std::string> finish() {
    if (refused_) return std::nullopt;
    auto last = base::trim_unicode(pending_);
    if (last.empty()) return std::nullopt;
    return std::string(last);
  }

 private:
  bool refuse() {
    refused_ = true;
    pending_ = std::string();
    scanned_ = 0;
    return false;
  }

  std::size_t limit_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of `pending_` known to hold no line feed
  bool refused_ = false;
};

}  // namespace quro::mcp
