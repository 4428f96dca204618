// The records of an extension manifest ("quro-extension.json") and of the
// contribution entries it lists, as the record reader sees them after
// manifest.h has expanded file references and moved camelCase keys.
//
// Reading conventions: only the snake_case keys below are known, unknown
// keys are ignored at every level, an optional key that is absent or null
// is not given, an absent list is empty and a null list is a type error. A
// key repeated in the file text keeps its last value; a record that accepts
// a second spelling of one key (the entry aliases, see manifest.h) refuses
// an entry holding both with "duplicate field `key`".
//
// Every record compares equal member by member and writes back through the
// same declarations, so a manifest read, written and read again is the same.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::extension {

// --- permissions -----------------------------------------------------------

// Network access limited to some domains.
struct NetworkScoped {
  std::vector<std::string> allowed_domains;  // "allowedDomains"
  std::string reasoning;
  friend bool operator==(const NetworkScoped&, const NetworkScoped&) = default;
};

// true (unrestricted), false (none) or a scoped grant. Read untagged: a
// boolean, else an object with both "allowedDomains" and "reasoning";
// anything else is "data did not match any variant of untagged enum
// NetworkPermission", without the detail of why the object shape failed.
struct NetworkPermission {
  std::variant<bool, NetworkScoped> value;
  friend bool operator==(const NetworkPermission&, const NetworkPermission&) = default;
};

enum class FilesystemScope { ExtensionOnly, Workspace, Full };
constexpr auto json_enum(base::Tag<FilesystemScope>) {
  using E = FilesystemScope;
  return base::enumeration<E>(
      "FilesystemScope",
      {{E::ExtensionOnly, "extension-only"}, {E::Workspace, "workspace"}, {E::Full, "full"}});
}

// Every permission is "not requested" when absent.
struct ExtPermissions {
  std::optional<bool> storage;
  std::optional<NetworkPermission> network;
  std::optional<bool> shell;
  std::optional<FilesystemScope> filesystem;
  std::optional<bool> clipboard;
  std::optional<bool> active_user;
  std::optional<bool> events;
  friend bool operator==(const ExtPermissions&, const ExtPermissions&) = default;
};
constexpr auto json_record(base::Tag<ExtPermissions>) {
  using R = ExtPermissions;
  return base::record<R>(
      "ExtPermissions", base::optional("storage", &R::storage),
      base::optional("network", &R::network), base::optional("shell", &R::shell),
      base::optional("filesystem", &R::filesystem), base::optional("clipboard", &R::clipboard),
      base::optional("active_user", &R::active_user), base::optional("events", &R::events));
}

// The written form the HTTP answers carry: the requested permissions under
// their snake_case keys, in ascending key order, the others left out.
base::Json permissions_json(const ExtPermissions& permissions);

// --- small records of the manifest -----------------------------------------

struct EngineConfig {
  // A version requirement on the host application's version.
  std::optional<std::string> quroui;
  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};
constexpr auto json_record(base::Tag<EngineConfig>) {
  using R = EngineConfig;
  return base::record<R>("EngineConfig", base::optional("quroui", &R::quroui));
}

// Hook scripts, relative to the extension's directory.
struct LifecycleHooks {
  std::optional<std::string> on_install;
  std::optional<std::string> on_uninstall;
  std::optional<std::string> on_activate;
  std::optional<std::string> on_deactivate;
  friend bool operator==(const LifecycleHooks&, const LifecycleHooks&) = default;
};
constexpr auto json_record(base::Tag<LifecycleHooks>) {
  using R = LifecycleHooks;
  return base::record<R>("LifecycleHooks", base::optional("on_install", &R::on_install),
                         base::optional("on_uninstall", &R::on_uninstall),
                         base::optional("on_activate", &R::on_activate),
                         base::optional("on_deactivate", &R::on_deactivate));
}

struct I18nConfig {
  // The locales a translation file ships for; required.
  std::vector<std::string> locales;
  // Where the "<locale>.json" files are, relative to the extension.
  std::string directory = "i18n";
  friend bool operator==(const I18nConfig&, const I18nConfig&) = default;
};
constexpr auto json_record(base::Tag<I18nConfig>) {
  using R = I18nConfig;
  return base::record<R>("I18nConfig", base::field("locales", &R::locales),
                         base::with_default("directory", &R::directory));
}

