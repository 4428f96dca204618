// The request reader of the team MCP HTTP endpoint (http_endpoint.h): pure
// code over bytes, so the fuzz target `team_mcp_http_requests` checks it.
// A request is its head up to the first empty line and a body of the
// head's Content-Length bytes (none without the header); head and body
// together may not exceed kMaxHttpMcpRequest bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quroui::team::mcp {

inline constexpr std::size_t kMaxHttpMcpRequest = 65'536;

// Cuts one request out of the bytes of a connection.
class HttpMcpRequestReader {
 public:
  enum class State { NeedMore, Complete, TooLarge, BadHead };

  // Takes more bytes; bytes after a complete request are ignored.
  State feed(std::string_view bytes);
  State state() const { return state_; }

  // The value of the first header line named `name` (ASCII case-insensitive),
  // trimmed; none when no line names it. Only meaningful once Complete.
  std::optional<std::string> header(std::string_view name) const;
  std::string_view body() const;

 private:
  std::string bytes_;
  std::size_t head_end_ = 0;  // past the empty line, once found
  std::size_t body_size_ = 0;
  State state_ = State::NeedMore;
};

}  // namespace quroui::team::mcp
