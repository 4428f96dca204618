// Preview pages and redirect targets of the office tool's watch server, as
// the proxy rewrites them.
//
// Properties: the guarded page is the page's text (invalid UTF-8 replaced)
// with exactly one guard inserted, and nothing else changed; a rewritten
// local redirect stays under the proxy base; rewriting is deterministic.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_office/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::string base = "/api/ppt-proxy/5173";
  const std::string page = quroui::office::inject_navigation_guard(input, base);
  const std::string guard = quroui::office::inject_navigation_guard("", base);
  const std::string text = base::utf8_lossy(input);
  fuzz::require(page.size() == text.size() + guard.size(), "only the guard is added");
  const auto at = page.find(guard);
  fuzz::require(at != std::string::npos, "the guard is in the page");
  fuzz::require(page.substr(0, at) + page.substr(at + guard.size()) == text,
                "the page around the guard is the page");
  fuzz::require(base::is_valid_utf8(page), "the page is UTF-8");

  const std::string location = quroui::office::rewrite_location(input, 5173, base);
  fuzz::require(location == quroui::office::rewrite_location(input, 5173, base), "deterministic");
  if (input.starts_with("http://127.0.0.1:5173/") || input.starts_with("http://localhost:5173/")) {
    fuzz::require(location.starts_with(base + "/"), "a local redirect stays under the base");
  }
  return 0;
}