// --- contribution entries ---------------------------------------------------

struct ExtAcpAdapter {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> cli_command;
  std::optional<std::string> default_cli_path;
  std::vector<std::string> acp_args;
  // Values may hold "${NAME}" templates, expanded at resolution.
  std::map<std::string, std::string> env;
  std::optional<std::string> avatar;
  std::optional<bool> auth_required;
  std::optional<bool> supports_streaming;
  std::optional<std::string> connection_type;
  std::optional<std::string> endpoint;
  std::vector<std::string> models;
  std::optional<base::Json> yolo_mode;
  std::optional<base::Json> health_check;
  std::vector<base::Json> api_key_fields;
  friend bool operator==(const ExtAcpAdapter&, const ExtAcpAdapter&) = default;
};
constexpr auto json_record(base::Tag<ExtAcpAdapter>) {
  using R = ExtAcpAdapter;
  return base::record<R>(
      "ExtAcpAdapter", base::field("id", &R::id), base::field("name", &R::name),
      base::optional("description", &R::description),
      base::optional("cli_command", &R::cli_command),
      base::optional("default_cli_path", &R::default_cli_path),
      base::with_default("acp_args", &R::acp_args), base::with_default("env", &R::env),
      base::optional("avatar", &R::avatar), base::optional("auth_required", &R::auth_required),
      base::optional("supports_streaming", &R::supports_streaming),
      base::optional("connection_type", &R::connection_type),
      base::optional("endpoint", &R::endpoint), base::with_default("models", &R::models),
      base::optional("yolo_mode", &R::yolo_mode), base::optional("health_check", &R::health_check),
      base::with_default("api_key_fields", &R::api_key_fields));
}

// An MCP server: three named keys, every other member of the entry kept
// together as the server's configuration (read from and written into the
// entry object itself).
struct ExtMcpServer {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  base::Json config = base::Json::object();
  friend bool operator==(const ExtMcpServer&, const ExtMcpServer&) = default;
};

struct ExtAssistant {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> system_prompt;  // may be an "@file:" reference
  std::optional<std::string> icon;
  std::optional<std::string> context;  // may be an "@file:" reference
  std::optional<std::string> preset_agent_type;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
  friend bool operator==(const ExtAssistant&, const ExtAssistant&) = default;
};
constexpr auto json_record(base::Tag<ExtAssistant>) {
  using R = ExtAssistant;
  return base::record<R>("ExtAssistant", base::field("id", &R::id), base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::optional("system_prompt", &R::system_prompt),
                         base::optional("icon", &R::icon), base::optional("context", &R::context),
                         base::optional("preset_agent_type", &R::preset_agent_type),
                         base::with_default("enabled_skills", &R::enabled_skills),
                         base::with_default("prompts", &R::prompts),
                         base::with_default("models", &R::models));
}

struct ExtAgent {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> agent_type;
  std::optional<std::string> context;  // may be an "@file:" reference
  std::optional<std::string> icon;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> prompts;
  std::vector<std::string> models;
  friend bool operator==(const ExtAgent&, const ExtAgent&) = default;
};
constexpr auto json_record(base::Tag<ExtAgent>) {
  using R = ExtAgent;
  return base::record<R>(
      "ExtAgent", base::field("id", &R::id), base::field("name", &R::name),
      base::optional("description", &R::description), base::optional("agent_type", &R::agent_type),
      base::optional("context", &R::context), base::optional("icon", &R::icon),
      base::with_default("enabled_skills", &R::enabled_skills),
      base::with_default("prompts", &R::prompts), base::with_default("models", &R::models));
}

struct ExtSkill {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> path;  // the skill's directory, relative
  friend bool operator==(const ExtSkill&, const ExtSkill&) = default;
};
constexpr auto json_record(base::Tag<ExtSkill>) {
  using R = ExtSkill;
  return base::record<R>("ExtSkill", base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::optional("path", &R::path));
}

struct ExtTheme {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string css_file;
  std::optional<std::string> cover_image;
  friend bool operator==(const ExtTheme&, const ExtTheme&) = default;
};
constexpr auto json_record(base::Tag<ExtTheme>) {
  using R = ExtTheme;
  return base::record<R>("ExtTheme", base::field("id", &R::id), base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::field("css_file", &R::css_file),
                         base::optional("cover_image", &R::cover_image));
}

