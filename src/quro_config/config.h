// Resolution of the engine's configuration: the global "config.toml" and the
// project's ".qurors.toml" are read and merged, an optional profile (with its
// `extends` chain) is applied, the provider name is mapped to a built-in
// provider type (directly or through an alias), the API key is looked up in a
// fixed order of sources, and every setting gets a concrete value.
//
// Nothing is cached: every call reads the files anew. `Config::resolve` is a
// plain synchronous function that reads files; asynchronous callers run it on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"
#include "quro_config/compat.h"
#include "quro_config/config_file.h"
#include "quro_types/llm.h"

namespace quro::config {

// The caller's overrides; every field optional except the flag.
struct CliArgs {
  std::optional<std::string> provider;  // built-in name or alias
  std::optional<std::string> api_key;   // wins over every other source
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> profile;                // no profile is applied when absent
  std::optional<std::filesystem::path> project_dir;  // where ".qurors.toml" is looked for
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> max_turns;
  bool auto_approve = false;  // forces tool auto-approval on
};

// The built-in provider kinds; their spellings match exactly.
enum class ProviderType { Anthropic, OpenAi, Bedrock, Vertex };

constexpr auto json_enum(base::Tag<ProviderType>) {
  using P = ProviderType;
  return base::enumeration<P>("ProviderType", {{P::Anthropic, "anthropic"},
                                               {P::OpenAi, "openai"},
                                               {P::Bedrock, "bedrock"},
                                               {P::Vertex, "vertex"}});
}

// The thinking request the engine carries into each model request; set by the
// engine, never by resolution.
using ThinkingConfig = types::ThinkingConfig;

// Why resolution gave no `Config`.
class ConfigError {
 public:
  enum class Kind {
    CircularProfile,       // chain, repeated name
    ProfileNotFound,       // name
    UnknownProvider,       // name
    AliasWithoutProvider,  // alias
    AliasNotBuiltIn,       // alias, its provider value
    NoApiKey,
  };

  ConfigError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string first_;
  std::string second_;
};

// The resolved configuration. It holds no providers or profiles map and no
// [auth] table: those serve resolution only.
struct Config {
  std::string provider;  // the selected name as given (an alias keeps its name)
  ProviderType provider_type = ProviderType::Anthropic;
  std::string api_key;  // may be empty
  std::string base_url;
  std::string model;
  std::uint32_t max_tokens = default_max_tokens();
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> system_prompt;
  std::optional<ThinkingConfig> thinking;
  bool prompt_caching = false;
  ProviderCompat compat;
  ToolsConfig tools;
  SessionConfig session;
  CompactConfig compact;
  PlanConfig plan;
  ShellConfig shell;
  FileCacheConfig file_cache;
  HooksConfig hooks;
  std::optional<BedrockConfig> bedrock;
  std::optional<VertexConfig> vertex;
  McpConfig mcp;
  LoggingConfig logging;

  // Reads, merges and resolves; see the file comment. The caller's `api_key`
  // wins, then the provider section's, then `API_KEY`, then (bedrock and
  // vertex) the empty key, then `OPENAI_API_KEY` or `ANTHROPIC_API_KEY` by
  // type, then the empty key when a stored login exists; else NoApiKey.
  static std::expected<Config, ConfigError> resolve(const CliArgs& args);

  friend bool operator==(const Config&, const Config&) = default;
};

// The platform's per-user configuration directory joined with "qurors":
// `$XDG_CONFIG_HOME/qurors` when that is an absolute path, else
// `$HOME/.config/qurors` (the password database's home when HOME is unset);
// absent when there is no home at all. Nothing is created.
std::optional<std::filesystem::path> app_config_dir();

// "config.toml" in `app_config_dir()`, or the relative "qurors/config.toml".
std::filesystem::path global_config_path();

// Reads one configuration file. A file that is missing or cannot be read as
// UTF-8 text gives the defaults silently; one that does not parse logs a warning "failed to parse
// config file" (fields `path`, `error`) and gives the defaults. Never fails.
ConfigFile load_config_file(const std::filesystem::path& path);

// Merges the global and the project document table by table: the project
// wins, except that a project value equal to the reader's default counts as
// unset (the rules per table are in config.cpp).
ConfigFile merge_config_files(ConfigFile global, ConfigFile project);

// Each field of `overlay` that is set wins; `compat` is merged switch by
// switch when both have one.
ProviderConfig merge_provider_configs(ProviderConfig base, ProviderConfig overlay);

// The profile `name` flattened along its `extends` chain; `visited` collects
// the names on the chain (empty on the first call) and is never shortened.
std::expected<ProfileConfig, ConfigError> resolve_profile(
    const std::map<std::string, ProfileConfig>& profiles, const std::string& name,
    std::vector<std::string>& visited);

// Maps a provider name to its built-in type and its provider section: a
// built-in spelling is itself (its section the entry of that name, if any);
// any other name must be an alias entry whose `provider` is a built-in
// spelling, and its section is the alias merged over the built-in's entry.
std::expected<std::pair<ProviderType, ProviderConfig>, ConfigError> resolve_provider_alias(
    const std::map<std::string, ProviderConfig>& providers, const std::string& name);

}  // namespace quro::config
