#include "quroui_extension/i18n_table.h"

#include "base/json.h"

namespace quroui::extension {

std::expected<std::map<std::string, std::string>, ExtensionError> parse_i18n_table(
    std::string_view text, std::string_view locale, std::string_view extension_name) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(ExtensionError::contribution_resolution(
        std::string(extension_name),
        "Invalid i18n JSON for locale '" + std::string(locale) + "': " + std::string(why)));
  };
  auto parsed = base::parse_json(text);
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->value.is_object()) {
    return fail("invalid type: " + base::describe_unexpected(parsed->value) + ", expected a map");
  }
  std::map<std::string, std::string> out;
  for (auto it = parsed->value.begin(); it != parsed->value.end(); ++it) {
    if (!it.value().is_string()) {
      return fail("invalid type: " + base::describe_unexpected(it.value()) + ", expected a string");
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace quroui::extension
