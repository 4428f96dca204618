#include "quroui_file/lfs_pointer.h"

#include <fmt/format.h>

#include <charconv>

namespace quroui::file {

namespace {

constexpr std::string_view kVersion = "https://git-lfs.github.com/spec/v1";
constexpr std::string_view kLegacyVersion = "https://hawser.github.com/spec/v1";

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "ext-<digit>-<name>": the name of letters and digits.
bool is_extension_key(std::string_view key) {
  if (key.size() < 7 || !key.starts_with("ext-") || key[4] < '0' || key[4] > '9' || key[5] != '-') {
    return false;
  }
  for (char c : key.substr(6)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

bool is_sha256_value(std::string_view value) {
  return value.size() == 7 + 64 && value.starts_with("sha256:") && is_lower_hex(value.substr(7));
}

}  // namespace

std::optional<LfsPointer> parse_lfs_pointer(std::string_view text) {
  if (text.empty() || text.size() > kLfsPointerMaxSize) return std::nullopt;
  // git-lfs trims the text before it reads the lines: the last line
  // feed may be missing.
  std::string terminated;
  if (text.back() != '\n') {
    terminated = std::string(text) + '\n';
    text = terminated;
  }
  LfsPointer pointer;
  bool have_oid = false;
  bool have_size = false;
  bool first = true;
  std::string_view previous_key;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (first) {
      if (key != "version" || (value != kVersion && value != kLegacyVersion)) return std::nullopt;
      first = false;
      continue;
    }
    // After the version, every key once and in name order.
    if (!previous_key.empty() && key <= previous_key) return std::nullopt;
    previous_key = key;
    if (key == "oid") {
      if (!is_sha256_value(value)) return std::nullopt;
      pointer.oid = std::string(value.substr(7));
      have_oid = true;
    } else if (key == "size") {
      if (value.empty() || (value.size() > 1 && value.front() == '0')) return std::nullopt;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pointer.size);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
      have_size = true;
    } else if (is_extension_key(key)) {
      if (!is_sha256_value(value)) return std::nullopt;
      pointer.has_extensions = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_oid || !have_size) return std::nullopt;
  return pointer;
}

std::string lfs_pointer_text(std::string_view oid, std::uint64_t size) {
  return fmt::format("version {}\noid sha256:{}\nsize {}\n", kVersion, oid, size);
}

}  // namespace quroui::file
