#include "quroui_team/mcp_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::team::mcp {
namespace {

TEST(McpFrameDecoder, CutsFramesWhateverTheSegments) {
  const std::string one = encode_frame_header(5) + "hello";
  const std::string empty = encode_frame_header(0);
  const std::string stream = one + empty + one;
  // Byte by byte, all at once, and in uneven pieces: the same frames.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    FrameDecoder decoder;
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t n = std::min(piece, stream.size() - at);
      std::string_view chunk(stream.data() + at, n);
      while (!chunk.empty()) {
        auto used = decoder.feed(chunk);
        ASSERT_TRUE(used.has_value());
        chunk.remove_prefix(*used);
        if (decoder.ready()) frames.push_back(decoder.take());
      }
      at += n;
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"hello", "", "hello"})) << "piece " << piece;
    EXPECT_FALSE(decoder.mid_frame());
  }
}

TEST(McpFrameDecoder, RefusesAnOversizedHeaderBeforeAnyPayload) {
  struct Case {
    std::string header;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string("\x00\xA0\x00\x00", 4), true},   // exactly 10 MiB
      {std::string("\x00\xA0\x00\x01", 4), false},  // one byte more
      {std::string("\x01\x31\x2D\x00", 4), false},  // 20,000,000
      {std::string("\xFF\xFF\xFF\xFF", 4), false},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder;
    // The payload bytes behind the header are not taken when it is refused.
    auto used = decoder.feed(c.header + "xyz");
    if (!c.accepted) {
      ASSERT_FALSE(used.has_value());
      EXPECT_EQ(used.error(), "frame too large (>10MB)");
      EXPECT_FALSE(decoder.feed("more").has_value()) << "a refused stream stays refused";
      continue;
    }
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, 7u);
    EXPECT_TRUE(decoder.mid_frame());
    const std::string rest(kMaxFramePayload - 3, 'a');
    ASSERT_EQ(decoder.feed(rest).value(), rest.size());
    ASSERT_TRUE(decoder.ready());
    EXPECT_EQ(decoder.take().size(), kMaxFramePayload);
  }
}

TEST(McpFrameDecoder, AHalfFrameIsNeverAPayload) {
  FrameDecoder decoder;
  ASSERT_EQ(decoder.feed(std::string("\x00\x00", 2)).value(), 2u);
  EXPECT_TRUE(decoder.mid_frame());
  EXPECT_FALSE(decoder.ready());
  ASSERT_EQ(decoder.feed(std::string("\x00\x04", 2) + "ab").value(), 4u);
  EXPECT_TRUE(decoder.mid_frame());
  EXPECT_FALSE(decoder.ready());
}

TEST(McpReadRequest, ReadsIdsAndRefusesWhatTheTcpEndpointCannotEcho) {
  struct Case {
    std::string payload;
    std::optional<std::uint64_t> id;  // when readable
    std::string error;                // empty when readable
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"x"})", 7, ""},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x"})", 18446744073709551615u, ""},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"x","params":null,"extra":[1]})", std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":"1","method":"x"})", std::nullopt,
       "invalid type: string \"1\", expected u64"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"x"})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":1,"method":"x"})", std::nullopt, "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt, "missing field `method`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"x"})", std::nullopt, "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":1,"a":2}})", 1, ""},
      {R"([1,2])", std::nullopt, "invalid type: sequence, expected struct JsonRpcRequest"},
  };
  for (const auto& c : cases) {
    auto req = read_request(c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(req.has_value()) << c.payload << ": " << req.error();
      EXPECT_EQ(req->id, c.id) << c.payload;
    } else {
      ASSERT_FALSE(req.has_value()) << c.payload;
      EXPECT_EQ(req.error(), c.error) << c.payload;
    }
  }
  EXPECT_FALSE(read_request("").has_value()) << "an empty payload is no request";
  auto with_params = read_request(R"({"jsonrpc":"1","id":3,"method":"m","params":{"k":true}})");
  ASSERT_TRUE(with_params.has_value());
  EXPECT_EQ(with_params->jsonrpc, "1");
  EXPECT_EQ(*with_params->params, (base::Json{{"k", true}}));
}

TEST(McpResponseText, KeepsMemberOrderAndLeavesTheAbsentHalfOut) {
  EXPECT_EQ(JsonRpcResponse::success(3, base::Json{{"b", 1}, {"a", 2}}).to_text(),
            R"({"jsonrpc":"2.0","id":3,"result":{"a":2,"b":1}})");
  EXPECT_EQ(JsonRpcResponse::failure(3, kMethodNotFound, "Unknown method: ping").to_text(),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Unknown method: ping"}})");
  EXPECT_EQ(JsonRpcResponse::failure(std::nullopt, kInvalidRequest, "bad \"x\"").to_text(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad \"x\""}})");
  EXPECT_EQ(base::dump_compact(initialize_result()),
            R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"quroui-team-mcp","version":"1.0.0"}})");
}

}  // namespace
}  // namespace quroui::team::mcp