struct ExtChannelPlugin {
  std::string id;  // also the plugin type
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> platform;
  std::optional<std::string> entry_point;
  std::optional<std::string> icon;
  std::vector<base::Json> credential_fields;
  std::vector<base::Json> config_fields;
  friend bool operator==(const ExtChannelPlugin&, const ExtChannelPlugin&) = default;
};
constexpr auto json_record(base::Tag<ExtChannelPlugin>) {
  using R = ExtChannelPlugin;
  return base::record<R>(
      "ExtChannelPlugin", base::field("id", &R::id), base::field("name", &R::name),
      base::optional("description", &R::description), base::optional("platform", &R::platform),
      base::optional("entry_point", &R::entry_point), base::optional("icon", &R::icon),
      base::with_default("credential_fields", &R::credential_fields),
      base::with_default("config_fields", &R::config_fields));
}

struct ExtWebuiRoute {
  std::string path;
  std::string method;
  std::string handler;
  friend bool operator==(const ExtWebuiRoute&, const ExtWebuiRoute&) = default;
};
constexpr auto json_record(base::Tag<ExtWebuiRoute>) {
  using R = ExtWebuiRoute;
  return base::record<R>("ExtWebuiRoute", base::field("path", &R::path),
                         base::field("method", &R::method), base::field("handler", &R::handler));
}

struct ExtWebui {
  std::string id;
  std::string directory;  // relative to the extension's directory
  std::vector<ExtWebuiRoute> routes;
  friend bool operator==(const ExtWebui&, const ExtWebui&) = default;
};
constexpr auto json_record(base::Tag<ExtWebui>) {
  using R = ExtWebui;
  return base::record<R>("ExtWebui", base::field("id", &R::id),
                         base::field("directory", &R::directory),
                         base::with_default("routes", &R::routes));
}

// Where a settings tab goes; both texts are passed through as written.
struct SettingsTabPosition {
  std::string relative_to;  // "relativeTo", also read as "relative_to"
  std::string placement;
  friend bool operator==(const SettingsTabPosition&, const SettingsTabPosition&) = default;
};
constexpr auto json_record(base::Tag<SettingsTabPosition>) {
  using R = SettingsTabPosition;
  return base::record<R>("SettingsTabPosition", base::field("relativeTo", &R::relative_to),
                         base::field("placement", &R::placement));
}

struct ExtSettingsTab {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  std::string url;
  std::optional<SettingsTabPosition> position;
  std::uint32_t order = 100;
  friend bool operator==(const ExtSettingsTab&, const ExtSettingsTab&) = default;
};
constexpr auto json_record(base::Tag<ExtSettingsTab>) {
  using R = ExtSettingsTab;
  return base::record<R>("ExtSettingsTab", base::field("id", &R::id),
                         base::field("label", &R::label), base::optional("icon", &R::icon),
                         base::field("url", &R::url), base::optional("position", &R::position),
                         base::with_default("order", &R::order));
}

struct ExtModelProvider {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::vector<std::string> models;
  friend bool operator==(const ExtModelProvider&, const ExtModelProvider&) = default;
};
constexpr auto json_record(base::Tag<ExtModelProvider>) {
  using R = ExtModelProvider;
  return base::record<R>(
      "ExtModelProvider", base::field("id", &R::id), base::field("name", &R::name),
      base::optional("description", &R::description), base::optional("protocol", &R::protocol),
      base::optional("base_url", &R::base_url), base::with_default("models", &R::models));
}

// Each list keeps the order of the manifest's array.
struct ExtContributes {
  std::vector<ExtAcpAdapter> acp_adapters;
  std::vector<ExtMcpServer> mcp_servers;
  std::vector<ExtAssistant> assistants;
  std::vector<ExtAgent> agents;
  std::vector<ExtSkill> skills;
  std::vector<ExtTheme> themes;
  std::vector<ExtChannelPlugin> channel_plugins;
  std::vector<ExtWebui> webui;
  std::vector<ExtSettingsTab> settings_tabs;
  std::vector<ExtModelProvider> model_providers;
  friend bool operator==(const ExtContributes&, const ExtContributes&) = default;
};
constexpr auto json_record(base::Tag<ExtContributes>) {
  using R = ExtContributes;
  return base::record<R>(
      "ExtContributes", base::with_default("acp_adapters", &R::acp_adapters),
      base::with_default("mcp_servers", &R::mcp_servers),
      base::with_default("assistants", &R::assistants), base::with_default("agents", &R::agents),
      base::with_default("skills", &R::skills), base::with_default("themes", &R::themes),
      base::with_default("channel_plugins", &R::channel_plugins),
      base::with_default("webui", &R::webui),
      base::with_default("settings_tabs", &R::settings_tabs),
      base::with_default("model_providers", &R::model_providers));
}

