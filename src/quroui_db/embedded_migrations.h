// The migration files as the build embeds them (embed_migrations.cmake):
// one entry per src/quroui_db/migrations/NNNN_<words>.sql, in version order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quroui::db::detail {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

std::span<const EmbeddedMigration> embedded_migrations();

}  // namespace quroui::db::detail
