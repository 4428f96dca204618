// The two files of an installed ACP bridge that another program writes: the
// tool root's manifest.json and an installed package's package.json
// (quroui_runtime/acp_tool_runtime/manifest.h). The input is the file text,
// read as each of them.
// Checks: a refused text says why; a read manifest written back in its file
// layout (indented, no newline at the end) reads to the same manifest; both
// records survive the toolkit's round trip; package.json's free-form "bin"
// and "exports" keep their object keys in ascending order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/record_round_trip.h"
#include "quroui_runtime/acp_tool_runtime/manifest.h"

namespace {

namespace acp = quroui::runtime::acp_tool_runtime;

bool keys_ascending(const base::Json& value) {
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!keys_ascending(item)) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  const std::string* previous = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (previous != nullptr && !(*previous < it.key())) return false;
    previous = &it.key();
    if (!keys_ascending(it.value())) return false;
  }
  return true;
}

void check_manifest(std::string_view text) {
  auto manifest = acp::read_manifest(text);
  if (!manifest) {
    fuzz::require(!manifest.error().message.empty(), "a refused manifest says why");
    return;
  }
  const std::string file = acp::manifest_text(*manifest);
  fuzz::require(file.starts_with("{\n  \"entrypoint\": ") && file.ends_with("\n}"),
                "a manifest file is indented and ends at its closing brace");
  auto again = acp::read_manifest(file);
  fuzz::require(again.has_value(), "a written manifest reads back");
  fuzz::require(*again == *manifest, "a written manifest reads to the same manifest");
  fuzz::require(acp::manifest_text(*again) == file, "a re-read manifest writes the same file");
}

void check_package_json(std::string_view text) {
  auto package = acp::read_installed_package_json(text);
  if (!package) {
    fuzz::require(!package.error().message.empty(), "a refused package.json says why");
    return;
  }
  fuzz::require(keys_ascending(package->bin) && keys_ascending(package->exports),
                "bin and exports hold their keys in ascending order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_manifest(text);
  check_package_json(text);
  auto parsed = base::parse_json(text);
  if (!parsed) return 0;
  fuzz::check_record_round_trips<acp::LocalArtifactManifest, acp::InstalledPackageJson>(*parsed);
  return 0;
}
