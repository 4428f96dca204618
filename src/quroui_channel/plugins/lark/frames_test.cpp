#include "quroui_channel/plugins/lark/frames.h"

#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>
#include <nlohmann/json.hpp>

#include "support/lark_mock.h"

namespace quroui::channel::lark {
namespace {

using namespace std::chrono_literals;

std::string lark_b64(std::string_view bytes) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}
std::string lark_unb64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::decoded_size(text.size()), '\0');
  out.resize(b64::decode(out.data(), text.data(), text.size()).first);
  return out;
}

PbFrame lark_data_frame() {
  PbFrame f;
  f.seq_id = 11;
  f.log_id = 22;
  f.service = 42;
  f.method = kLarkDataFrame;
  f.headers = {
      {"type", "event"}, {"message_id", "m1"}, {"trace_id", "t1"}, {"sum", "1"}, {"seq", "0"}};
  f.payload = R"({"schema":"2.0"})";
  f.log_id_new = "ln";
  return f;
}

// The platform's schema marks SeqID, LogID, service and method required:
// a ping carries all four although three are zero (the platform's own
// decoder refuses it otherwise, "missing required 'SeqID'").
TEST(LarkFrames, PingForServiceSevenCarriesEveryRequiredField) {
  const std::string bytes = encode_frame(build_ping_frame(7));
  const std::string expected = std::string("\x08\x00\x10\x00\x18\x07\x20\x00", 8) +
                               std::string("\x2A\x0C\x0A\x04", 4) + "type" + "\x12\x04" + "ping";
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_EQ(encoded_frame_size(build_ping_frame(7)), 22u);
  // A header's empty key and value are written all the same.
  PbFrame empty_header;
  empty_header.headers.push_back({"", ""});
  EXPECT_EQ(encode_frame(empty_header),
            std::string("\x08\x00\x10\x00\x18\x00\x20\x00\x2A\x04\x0A\x00\x12\x00", 14));
}

TEST(LarkFrames, AckEchoesIdentityAndThreeHeadersInOrder) {
  // trace_id before message_id here: the received order is kept.
  PbFrame in = lark_data_frame();
  std::swap(in.headers[1], in.headers[2]);
  const PbFrame ack = build_ack_frame(in);
  EXPECT_EQ(ack.method, kLarkDataFrame);
  EXPECT_EQ(ack.seq_id, 11u);
  EXPECT_EQ(ack.log_id, 22u);
  EXPECT_EQ(ack.service, 42);
  EXPECT_EQ(ack.log_id_new, "ln");
  EXPECT_EQ(ack.headers,
            (std::vector<PbHeader>{
                {"type", "event"}, {"trace_id", "t1"}, {"message_id", "m1"}, {"biz_rt", "0"}}));
  EXPECT_EQ(ack.payload, R"({"code":200})");
  EXPECT_TRUE(ack.payload_encoding.empty());
  EXPECT_TRUE(ack.payload_type.empty());
}

TEST(LarkFrames, EncodeDecodeRoundTripsAndSizesExactly) {
  std::vector<PbFrame> frames = {lark_data_frame(), build_ping_frame(0), PbFrame{}};
  PbFrame negative = build_ping_frame(-3);
  negative.method = -1;
  negative.seq_id = ~std::uint64_t{0};
  negative.headers.push_back({"", ""});  // written although both are empty
  negative.payload = std::string("\0\xff", 2);
  frames.push_back(negative);
  for (const auto& f : frames) {
    const std::string bytes = encode_frame(f);
    EXPECT_EQ(bytes.size(), encoded_frame_size(f));
    auto back = decode_frame(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, f);
  }
  // A negative int32 is a 10-byte varint: key + 10, after SeqID and LogID.
  EXPECT_EQ(encode_frame(build_ping_frame(-1)).substr(4, 11),
            std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
}

TEST(LarkFrames, DecodeFollowsTheWireRules) {
  // Unknown fields of every wire type are skipped, a repeated scalar keeps
  // the last value.
  const std::string unknown = std::string("\x50\x05", 2) +                    // 10: varint
                              std::string("\x59", 1) + std::string(8, 'x') +  // 11: fixed64
                              std::string("\x65", 1) + std::string(4, 'y') +  // 12: fixed32
                              std::string("\x6A\x01z", 3) +                   // 13: bytes
                              std::string("\x73\x08\x01\x74", 4) +            // 14: group
                              std::string("\x18\x01\x18\x02", 4);
  auto f = decode_frame(unknown);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->service, 2);
}

