// An extension's translation file for one locale: one JSON object whose
// members are all strings (a key given twice keeps its last text), only
// white space after it.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "quroui_extension/error.h"

namespace quroui::extension {

// The table, or ContributionResolution for `extension_name` with "Invalid
// i18n JSON for locale '<locale>': <reason>".
std::expected<std::map<std::string, std::string>, ExtensionError> parse_i18n_table(
    std::string_view text, std::string_view locale, std::string_view extension_name);

}  // namespace quroui::extension
