// The hub catalogue ("index.json") as records, and the pure rules over it:
// an entry's status against the loaded versions and the check of a name
// before it becomes a directory. No file work here.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace quroui::extension {

struct HubIndexEntry {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  std::optional<std::string> download_url;  // carried, never used
};
constexpr auto json_record(base::Tag<HubIndexEntry>) {
  using R = HubIndexEntry;
  return base::record<R>(
      "HubIndexEntry", base::field("name", &R::name), base::field("version", &R::version),
      base::optional("display_name", &R::display_name),
      base::optional("description", &R::description), base::optional("author", &R::author),
      base::optional("icon", &R::icon), base::with_default("tags", &R::tags),
      base::with_default("bundled", &R::bundled), base::optional("download_url", &R::download_url));
}

struct HubIndexFile {
  std::uint32_t schema_version = 1;
  std::vector<HubIndexEntry> extensions;
};
constexpr auto json_record(base::Tag<HubIndexFile>) {
  using R = HubIndexFile;
  return base::record<R>("HubIndexFile", base::with_default("schema_version", &R::schema_version),
                         base::with_default("extensions", &R::extensions));
}

// The catalogue of a text: one JSON object read strictly (a key given
// twice, a null list or flag, a missing name or version anywhere fails it
// whole); the reader's message otherwise.
std::expected<HubIndexFile, std::string> read_hub_index(std::string_view text);

enum class HubExtensionStatus {
  NotInstalled,
  Installed,
  UpdateAvailable,
  Installing,
  InstallFailed
};
constexpr auto json_enum(base::Tag<HubExtensionStatus>) {
  using E = HubExtensionStatus;
  return base::enumeration<E>("HubExtensionStatus", {{E::NotInstalled, "not_installed"},
                                                     {E::Installed, "installed"},
                                                     {E::UpdateAvailable, "update_available"},
                                                     {E::Installing, "installing"},
                                                     {E::InstallFailed, "install_failed"}});
}

struct HubExtensionWithStatus {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  HubExtensionStatus status = HubExtensionStatus::NotInstalled;
};
constexpr auto json_record(base::Tag<HubExtensionWithStatus>) {
  using R = HubExtensionWithStatus;
  return base::record<R>(
      "HubExtensionListItem", base::field("name", &R::name), base::field("version", &R::version),
      base::optional("display_name", &R::display_name),
      base::optional("description", &R::description), base::optional("author", &R::author),
      base::optional("icon", &R::icon), base::with_default("tags", &R::tags, base::kOmitIfEmpty),
      base::field("bundled", &R::bundled), base::field("status", &R::status));
}

struct HubUpdateInfo {
  std::string name;
  std::string current_version;
  std::string latest_version;
  friend bool operator==(const HubUpdateInfo&, const HubUpdateInfo&) = default;
};
constexpr auto json_record(base::Tag<HubUpdateInfo>) {
  using R = HubUpdateInfo;
  return base::record<R>("HubUpdateInfo", base::field("name", &R::name),
                         base::field("current_version", &R::current_version),
                         base::field("latest_version", &R::latest_version));
}

struct HubOperationResponse {
  bool success = true;
  std::optional<std::string> msg;
};
constexpr auto json_record(base::Tag<HubOperationResponse>) {
  using R = HubOperationResponse;
  return base::record<R>("HubOperationResponse", base::field("success", &R::success),
                         base::optional("msg", &R::msg));
}

// The entry against the loaded extensions (name to version): bundled is
// installed; absent is not installed; a strictly newer catalogue version is
// an update; anything else (also a version that does not parse) installed.
HubExtensionStatus resolve_status(const HubIndexEntry& entry,
                                  const std::map<std::string, std::string>& loaded);

// Not empty, not ".", no "/" or "\", no ".." anywhere; else "Invalid
// extension name: '<name>'".
std::expected<void, std::string> validate_hub_name(std::string_view name);

}  // namespace quroui::extension
