// The built-in assistants: the manifest `assistants.json` and the rule files
// it names, compiled into the executable, or the directory that
// QUROUI_BUILTIN_ASSISTANTS_PATH names instead (read once, at start-up).
//
// A registry is loaded once and then only read, from any thread. Loading
// never fails: a problem is logged and leaves the registry without
// assistants. Asset reads (rules, avatars) are synchronous file reads in
// directory mode; callers on the request path run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quroui::assistant {

inline constexpr std::string_view kBuiltinLogTarget = "quroui_assistant::builtin";
inline constexpr std::string_view kBuiltinAssistantsEnv = "QUROUI_BUILTIN_ASSISTANTS_PATH";

struct BuiltinAssistant {
  std::string id;
  std::string name;
  std::map<std::string, std::string> name_i18n;
  std::optional<std::string> description;
  std::map<std::string, std::string> description_i18n;
  std::optional<std::string> avatar;
  std::string preset_agent_type;
  std::vector<std::string> enabled_skills;
  std::vector<std::string> custom_skill_names;
  std::vector<std::string> disabled_builtin_skills;
  // Relative path; "{locale}" stands for the asked locale.
  std::optional<std::string> rule_file;
  std::vector<std::string> prompts;
  std::map<std::string, std::vector<std::string>> prompts_i18n;
  std::vector<std::string> models;

  friend bool operator==(const BuiltinAssistant&, const BuiltinAssistant&) = default;
};
constexpr auto json_record(base::Tag<BuiltinAssistant>) {
  using R = BuiltinAssistant;
  return base::record<R>(
      "BuiltinAssistant", base::field("id", &R::id), base::field("name", &R::name),
      base::with_default("name_i18n", &R::name_i18n),
      base::optional("description", &R::description),
      base::with_default("description_i18n", &R::description_i18n),
      base::optional("avatar", &R::avatar), base::field("preset_agent_type", &R::preset_agent_type),
      base::with_default("enabled_skills", &R::enabled_skills),
      base::with_default("custom_skill_names", &R::custom_skill_names),
      base::with_default("disabled_builtin_skills", &R::disabled_builtin_skills),
      base::optional("rule_file", &R::rule_file), base::with_default("prompts", &R::prompts),
      base::with_default("prompts_i18n", &R::prompts_i18n),
      base::with_default("models", &R::models));
}

struct BuiltinManifest {
  std::string version;
  std::vector<BuiltinAssistant> assistants;

  friend bool operator==(const BuiltinManifest&, const BuiltinManifest&) = default;
};
constexpr auto json_record(base::Tag<BuiltinManifest>) {
  using R = BuiltinManifest;
  return base::record<R>("BuiltinManifest", base::with_default("version", &R::version),
                         base::with_default("assistants", &R::assistants));
}

struct AvatarAsset {
  std::string bytes;
  // ASCII lower case; absent when the path has none.
  std::optional<std::string> extension;
};

// The manifest of a parsed JSON value. An entry carrying the retired
// `skill_file` member rejects the whole manifest, as do a missing id, name
// or preset_agent_type and a value of the wrong type anywhere.
std::expected<BuiltinManifest, std::string> parse_manifest_value(const base::Json& value);

// Whether an avatar text names an image asset rather than an emoji or word:
// it holds a "/", or it has a file extension and does not begin with ".".
bool is_avatar_asset_path(std::string_view value);

class BuiltinAssistantRegistry {
 public:
  // The directory of QUROUI_BUILTIN_ASSISTANTS_PATH when something exists
  // at that path, else the embedded set (logged when the variable named a
  // missing path).
  static BuiltinAssistantRegistry load();
  // A directory's manifest; a missing, unreadable or invalid one is logged
  // and gives no assistants (the root stays, and no fallback happens).
  static BuiltinAssistantRegistry load_from_dir(const std::filesystem::path& dir);
  static BuiltinAssistantRegistry load_embedded();

  // Every assistant, in no defined order. Of two entries with one id the
  // later one wins.
  std::vector<const BuiltinAssistant*> all() const;
  // Exact, case-sensitive match.
  bool has(std::string_view id) const;
  const BuiltinAssistant* find(std::string_view id) const;
  // The rules file of `id` with "{locale}" replaced by `locale` as given
  // (no fallback); a locale that is not a plain file name (validate_filename)
  // gives nothing and reads no file.
  std::optional<std::string> rule_bytes(std::string_view id, std::string_view locale) const;
  std::optional<AvatarAsset> avatar_asset(std::string_view id) const;
  // One asset by relative path: from the embedded table, or the file under
  // the root (any failure gives nothing).
  std::optional<std::string> read_asset(std::string_view relative) const;

  const std::optional<std::filesystem::path>& root() const { return root_; }

 private:
  void adopt(BuiltinManifest manifest);

  std::optional<std::filesystem::path> root_;
  std::unordered_map<std::string, BuiltinAssistant> assistants_;
};

}  // namespace quroui::assistant
