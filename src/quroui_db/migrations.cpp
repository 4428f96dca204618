#include "quroui_db/migrations.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "quroui_db/embedded_migrations.h"

namespace quroui::db {

namespace {

std::array<std::uint8_t, 48> sha384(std::string_view text) {
  std::array<std::uint8_t, 48> out{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha384(), nullptr) != 1 ||
      length != out.size()) {
    // Without its checksums the program cannot tell applied migrations
    // apart; there is nothing sensible to go on with.
    std::abort();
  }
  return out;
}

std::vector<Migration> build() {
  std::vector<Migration> set;
  const auto embedded = detail::embedded_migrations();
  set.reserve(embedded.size());
  for (const auto& m : embedded) {
    set.push_back(Migration{m.version, m.description, m.sql, sha384(m.sql)});
  }
  return set;
}

}  // namespace

std::span<const Migration> migrations() {
  static const std::vector<Migration> set = build();
  return set;
}

const Migration* find_migration(std::int64_t version) {
  for (const Migration& m : migrations()) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

}  // namespace quroui::db
