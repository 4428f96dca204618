// One model provider of the built-in engine's TOML configuration: a table
// [providers.<name>] under a name of the user's choice, read into a
// `ProviderConfig`, with its `compat` sub-table read into a `ProviderCompat`.
//
// Every key is optional and keeps its absence (an absent key is distinct from
// "" or false). Keys that match none of the record's names are skipped with
// their value, whatever it is. A value of the wrong TOML type fails the read
// of the whole configuration file; the error names the key and its position.
// How the engine finds, merges and completes these entries is the engine
// configuration's concern.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace quroui::api_types {

// The provider quirk switches of a `compat` table. Every field is optional:
// unset means the configuration did not give it and the consumer applies its
// own behaviour, so a flag has three states (unset, off, on).
struct ProviderCompat {
  std::optional<std::string> max_tokens_field;
  std::optional<bool> merge_assistant_messages;
  std::optional<bool> clean_orphan_tool_calls;
  std::optional<bool> dedup_tool_results;
  std::optional<bool> ensure_alternation;
  std::optional<bool> merge_same_role;
  std::optional<bool> sanitize_schema;
  std::optional<std::vector<std::string>> strip_patterns;
  std::optional<bool> auto_tool_id;
  std::optional<std::string> api_path;
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_effort;
  std::optional<std::vector<std::string>> effort_levels;

  // The base switches of the openai provider kind.
  static ProviderCompat openai_defaults();

  // Every switch that `overlay` sets (on or off, a text, a list) wins; an
  // unset one keeps `base`'s state. Lists are replaced whole, never joined.
  static ProviderCompat merge(ProviderCompat base, ProviderCompat overlay);

  friend bool operator==(const ProviderCompat&, const ProviderCompat&) = default;
};

constexpr auto json_record(base::Tag<ProviderCompat>) {
  using R = ProviderCompat;
  return base::record<R>("ProviderCompat", base::optional("max_tokens_field", &R::max_tokens_field),
                         base::optional("merge_assistant_messages", &R::merge_assistant_messages),
                         base::optional("clean_orphan_tool_calls", &R::clean_orphan_tool_calls),
                         base::optional("dedup_tool_results", &R::dedup_tool_results),
                         base::optional("ensure_alternation", &R::ensure_alternation),
                         base::optional("merge_same_role", &R::merge_same_role),
                         base::optional("sanitize_schema", &R::sanitize_schema),
                         base::optional("strip_patterns", &R::strip_patterns),
                         base::optional("auto_tool_id", &R::auto_tool_id),
                         base::optional("api_path", &R::api_path),
                         base::optional("supports_thinking", &R::supports_thinking),
                         base::optional("supports_effort", &R::supports_effort),
                         base::optional("effort_levels", &R::effort_levels));
}

// One [providers.<name>] entry. `provider` names the provider kind an alias
// entry stands for.
struct ProviderConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<bool> prompt_caching;
  std::optional<ProviderCompat> compat;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

constexpr auto json_record(base::Tag<ProviderConfig>) {
  using R = ProviderConfig;
  return base::record<R>("ProviderConfig", base::optional("provider", &R::provider),
                         base::optional("model", &R::model), base::optional("api_key", &R::api_key),
                         base::optional("base_url", &R::base_url),
                         base::optional("prompt_caching", &R::prompt_caching),
                         base::optional("compat", &R::compat));
}

// Why a configuration file did not read.
class ProviderConfigError {
 public:
  enum class Kind {
    Syntax,       // the text is not valid TOML
    InvalidType,  // a known key holds a value of the wrong TOML type
  };

  ProviderConfigError(Kind kind, std::string detail, std::string key, std::uint32_t line,
                      std::uint32_t column)
      : kind_(kind),
        detail_(std::move(detail)),
        key_(std::move(key)),
        line_(line),
        column_(column) {}

  Kind kind() const { return kind_; }
  // The parser's description, or "invalid type: <found>, expected <wanted>".
  const std::string& detail() const { return detail_; }
  // Dotted path of the offending key ("providers.openai.model"); empty for a
  // syntax error.
  const std::string& key() const { return key_; }
  // 1-based position in the file.
  std::uint32_t line() const { return line_; }
  std::uint32_t column() const { return column_; }

  // "TOML parse error at line 3, column 9: <description>" or
  // "invalid type: integer `5`, expected a string for key
  // `providers.openai.model` at line 3, column 9".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  std::string key_;
  std::uint32_t line_;
  std::uint32_t column_;
};

// Reads one [providers.<name>] entry; `key_path` is its dotted path, used in
// errors ("providers.openai").
std::expected<ProviderConfig, ProviderConfigError> read_provider_config(const toml::node& entry,
                                                                        std::string_view key_path);

// Reads the `providers` table of a whole configuration document; a document
// without one has no providers. The first entry that does not read fails the
// whole document, and so does text that is not valid TOML.
std::expected<std::map<std::string, ProviderConfig>, ProviderConfigError> read_provider_configs(
    std::string_view toml_text);

}  // namespace quroui::api_types
