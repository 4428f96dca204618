// The logo images compiled into the executable (model providers, cloud
// platforms, agent tools, brands), looked up by their relative path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quroui::assets {

class LogoAssets {
 public:
  // The file stored under exactly `path` (forward slashes, no leading
  // slash, case-sensitive).
  static std::optional<std::span<const std::uint8_t>> get(std::string_view path);
  // Every key, sorted.
  static std::vector<std::string_view> keys();
};

}  // namespace quroui::assets
