#include "quroui_extension/manifest.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/utf8.h"
#include "quroui_extension/contained_file.h"
#include "quroui_runtime/node_runtime/semver.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kRefMarker = "$file:";
constexpr std::array<std::string_view, 4> kReservedPrefixes = {"quro-", "internal-", "builtin-",
                                                               "system-"};

Json* member(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool has(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(std::string(key));
}

// Takes member `key` out of `object`, if there.
std::optional<Json> take(Json& object, std::string_view key) {
  Json* found = member(object, key);
  if (found == nullptr) return std::nullopt;
  Json value = std::move(*found);
  object.erase(std::string(key));
  return value;
}

void move_keys(Json& object,
               std::initializer_list<std::pair<std::string_view, std::string_view>> moves) {
  for (const auto& [from, to] : moves) move_key(object, from, to);
}

// Calls `f` on every object element of the array member `key` of
// `contributes`.
template <class F>
void each_entry(Json& contributes, std::string_view key, F&& f) {
  Json* list = member(contributes, key);
  if (list == nullptr || !list->is_array()) return;
  for (Json& entry : *list) {
    if (entry.is_object()) f(entry);
  }
}

void normalize_i18n(Json& i18n) {
  move_key(i18n, "localesDir", "directory");
  std::optional<Json> default_locale = take(i18n, "defaultLocale");
  if (default_locale && !has(i18n, "locales")) {
    i18n["locales"] = Json::array({std::move(*default_locale)});
  }
}

// "/assets/app.beta/" becomes "assets-app-beta".
std::string asset_id(const Json& asset, std::size_t position) {
  const Json* prefix = nullptr;
  if (auto it = asset.find("urlPrefix"); it != asset.end()) {
    prefix = &*it;
  } else if (auto snake = asset.find("url_prefix"); snake != asset.end()) {
    prefix = &*snake;
  }
  if (prefix != nullptr && prefix->is_string()) {
    std::string_view text = prefix->get_ref<const std::string&>();
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    std::string id(text);
    for (char& c : id) {
      if (c == '/' || c == '.' || c == '_') c = '-';
    }
    if (!id.empty()) return id;
  }
  return "legacy-webui-assets-" + std::to_string(position);
}

// The array members of an older web-UI object: the first of its two
// spellings that is present, as a list (a non-array gives none).
std::vector<Json> take_list(Json& webui, std::string_view camel, std::string_view snake) {
  std::optional<Json> value = take(webui, camel);
  if (!value) value = take(webui, snake);
  if (!value || !value->is_array()) return {};
  return std::vector<Json>(value->begin(), value->end());
}

// The older single web-UI object (API routes and static assets) becomes
// one entry for the routes and one per static asset.
void convert_legacy_webui(Json& contributes) {
  Json* webui = member(contributes, "webui");
  if (webui == nullptr || !webui->is_object()) return;
  if (has(*webui, "directory") && has(*webui, "routes")) return;

  std::vector<Json> routes = take_list(*webui, "apiRoutes", "api_routes");
  std::vector<Json> assets = take_list(*webui, "staticAssets", "static_assets");
  Json entries = Json::array();
  if (!routes.empty()) {
    Json list = Json::array();
    for (Json& route : routes) {
      if (route.is_object()) {
        move_key(route, "entryPoint", "handler");
        if (!route.contains("method")) route["method"] = "GET";
      }
      list.push_back(std::move(route));
    }
    entries.push_back(
        Json{{"id", "legacy-webui-routes"}, {"directory", "."}, {"routes", std::move(list)}});
  }
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Json& asset = assets[i];
    if (!asset.is_object()) continue;
    auto dir = asset.find("directory");
    entries.push_back(Json{{"id", asset_id(asset, i)},
                           {"directory", dir != asset.end() ? *dir : Json(".")},
                           {"routes", Json::array()}});
  }
  *webui = std::move(entries);
}

