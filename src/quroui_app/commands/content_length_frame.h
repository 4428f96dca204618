// The Content-Length framing of the agent side of `mcp-bridge` (the base
// protocol of the Language Server Protocol): header lines ending in "\n",
// closed by a line that is empty once trimmed, then exactly Content-Length
// bytes of body. Pure code over bytes, so that the fuzz target
// `mcp_bridge_frames` can drive it.
//
// Only a line that, trimmed, starts with exactly "Content-Length:" counts;
// its trimmed rest is "+"? digits fitting 64 bits, and a later one replaces
// an earlier one. Other header lines are ignored. Limits, so that no input
// can make the reader hold more than one bounded message: a header line at
// most 8,192 bytes with its "\n", the header block at most 16,384 bytes,
// at most 64 non-empty header lines, the header block valid UTF-8, the body
// at most 10,485,760 bytes (a larger length is refused before any body
// byte is taken).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellixcore::commands {

inline constexpr std::size_t kContentLengthMaxLine = 8192;
inline constexpr std::size_t kContentLengthMaxHeader = 16384;
inline constexpr std::size_t kContentLengthMaxHeaderLines = 64;
inline constexpr std::uint64_t kContentLengthMaxBody = 10 * 1024 * 1024;

enum class ContentLengthFault { kFrameInvalid, kFrameTooLarge };

class ContentLengthDecoder {
 public:
  // Takes bytes up to the end of the current message at most and says how
  // many it took. After a fault the decoder is dead.
  std::expected<std::size_t, ContentLengthFault> feed(std::string_view bytes);
  bool ready() const { return ready_; }
  // The body of the message that is ready; the next message begins.
  std::string take();
  // Some byte of a message not yet complete has been taken.
  bool mid_message() const { return !ready_ && (started_ || in_body_); }
  // Whether the message in progress is past its header block.
  bool in_body() const { return in_body_; }

 private:
  std::expected<void, ContentLengthFault> end_line();

  std::string line_;
  std::size_t header_bytes_ = 0;
  std::size_t header_lines_ = 0;
  std::optional<std::uint64_t> length_;
  bool started_ = false;
  bool in_body_ = false;
  bool ready_ = false;
  bool dead_ = false;
  std::string body_;
};

// "Content-Length: <n>\r\n\r\n" for a body of `size` bytes.
std::string content_length_header(std::size_t size);

}  // namespace pellixcore::commands
