// The nineteen schema migrations compiled into the program, applied in
// version order, each once per database file (see migrator.h).
//
// Their texts live in src/quroui_db/migrations/NNNN_<name>.sql and are
// embedded byte for byte at build time; a migration's checksum is the
// SHA-384 digest of exactly those bytes, so editing an applied migration's
// file (even its comments or white space) makes every database that applied
// it refuse to start. Change the schema with a new migration instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quroui::db {

struct Migration {
  std::int64_t version;                   // 1 to 19, ascending, no gaps
  std::string_view description;           // stored in the bookkeeping row
  std::string_view sql;                   // the script, run as one unit inside a transaction
  std::array<std::uint8_t, 48> checksum;  // SHA-384 of `sql`
};

// The embedded set, in ascending version order.
std::span<const Migration> migrations();

// The migration with this version, or null.
const Migration* find_migration(std::int64_t version);

}  // namespace quroui::db