void normalize_contributes(Json& c) {
  move_keys(c, {{"acpAdapters", "acp_adapters"},
                {"mcpServers", "mcp_servers"},
                {"channelPlugins", "channel_plugins"},
                {"settingsTabs", "settings_tabs"},
                {"modelProviders", "model_providers"}});
  each_entry(c, "acp_adapters", [](Json& e) {
    move_keys(e, {{"cliCommand", "cli_command"},
                  {"defaultCliPath", "default_cli_path"},
                  {"acpArgs", "acp_args"},
                  {"authRequired", "auth_required"},
                  {"supportsStreaming", "supports_streaming"},
                  {"connectionType", "connection_type"},
                  {"apiKeyFields", "api_key_fields"},
                  {"yoloMode", "yolo_mode"},
                  {"healthCheck", "health_check"},
                  {"icon", "avatar"}});
  });
  each_entry(c, "mcp_servers", [](Json& e) {
    const std::string* name = base::string_member(e, "name");
    if (!e.empty() && !e.contains("id") && name != nullptr) e["id"] = *name;
  });
  each_entry(c, "assistants", [](Json& e) { normalize_assistant(e); });
  each_entry(c, "agents", [](Json& e) {
    normalize_assistant(e);
    move_key(e, "presetAgentType", "agent_type");
  });
  each_entry(c, "skills", [](Json& e) { move_key(e, "file", "path"); });
  each_entry(c, "channel_plugins", [](Json& e) {
    if (!e.contains("id")) move_key(e, "type", "id");
    move_key(e, "entryPoint", "entry_point");
  });
  each_entry(c, "themes", [](Json& e) {
    move_keys(e, {{"file", "css_file"}, {"cover", "cover_image"}});
  });
  each_entry(c, "settings_tabs", [](Json& e) {
    move_keys(e, {{"name", "label"}, {"entryPoint", "url"}});
    if (Json* position = member(e, "position"); position != nullptr && position->is_object()) {
      move_key(*position, "anchor", "relativeTo");
    }
  });
  each_entry(c, "model_providers", [](Json& e) {
    move_keys(e, {{"baseUrl", "base_url"}, {"platform", "protocol"}});
  });
  convert_legacy_webui(c);
}

// --- the second spellings entries accept themselves ------------------------

struct Alias {
  std::string_view list;
  std::string_view alias;
  std::string_view key;
};
constexpr std::array<Alias, 5> kEntryAliases = {{
    {"agents", "enabledSkills", "enabled_skills"},
    {"assistants", "presetAgentType", "preset_agent_type"},
    {"assistants", "enabledSkills", "enabled_skills"},
    {"channel_plugins", "credentialFields", "credential_fields"},
    {"channel_plugins", "configFields", "config_fields"},
}};

std::string pointer_of(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (std::string_view s : segments) base::append_json_pointer_segment(out, s);
  return out;
}

// Reads `alias` as `key`: renamed when alone, and noted as a duplicate of
// `key` (which the record reader then refuses) when both are there.
void apply_alias(Json& object, std::string_view alias, std::string_view key, std::string pointer,
                 std::vector<base::DuplicateKey>& duplicates) {
  if (!has(object, alias)) return;
  if (has(object, key)) {
    duplicates.push_back(base::DuplicateKey{std::move(pointer), std::string(key)});
  } else {
    move_key(object, alias, key);
  }
}

std::vector<base::DuplicateKey> apply_entry_aliases(Json& manifest) {
  std::vector<base::DuplicateKey> duplicates;
  Json* contributes = member(manifest, "contributes");
  if (contributes == nullptr || !contributes->is_object()) return duplicates;
  for (const Alias& a : kEntryAliases) {
    Json* list = member(*contributes, a.list);
    if (list == nullptr || !list->is_array()) continue;
    for (std::size_t i = 0; i < list->size(); ++i) {
      Json& entry = (*list)[i];
      if (!entry.is_object()) continue;
      apply_alias(entry, a.alias, a.key, pointer_of({"contributes", a.list, std::to_string(i)}),
                  duplicates);
    }
  }
  if (Json* tabs = member(*contributes, "settings_tabs"); tabs != nullptr && tabs->is_array()) {
    for (std::size_t i = 0; i < tabs->size(); ++i) {
      Json* position = member((*tabs)[i], "position");
      if (position == nullptr || !position->is_object()) continue;
      apply_alias(*position, "relative_to", "relativeTo",
                  pointer_of({"contributes", "settings_tabs", std::to_string(i), "position"}),
                  duplicates);
    }
  }
  return duplicates;
}

// --- file references ---------------------------------------------------------

bool is_reference(const std::string& text) {
  return text.size() >= kRefMarker.size() && text.starts_with(kRefMarker);
}

std::string reference_path_text(std::string_view text) {
  while (text.starts_with(kRefMarker)) text.remove_prefix(kRefMarker.size());
  return std::string(base::trim_unicode(text));
}

bool is_json_file(const fs::path& path) {
  const fs::path ext = path.extension();
  return ext == ".json" || ext == ".jsonc" || ext == ".json5";
}

std::expected<Json, ExtensionError> expand_reference(const std::string& text,
                                                     const fs::path& extension_dir,
                                                     ReferenceChain& chain) {
  const std::string path_text = reference_path_text(text);
  // No file name holds a NUL; the system calls would cut the name there.
  if (path_text.find('\0') != std::string::npos) {
    return std::unexpected(ExtensionError::file_reference_not_found(path_text));
  }
  std::error_code ec;
  const fs::path dir = fs::canonical(extension_dir, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  const fs::path target = fs::canonical(extension_dir / fs::path(path_text), ec);
  if (ec) return std::unexpected(ExtensionError::file_reference_not_found(path_text));
  if (!lies_under(target, dir)) return std::unexpected(ExtensionError::path_traversal(path_text));
  if (!chain.insert(target).second) {
    return std::unexpected(
        ExtensionError::manifest_validation("circular $file reference detected: " + path_text));
  }

  std::expected<Json, ExtensionError> result = [&]() -> std::expected<Json, ExtensionError> {
    auto content = read_text_beneath(dir, target);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!is_json_file(target)) {
      std::string_view kept = *content;
      while (kept.ends_with('\n')) kept.remove_suffix(1);
      return Json(std::string(kept));
    }
    auto parsed = base::parse_json(*content);
    if (!parsed) return std::unexpected(ExtensionError::json(std::move(parsed.error().message)));
    return resolve_file_refs(std::move(parsed->value), extension_dir, chain);
  }();
  chain.erase(target);
  return result;
}

}  // namespace

