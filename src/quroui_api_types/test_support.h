// Helpers shared by the record tests of this component.
#pragma once

#include <string>
#include <string_view>

#include "base/record.h"

namespace quroui::api_types::testing {

// "<ok>" when `text` reads as T, else the reader's message.
template <class T>
std::string read_outcome(std::string_view text) {
  auto r = base::read_json<T>(text);
  return r ? "<ok>" : r.error().message;
}

// The same for a value already parsed (a stored `extra`).
template <class T>
std::string read_value_outcome(std::string_view text) {
  auto r = base::read_value<T>(base::Json::parse(text));
  return r ? "<ok>" : r.error().message;
}

// A record turned into a JSON value, as compact text (keys sorted).
template <class T>
std::string value_text(const T& record) {
  return base::dump_compact(base::to_value(record));
}

}  // namespace quroui::api_types::testing