TEST(LarkFrames, DecodeErrorsNameWhereTheyHappened) {
  const std::string prefix = "failed to decode Protobuf message: ";
  std::string deep_group;
  for (int i = 0; i < 101; ++i) deep_group += "\x73";  // 14: start group, nested
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\x08", 1), "PbFrame.seq_id: invalid varint"},
      {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11),
       "PbFrame.seq_id: invalid varint"},
      {std::string("\xff", 1), "invalid varint"},
      {std::string("\x00", 1), "invalid tag value: 0"},
      {std::string("\x0F", 1), "invalid wire type value: 7"},
      {std::string("\x0A\x00", 2),
       "PbFrame.seq_id: invalid wire type: LengthDelimited (expected Varint)"},
      {std::string("\x28\x01", 2),
       "PbFrame.headers: invalid wire type: Varint (expected LengthDelimited)"},
      {std::string("\x2A\x03\x0A\x01\xff", 5),
       "PbHeader.key: PbFrame.headers: invalid string value: data is not UTF-8 encoded"},
      {std::string("\x2A\x02\x10\x01", 4),
       "PbHeader.value: PbFrame.headers: invalid wire type: Varint (expected LengthDelimited)"},
      {std::string("\x42\x05"
                   "ab",
                   4),
       "PbFrame.payload: buffer underflow"},
      {std::string("\x4A\x01\xc3", 3),
       "PbFrame.log_id_new: invalid string value: data is not UTF-8 encoded"},
      {deep_group, "recursion limit reached"},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.bytes);
    ASSERT_FALSE(f.has_value()) << c.error;
    EXPECT_EQ(f.error(), prefix + c.error);
  }
}

TEST(LarkFrames, ServiceIdFromTheAddressQuery) {
  const struct {
    std::string_view url;
    std::int32_t id;
  } cases[] = {
      {"wss://x/ws?device_id=7&service_id=42", 42},
      {"wss://x/ws?service_id=abc&service_id=9", 9},
      {"wss://x/ws?service_id=+5", 5},
      {"wss://x/ws?service_id=-5", -5},
      {"wss://x/ws?service_id=+-5", 0},
      {"wss://x/ws?service_id=99999999999", 0},
      {"wss://x/ws", 0},
      {"wss://x/ws?Service_id=3", 0},
      {"wss://x/ws?a=1?service_id=4", 0},
      {"wss://x/ws?service_id", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_service_id(c.url), c.id) << c.url;
}

TEST(LarkFrames, ControlFramesGiveTheNextPingInterval) {
  auto pong = [](std::string payload) {
    PbFrame f;
    f.headers = {{"type", "pong"}};
    f.payload = std::move(payload);
    return f;
  };
  EXPECT_EQ(
      handle_control_frame(pong(
          R"({"PingInterval":90,"ReconnectCount":3,"ReconnectInterval":5,"ReconnectNonce":1})")),
      std::optional<std::uint64_t>(90));
  EXPECT_EQ(
      handle_control_frame(pong(
          R"({"PingInterval":0,"ReconnectCount":3,"ReconnectInterval":5,"ReconnectNonce":1})")),
      std::optional<std::uint64_t>(0));
  // All four keys are required.
  EXPECT_EQ(
      handle_control_frame(pong(R"({"PingInterval":90,"ReconnectCount":3,"ReconnectInterval":5})")),
      std::nullopt);
  EXPECT_EQ(handle_control_frame(pong("")), std::nullopt);
  EXPECT_EQ(handle_control_frame(pong("not json")), std::nullopt);
  EXPECT_EQ(handle_control_frame(build_ping_frame(1)), std::nullopt);
  EXPECT_EQ(handle_control_frame(PbFrame{}), std::nullopt);
}

TEST(LarkFrames, FragmentNumbers) {
  EXPECT_EQ(fragment_number(std::nullopt, 1), 1u);
  EXPECT_EQ(fragment_number("", 1), 1u);
  EXPECT_EQ(fragment_number("abc", 1), 1u);
  EXPECT_EQ(fragment_number("-2", 1), 1u);
  EXPECT_EQ(fragment_number("+3", 1), 3u);
  EXPECT_EQ(fragment_number("4000000000", 1), 4000000000u);
  EXPECT_EQ(fragment_number("x", 0), 0u);
}

TEST(LarkFragmentCache, JoinsPartsInSlotOrder) {
  FragmentCache cache;
  const auto t0 = FragmentCache::Clock::time_point{} + 1000s;
  EXPECT_EQ(cache.push("m", 3, 2, "C", t0), std::nullopt);
  EXPECT_EQ(cache.push("m", 3, 0, "a", t0), std::nullopt);
  EXPECT_EQ(cache.push("m", 3, 0, "A", t0), std::nullopt);        // replaces "a"
  EXPECT_EQ(cache.push("m", 9, 5, "ignored", t0), std::nullopt);  // seq beyond the entry's 3
  EXPECT_EQ(cache.push("m", 3, 1, "B", t0), std::optional<std::string>("ABC"));
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.held_bytes(), 0u);
  EXPECT_EQ(cache.push("", 1, 0, "whole", t0), std::optional<std::string>("whole"));
  EXPECT_EQ(cache.push("z", 0, 0, "x", t0), std::optional<std::string>(""));
}

