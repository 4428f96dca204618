// Row of `client_preferences`: a key and value pair that the UI stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

struct ClientPreference {
  std::string key;
  std::string value;
  std::int64_t updated_at = 0;

  friend bool operator==(const ClientPreference&, const ClientPreference&) = default;
};
constexpr auto sql_row(base::Tag<ClientPreference>) {
  using R = ClientPreference;
  return row<R>(column("key", &R::key), column("value", &R::value),
                column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
