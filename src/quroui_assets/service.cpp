#include "quroui_assets/service.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>

#include "base/hex.h"
#include "base/http.h"
#include "quroui_assets/logo_assets.h"

namespace quroui::assets {

namespace {

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The lookup key of `path`, or nullopt when the path leaves the logos root.
std::optional<std::string> normalise(std::string_view path) {
  if (path.find_first_of("\\:") != std::string_view::npos) return std::nullopt;
  if (path.starts_with('/')) return std::nullopt;
  std::string key;
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!key.empty()) key.push_back('/');
      key.append(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

AssetError AssetError::PathEscape(std::string_view path) {
  return {Kind::PathEscape, fmt::format("Asset path escapes logos root: {}", path)};
}

common::ApiError AssetError::to_api_error() const {
  if (kind_ == Kind::NotFound) return common::ApiError::NotFound(message_);
  return common::ApiError::Forbidden(message_);
}

std::string_view content_type_for(std::string_view key) {
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"svg", "image/svg+xml"}, {"png", "image/png"},   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},   {"gif", "image/gif"},   {"webp", "image/webp"},
      {"ico", "image/x-icon"},  {"avif", "image/avif"},
  };
  for (const auto& e : kTypes) {
    if (base::http::iequals(e.ext, ext)) return e.type;
  }
  return "application/octet-stream";
}

std::expected<LogoAsset, AssetError> AssetService::get_logo(std::string_view path) const {
  auto key = normalise(path);
  if (!key) return std::unexpected(AssetError::PathEscape(path));
  auto bytes = LogoAssets::get(*key);
  if (!bytes) return std::unexpected(AssetError::NotFound());
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes->data(), bytes->size(), digest.data());
  LogoAsset asset;
  asset.bytes.assign(bytes->begin(), bytes->end());
  asset.content_type = std::string(content_type_for(*key));
  asset.etag = "\"" + base::hex_lower(digest) + "\"";
  return asset;
}

bool AssetService::etag_matches(std::optional<std::string_view> if_none_match,
                                std::string_view etag) {
  if (!if_none_match) return false;
  if (!visible_ascii(*if_none_match) || !visible_ascii(etag)) return false;
  std::string_view rest = *if_none_match;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace quroui::assets
