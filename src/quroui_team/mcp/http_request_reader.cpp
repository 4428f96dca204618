#include "quroui_team/mcp/http_request_reader.h"

#include <charconv>

#include "base/utf8.h"

namespace quroui::team::mcp {
namespace {
namespace http_reader_impl {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace http_reader_impl
}  // namespace

HttpMcpRequestReader::State HttpMcpRequestReader::feed(std::string_view bytes) {
  using namespace http_reader_impl;
  if (state_ != State::NeedMore) return state_;
  const std::size_t room = kMaxHttpMcpRequest - bytes_.size();
  const bool overflow = bytes.size() > room;
  bytes_.append(bytes.substr(0, room));
  if (head_end_ == 0) {
    const std::size_t end = bytes_.find(kHeadEnd);
    if (end == std::string::npos) {
      if (overflow || bytes_.size() == kMaxHttpMcpRequest) state_ = State::TooLarge;
      return state_;
    }
    head_end_ = end + kHeadEnd.size();
    if (auto length = header("content-length")) {
      std::size_t value = 0;
      const char* first = length->data();
      const char* last = first + length->size();
      auto [ptr, ec] = std::from_chars(first, last, value);
      if (ec != std::errc() || ptr != last || length->empty()) {
        state_ = State::BadHead;
        return state_;
      }
      if (value > kMaxHttpMcpRequest - head_end_) {
        state_ = State::TooLarge;
        return state_;
      }
      body_size_ = value;
    }
  }
  if (bytes_.size() - head_end_ >= body_size_) {
    state_ = State::Complete;
  } else if (overflow) {
    state_ = State::TooLarge;
  }
  return state_;
}

std::optional<std::string> HttpMcpRequestReader::header(std::string_view name) const {
  std::string_view head = std::string_view(bytes_).substr(0, head_end_);
  // The request line is no header.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    pos += 2;
    const std::size_t line_end = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, line_end - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        http_reader_impl::ascii_iequals(line.substr(0, colon), name))
      return std::string(base::trim_unicode(line.substr(colon + 1)));
    pos = line_end;
  }
  return std::nullopt;
}

std::string_view HttpMcpRequestReader::body() const {
  return std::string_view(bytes_).substr(head_end_, body_size_);
}

}  // namespace quroui::team::mcp
