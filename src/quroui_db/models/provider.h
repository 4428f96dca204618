// Row of `providers`: a model provider. `api_key_encrypted` holds only the
// stored-secret form of the key; the JSON columns stay text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// `is_full_url` comes before the times here although the table has it last;
// rows are read by column name, so the order does not matter.
struct Provider {
  std::string id;
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key_encrypted;
  std::string models;
  bool enabled = false;
  std::string capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<std::string> model_protocols;
  std::optional<std::string> model_enabled;
  std::optional<std::string> model_health;
  std::optional<std::string> bedrock_config;
  bool is_full_url = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const Provider&, const Provider&) = default;
};
constexpr auto sql_row(base::Tag<Provider>) {
  using R = Provider;
  return row<R>(
      column("id", &R::id), column("platform", &R::platform), column("name", &R::name),
      column("base_url", &R::base_url), column("api_key_encrypted", &R::api_key_encrypted),
      column("models", &R::models), column("enabled", &R::enabled),
      column("capabilities", &R::capabilities), column("context_limit", &R::context_limit),
      column("model_protocols", &R::model_protocols), column("model_enabled", &R::model_enabled),
      column("model_health", &R::model_health), column("bedrock_config", &R::bedrock_config),
      column("is_full_url", &R::is_full_url), column("created_at", &R::created_at),
      column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
