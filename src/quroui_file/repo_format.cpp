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

}  // namespace

std::optional<std::string> repository_object_format(std::string_view config_text) {
  std::optional<std::string> format;
  bool extensions = false;
  while (!config_text.empty()) {
    const std::size_t nl = config_text.find('\n');
    const std::string_view line = trimmed(config_text.substr(0, nl));
    config_text.remove_prefix(nl == std::string_view::npos ? config_text.size() : nl + 1);
    if (line.starts_with('[')) {
      // "[extensions]", possibly with a comment after it.
      const std::size_t close = line.find(']');
      extensions = close != std::string_view::npos &&
                   equals_folded(trimmed(line.substr(1, close - 1)), "extensions");
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!extensions || eq == std::string_view::npos) continue;
    if (equals_folded(trimmed(line.substr(0, eq)), "objectformat")) {
      format = std::string(trimmed(line.substr(eq + 1)));
    }
  }
  return format;
}

}  // namespace quroui::file
