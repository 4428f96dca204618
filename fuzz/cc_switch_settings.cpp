// The two texts of the cc-switch tool the Claude provider environment is
// read from (quroui_ai_agent/cc_switch/settings.h): its settings.json and a
// provider's settings_config, both written by another program. The input
// is read as each of them.
// Checks: a refused text says why; a provider id found is not blank; every
// variable kept has a value that is not blank.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_ai_agent/cc_switch/settings.h"

namespace cc = quroui::ai_agent::cc_switch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto provider = cc::current_claude_provider_id(text);
  if (!provider) {
    fuzz::require(!provider.error().empty(), "a refused settings.json says why");
  } else if (*provider) {
    fuzz::require(!base::trim_unicode(**provider).empty(), "a provider id found is not blank");
  }

  auto env = cc::provider_env_from_settings_config(text);
  if (!env) {
    fuzz::require(!env.error().empty(), "a refused settings_config says why");
  } else {
    for (const auto& [name, value] : *env) {
      fuzz::require(!base::trim_unicode(value).empty(), "a kept variable has a value");
    }
  }
  return 0;
}
