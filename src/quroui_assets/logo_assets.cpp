#include "quroui_assets/logo_assets.h"

#include <algorithm>
#include <cstddef>

namespace quroui::assets {

namespace detail {
struct EmbeddedLogo {
  std::string_view key;
  std::span<const unsigned char> bytes;
};
extern const EmbeddedLogo kEmbeddedLogos[];
extern const std::size_t kEmbeddedLogoCount;
}  // namespace detail

namespace {
std::span<const detail::EmbeddedLogo> table() {
  return {detail::kEmbeddedLogos, detail::kEmbeddedLogoCount};
}
}  // namespace

std::optional<std::span<const std::uint8_t>> LogoAssets::get(std::string_view path) {
  auto all = table();
  auto it =
      std::lower_bound(all.begin(), all.end(), path,
                       [](const detail::EmbeddedLogo& e, std::string_view k) { return e.key < k; });
  if (it == all.end() || it->key != path) return std::nullopt;
  return std::span<const std::uint8_t>(it->bytes.data(), it->bytes.size());
}

std::vector<std::string_view> LogoAssets::keys() {
  std::vector<std::string_view> out;
  for (const auto& e : table()) out.push_back(e.key);
  return out;
}

}  // namespace quroui::assets