TEST(LarkFragmentCache, BoundsAndExpiry) {
  FragmentCache cache;
  const auto t0 = FragmentCache::Clock::time_point{} + 1000s;
  // An absurd count is dropped before anything is allocated for it.
  EXPECT_EQ(cache.push("huge", 4000000000u, 0, "p", t0), std::nullopt);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.push("max", kLarkMaxFragments, 0, "p", t0), std::nullopt);
  EXPECT_EQ(cache.entries(), 1u);
  // Bytes held are bounded across entries.
  const std::string big(kLarkMaxFragmentBytes / 2, 'b');
  EXPECT_EQ(cache.push("b1", 2, 0, big, t0), std::nullopt);
  EXPECT_EQ(cache.push("b2", 2, 0, big, t0), std::nullopt);  // would pass the bound: dropped
  EXPECT_LE(cache.held_bytes(), kLarkMaxFragmentBytes);
  EXPECT_EQ(cache.push("b1", 2, 1, "!", t0), std::optional<std::string>(big + "!"));
  cache.evict_expired(t0 + 299s);
  EXPECT_EQ(cache.entries(), 2u);  // "max" and the entry b2 made
  cache.evict_expired(t0 + 300s);
  EXPECT_EQ(cache.entries(), 0u);
  EXPECT_EQ(cache.held_bytes(), 0u);
}

// The same bytes through protobufjs: its frames decode here to the same
// fields, and ours decode there.
TEST(LarkFrames, AgreesWithProtobufjs) {
  auto mock = testkit::LarkMock::start(QUROUI_SOURCE_DIR);
  if (!mock) GTEST_SKIP() << "node, ws or protobufjs is not installed";
  const nlohmann::json theirs = nlohmann::json::parse(R"({
      "seq_id": "18446744073709551615", "log_id": "5", "service": -7, "method": 1,
      "headers": [["type", "event"], ["message_id", "m\u00e9"], ["", ""]],
      "payload_encoding": "json", "payload_type": "t", "payload": "{\"a\":1}",
      "log_id_new": "n"})");
  auto encoded = mock->control("encode", {{"frame", theirs}});
  auto ours = decode_frame(lark_unb64(encoded.at("b64").get<std::string>()));
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(ours->seq_id, ~std::uint64_t{0});
  EXPECT_EQ(ours->log_id, 5u);
  EXPECT_EQ(ours->service, -7);
  EXPECT_EQ(ours->method, 1);
  EXPECT_EQ(ours->headers,
            (std::vector<PbHeader>{{"type", "event"}, {"message_id", "m\u00e9"}, {"", ""}}));
  EXPECT_EQ(ours->payload_encoding, "json");
  EXPECT_EQ(ours->payload_type, "t");
  EXPECT_EQ(ours->payload, "{\"a\":1}");
  EXPECT_EQ(ours->log_id_new, "n");
  // protobufjs writes the same fields the same way.
  EXPECT_EQ(encode_frame(*ours), lark_unb64(encoded.at("b64").get<std::string>()));

  const PbFrame ack = build_ack_frame(*ours);
  auto decoded = mock->control("decode", {{"b64", lark_b64(encode_frame(ack))}});
  ASSERT_TRUE(decoded.contains("frame")) << decoded.dump();
  const auto& f = decoded["frame"];
  EXPECT_EQ(f["seq_id"], "18446744073709551615");
  EXPECT_EQ(f["service"], -7);
  EXPECT_EQ(f["method"], 1);
  EXPECT_EQ(f["headers"],
            nlohmann::json::parse(R"([["type","event"],["message_id","m\u00e9"],["biz_rt","0"]])"));
  EXPECT_EQ(f["payload"], "{\"code\":200}");
  EXPECT_EQ(f["log_id_new"], "n");
  auto ping = mock->control("decode", {{"b64", lark_b64(encode_frame(build_ping_frame(7)))}});
  EXPECT_EQ(ping["frame"]["service"], 7);
  EXPECT_EQ(ping["frame"]["headers"], nlohmann::json::parse(R"([["type","ping"]])"));
}

}  // namespace
}  // namespace quroui::channel::lark
