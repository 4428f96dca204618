// For readers that take a parsed list of platform events apart and read the
// elements one by one, so that one unreadable element costs only itself.
#pragma once

#include <string_view>

#include "base/json.h"

namespace quroui::channel::plugins {

// The first key given twice inside the object at JSON pointer `pointer` or
// any value below it; null when none (the element reads as if alone).
inline const base::DuplicateKey* first_duplicate_within(const base::ParsedJson& parsed,
                                                        std::string_view pointer) {
  for (const auto& d : parsed.duplicates) {
    const std::string_view at = d.object_pointer;
    if (at.starts_with(pointer) && (at.size() == pointer.size() || at[pointer.size()] == '/')) {
      return &d;
    }
  }
  return nullptr;
}

}  // namespace quroui::channel::plugins
