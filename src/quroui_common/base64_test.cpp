#include "quroui_common/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace quroui::common {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648 section 10 vectors, plus bytes that use "+" and "/".
TEST(Base64, EncodesAndDecodesStandardVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {{0x00, 0x00, 0x00, 0xFF}, "AAAA/w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value()) << i;
    ASSERT_EQ(*decoded, bytes) << i;
  }
}

TEST(Base64, RefusesAnythingTheEncoderWouldNotWrite) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"Zm9-", "Invalid symbol 45, offset 3."},       // URL-safe "-"
      {"Zm9_", "Invalid symbol 95, offset 3."},       // URL-safe "_"
      {"Zm9v Yg==", "Invalid symbol 32, offset 4."},  // blank
      {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
      {"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zg=a", "Invalid symbol 61, offset 2."},      // "=" before the end
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // concatenated encodings
      {"Zg=\n", "Invalid symbol 10, offset 3."},     // foreign byte named before "="
      {"Zm9v\xC3\xA9", "Invalid symbol 195, offset 4."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},  // padding missing
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg===", "Invalid padding"},  // padding extra
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // "f" with non-zero spare bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << testing::PrintToString(c.text);
    EXPECT_EQ(decoded.error(), c.error) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace quroui::common
