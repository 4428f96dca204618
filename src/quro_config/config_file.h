// The engine's TOML configuration document: every table and key, its type,
// its value when absent, and the reader that turns a document's text into a
// `ConfigFile`.
//
// Two files share the format: the global "config.toml" and a project's
// ".qurors.toml" (config.h locates, merges and resolves them). Reading rules:
// every key is optional except `name` and `command` of a hook and
// `transport` of an MCP server; an absent key takes its default, while a key
// held in `std::optional` keeps its absence for resolution to fill in; absent
// tables `bedrock`, `vertex` and `auth` mean "not configured"; unknown keys
// and tables are ignored at every level; enumerated values match exactly.
// A value of the wrong kind fails the whole document: no partial record.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/record.h"
#include "quro_compact/level.h"
#include "quro_config/compat.h"
#include "quro_config/hook_def.h"
#include "quro_config/mcp_server_config.h"
#include "quro_config/shell_config.h"

namespace quro::config {

// The one source of each non-trivial default, shared by the reader and by
// resolution (which compares merged values with them).
std::string default_provider();                        // "anthropic"
std::uint32_t default_max_tokens();                    // 8192
std::vector<std::string> default_allow_list();         // "Read", "Grep", "Glob"
std::string default_session_dir();                     // ".qurors/sessions"
std::uint64_t default_max_sessions();                  // 20
std::string default_plan_directory();                  // ".qurors/plans"
std::uint64_t default_context_window();                // 200000
std::vector<std::string> default_compactable_tools();  // Read, ExecCommand, Grep, Glob, Write, Edit
std::string default_auth_url();
std::string default_token_url();
std::string default_client_id();

// [default]: what the engine uses when nothing more specific is chosen.
struct DefaultConfig {
  std::string provider = default_provider();  // a built-in kind or a [providers] entry
  std::optional<std::string> model;
  std::uint32_t max_tokens = default_max_tokens();
  std::optional<base::Usize> max_turns;
  std::optional<std::string> system_prompt;

  friend bool operator==(const DefaultConfig&, const DefaultConfig&) = default;
};

// One [providers.<name>] entry; `provider` names the kind an alias entry
// stands for.
using ProviderConfig = quroui::api_types::ProviderConfig;

// One [profiles.<name>] entry: overrides the defaults and the provider entry
// it names; `extends` names the profile it inherits from.
struct ProfileConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> max_tokens;
  std::optional<base::Usize> max_turns;
  std::optional<std::string> extends;
  std::optional<std::vector<std::string>> mcp_servers;  // servers kept while active
  std::optional<std::string> shell;
  std::optional<ProviderCompat> compat;

  friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
};

// [tools.skills]: skill permission rules.
struct SkillsPermissionConfig {
  std::vector<std::string> deny;
  std::vector<std::string> allow;

  friend bool operator==(const SkillsPermissionConfig&, const SkillsPermissionConfig&) = default;
};

// [tools]. A present but empty `allow_list` is an empty list.
struct ToolsConfig {
  bool auto_approve = false;
  std::vector<std::string> allow_list = default_allow_list();
  SkillsPermissionConfig skills;

  friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
};

// [session]: the engine's saved sessions.
struct SessionConfig {
  bool enabled = true;
  std::string directory = default_session_dir();
  base::Usize max_sessions = default_max_sessions();

  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// [compact]: context compaction and tool-output compaction.
struct CompactConfig {
  base::Usize context_window = default_context_window();
  base::Usize output_reserve = 20000;
  base::Usize autocompact_buffer = 13000;
  base::Usize emergency_buffer = 3000;
  std::uint32_t max_failures = 3;
  base::Usize micro_keep_recent = 5;  // below 1 counts as 1
  std::uint64_t micro_gap_seconds = 3600;
  std::vector<std::string> compactable_tools = default_compactable_tools();
  std::optional<std::uint8_t> autocompact_threshold_pct;
  bool enabled = true;
  bool cache_diagnostics = false;
  compact::CompactionLevel compaction = compact::CompactionLevel::Safe;
  bool toon = false;

  friend bool operator==(const CompactConfig&, const CompactConfig&) = default;
};

// The token count at which the engine compacts its context:
// `context_window` × pct ÷ 100 when a percentage is set, otherwise
// `context_window` − `output_reserve` − `autocompact_buffer`, stopping at 0
// (167000 with the defaults).
std::uint64_t autocompact_threshold(const CompactConfig& compact);

// [plan]: plan mode.
struct PlanConfig {
  bool enabled = true;
  std::string plan_directory = default_plan_directory();

  friend bool operator==(const PlanConfig&, const PlanConfig&) = default;
};

// [file_cache]: the file-state cache of the engine tools.
struct FileCacheConfig {
  base::Usize max_entries = 100;
  base::Usize max_size_bytes = 26214400;  // 25 MiB
  bool enabled = true;

