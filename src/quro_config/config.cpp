#include "quro_config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/logging.h"
#include "base/utf8.h"
#include "quro_config/auth.h"

namespace quro::config {
namespace {

constexpr std::string_view kConfigTarget = "quro_config::config";

constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com";

std::optional<ProviderType> builtin_provider_type(std::string_view name) {
  return base::from_wire_name<ProviderType>(name);
}

// An environment variable that is set and valid UTF-8 (empty counts).
std::optional<std::string> config_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env_path("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

template <class T>
void overlay_if_set(std::optional<T>& base, std::optional<T> overlay) {
  if (overlay) base = std::move(overlay);
}

template <class T>
std::vector<T> concatenated(std::vector<T> first, std::vector<T> second) {
  first.insert(first.end(), std::make_move_iterator(second.begin()),
               std::make_move_iterator(second.end()));
  return first;
}

std::optional<ProviderCompat> merged_compat(std::optional<ProviderCompat> base,
                                            std::optional<ProviderCompat> overlay) {
  if (!overlay) return base;
  if (!base) return overlay;
  return ProviderCompat::merge(std::move(*base), std::move(*overlay));
}

ToolsConfig merge_tools(ToolsConfig global, ToolsConfig project) {
  ToolsConfig out;
  if (project.allow_list == default_allow_list() && !project.auto_approve) {
    out.allow_list = std::move(global.allow_list);
    out.auto_approve = global.auto_approve;
  } else {
    out.allow_list = std::move(project.allow_list);
    out.auto_approve = project.auto_approve || global.auto_approve;
  }
  out.skills.deny = concatenated(std::move(global.skills.deny), std::move(project.skills.deny));
  out.skills.allow = concatenated(std::move(global.skills.allow), std::move(project.skills.allow));
  return out;
}

SessionConfig merge_session(SessionConfig global, SessionConfig project) {
  if (project.directory != default_session_dir()) return project;
  SessionConfig out;
  out.directory = std::move(global.directory);
  out.max_sessions =
      project.max_sessions == default_max_sessions() ? global.max_sessions : project.max_sessions;
  out.enabled = global.enabled && project.enabled;
  return out;
}

// The provider type's base switches.
ProviderCompat base_compat(ProviderType type) {
  if (type == ProviderType::OpenAi) return ProviderCompat::openai_defaults();
  ProviderCompat c;
  c.ensure_alternation = true;
  c.merge_same_role = true;
  c.auto_tool_id = true;
  c.supports_thinking = true;
  c.supports_effort = false;
  if (type == ProviderType::Bedrock) c.sanitize_schema = true;
  return c;
}

std::string default_base_url(ProviderType type) {
  switch (type) {
    case ProviderType::Anthropic:
      return std::string(kAnthropicBaseUrl);
    case ProviderType::OpenAi:
      return std::string(kOpenAiBaseUrl);
    case ProviderType::Bedrock:
    case ProviderType::Vertex:
      break;
  }
  return {};
}

std::string default_model(ProviderType type) {
  switch (type) {
    case ProviderType::Anthropic:
      return "claude-sonnet-4-20250514";
    case ProviderType::OpenAi:
      return "gpt-4o";
    case ProviderType::Bedrock:
      return "anthropic.claude-sonnet-4-20250514-v1:0";
    case ProviderType::Vertex:
      break;
  }
  return "claude-sonnet-4@20250514";
}

std::expected<std::string, ConfigError> resolve_api_key(const CliArgs& args,
                                                        const ProviderConfig& section,
                                                        ProviderType type) {
  if (args.api_key) return *args.api_key;
  if (section.api_key) return *section.api_key;
  if (auto key = config_env("API_KEY")) return *key;
  if (type == ProviderType::Bedrock || type == ProviderType::Vertex) return std::string();
  const char* by_type = type == ProviderType::OpenAi ? "OPENAI_API_KEY" : "ANTHROPIC_API_KEY";
  if (auto key = config_env(by_type)) return *key;
  if (OAuthManager(AuthConfig{}).has_credentials()) return std::string();
  return std::unexpected(ConfigError(ConfigError::Kind::NoApiKey));
}

// Step 4: the flattened profile written into the merged document.
void apply_profile(ConfigFile& merged, ProfileConfig profile) {
  DefaultConfig& defaults = merged.default_config;
  if (profile.provider) defaults.provider = *profile.provider;
  overlay_if_set(defaults.model, profile.model);
  if (profile.max_tokens) defaults.max_tokens = *profile.max_tokens;
  overlay_if_set(defaults.max_turns, profile.max_turns);
  if (profile.shell) merged.shell.default_shell = *profile.shell;

  ProviderConfig& entry = merged.providers[defaults.provider];
  overlay_if_set(entry.api_key, std::move(profile.api_key));
  overlay_if_set(entry.base_url, std::move(profile.base_url));
  entry.compat = merged_compat(std::move(entry.compat), std::move(profile.compat));

  if (profile.mcp_servers) {
    const auto& keep = *profile.mcp_servers;
    std::erase_if(merged.mcp.servers, [&](const auto& server) {
      return std::find(keep.begin(), keep.end(), server.first) == keep.end();
    });
  }
}

}  // namespace

std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::CircularProfile:
      return fmt::format("Circular profile inheritance detected: {} -> {}", first_, second_);
    case Kind::ProfileNotFound:
      return fmt::format("Profile '{}' not found in config", first_);
    case Kind::UnknownProvider:
      return fmt::format(
          "Unknown provider: '{}'. Expected a built-in provider (anthropic, openai, bedrock, "
          "vertex) or a custom alias defined in [providers.{}].",
          first_, first_);
    case Kind::AliasWithoutProvider:
      return fmt::format(
          "Provider alias '{}' requires a 'provider' field in [providers.{}] that maps to a "
          "built-in type (anthropic, openai, bedrock, vertex).",
          first_, first_);
    case Kind::AliasNotBuiltIn:
      return fmt::format(
          "Provider alias '{}' maps to '{}', which is not a built-in provider. Use one of: "
          "anthropic, openai, bedrock, vertex.",
          first_, second_);
    case Kind::NoApiKey:
      break;
  }
  return "No API key found. Provide via --api-key, config file, environment variable (API_KEY, "
         "ANTHROPIC_API_KEY, or OPENAI_API_KEY), or run 'qurors --login'.";
}

