#include "quroui_extension/contributions.h"

#include <algorithm>
#include <system_error>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/secret_text.h"
#include "quroui_extension/contained_file.h"
#include "quroui_extension/i18n_table.h"
#include "quroui_extension/template.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kResolveTarget = "quroui_extension::resolvers";
constexpr std::string_view kAssetUrlPrefix = "/api/extensions/";

base::Json ext_text_or_null(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

base::Json ext_string_array(const std::vector<std::string>& texts) {
  base::Json out = base::Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

base::Json ext_json_array(const std::vector<base::Json>& values) {
  base::Json out = base::Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

std::string ext_joined_text(const fs::path& dir, std::string_view rest) {
  return base::utf8_lossy((dir / fs::path(std::string(rest))).string());
}

// The canonical extension directory and the canonical form of `relative`
// joined to it, when something exists there and lies inside the directory
// once links are followed. The error is nothing when nothing is there,
// PathTraversal (the path as written) when it lies outside, else Io.
using ContainedTarget = std::pair<fs::path, fs::path>;
std::expected<ContainedTarget, std::optional<ExtensionError>> contained_target(
    const fs::path& dir, std::string_view relative) {
  std::error_code ec;
  const fs::path joined = dir / fs::path(std::string(relative));
  if (!fs::exists(joined, ec)) return std::unexpected(std::nullopt);
  const fs::path canon_dir = fs::canonical(dir, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  const fs::path canon = fs::canonical(joined, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  if (!lies_under(canon, canon_dir)) {
    return std::unexpected(ExtensionError::path_traversal(std::string(relative)));
  }
  return ContainedTarget{canon_dir, canon};
}

// --- the kinds of the agent side -----------------------------------------------

std::vector<ResolvedAcpAdapter> resolve_acp_adapters(const std::vector<ExtAcpAdapter>& entries,
                                                     std::string_view ext) {
  std::vector<ResolvedAcpAdapter> out;
  for (const auto& e : entries) {
    ResolvedAcpAdapter r;
    bool failed = false;
    for (const auto& [key, value] : e.env) {
      auto expanded = resolve_env_templates(value, false);
      if (!expanded) {
        base::log::warn(kResolveTarget,
                        "Failed to resolve ACP adapter: " + expanded.error().message(),
                        {{"extension", ext}, {"adapter_id", e.id}});
        failed = true;
        break;
      }
      if (value.find("${") != std::string::npos) r.expanded_env_keys.push_back(key);
      r.env.emplace(key, std::move(*expanded));
    }
    if (failed) continue;
    if (e.avatar) r.avatar = resolve_extension_asset_url(ext, *e.avatar);
    r.extension_name = std::string(ext);
    r.id = e.id;
    r.name = e.name;
    r.description = e.description;
    r.cli_command = e.cli_command;
    r.default_cli_path = e.default_cli_path;
    r.acp_args = e.acp_args;
    r.auth_required = e.auth_required;
    r.supports_streaming = e.supports_streaming;
    r.connection_type = e.connection_type;
    r.endpoint = e.endpoint;
    r.models = e.models;
    r.yolo_mode = e.yolo_mode;
    r.health_check = e.health_check;
    r.api_key_fields = e.api_key_fields;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ResolvedMcpServer> resolve_mcp_servers(const std::vector<ExtMcpServer>& entries,
                                                   std::string_view ext) {
  std::vector<ResolvedMcpServer> out;
  if (entries.empty()) return out;
  base::log::debug(kResolveTarget, "Resolving MCP servers",
                   {{"extension", ext}, {"count", entries.size()}});
  for (const auto& e : entries) {
    if (e.id.empty() || e.name.empty()) {
      base::log::warn(kResolveTarget, "MCP server has empty id or name",
                      {{"extension", ext}, {"server_id", e.id}});
    }
    out.push_back(ResolvedMcpServer{std::string(ext), e.id, e.name, e.description, e.config});
  }
  return out;
}

// A "@file:" text of an assistant or agent, resolved when given.
std::expected<std::optional<std::string>, ExtensionError> resolve_optional_file(
    const std::optional<std::string>& text, const fs::path& dir) {
  if (!text) return std::optional<std::string>();
  auto r = resolve_file_reference(*text, dir);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<std::string>(std::move(*r));
}

std::optional<std::string> asset_url_of(std::string_view ext,
                                        const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return resolve_extension_asset_url(ext, *text);
}

std::vector<ResolvedAssistant> resolve_assistants(const std::vector<ExtAssistant>& entries,
                                                  std::string_view ext, const fs::path& dir) {
  std::vector<ResolvedAssistant> out;
  for (const auto& e : entries) {
    auto prompt = resolve_optional_file(e.system_prompt, dir);
    auto context = prompt ? resolve_optional_file(e.context, dir) : prompt;
    if (!context) {
      base::log::warn(kResolveTarget, "Failed to resolve assistant: " + context.error().message(),
                      {{"extension", ext}, {"assistant_id", e.id}});
      continue;
    }
    out.push_back(ResolvedAssistant{std::string(ext), e.id, e.name, e.description,
                                    std::move(*prompt), asset_url_of(ext, e.icon),
                                    std::move(*context), e.preset_agent_type, e.enabled_skills,
                                    e.prompts, e.models});
  }
  return out;
}

std::vector<ResolvedAgent> resolve_agents(const std::vector<ExtAgent>& entries,
                                          std::string_view ext, const fs::path& dir) {
  std::vector<ResolvedAgent> out;
  for (const auto& e : entries) {
    auto context = resolve_optional_file(e.context, dir);
    if (!context) {
      base::log::warn(kResolveTarget, "Failed to resolve agent: " + context.error().message(),
                      {{"extension", ext}, {"agent_id", e.id}});
      continue;
    }
    out.push_back(ResolvedAgent{std::string(ext), e.id, e.name, e.description, e.agent_type,
                                std::move(*context), asset_url_of(ext, e.icon), e.enabled_skills,
                                e.prompts, e.models});
  }
  return out;
}

// --- the interface kinds -----------------------------------------------------------

std::expected<ResolvedTheme, ExtensionError> resolve_theme(const ExtTheme& e, std::string_view ext,
                                                           const fs::path& dir) {
  auto target = contained_target(dir, e.css_file);
  if (!target) {
    if (!target.error()) {
      return std::unexpected(ExtensionError::theme_css_not_found(ext_joined_text(dir, e.css_file)));
    }
    return std::unexpected(std::move(*target.error()));
  }
  auto css = read_text_beneath(target->first, target->second);
  if (!css) return std::unexpected(std::move(css.error()));
  return ResolvedTheme{std::string(ext), e.id,
                       e.name,           e.description,
                       std::move(*css),  asset_url_of(ext, e.cover_image)};
}

bool settings_tab_before(const ResolvedSettingsTab& a, const ResolvedSettingsTab& b) {
  if (a.order != b.order) return a.order < b.order;
  return a.label < b.label;
}

void sort_settings_tabs(std::vector<ResolvedSettingsTab>& tabs) {
  std::stable_sort(tabs.begin(), tabs.end(), settings_tab_before);
}

std::vector<ResolvedSettingsTab> resolve_settings_tabs(const std::vector<ExtSettingsTab>& entries,
                                                       std::string_view ext) {
  std::vector<ResolvedSettingsTab> out;
  for (const auto& e : entries) {
    auto url = resolve_extension_asset_url(ext, e.url);
    if (!url) {
      base::log::warn(kResolveTarget, "Skipping settings tab with invalid asset path",
                      {{"extension", ext}, {"tab_id", e.id}, {"url", e.url}});
      continue;
    }
    std::optional<std::string> icon;
    if (e.icon) {
      icon = resolve_extension_asset_url(ext, *e.icon);
      if (!icon) {
        base::log::warn(kResolveTarget, "Dropping settings tab icon with invalid asset path",
                        {{"extension", ext}, {"tab_id", e.id}, {"icon", *e.icon}});
      }
    }
    out.push_back(ResolvedSettingsTab{std::string(ext), "ext-" + std::string(ext) + "-" + e.id,
                                      e.label, std::move(icon), std::move(*url), e.position,
                                      e.order});
  }
  sort_settings_tabs(out);
  return out;
}

std::expected<WebuiContribution, ExtensionError> resolve_webui(const ExtWebui& e,
                                                               std::string_view ext,
                                                               const fs::path& dir) {
  const std::string ns = "/" + std::string(ext) + "/";
  for (const auto& route : e.routes) {
    if (!route.path.starts_with(ns)) {
      return std::unexpected(
          ExtensionError::webui_route_outside_namespace(route.path, std::string(ext)));
    }
    for (std::string_view prefix : {"/api/", "/auth/", "/ws/"}) {
      if (route.path.starts_with(prefix)) {
        return std::unexpected(
            ExtensionError::webui_route_reserved_prefix(route.path, std::string(prefix)));
      }
    }
  }
  return WebuiContribution{std::string(ext), e.id, ext_joined_text(dir, e.directory), e.routes};
}

// --- channel plugins, skills, model providers ---------------------------------------

ResolvedChannelPlugin resolve_channel_plugin(const ExtChannelPlugin& e, std::string_view ext,
                                             const fs::path& dir) {
  std::optional<std::string> entry;
  if (e.entry_point) entry = ext_joined_text(dir, *e.entry_point);
  return ResolvedChannelPlugin{std::string(ext),
                               e.id,
                               e.name,
                               e.description,
                               e.platform,
                               std::move(entry),
                               asset_url_of(ext, e.icon),
                               e.credential_fields,
                               e.config_fields};
}

std::vector<ResolvedSkill> resolve_skills(const std::vector<ExtSkill>& entries,
                                          std::string_view ext, const fs::path& dir) {
  std::vector<ResolvedSkill> out;
  for (const auto& e : entries) {
    if (!e.path) {
      base::log::warn(kResolveTarget, "Failed to resolve skill path",
                      {{"extension", ext}, {"skill_name", e.name}});
      continue;
    }
    auto target = contained_target(dir, *e.path);
    if (!target) {
      if (target.error()) {
        base::log::warn(
            kResolveTarget, "Failed to resolve skill path",
            {{"extension", ext}, {"skill_name", e.name}, {"error", target.error()->message()}});
      } else {
        base::log::warn(kResolveTarget, "Failed to resolve skill path",
                        {{"extension", ext}, {"skill_name", e.name}});
      }
      continue;
    }
    out.push_back(
        ResolvedSkill{std::string(ext), e.name, e.description, ext_joined_text(dir, *e.path)});
  }
  return out;
}

}  // namespace

// --- asset paths ---------------------------------------------------------------------

std::optional<fs::path> normalize_relative_asset_path(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('/')) return std::nullopt;
  fs::path out;
  bool any = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= fs::path(std::string(part));
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> normalized_asset_url_path(std::string_view text) {
  auto path = normalize_relative_asset_path(text);
  if (!path) return std::nullopt;
  return base::utf8_lossy(path->generic_string());
}

std::optional<std::string> resolve_extension_asset_url(std::string_view extension_name,
                                                       std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  auto path = normalized_asset_url_path(text);
  if (!path) return std::nullopt;
  std::string url(kAssetUrlPrefix);
  url.append(extension_name).append("/assets/").append(*path);
  return url;
}

// --- resolution ----------------------------------------------------------------------

ResolvedContributions resolve_extension_contributions(const LoadedExtension& extension) {
  ResolvedContributions out;
  const auto& m = extension.manifest;
  if (!m.contributes) return out;
  const auto& c = *m.contributes;
  const std::string_view ext = m.name;
  const fs::path dir(extension.directory);
  out.acp_adapters = resolve_acp_adapters(c.acp_adapters, ext);
  out.mcp_servers = resolve_mcp_servers(c.mcp_servers, ext);
  out.assistants = resolve_assistants(c.assistants, ext, dir);
  out.agents = resolve_agents(c.agents, ext, dir);
  out.skills = resolve_skills(c.skills, ext, dir);
  for (const auto& t : c.themes) {
    auto r = resolve_theme(t, ext, dir);
    if (!r) {
      base::log::warn(kResolveTarget, "Failed to resolve theme: " + r.error().message(),
                      {{"extension", ext}, {"theme_id", t.id}});
      continue;
    }
    out.themes.push_back(std::move(*r));
  }
  for (const auto& p : c.channel_plugins) {
    out.channel_plugins.push_back(resolve_channel_plugin(p, ext, dir));
  }
  for (const auto& w : c.webui) {
    auto r = resolve_webui(w, ext, dir);
    if (!r) {
      base::log::warn(kResolveTarget, "Failed to resolve WebUI: " + r.error().message(),
                      {{"extension", ext}, {"webui_id", w.id}});
      continue;
    }
    out.webui.push_back(std::move(*r));
  }
  out.settings_tabs = resolve_settings_tabs(c.settings_tabs, ext);
  for (const auto& p : c.model_providers) {
    out.model_providers.push_back(ResolvedModelProvider{
        std::string(ext), p.id, p.name, p.description, p.protocol, p.base_url, p.models});
  }
  return out;
}

namespace {
template <class T>
void append_resolved(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

void merge_contributions(ResolvedContributions& total, ResolvedContributions one,
                         std::string_view extension_name) {
  if (!one.acp_adapters.empty()) {
    base::log::debug(kResolveTarget, "Merged ACP adapters",
                     {{"extension", extension_name}, {"count", one.acp_adapters.size()}});
  }
  append_resolved(total.acp_adapters, one.acp_adapters);
  append_resolved(total.mcp_servers, one.mcp_servers);
  append_resolved(total.assistants, one.assistants);
  append_resolved(total.agents, one.agents);
  append_resolved(total.skills, one.skills);
  append_resolved(total.themes, one.themes);
  append_resolved(total.channel_plugins, one.channel_plugins);
  append_resolved(total.webui, one.webui);
  append_resolved(total.settings_tabs, one.settings_tabs);
  append_resolved(total.model_providers, one.model_providers);
}

ResolvedContributions resolve_all_contributions(const std::vector<LoadedExtension>& extensions) {
  ResolvedContributions total;
  for (const auto& ext : extensions) {
    if (!ext.state.enabled) {
      base::log::debug(kResolveTarget, "Skipping disabled extension",
                       {{"extension", ext.manifest.name}});
      continue;
    }
    merge_contributions(total, resolve_extension_contributions(ext), ext.manifest.name);
  }
  sort_settings_tabs(total.settings_tabs);
  return total;
}

std::expected<std::map<std::string, std::string>, ExtensionError> load_extension_i18n(
    const I18nConfig& config, std::string_view locale, std::string_view extension_name,
    const fs::path& directory) {
  std::map<std::string, std::string> out;
  if (std::find(config.locales.begin(), config.locales.end(), locale) == config.locales.end()) {
    return out;
  }
  const std::string relative = config.directory + "/" + std::string(locale) + ".json";
  auto target = contained_target(directory, relative);
  if (!target) {
    if (target.error()) return std::unexpected(std::move(*target.error()));
    base::log::debug(kResolveTarget, "i18n file not found, returning empty map",
                     {{"extension", extension_name},
                      {"locale", locale},
                      {"path", ext_joined_text(directory, relative)}});
    return out;
  }
  auto text = read_text_beneath(target->first, target->second);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_i18n_table(*text, locale, extension_name);
}

I18nMap resolve_i18n_for_all(const std::vector<LoadedExtension>& extensions,
                             std::string_view locale) {
  I18nMap out;
  for (const auto& ext : extensions) {
    if (!ext.state.enabled || !ext.manifest.i18n) continue;
    auto table = load_extension_i18n(*ext.manifest.i18n, locale, ext.manifest.name, ext.directory);
    if (!table) {
      base::log::warn(kResolveTarget, "Failed to load i18n data: " + table.error().message(),
                      {{"extension", ext.manifest.name}, {"locale", locale}});
      continue;
    }
    if (!table->empty()) out[ext.manifest.name] = std::move(*table);
  }
  return out;
}

// --- list items ------------------------------------------------------------------------

namespace {
base::Json preset_list_item(std::string_view kind, std::string_view ext, const std::string& id,
                            const std::string& name, const std::optional<std::string>& description,
                            const std::optional<std::string>& avatar,
                            const std::optional<std::string>& preset_type,
                            const std::optional<std::string>& context,
                            const std::vector<std::string>& models,
                            const std::vector<std::string>& skills,
                            const std::vector<std::string>& prompts) {
  base::Json item = base::Json::object();
  item["id"] = "ext-" + id;
  item["name"] = name;
  item["description"] = ext_text_or_null(description);
  item["avatar"] = ext_text_or_null(avatar);
  item["presetAgentType"] = ext_text_or_null(preset_type);
  item["context"] = context.value_or("");
  item["models"] = ext_string_array(models);
  item["enabledSkills"] = ext_string_array(skills);
  item["prompts"] = ext_string_array(prompts);
  item["isPreset"] = true;
  item["isBuiltin"] = false;
  item["enabled"] = true;
  item["_source"] = "extension";
  item["_extensionName"] = ext;
  item["_kind"] = kind;
  return item;
}
}  // namespace

base::Json agent_list_item(const ResolvedAgent& a) {
  return preset_list_item("agent", a.extension_name, a.id, a.name, a.description, a.icon,
                          a.agent_type, a.context, a.models, a.enabled_skills, a.prompts);
}

base::Json assistant_list_item(const ResolvedAssistant& a) {
  // Named by its extension too, as skills and settings tabs are: two
  // extensions may each bring an assistant of one id.
  return preset_list_item("assistant", a.extension_name, a.extension_name + "-" + a.id, a.name,
                          a.description, a.icon, a.preset_agent_type, a.context, a.models,
                          a.enabled_skills, a.prompts);
}

base::Json acp_adapter_list_item(const ResolvedAcpAdapter& a, bool mask_expanded) {
  base::Json item = base::Json::object();
  item["id"] = a.id;
  item["name"] = a.name;
  item["description"] = ext_text_or_null(a.description);
  item["cliCommand"] = ext_text_or_null(a.cli_command);
  item["defaultCliPath"] =
      ext_text_or_null(a.default_cli_path ? a.default_cli_path : a.cli_command);
  item["acpArgs"] = ext_string_array(a.acp_args);
  base::Json env = base::Json::object();
  for (const auto& [key, value] : a.env) {
    const bool secret =
        mask_expanded && std::find(a.expanded_env_keys.begin(), a.expanded_env_keys.end(), key) !=
                             a.expanded_env_keys.end();
    env[key] = secret ? common::mask_secret(value) : value;
  }
  item["env"] = std::move(env);
  item["avatar"] = ext_text_or_null(a.avatar);
  item["authRequired"] = a.auth_required ? base::Json(*a.auth_required) : base::Json(nullptr);
  item["supportsStreaming"] = a.supports_streaming.value_or(false);
  item["connectionType"] = a.connection_type.value_or("cli");
  item["endpoint"] = ext_text_or_null(a.endpoint);
  item["models"] = ext_string_array(a.models);
  item["yoloMode"] = a.yolo_mode.value_or(nullptr);
  item["healthCheck"] = a.health_check.value_or(nullptr);
  item["apiKeyFields"] = ext_json_array(a.api_key_fields);
  item["isPreset"] = false;
  item["isBuiltin"] = false;
  item["enabled"] = true;
  item["_source"] = "extension";
  item["_extensionName"] = a.extension_name;
  return item;
}

base::Json mcp_server_list_item(const ResolvedMcpServer& s, std::int64_t timestamp) {
  bool enabled = true;
  base::Json transport = nullptr;
  if (s.config.is_object()) {
    auto e = s.config.find("enabled");
    if (e != s.config.end() && e->is_boolean()) enabled = e->get<bool>();
    auto t = s.config.find("transport");
    if (t != s.config.end()) transport = *t;
  }
  base::Json original = base::Json::object();
  original["description"] = ext_text_or_null(s.description);
  original["enabled"] = enabled;
  original["name"] = s.name;
  original["transport"] = transport;
  base::Json item = base::Json::object();
  item["id"] = "ext-" + s.extension_name + "-" + s.name;
  item["name"] = s.name;
  item["description"] = ext_text_or_null(s.description);
  item["enabled"] = enabled;
  item["transport"] = std::move(transport);
  item["created_at"] = timestamp;
  item["updated_at"] = timestamp;
  item["original_json"] = original.dump(2, ' ', false, base::Json::error_handler_t::replace);
  item["_source"] = "extension";
  item["_extensionName"] = s.extension_name;
  return item;
}

base::Json theme_list_item(const ResolvedTheme& t, std::int64_t timestamp) {
  base::Json item = base::Json::object();
  item["id"] = "ext-" + t.extension_name + "-" + t.id;
  item["name"] = t.name + " (" + t.extension_name + ")";
  item["cover"] = ext_text_or_null(t.cover);
  item["css"] = t.css;
  item["is_preset"] = true;
  item["created_at"] = timestamp;
  item["updated_at"] = timestamp;
  return item;
}

base::Json channel_plugin_list_item(const ResolvedChannelPlugin& p) {
  base::Json meta = base::Json::object();
  meta["credentialFields"] = ext_json_array(p.credential_fields);
  meta["configFields"] = ext_json_array(p.config_fields);
  meta["description"] = ext_text_or_null(p.description);
  meta["extensionName"] = p.extension_name;
  meta["icon"] = ext_text_or_null(p.icon);
  base::Json item = base::Json::object();
  item["id"] = p.id;
  item["type"] = p.id;
  item["name"] = p.name;
  item["platform"] = ext_text_or_null(p.platform);
  item["entryPoint"] = ext_text_or_null(p.entry_point);
  item["enabled"] = true;
  item["connected"] = false;
  item["active_users"] = 0;
  item["has_token"] = false;
  item["is_extension"] = true;
  item["extension_meta"] = std::move(meta);
  return item;
}

base::Json skill_list_item(const ResolvedSkill& s) {
  base::Json item = base::Json::object();
  item["name"] = s.name;
  item["description"] = s.description.value_or("Skill from extension: " + s.extension_name);
  item["location"] = s.path;
  return item;
}

}  // namespace quroui::extension