  friend bool operator==(const FileCacheConfig&, const FileCacheConfig&) = default;
};

// [bedrock]: every key unset when absent.
struct BedrockConfig {
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> profile;

  friend bool operator==(const BedrockConfig&, const BedrockConfig&) = default;
};

// [vertex]: every key unset when absent.
struct VertexConfig {
  std::optional<std::string> project_id;
  std::optional<std::string> region;
  std::optional<std::string> credentials_file;
  std::optional<std::string> service_account_json;

  friend bool operator==(const VertexConfig&, const VertexConfig&) = default;
};

// [auth]: the engine's OAuth login endpoints.
struct AuthConfig {
  std::string auth_url = default_auth_url();
  std::string token_url = default_token_url();
  std::string client_id = default_client_id();

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// [mcp]: the configured MCP servers by name.
struct McpConfig {
  std::map<std::string, McpServerConfig> servers;

  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

// [logging]: every key unset when absent.
struct LoggingConfig {
  std::optional<bool> enabled;
  std::optional<std::string> level;  // a log-level filter
  std::optional<std::string> dir;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// One whole document. Its default value equals the reading of an empty
// document.
struct ConfigFile {
  DefaultConfig default_config;  // table `default`
  std::map<std::string, ProviderConfig> providers;
  std::map<std::string, ProfileConfig> profiles;
  ToolsConfig tools;
  SessionConfig session;
  CompactConfig compact;
  PlanConfig plan;
  ShellConfig shell;
  FileCacheConfig file_cache;
  HooksConfig hooks;
  std::optional<BedrockConfig> bedrock;
  std::optional<VertexConfig> vertex;
  std::optional<AuthConfig> auth;
  McpConfig mcp;
  LoggingConfig logging;

  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};

// Why a document did not read.
struct ConfigFileError {
  // "missing field `command`", "unknown variant `Safe`, expected one of
  // `off`, `safe`, `full`", "invalid type: …, expected …", "invalid value: …",
  // "integer number overflowed", or the TOML parser's own description.
  std::string detail;
  // Dotted path of the offending key ("compact.compaction",
  // "hooks.pre_tool_use[0]"); empty for a TOML syntax error.
  std::string key;
  // 1-based position in the text; 0 when unknown.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // The detail followed by where it happened: "TOML parse error at line 2,
  // column 5: …" for syntax, "… for key `compact.compaction` at line 3,
  // column 14" otherwise. Configured secrets (API keys, `env` and `headers`
  // values, cloud credentials) never appear in it.
  std::string message() const;
};

// Reads the text of one document with every default applied.
std::expected<ConfigFile, ConfigFileError> parse_config_file(std::string_view text);

// The error of the engine's log set-up.
class LoggingError {
 public:
  enum class Kind {
    CreateDir,      // the log directory could not be made
    AppenderInit,   // the log file writer could not be built
    InvalidFilter,  // the level filter text does not parse
  };

  static LoggingError create_dir(std::string path, std::error_code source);
  static LoggingError appender_init(std::string reason);
  static LoggingError invalid_filter(std::string filter, std::string reason);

  Kind kind() const { return kind_; }
  // The I/O error behind `CreateDir`; none for the other kinds.
  std::optional<std::error_code> source() const;
  // "failed to create log directory '{path}': {error}",
  // "failed to build log file appender: {reason}",
  // "invalid log level filter '{filter}': {reason}".
  std::string message() const;

 private:
  LoggingError(Kind kind, std::string first, std::string second, std::error_code source)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)), source_(source) {}