std::optional<std::filesystem::path> app_config_dir() {
  if (auto xdg = absolute_env_path("XDG_CONFIG_HOME")) return *xdg / "qurors";
  if (auto home = home_dir()) return *home / ".config" / "qurors";
  return std::nullopt;
}

std::filesystem::path global_config_path() {
  auto dir = app_config_dir();
  return dir ? *dir / "config.toml" : std::filesystem::path("qurors") / "config.toml";
}

ConfigFile load_config_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ConfigFile{};
  std::ostringstream text;
  text << in.rdbuf();
  // Text that is not UTF-8 is not a configuration file at all: it counts
  // as absent, like a file that cannot be read.
  const std::string content = text.str();
  if (in.bad() || !base::is_valid_utf8(content)) return ConfigFile{};
  auto parsed = parse_config_file(content);
  if (parsed) return std::move(*parsed);
  base::log::warn(kConfigTarget, "failed to parse config file",
                  {{"path", path.string()}, {"error", parsed.error().message()}});
  return ConfigFile{};
}

ProviderConfig merge_provider_configs(ProviderConfig base, ProviderConfig overlay) {
  overlay_if_set(base.provider, std::move(overlay.provider));
  overlay_if_set(base.model, std::move(overlay.model));
  overlay_if_set(base.api_key, std::move(overlay.api_key));
  overlay_if_set(base.base_url, std::move(overlay.base_url));
  overlay_if_set(base.prompt_caching, overlay.prompt_caching);
  base.compat = merged_compat(std::move(base.compat), std::move(overlay.compat));
  return base;
}

