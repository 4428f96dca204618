// A blocking client of a team MCP TCP endpoint for tests and benchmarks: it
// speaks the length-prefixed frames (4-byte big-endian length, then one JSON
// text) byte by byte as a bridge process would, and can also send whatever
// raw bytes an attacker would. Loopback only.
//
//   support::FrameClient client(port);
//   client.send_json(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
//   std::optional<std::string> answer = client.read_frame(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support {

class FrameClient {
 public:
  // Connects to 127.0.0.1:`port`; `connected()` says whether it worked.
  explicit FrameClient(std::uint16_t port);
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Header and payload as two writes. False when the connection refused them.
  bool send_json(std::string_view payload);
  // Exactly these bytes.
  bool send_raw(std::string_view bytes);
  // The 4 header bytes announcing `length`.
  static std::string header(std::uint32_t length);

  // The next frame's payload; nothing when none came whole within `limit`
  // or the connection closed.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit);
  // Whether the server closed the connection (end of stream or reset)
  // within `limit`, without sending any byte first.
  bool closed_within(std::chrono::milliseconds limit);
  // Every byte until the server closes the connection (what came before a
  // reset included); nothing when it is still open after `limit`.
  std::optional<std::string> read_to_close(std::chrono::milliseconds limit);
  // Whether no byte arrived and the connection stayed open for `quiet`.
  bool silent_for(std::chrono::milliseconds quiet);

  // A request {"jsonrpc":"2.0","id":id,"method":method[,"params":params]}
  // sent and its answer read (5 s).
  std::optional<std::string> call(std::uint64_t id, std::string_view method,
                                  std::string_view params_json = {});

 private:
  enum class Wait { kData, kClosed, kTimeout };
  Wait read_some(std::string& out, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

}  // namespace support
