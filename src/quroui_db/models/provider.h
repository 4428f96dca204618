// Row of `providers`: a model provider. `api_key_encrypted` holds only the
// stored-secret form of the key; the JSON columns stay text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// The values of a provider as its writer gives them; absent optionals are
// NULL. A new provider is enabled and lists no models or capabilities unless
// told otherwise.
struct ProviderFields {
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key_encrypted;
  std::string models = "[]";
  std::string capabilities = "[]";
  bool enabled = true;
  std::optional<std::int64_t> context_limit;
  std::optional<std::string> model_protocols;
  std::optional<std::string> model_enabled;
  std::optional<std::string> model_health;
  std::optional<std::string> bedrock_config;
  bool is_full_url = false;

  friend bool operator==(const ProviderFields&, const ProviderFields&) = default;
};
constexpr auto sql_row(base::Tag<ProviderFields>) {
  using R = ProviderFields;
  return row<R>(
      column("platform", &R::platform), column("name", &R::name), column("base_url", &R::base_url),
      column("api_key_encrypted", &R::api_key_encrypted), column("models", &R::models),
      column("capabilities", &R::capabilities), column("enabled", &R::enabled),
      column("context_limit", &R::context_limit), column("model_protocols", &R::model_protocols),
      column("model_enabled", &R::model_enabled), column("model_health", &R::model_health),
      column("bedrock_config", &R::bedrock_config), column("is_full_url", &R::is_full_url));
}

// A stored provider. The members are not in the table's order; rows are
// read by column name.
struct Provider : TimestampedRow<ProviderFields> {
  std::string id;

  friend bool operator==(const Provider&, const Provider&) = default;
};
constexpr auto sql_row(base::Tag<Provider>) {
  using R = Provider;
  return row_extending<R, TimestampedRow<ProviderFields>>(column("id", &R::id));
}

}  // namespace quroui::db::models
