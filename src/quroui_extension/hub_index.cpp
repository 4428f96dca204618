#include "quroui_extension/hub_index.h"

#include "quroui_extension/compatibility.h"

namespace quroui::extension {

std::expected<HubIndexFile, std::string> read_hub_index(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->value.is_object()) {
    return std::unexpected("invalid type: " + base::describe_unexpected(parsed->value) +
                           ", expected struct HubIndexFile");
  }
  auto file = base::read_parsed<HubIndexFile>(*parsed);
  if (!file) return std::unexpected(file.error().message);
  return std::move(*file);
}

HubExtensionStatus resolve_status(const HubIndexEntry& entry,
                                  const std::map<std::string, std::string>& loaded) {
  if (entry.bundled) return HubExtensionStatus::Installed;
  auto it = loaded.find(entry.name);
  if (it == loaded.end()) return HubExtensionStatus::NotInstalled;
  return is_newer(entry.version, it->second) ? HubExtensionStatus::UpdateAvailable
                                             : HubExtensionStatus::Installed;
}

std::expected<void, std::string> validate_hub_name(std::string_view name) {
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return std::unexpected("Invalid extension name: '" + std::string(name) + "'");
  }
  return {};
}

}  // namespace quroui::extension