void move_key(Json& object, std::string_view from, std::string_view to) {
  std::optional<Json> value = take(object, from);
  if (!value || has(object, to)) return;
  object[std::string(to)] = std::move(*value);
}

void normalize_assistant(Json& value) {
  if (!value.is_object()) return;
  move_key(value, "avatar", "icon");
  move_key(value, "systemPrompt", "system_prompt");
  std::optional<Json> context_file = take(value, "contextFile");
  if (context_file && context_file->is_string() && !value.contains("context")) {
    value["context"] = "@file:" + context_file->get<std::string>();
  }
}

void normalize_manifest(Json& manifest) {
  if (!manifest.is_object()) return;
  move_keys(manifest, {{"displayName", "display_name"},
                       {"apiVersion", "api_version"},
                       {"entryPoint", "entry_point"}});
  if (Json* i18n = member(manifest, "i18n"); i18n != nullptr && i18n->is_object()) {
    normalize_i18n(*i18n);
  }
  if (Json* hooks = member(manifest, "lifecycle"); hooks != nullptr && hooks->is_object()) {
    move_keys(*hooks, {{"onInstall", "on_install"},
                       {"onUninstall", "on_uninstall"},
                       {"onActivate", "on_activate"},
                       {"onDeactivate", "on_deactivate"}});
  }
  if (Json* c = member(manifest, "contributes"); c != nullptr && c->is_object()) {
    normalize_contributes(*c);
  }
}

std::expected<Json, ExtensionError> resolve_file_refs(Json value, const fs::path& extension_dir,
                                                      ReferenceChain& chain) {
  if (value.is_array() || value.is_object()) {
    // Object iteration runs in key order; values are replaced in place.
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto expanded = resolve_file_refs(std::move(it.value()), extension_dir, chain);
      if (!expanded) return std::unexpected(std::move(expanded.error()));
      it.value() = std::move(*expanded);
    }
    return value;
  }
  if (value.is_string() && is_reference(value.get_ref<const std::string&>())) {
    return expand_reference(value.get_ref<const std::string&>(), extension_dir, chain);
  }
  return value;
}

std::expected<ExtensionManifest, ExtensionError> read_manifest(Json value) {
  const std::vector<base::DuplicateKey> duplicates = apply_entry_aliases(value);
  base::ReadContext ctx(&duplicates);
  ExtensionManifest manifest;
  if (!base::Codec<ExtensionManifest>::read(value, manifest, ctx)) {
    return std::unexpected(ExtensionError::json(std::move(ctx.take_error().message)));
  }
  return manifest;
}

std::expected<void, ExtensionError> validate_manifest(const ExtensionManifest& manifest) {
  if (manifest.name.empty()) {
    return std::unexpected(ExtensionError::manifest_validation("extension name must not be empty"));
  }
  const std::string lowered = base::utf8_to_lower(manifest.name);
  for (std::string_view prefix : kReservedPrefixes) {
    if (lowered.starts_with(prefix)) {
      return std::unexpected(ExtensionError::reserved_prefix(manifest.name, std::string(prefix)));
    }
  }
  if (manifest.version.empty()) {
    return std::unexpected(
        ExtensionError::manifest_validation("extension version must not be empty"));
  }
  if (auto parsed = runtime::node_runtime::parse_semantic_version(manifest.version); !parsed) {
    return std::unexpected(ExtensionError::invalid_version(manifest.version, parsed.error()));
  }
  return {};
}

std::expected<ExtensionManifest, ExtensionError> parse_manifest_inner(
    std::string_view bytes, const std::optional<fs::path>& extension_dir) {
  // Repeated keys are not recorded against the manifest: the last one wins.
  auto parsed = base::parse_json(bytes);
  if (!parsed) return std::unexpected(ExtensionError::json(std::move(parsed.error().message)));
  Json tree = std::move(parsed->value);
  if (extension_dir) {
    ReferenceChain chain;
    auto expanded = resolve_file_refs(std::move(tree), *extension_dir, chain);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    tree = std::move(*expanded);
  }
  normalize_manifest(tree);
  auto manifest = read_manifest(std::move(tree));
  if (!manifest) return manifest;
  if (auto valid = validate_manifest(*manifest); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return manifest;
}

Json manifest_json(const ExtensionManifest& manifest) { return base::to_value(manifest); }

}  // namespace quroui::extension
