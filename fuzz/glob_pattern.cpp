// The Glob tool's pattern compiler and path matcher: any pattern text and
// any path, never a crash and no runaway matching.
//
// Input: the pattern, a NUL byte, the path.
// Properties: a compile error names one of the three messages at a position
// inside the pattern; a pattern without wildcard characters matches its own
// text; "**" matches every relative path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_tools/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quro::tools::GlobPattern;
  const auto [pattern, path] = fuzz::split_at(fuzz::as_text(data, size), '\0');
  auto compiled = GlobPattern::compile(pattern);
  if (!compiled) {
    const auto& error = compiled.error();
    fuzz::require(error.message == quro::tools::kGlobErrorWildcards ||
                      error.message == quro::tools::kGlobErrorRecursive ||
                      error.message == quro::tools::kGlobErrorRange,
                  "the error is one of the three messages");
    fuzz::require(error.position < pattern.size(), "the error position lies inside the pattern");
    return 0;
  }
  (void)compiled->matches(path);
  if (pattern.find_first_of("*?[") == std::string_view::npos) {
    fuzz::require(compiled->matches(pattern), "a literal pattern matches its own text");
  }
  if (!path.starts_with('/')) {
    fuzz::require(GlobPattern::compile("**")->matches(path), "** matches every relative path");
  }
  return 0;
}
