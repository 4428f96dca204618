// Comparison of paths by their components, the way users read them:
// "/data", "/data/" and "/data/./" name the same place, while ".." and links
// are left alone (no file-system access).
#pragma once

#include <filesystem>

namespace quroui::runtime {

// True when `a` and `b` have the same components once repeated separators, a
// trailing separator and "." components after the first are ignored.
inline bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto next = [](std::filesystem::path::const_iterator it,
                 std::filesystem::path::const_iterator end, bool first) {
    while (it != end && (it->empty() || (!first && *it == "."))) ++it;
    return it;
  };
  auto ai = next(a.begin(), a.end(), true);
  auto bi = next(b.begin(), b.end(), true);
  bool first = true;
  while (ai != a.end() && bi != b.end()) {
    if (*ai != *bi) return false;
    first = false;
    ai = next(++ai, a.end(), first);
    bi = next(++bi, b.end(), first);
  }
  return ai == a.end() && bi == b.end();
}

}  // namespace quroui::runtime
