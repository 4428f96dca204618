// Lookup of the embedded logos with their content type and a content-addressed
// ETag.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_common/error.h"

namespace quroui::assets {

// A logo ready to serve.
struct LogoAsset {
  std::vector<std::uint8_t> bytes;  // an owned copy
  std::string content_type;         // "image/svg+xml", "image/png", …
  std::string etag;                 // "\"<sha-256 hex>\"", a strong validator
};

class AssetError {
 public:
  enum class Kind { NotFound, PathEscape };

  static AssetError NotFound() { return {Kind::NotFound, "Logo asset not found"}; }
  // "Asset path escapes logos root: {path as received}".
  static AssetError PathEscape(std::string_view path);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // 404 "Logo asset not found"; 403 forbidden (the detail stays in the log
  // text, the client sees the fixed public text).
  common::ApiError to_api_error() const;

 private:
  AssetError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

class AssetService {
 public:
  // The logo at `path`: "." components and repeated slashes are dropped;
  // a backslash, a colon, a ".." component, a leading slash or a path of
  // nothing but "." is PathEscape; an unknown key NotFound.
  std::expected<LogoAsset, AssetError> get_logo(std::string_view path) const;

  // True when an If-None-Match value names `etag` (byte for byte, among its
  // comma-separated items) or is "*". Weak validators never match.
  static bool etag_matches(std::optional<std::string_view> if_none_match, std::string_view etag);
};

// "image/svg+xml" for .svg, "image/png" for .png, a few more image types,
// else "application/octet-stream".
std::string_view content_type_for(std::string_view key);

}  // namespace quroui::assets