ConfigFile merge_config_files(ConfigFile global, ConfigFile project) {
  ConfigFile out;

  DefaultConfig& d = out.default_config;
  const DefaultConfig& pd = project.default_config;
  d.provider = pd.provider != default_provider() ? pd.provider : global.default_config.provider;
  d.model = pd.model ? pd.model : global.default_config.model;
  d.max_turns = pd.max_turns ? pd.max_turns : global.default_config.max_turns;
  d.system_prompt = pd.system_prompt ? pd.system_prompt : global.default_config.system_prompt;
  d.max_tokens =
      pd.max_tokens != default_max_tokens() ? pd.max_tokens : global.default_config.max_tokens;

  out.providers = std::move(global.providers);
  for (auto& [name, entry] : project.providers) {
    ProviderConfig base;
    if (auto node = out.providers.extract(name)) base = std::move(node.mapped());
    out.providers.emplace(name, merge_provider_configs(std::move(base), std::move(entry)));
  }

  out.profiles = std::move(global.profiles);
  for (auto& [name, profile] : project.profiles) out.profiles.insert_or_assign(name, profile);

  out.tools = merge_tools(std::move(global.tools), std::move(project.tools));
  out.session = merge_session(std::move(global.session), std::move(project.session));

  const bool compact_untouched =
      project.compact.context_window == default_context_window() && project.compact.enabled;
  out.compact = compact_untouched ? std::move(global.compact) : std::move(project.compact);

  const bool plan_untouched =
      project.plan.enabled && project.plan.plan_directory == default_plan_directory();
  out.plan = plan_untouched ? std::move(global.plan) : std::move(project.plan);

  out.shell = project.shell.default_shell != kDefaultShellSetting ? std::move(project.shell)
                                                                  : std::move(global.shell);

  out.file_cache = project.file_cache == FileCacheConfig{} ? global.file_cache : project.file_cache;

  out.hooks.pre_tool_use =
      concatenated(std::move(global.hooks.pre_tool_use), std::move(project.hooks.pre_tool_use));
  out.hooks.post_tool_use =
      concatenated(std::move(global.hooks.post_tool_use), std::move(project.hooks.post_tool_use));
  out.hooks.stop = concatenated(std::move(global.hooks.stop), std::move(project.hooks.stop));

  out.mcp.servers = std::move(global.mcp.servers);
  for (auto& [name, server] : project.mcp.servers) out.mcp.servers.insert_or_assign(name, server);

  out.bedrock = project.bedrock ? std::move(project.bedrock) : std::move(global.bedrock);
  out.vertex = project.vertex ? std::move(project.vertex) : std::move(global.vertex);
  // Resolution takes no part of [auth]; the merged document keeps it like
  // the cloud tables so that nothing configured is lost on the way.
  out.auth = project.auth ? std::move(project.auth) : std::move(global.auth);

  out.logging = std::move(global.logging);
  overlay_if_set(out.logging.enabled, project.logging.enabled);
  overlay_if_set(out.logging.level, std::move(project.logging.level));
  overlay_if_set(out.logging.dir, std::move(project.logging.dir));
  return out;
}

std::expected<ProfileConfig, ConfigError> resolve_profile(
    const std::map<std::string, ProfileConfig>& profiles, const std::string& name,
    std::vector<std::string>& visited) {
  if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
    return std::unexpected(ConfigError(ConfigError::Kind::CircularProfile,
                                       fmt::format("{}", fmt::join(visited, " -> ")), name));
  }
  visited.push_back(name);
  auto found = profiles.find(name);
  if (found == profiles.end()) {
    return std::unexpected(ConfigError(ConfigError::Kind::ProfileNotFound, name));
  }
  const ProfileConfig& child = found->second;
  if (!child.extends) return child;

  auto parent = resolve_profile(profiles, *child.extends, visited);
  if (!parent) return parent;
  ProfileConfig out = std::move(*parent);
  overlay_if_set(out.provider, child.provider);
  overlay_if_set(out.model, child.model);
  overlay_if_set(out.api_key, child.api_key);
  overlay_if_set(out.base_url, child.base_url);
  overlay_if_set(out.max_tokens, child.max_tokens);
  overlay_if_set(out.max_turns, child.max_turns);
  overlay_if_set(out.mcp_servers, child.mcp_servers);
  overlay_if_set(out.shell, child.shell);
  overlay_if_set(out.compat, child.compat);  // whole, not switch by switch
  out.extends.reset();
  return out;
}

