// The manifest reader and the avatar asset test, free of I/O (the fuzz
// build compiles them alone).
#include "quroui_assistant/builtin.h"

namespace quroui::assistant {

std::expected<BuiltinManifest, std::string> parse_manifest_value(const base::Json& value) {
  if (value.is_object()) {
    auto assistants = value.find("assistants");
    if (assistants != value.end() && assistants->is_array()) {
      for (const auto& entry : *assistants) {
        if (entry.is_object() && entry.contains("skill_file")) {
          return std::unexpected(
              std::string("builtin assistant legacy field `skill_file` is no longer supported"));
        }
      }
    }
  }
  auto manifest = base::read_value<BuiltinManifest>(value);
  if (!manifest) return std::unexpected(std::move(manifest.error().message));
  return std::move(*manifest);
}

bool is_avatar_asset_path(std::string_view value) {
  if (value.find('/') != std::string_view::npos) return true;
  if (value.starts_with('.')) return false;
  const auto dot = value.rfind('.');
  return dot != std::string_view::npos && dot + 1 < value.size();
}

}  // namespace quroui::assistant