  Kind kind_;
  std::string first_;   // path, reason or filter
  std::string second_;  // filter's reason
  std::error_code source_;
};

// --- record declarations (the table and key names of the document) ---------

constexpr auto json_record(base::Tag<DefaultConfig>) {
  using R = DefaultConfig;
  return base::record<R>("DefaultConfig", base::with_default("provider", &R::provider),
                         base::optional("model", &R::model),
                         base::with_default("max_tokens", &R::max_tokens),
                         base::optional("max_turns", &R::max_turns),
                         base::optional("system_prompt", &R::system_prompt));
}

constexpr auto json_record(base::Tag<ProfileConfig>) {
  using R = ProfileConfig;
  return base::record<R>(
      "ProfileConfig", base::optional("provider", &R::provider), base::optional("model", &R::model),
      base::optional("api_key", &R::api_key), base::optional("base_url", &R::base_url),
      base::optional("max_tokens", &R::max_tokens), base::optional("max_turns", &R::max_turns),
      base::optional("extends", &R::extends), base::optional("mcp_servers", &R::mcp_servers),
      base::optional("shell", &R::shell), base::optional("compat", &R::compat));
}

constexpr auto json_record(base::Tag<SkillsPermissionConfig>) {
  using R = SkillsPermissionConfig;
  return base::record<R>("SkillsPermissionConfig", base::with_default("deny", &R::deny),
                         base::with_default("allow", &R::allow));
}

constexpr auto json_record(base::Tag<ToolsConfig>) {
  using R = ToolsConfig;
  return base::record<R>("ToolsConfig", base::with_default("auto_approve", &R::auto_approve),
                         base::with_default("allow_list", &R::allow_list),
                         base::with_default("skills", &R::skills));
}

constexpr auto json_record(base::Tag<SessionConfig>) {
  using R = SessionConfig;
  return base::record<R>("SessionConfig", base::with_default("enabled", &R::enabled),
                         base::with_default("directory", &R::directory),
                         base::with_default("max_sessions", &R::max_sessions));
}

constexpr auto json_record(base::Tag<CompactConfig>) {
  using R = CompactConfig;
  return base::record<R>("CompactConfig", base::with_default("context_window", &R::context_window),
                         base::with_default("output_reserve", &R::output_reserve),
                         base::with_default("autocompact_buffer", &R::autocompact_buffer),
                         base::with_default("emergency_buffer", &R::emergency_buffer),
                         base::with_default("max_failures", &R::max_failures),
                         base::with_default("micro_keep_recent", &R::micro_keep_recent),
                         base::with_default("micro_gap_seconds", &R::micro_gap_seconds),
                         base::with_default("compactable_tools", &R::compactable_tools),
                         base::optional("autocompact_threshold_pct", &R::autocompact_threshold_pct),
                         base::with_default("enabled", &R::enabled),
                         base::with_default("cache_diagnostics", &R::cache_diagnostics),
                         base::with_default("compaction", &R::compaction),
                         base::with_default("toon", &R::toon));
}

constexpr auto json_record(base::Tag<PlanConfig>) {
  using R = PlanConfig;
  return base::record<R>("PlanConfig", base::with_default("enabled", &R::enabled),
                         base::with_default("plan_directory", &R::plan_directory));
}

constexpr auto json_record(base::Tag<FileCacheConfig>) {
  using R = FileCacheConfig;
  return base::record<R>("FileCacheConfig", base::with_default("max_entries", &R::max_entries),
                         base::with_default("max_size_bytes", &R::max_size_bytes),
                         base::with_default("enabled", &R::enabled));
}

constexpr auto json_record(base::Tag<BedrockConfig>) {
  using R = BedrockConfig;
  return base::record<R>("BedrockConfig", base::optional("region", &R::region),
                         base::optional("access_key_id", &R::access_key_id),
                         base::optional("secret_access_key", &R::secret_access_key),
                         base::optional("session_token", &R::session_token),
                         base::optional("profile", &R::profile));
}

constexpr auto json_record(base::Tag<VertexConfig>) {
  using R = VertexConfig;
  return base::record<R>("VertexConfig", base::optional("project_id", &R::project_id),
                         base::optional("region", &R::region),
                         base::optional("credentials_file", &R::credentials_file),
                         base::optional("service_account_json", &R::service_account_json));
}

constexpr auto json_record(base::Tag<AuthConfig>) {
  using R = AuthConfig;
  return base::record<R>("AuthConfig", base::with_default("auth_url", &R::auth_url),
                         base::with_default("token_url", &R::token_url),
                         base::with_default("client_id", &R::client_id));
}

constexpr auto json_record(base::Tag<McpConfig>) {
  using R = McpConfig;
  return base::record<R>("McpConfig", base::with_default("servers", &R::servers));
}

constexpr auto json_record(base::Tag<LoggingConfig>) {
  using R = LoggingConfig;
  return base::record<R>("LoggingConfig", base::optional("enabled", &R::enabled),
                         base::optional("level", &R::level), base::optional("dir", &R::dir));
}

constexpr auto json_record(base::Tag<ConfigFile>) {
  using R = ConfigFile;
  return base::record<R>(
      "ConfigFile", base::with_default("default", &R::default_config),
      base::with_default("providers", &R::providers), base::with_default("profiles", &R::profiles),
      base::with_default("tools", &R::tools), base::with_default("session", &R::session),
      base::with_default("compact", &R::compact), base::with_default("plan", &R::plan),
      base::with_default("shell", &R::shell), base::with_default("file_cache", &R::file_cache),
      base::with_default("hooks", &R::hooks), base::optional("bedrock", &R::bedrock),
      base::optional("vertex", &R::vertex), base::optional("auth", &R::auth),
      base::with_default("mcp", &R::mcp), base::with_default("logging", &R::logging));
}

}  // namespace quro::config
