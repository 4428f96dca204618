#include "quroui_extension/template.h"

#include <cstdlib>
#include <system_error>

#include "base/utf8.h"
#include "quroui_extension/contained_file.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileMarker = "@file:";

// The variable's value when it is set and valid UTF-8. A name getenv cannot
// ask for (holding NUL or "=") is never set.
const char* env_value(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) {
    return nullptr;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return nullptr;
  return value;
}

}  // namespace

std::expected<std::string, ExtensionError> resolve_env_templates(std::string_view text,
                                                                 bool strict) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t start = i + 2;
    const std::size_t close = text.find('}', start);
    const std::string_view name =
        close == std::string_view::npos ? text.substr(start) : text.substr(start, close - start);
    i = close == std::string_view::npos ? text.size() : close + 1;
    if (name.empty()) {
      out.append("${}");
      continue;
    }
    if (const char* value = env_value(name)) {
      out.append(value);
    } else if (strict) {
      return std::unexpected(ExtensionError::undefined_env_var(std::string(name)));
    }
  }
  return out;
}

std::expected<std::string, ExtensionError> resolve_file_reference(std::string_view text,
                                                                  const fs::path& extension_dir) {
  if (!text.starts_with(kFileMarker)) return std::string(text);
  const std::string_view rest = text.substr(kFileMarker.size());
  if (rest.empty()) {
    return std::unexpected(ExtensionError::file_reference_not_found("@file: with empty path"));
  }
  const fs::path joined = extension_dir / fs::path(rest);
  std::error_code ec;
  if (rest.find('\0') != std::string_view::npos || !fs::exists(joined, ec)) {
    return std::unexpected(ExtensionError::file_reference_not_found(display_path(joined)));
  }
  const fs::path dir = fs::canonical(extension_dir, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  const fs::path target = fs::canonical(joined, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  if (!lies_under(target, dir)) {
    return std::unexpected(ExtensionError::path_traversal(std::string(rest)));
  }
  return read_text_beneath(dir, target);
}

}  // namespace quroui::extension
