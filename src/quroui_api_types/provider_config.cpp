#include "quroui_api_types/provider_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/json.h"

namespace quroui::api_types {
namespace {

using Failure = std::optional<ProviderConfigError>;

template <class T>
void compat_overlay(std::optional<T>& base, std::optional<T>& overlay) {
  if (overlay) base = std::move(overlay);
}

// The serde-style description of a TOML value that had the wrong type, in the
// words the JSON readers use.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return base::describe_unexpected(base::Json(*node.value<std::string>()));
    case toml::node_type::integer:
      return base::describe_unexpected(base::Json(*node.value<std::int64_t>()));
    case toml::node_type::floating_point:
      return base::describe_unexpected(base::Json(*node.value<double>()));
    case toml::node_type::boolean:
      return base::describe_unexpected(base::Json(*node.value<bool>()));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

ProviderConfigError invalid_type(const toml::node& node, std::string_view expected,
                                 std::string key) {
  const auto& begin = node.source().begin;
  return ProviderConfigError(ProviderConfigError::Kind::InvalidType,
                             fmt::format("invalid type: {}, expected {}", describe(node), expected),
                             std::move(key), begin.line, begin.column);
}

// Appends one key to a dotted path, quoting it when it is not a bare key.
std::string join_key(std::string_view path, std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  std::string out(path);
  if (!out.empty()) out.push_back('.');
  if (bare) {
    out.append(key);
  } else {
    out.append(base::dump_compact(base::Json(std::string(key))));
  }
  return out;
}

Failure read_string(const toml::node& node, std::optional<std::string>& out,
                    const std::string& key) {
  if (!node.is_string()) return invalid_type(node, "a string", key);
  out = *node.value<std::string>();
  return std::nullopt;
}

Failure read_bool(const toml::node& node, std::optional<bool>& out, const std::string& key) {
  if (!node.is_boolean()) return invalid_type(node, "a boolean", key);
  out = *node.value<bool>();
  return std::nullopt;
}

Failure read_strings(const toml::node& node, std::optional<std::vector<std::string>>& out,
                     const std::string& key) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence", key);
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const toml::node& item : *array) {
    if (!item.is_string()) return invalid_type(item, "a string", key);
    items.push_back(*item.value<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

// The entries of `table` in the order they stand in the file (the table
// itself keeps them sorted by key), so that the first bad key of the file is
// the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_file_order(
    const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

// One named key of a table and how its value is read.
struct KeyReader {
  std::string_view key;
  std::function<Failure(const toml::node&, const std::string&)> read;
};

// Reads the keys of `table` in file order; keys no reader names are skipped.
Failure read_table(const toml::table& table, std::string_view path,
                   const std::vector<KeyReader>& readers) {
  for (const auto& [key, value] : entries_in_file_order(table)) {
    auto reader = std::find_if(readers.begin(), readers.end(),
                               [&](const KeyReader& r) { return r.key == key->str(); });
    if (reader == readers.end()) continue;
    if (Failure failure = reader->read(*value, join_key(path, key->str()))) return failure;
  }
  return std::nullopt;
}

Failure read_compat(const toml::node& node, std::optional<ProviderCompat>& out,
                    const std::string& path) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return invalid_type(node, "struct ProviderCompat", path);
  ProviderCompat compat;
  auto text = [](std::optional<std::string>& field) {
    return [&field](const toml::node& n, const std::string& k) { return read_string(n, field, k); };
  };
  auto flag = [](std::optional<bool>& field) {
    return [&field](const toml::node& n, const std::string& k) { return read_bool(n, field, k); };
  };
  auto list = [](std::optional<std::vector<std::string>>& field) {
    return
        [&field](const toml::node& n, const std::string& k) { return read_strings(n, field, k); };
  };
  const std::vector<KeyReader> readers = {
      {"max_tokens_field", text(compat.max_tokens_field)},
      {"merge_assistant_messages", flag(compat.merge_assistant_messages)},
      {"clean_orphan_tool_calls", flag(compat.clean_orphan_tool_calls)},
      {"dedup_tool_results", flag(compat.dedup_tool_results)},
      {"ensure_alternation", flag(compat.ensure_alternation)},
      {"merge_same_role", flag(compat.merge_same_role)},
      {"sanitize_schema", flag(compat.sanitize_schema)},
      {"strip_patterns", list(compat.strip_patterns)},
      {"auto_tool_id", flag(compat.auto_tool_id)},
      {"api_path", text(compat.api_path)},
      {"supports_thinking", flag(compat.supports_thinking)},
      {"supports_effort", flag(compat.supports_effort)},
      {"effort_levels", list(compat.effort_levels)},
  };
  if (Failure failure = read_table(*table, path, readers)) return failure;
  out = std::move(compat);
  return std::nullopt;
}

}  // namespace

std::string ProviderConfigError::message() const {
  if (kind_ == Kind::Syntax) {
    return fmt::format("TOML parse error at line {}, column {}: {}", line_, column_, detail_);
  }
  return fmt::format("{} for key `{}` at line {}, column {}", detail_, key_, line_, column_);
}

std::expected<ProviderConfig, ProviderConfigError> read_provider_config(const toml::node& entry,
                                                                        std::string_view key_path) {
  const toml::table* table = entry.as_table();
  if (table == nullptr) {
    return std::unexpected(invalid_type(entry, "struct ProviderConfig", std::string(key_path)));
  }
  ProviderConfig config;
  auto text = [](std::optional<std::string>& field) {
    return [&field](const toml::node& n, const std::string& k) { return read_string(n, field, k); };
  };
  const std::vector<KeyReader> readers = {
      {"provider", text(config.provider)},
      {"model", text(config.model)},
      {"api_key", text(config.api_key)},
      {"base_url", text(config.base_url)},
      {"prompt_caching",
       [&](const toml::node& n, const std::string& k) {
         return read_bool(n, config.prompt_caching, k);
       }},
      {"compat",
       [&](const toml::node& n, const std::string& k) { return read_compat(n, config.compat, k); }},
  };
  if (Failure failure = read_table(*table, key_path, readers)) {
    return std::unexpected(std::move(*failure));
  }
  return config;
}

std::expected<std::map<std::string, ProviderConfig>, ProviderConfigError> read_provider_configs(
    std::string_view toml_text) {
  toml::table document;
  try {
    document = toml::parse(toml_text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return std::unexpected(ProviderConfigError(ProviderConfigError::Kind::Syntax,
                                               std::string(error.description()), std::string(),
                                               begin.line, begin.column));
  }
  std::map<std::string, ProviderConfig> providers;
  const toml::node* section = document.get("providers");
  if (section == nullptr) return providers;
  const toml::table* table = section->as_table();
  if (table == nullptr) return std::unexpected(invalid_type(*section, "a map", "providers"));

  for (const auto& [key, value] : entries_in_file_order(*table)) {
    auto config = read_provider_config(*value, join_key("providers", key->str()));
    if (!config) return std::unexpected(std::move(config.error()));
    providers.emplace(std::string(key->str()), std::move(*config));
  }
  return providers;
}

ProviderCompat ProviderCompat::openai_defaults() {
  ProviderCompat c;
  c.max_tokens_field = "max_tokens";
  c.merge_assistant_messages = true;
  c.clean_orphan_tool_calls = true;
  c.dedup_tool_results = true;
  c.auto_tool_id = true;
  c.supports_thinking = false;
  c.supports_effort = true;
  c.effort_levels = std::vector<std::string>{"low", "medium", "high"};
  return c;
}

ProviderCompat ProviderCompat::merge(ProviderCompat base, ProviderCompat overlay) {
  compat_overlay(base.max_tokens_field, overlay.max_tokens_field);
  compat_overlay(base.merge_assistant_messages, overlay.merge_assistant_messages);
  compat_overlay(base.clean_orphan_tool_calls, overlay.clean_orphan_tool_calls);
  compat_overlay(base.dedup_tool_results, overlay.dedup_tool_results);
  compat_overlay(base.ensure_alternation, overlay.ensure_alternation);
  compat_overlay(base.merge_same_role, overlay.merge_same_role);
  compat_overlay(base.sanitize_schema, overlay.sanitize_schema);
  compat_overlay(base.strip_patterns, overlay.strip_patterns);
  compat_overlay(base.auto_tool_id, overlay.auto_tool_id);
  compat_overlay(base.api_path, overlay.api_path);
  compat_overlay(base.supports_thinking, overlay.supports_thinking);
  compat_overlay(base.supports_effort, overlay.supports_effort);
  compat_overlay(base.effort_levels, overlay.effort_levels);
  return base;
}

}  // namespace quroui::api_types
