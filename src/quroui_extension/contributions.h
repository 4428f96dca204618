// Contribution resolution: the `contributes` sections of the enabled
// extensions turned into ready records, each carrying the name of the
// extension that contributed it, with "@file:" texts replaced, "${NAME}"
// templates expanded and asset paths turned into URLs; and the JSON list
// items the extension routes send for them.
//
//   auto all = resolve_all_contributions(registry_extensions);
//   for (auto& a : all.agents) items.push_back(agent_list_item(a));
//
// Nothing here fails as a whole: an entry that cannot be resolved is one
// warning (fields `extension` and the entry's id) and is left out; the other
// entries, kinds and extensions go on. Everything is synchronous and reads
// the files and environment variables it needs on the calling thread.
//
// Files an extension names for its themes, translations and skills must
// lie inside the extension's directory once links are followed; an entry
// naming one outside is left out with "Path traversal detected: <path>".
// Web-UI directories and channel-plugin entry points are only listed, never
// opened, and are joined as written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "quroui_extension/discovery.h"
#include "quroui_extension/error.h"
#include "quroui_extension/manifest_types.h"

namespace quroui::extension {

// --- asset paths -------------------------------------------------------------

// The plain name components of a relative asset path: "." and repeated
// separators dropped; nothing for a text holding a backslash, an absolute
// path, a ".." anywhere, or no name component at all.
std::optional<std::filesystem::path> normalize_relative_asset_path(std::string_view text);
// The same joined with "/" (invalid UTF-8 replaced).
std::optional<std::string> normalized_asset_url_path(std::string_view text);
// "http://" and "https://" texts unchanged; otherwise
// "/api/extensions/<name>/assets/<normalised path>", nothing when refused.
std::optional<std::string> resolve_extension_asset_url(std::string_view extension_name,
                                                       std::string_view text);

// --- resolved records ----------------------------------------------------------

struct ResolvedAcpAdapter {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> cli_command;
  std::optional<std::string> default_cli_path;
  std::vector<std::string> acp_args;
  std::map<std::string, std::string> env;  // templates expanded
  // The names of `env` whose value took a "${NAME}" expansion: they may
  // hold a secret of the host and are masked for remote callers.
  std::vector<std::string> expanded_env_keys;
  std::optional<std::string> avatar;
  std::optional<bool> auth_required;
  std::optional<bool> supports_streaming;
  std::optional<std::string> connection_type;
  std::optional<std::string> endpoint;
  std::vector<std::string> models;
  std::optional<base::Json> yolo_mode;
  std::optional<base::Json> health_check;
  std::vector<base::Json> api_key_fields;
};

struct ResolvedMcpServer {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  base::Json config = base::Json::object();
};

struct ResolvedAssistant {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;
  std::optional<std::string> icon;
  std::optional<std::string> context;
  std::optional<std::string> preset_agent_type;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
};

struct ResolvedAgent {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> agent_type;
  std::optional<std::string> context;
  std::optional<std::string> icon;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
};

struct ResolvedSkill {
  std::string extension_name;
  std::string name;
  std::optional<std::string> description;
  std::string path;
};

struct ResolvedTheme {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string css;
  std::optional<std::string> cover;
};

struct ResolvedChannelPlugin {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> platform;
  std::optional<std::string> entry_point;
  std::optional<std::string> icon;
  std::vector<base::Json> credential_fields;
  std::vector<base::Json> config_fields;
};

struct WebuiContribution {
  std::string extension_name;
  std::string id;
  std::string directory;
  std::vector<ExtWebuiRoute> routes;
};
constexpr auto json_record(base::Tag<WebuiContribution>) {
  using R = WebuiContribution;
  return base::record<R>("WebuiContribution", base::field("extension_name", &R::extension_name),
                         base::field("id", &R::id), base::field("directory", &R::directory),
                         base::with_default("routes", &R::routes, base::kOmitIfEmpty));
}

struct ResolvedSettingsTab {
  std::string extension_name;
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  std::string url;
  std::optional<SettingsTabPosition> position;
  std::uint32_t order = 100;
};
constexpr auto json_record(base::Tag<ResolvedSettingsTab>) {
  using R = ResolvedSettingsTab;
  return base::record<R>("ResolvedSettingsTab", base::field("extensionName", &R::extension_name),
                         base::field("id", &R::id), base::field("label", &R::label),
                         base::optional("icon", &R::icon), base::field("url", &R::url),
                         base::optional("position", &R::position), base::field("order", &R::order));
}

struct ResolvedModelProvider {
  std::string extension_name;
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::vector<std::string> models;
};

// Extension name to translation key to text.
using I18nMap = std::map<std::string, std::map<std::string, std::string>>;

struct ResolvedContributions {
  std::vector<ResolvedAcpAdapter> acp_adapters;
  std::vector<ResolvedMcpServer> mcp_servers;
  std::vector<ResolvedAssistant> assistants;
  std::vector<ResolvedAgent> agents;
  std::vector<ResolvedSkill> skills;
  std::vector<ResolvedTheme> themes;
  std::vector<ResolvedChannelPlugin> channel_plugins;
  std::vector<WebuiContribution> webui;
  std::vector<ResolvedSettingsTab> settings_tabs;
  std::vector<ResolvedModelProvider> model_providers;
  // Always empty: translations are read per request (resolve_i18n_for_all).
  I18nMap i18n;
};

// --- resolution ------------------------------------------------------------------

// The contributions of the enabled extensions, in the given order (within an
// extension, the manifest's order); the settings tabs sorted stably by order,
// then label bytes. Nothing is de-duplicated.
ResolvedContributions resolve_all_contributions(const std::vector<LoadedExtension>& extensions);
// One extension's contributions, whatever its enabled flag.
ResolvedContributions resolve_extension_contributions(const LoadedExtension& extension);
// Appends every list of `one` to `total`.
void merge_contributions(ResolvedContributions& total, ResolvedContributions one,
                         std::string_view extension_name);

// The translations of the enabled extensions for `locale`, from disk: an
// extension without the locale, without a file or with an empty one gives
// nothing; a bad file is one warning "Failed to load i18n data: …".
I18nMap resolve_i18n_for_all(const std::vector<LoadedExtension>& extensions,
                             std::string_view locale);
// One extension's translation table for `locale`; empty when the locale is
// not declared or the file is missing. ContributionResolution for content
// that is not one object of strings, PathTraversal for a file outside the
// extension, Io for a read failure.
std::expected<std::map<std::string, std::string>, ExtensionError> load_extension_i18n(
    const I18nConfig& config, std::string_view locale, std::string_view extension_name,
    const std::filesystem::path& directory);

// --- list items ------------------------------------------------------------------
// Key-ordered JSON objects, as the list routes send them.

base::Json agent_list_item(const ResolvedAgent& agent);
base::Json assistant_list_item(const ResolvedAssistant& assistant);
// `mask_expanded` masks every `env` value that took a template expansion.
base::Json acp_adapter_list_item(const ResolvedAcpAdapter& adapter, bool mask_expanded);
base::Json mcp_server_list_item(const ResolvedMcpServer& server, std::int64_t timestamp);
base::Json theme_list_item(const ResolvedTheme& theme, std::int64_t timestamp);
base::Json channel_plugin_list_item(const ResolvedChannelPlugin& plugin);
base::Json skill_list_item(const ResolvedSkill& skill);

}  // namespace quroui::extension
