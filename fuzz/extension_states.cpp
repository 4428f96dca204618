// The extension state file, which anyone who can write to the data
// directory may edit: whatever the text, the states or an error, never a
// crash.
//
// Properties: an error is the JSON error, or a persistence error for a
// version this build does not know, with a text; states that were read
// are written in the file's layout and read back to the same states, and
// writing those gives the same text again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/check.h"
#include "quroui_extension/state_file.h"

namespace ext = quroui::extension;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = "/data/extension-states.json";
  const auto states = ext::parse_extension_states(fuzz::as_text(data, size), path);
  if (!states) {
    const auto kind = states.error().kind();
    fuzz::require(kind == ext::ExtensionError::Kind::Json ||
                      kind == ext::ExtensionError::Kind::StatePersistence,
                  "a bad state file is a JSON or a state-persistence error");
    fuzz::require(!states.error().message().empty(), "a refused state file says why");
    return 0;
  }
  for (const auto& [name, state] : *states) {
    fuzz::require(state.name == name, "an entry carries its own name");
    fuzz::require(!state.activated_at, "activation times are not persisted");
    fuzz::require(!state.installed_at || *state.installed_at == 0,
                  "an installed flag reads as time 0");
  }
  const std::string written = ext::format_extension_states(*states);
  const auto reread = ext::parse_extension_states(written, path);
  fuzz::require(reread.has_value(), "a written state file reads back");
  fuzz::require(*reread == *states, "a written state file reads back to the same states");
  fuzz::require(ext::format_extension_states(*reread) == written,
                "writing the states read back gives the same text");
  return 0;
}
