#include "quroui_runtime/env_references.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

namespace quroui::runtime {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> process_env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_env_reference_name(std::string_view name) {
  return !name.empty() && is_name_start(name.front()) && std::ranges::all_of(name, is_name_char);
}

std::string env_reference(std::string_view name, const std::optional<std::string>& fallback) {
  if (!fallback) return fmt::format("${{{}}}", name);
  return fmt::format("${{{}:-{}}}", name, *fallback);
}

std::string unset_env_reason(const std::vector<std::string>& names) {
  if (names.size() == 1) return fmt::format("environment variable {} is not set", names.front());
  return fmt::format("environment variables {} are not set", fmt::join(names, ", "));
}

std::expected<std::string, std::string> expand_env_references(std::string_view text,
                                                              const EnvLookup& env) {
  std::string out;
  std::vector<std::string> unset;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("${", i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::size_t close = text.find('}', open + 2);
    const std::string_view inner = close == std::string_view::npos
                                       ? std::string_view{}
                                       : text.substr(open + 2, close - open - 2);
    const std::size_t sep = inner.find(":-");
    const std::string name(inner.substr(0, sep));
    if (!is_env_reference_name(name)) {
      // Not a reference: the "$" stands for itself.
      out.push_back('$');
      i = open + 1;
      continue;
    }
    i = close + 1;
    std::optional<std::string> value = env(name);
    if (value && !value->empty()) {
      out += *value;
    } else if (sep != std::string_view::npos) {
      out.append(inner.substr(sep + 2));
    } else if (value) {
      // Set and empty, without a default: the empty value.
    } else if (std::ranges::find(unset, name) == unset.end()) {
      unset.push_back(name);
    }
  }
  if (!unset.empty()) return std::unexpected(unset_env_reason(unset));
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace quroui::runtime
