#include "quroui_app/commands/content_length_frame.h"

#include <limits>
#include <utility>

#include "base/utf8.h"

namespace pellixcore::commands {
namespace {

constexpr std::string_view kContentLengthKey = "Content-Length:";

std::string_view content_length_trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> content_length_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string content_length_header(std::size_t size) {
  return "Content-Length: " + std::to_string(size) + "\r\n\r\n";
}

std::expected<void, ContentLengthFault> ContentLengthDecoder::end_line() {
  header_bytes_ += line_.size();
  if (header_bytes_ > kContentLengthMaxHeader || !base::is_valid_utf8(line_)) {
    return std::unexpected(ContentLengthFault::kFrameInvalid);
  }
  const std::string_view line = content_length_trim(line_);
  if (line.empty()) {
    if (!length_) return std::unexpected(ContentLengthFault::kFrameInvalid);
    if (*length_ > kContentLengthMaxBody)
      return std::unexpected(ContentLengthFault::kFrameTooLarge);
    in_body_ = true;
    body_.reserve(static_cast<std::size_t>(*length_));
    if (*length_ == 0) ready_ = true;
  } else {
    if (++header_lines_ > kContentLengthMaxHeaderLines) {
      return std::unexpected(ContentLengthFault::kFrameInvalid);
    }
    if (line.starts_with(kContentLengthKey)) {
      auto value = content_length_value(content_length_trim(line.substr(kContentLengthKey.size())));
      if (!value) return std::unexpected(ContentLengthFault::kFrameInvalid);
      length_ = value;
    }
  }
  line_.clear();
  return {};
}

std::expected<std::size_t, ContentLengthFault> ContentLengthDecoder::feed(std::string_view bytes) {
  if (dead_) return std::unexpected(ContentLengthFault::kFrameInvalid);
  std::size_t taken = 0;
  while (taken < bytes.size() && !ready_) {
    const std::string_view rest = bytes.substr(taken);
    started_ = true;
    if (in_body_) {
      const std::size_t want = static_cast<std::size_t>(*length_) - body_.size();
      const std::size_t n = std::min(want, rest.size());
      body_.append(rest.substr(0, n));
      taken += n;
      if (body_.size() == *length_) ready_ = true;
      continue;
    }
    const std::size_t nl = rest.find('\n');
    const std::size_t part = nl == std::string_view::npos ? rest.size() : nl + 1;
    if (line_.size() + part > kContentLengthMaxLine ||
        (nl == std::string_view::npos && line_.size() + part == kContentLengthMaxLine)) {
      // Too long already, or this long without its "\n", which would make
      // it longer still.
      dead_ = true;
      return std::unexpected(ContentLengthFault::kFrameInvalid);
    }
    line_.append(rest.substr(0, part));
    taken += part;
    if (nl != std::string_view::npos) {
      if (auto ended = end_line(); !ended) {
        dead_ = true;
        return std::unexpected(ended.error());
      }
    }
  }
  return taken;
}

std::string ContentLengthDecoder::take() {
  std::string out = std::move(body_);
  body_.clear();
  line_.clear();
  header_bytes_ = 0;
  header_lines_ = 0;
  length_.reset();
  started_ = false;
  in_body_ = false;
  ready_ = false;
  return out;
}

}  // namespace pellixcore::commands