std::expected<std::pair<ProviderType, ProviderConfig>, ConfigError> resolve_provider_alias(
    const std::map<std::string, ProviderConfig>& providers, const std::string& name) {
  auto section_of = [&](const std::string& key) {
    auto it = providers.find(key);
    return it == providers.end() ? ProviderConfig{} : it->second;
  };
  if (auto type = builtin_provider_type(name)) return std::pair(*type, section_of(name));

  auto alias = providers.find(name);
  if (alias == providers.end()) {
    return std::unexpected(ConfigError(ConfigError::Kind::UnknownProvider, name));
  }
  if (!alias->second.provider) {
    return std::unexpected(ConfigError(ConfigError::Kind::AliasWithoutProvider, name));
  }
  const std::string& target = *alias->second.provider;
  auto type = builtin_provider_type(target);
  if (!type) {
    return std::unexpected(ConfigError(ConfigError::Kind::AliasNotBuiltIn, name, target));
  }
  return std::pair(*type, merge_provider_configs(section_of(target), alias->second));
}

std::expected<Config, ConfigError> Config::resolve(const CliArgs& args) {
  ConfigFile global = load_config_file(global_config_path());
  const std::filesystem::path project_path =
      args.project_dir ? *args.project_dir / ".qurors.toml" : std::filesystem::path(".qurors.toml");
  ConfigFile merged = merge_config_files(std::move(global), load_config_file(project_path));

  if (args.profile) {
    std::vector<std::string> visited;
    auto profile = resolve_profile(merged.profiles, *args.profile, visited);
    if (!profile) return std::unexpected(std::move(profile.error()));
    apply_profile(merged, std::move(*profile));
  }

  const std::string name = args.provider ? *args.provider : merged.default_config.provider;
  auto resolved = resolve_provider_alias(merged.providers, name);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const ProviderType type = resolved->first;
  ProviderConfig& section = resolved->second;

  auto api_key = resolve_api_key(args, section, type);
  if (!api_key) return std::unexpected(std::move(api_key.error()));

  const DefaultConfig& defaults = merged.default_config;
  Config config;
  config.provider = name;
  config.provider_type = type;
  config.api_key = std::move(*api_key);
  config.base_url = args.base_url      ? *args.base_url
                    : section.base_url ? *section.base_url
                                       : default_base_url(type);
  config.model = args.model       ? *args.model
                 : section.model  ? *section.model
                 : defaults.model ? *defaults.model
                                  : default_model(type);
  config.max_tokens = args.max_tokens.value_or(defaults.max_tokens);
  if (args.max_turns) {
    config.max_turns = *args.max_turns;
  } else if (defaults.max_turns) {
    config.max_turns = defaults.max_turns->value;
  }
  config.system_prompt = args.system_prompt ? args.system_prompt : defaults.system_prompt;
  config.prompt_caching = section.prompt_caching.value_or(type == ProviderType::Anthropic);
  config.compat =
      ProviderCompat::merge(base_compat(type), section.compat.value_or(ProviderCompat{}));
  config.tools = std::move(merged.tools);
  if (args.auto_approve) config.tools.auto_approve = true;
  config.session = std::move(merged.session);
  config.compact = std::move(merged.compact);
  config.plan = std::move(merged.plan);
  config.shell = std::move(merged.shell);
  config.file_cache = std::move(merged.file_cache);
  config.hooks = std::move(merged.hooks);
  config.bedrock = std::move(merged.bedrock);
  config.vertex = std::move(merged.vertex);
  config.mcp = std::move(merged.mcp);
  config.logging = std::move(merged.logging);
  return config;
}

}  // namespace quro::config