// --- the manifest -----------------------------------------------------------

struct ExtensionManifest {
  std::string name;     // the registry key of the extension
  std::string version;  // a semantic version (checked by validate_manifest)
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::optional<std::string> icon;
  std::optional<EngineConfig> engine;
  std::optional<std::string> api_version;
  // Extension name to version requirement; null is a type error.
  std::map<std::string, std::string> dependencies;
  std::optional<std::string> entry_point;
  std::optional<ExtPermissions> permissions;
  std::optional<ExtContributes> contributes;
  std::optional<LifecycleHooks> lifecycle;
  std::optional<I18nConfig> i18n;
  friend bool operator==(const ExtensionManifest&, const ExtensionManifest&) = default;
};
constexpr auto json_record(base::Tag<ExtensionManifest>) {
  using R = ExtensionManifest;
  return base::record<R>(
      "ExtensionManifest", base::field("name", &R::name), base::field("version", &R::version),
      base::optional("display_name", &R::display_name),
      base::optional("description", &R::description), base::optional("author", &R::author),
      base::optional("license", &R::license), base::optional("homepage", &R::homepage),
      base::optional("icon", &R::icon), base::optional("engine", &R::engine),
      base::optional("api_version", &R::api_version),
      base::with_default("dependencies", &R::dependencies, base::kOmitIfEmpty),
      base::optional("entry_point", &R::entry_point),
      base::optional("permissions", &R::permissions),
      base::optional("contributes", &R::contributes), base::optional("lifecycle", &R::lifecycle),
      base::optional("i18n", &R::i18n));
}

// --- enumerations that only appear in output --------------------------------

// Where an extension's directory was found.
enum class ExtensionSource { Local, AppData, Env };
constexpr auto json_enum(base::Tag<ExtensionSource>) {
  using E = ExtensionSource;
  return base::enumeration<E>("ExtensionSource",
                              {{E::Local, "local"}, {E::AppData, "appdata"}, {E::Env, "env"}});
}

// The level of one permission in a permission summary.
enum class PermissionLevel { None, Limited, Full };
constexpr auto json_enum(base::Tag<PermissionLevel>) {
  using E = PermissionLevel;
  return base::enumeration<E>("PermissionLevel",
                              {{E::None, "none"}, {E::Limited, "limited"}, {E::Full, "full"}});
}

}  // namespace quroui::extension

// The two records whose reading does not fit a field table.
namespace base {

template <>
struct Codec<quroui::extension::NetworkPermission> {
  static bool read(const Json& v, quroui::extension::NetworkPermission& out, ReadContext& ctx);
  template <class W>
  static void write(const quroui::extension::NetworkPermission& p, W& w) {
    if (const bool* b = std::get_if<bool>(&p.value)) {
      w.boolean(*b);
      return;
    }
    const auto& scoped = std::get<quroui::extension::NetworkScoped>(p.value);
    w.begin_object();
    w.key("allowedDomains");
    Codec<std::vector<std::string>>::write(scoped.allowed_domains, w);
    w.key("reasoning");
    w.string(scoped.reasoning);
    w.end_object();
  }
  static std::string expecting() { return "untagged enum NetworkPermission"; }
};

template <>
struct Codec<quroui::extension::ExtMcpServer> {
  static bool read(const Json& v, quroui::extension::ExtMcpServer& out, ReadContext& ctx);
  template <class W>
  static void write(const quroui::extension::ExtMcpServer& s, W& w) {
    w.begin_object();
    w.key("id");
    w.string(s.id);
    w.key("name");
    w.string(s.name);
    if (s.description) {
      w.key("description");
      w.string(*s.description);
    }
    if (s.config.is_object()) {
      for (auto it = s.config.begin(); it != s.config.end(); ++it) {
        w.key(it.key());
        w.json(it.value());
      }
    }
    w.end_object();
  }
  static std::string expecting() { return "struct ExtMcpServer"; }
};

}  // namespace base
