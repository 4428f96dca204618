#include "quroui_file/repo_format.h"

#include <cctype>

namespace quroui::file {

namespace {

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Calls `each(section, key, value)` for every "key = value" line, the
// section's name and the key trimmed; `section` is empty before the first
// section header.
template <class Each>
void for_each_setting(std::string_view config_text, Each each) {
  std::string_view section;
  while (!config_text.empty()) {
    const std::size_t nl = config_text.find('\n');
    const std::string_view line = trimmed(config_text.substr(0, nl));
    config_text.remove_prefix(nl == std::string_view::npos ? config_text.size() : nl + 1);
    if (line.starts_with('[')) {
      // "[extensions]", possibly with a comment after it.
      const std::size_t close = line.find(']');
      section =
          close != std::string_view::npos ? trimmed(line.substr(1, close - 1)) : std::string_view();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    each(section, trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
  }
}

std::string folded(std::string_view t) {
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> repository_object_format(std::string_view config_text) {
  std::optional<std::string> format;
  for_each_setting(
      config_text, [&](std::string_view section, std::string_view key, std::string_view value) {
        if (equals_folded(section, "extensions") && equals_folded(key, "objectformat")) {
          format = std::string(value);
        }
      });
  return format;
}

std::optional<std::string> unknown_repository_extension(std::string_view config_text) {
  bool versioned = false;
  std::optional<std::string> unknown;
  for_each_setting(
      config_text, [&](std::string_view section, std::string_view key, std::string_view value) {
        if (equals_folded(section, "core") && equals_folded(key, "repositoryformatversion")) {
          versioned = !value.empty() && value != "0";
        } else if (equals_folded(section, "extensions") && !unknown &&
                   !equals_folded(key, "objectformat") && !equals_folded(key, "noop")) {
          unknown = "extensions." + folded(key);
        }
      });
  if (!versioned) return std::nullopt;
  return unknown;
}

}  // namespace quroui::file
