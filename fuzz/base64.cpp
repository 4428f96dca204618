// Standard Base64, read strictly: a text that decodes is exactly the encoding
// of what it decodes to, and any bytes survive encoding and decoding.
#include "quroui_common/base64.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quroui::common::base64_decode;
  using quroui::common::base64_encode;

  auto decoded = base64_decode(fuzz::as_text(data, size));
  if (decoded) {
    fuzz::require(base64_encode(*decoded) == fuzz::as_text(data, size),
                  "a text that decodes is the encoding of its bytes");
  } else {
    fuzz::require(!decoded.error().empty(), "a refused text says why");
  }

  const std::string encoded = base64_encode(std::span<const std::uint8_t>(data, size));
  fuzz::require(encoded.size() % 4 == 0, "an encoding is whole groups of four");
  auto back = base64_decode(encoded);
  fuzz::require(back.has_value(), "an encoding decodes");
  fuzz::require(std::vector<std::uint8_t>(data, data + size) == *back,
                "an encoding decodes to the same bytes");
  return 0;
}
