#include "quroui_runtime/acp_tool_runtime/manifest.h"

namespace quroui::runtime::acp_tool_runtime {

std::expected<LocalArtifactManifest, base::ReadError> read_manifest(std::string_view text) {
  return base::read_json<LocalArtifactManifest>(text);
}

std::string manifest_text(const LocalArtifactManifestWrite& manifest) {
  // Written by hand rather than through a generic indenting writer: the
  // layout is fixed and small, and JSON strings are escaped by the toolkit.
  std::string out = "{\n  \"entrypoint\": ";
  base::append_json_string(out, manifest.entrypoint);
  out += ",\n  \"path_entries\": ";
  if (manifest.path_entries.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < manifest.path_entries.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      base::append_json_string(out, manifest.path_entries[i]);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

std::expected<InstalledPackageJson, base::ReadError> read_installed_package_json(
    std::string_view text) {
  return base::read_json<InstalledPackageJson>(text);
}

}  // namespace quroui::runtime::acp_tool_runtime
