#include "quroui_db/migrations.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

namespace quroui::db {

namespace detail {
extern const std::array<std::string_view, 19> kMigrationTexts;
}  // namespace detail

namespace {

constexpr std::array<std::string_view, 19> kDescriptions = {
    "initial schema",
    "legacy data normalize",
    "agent acp capabilities",
    "update bun agent package versions",
    "fix real timestamps",
    "provider is full url",
    "mcp soft delete",
    "builtin acp agents use npx",
    "builtin managed acp tools",
    "hermes yolo id null",
    "add openclaw acp agent",
    "assistant data unification",
    "disable legacy qurors runtime",
    "oauth token client",
    "index open runtime messages",
    "user tokens valid after",
    "conversation message counts",
    "drop redundant message indexes",
    "channel waiting messages",
};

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
  set.reserve(kDescriptions.size());
  for (std::size_t i = 0; i < kDescriptions.size(); ++i) {
    set.push_back(Migration{static_cast<std::int64_t>(i + 1), kDescriptions[i],
                            detail::kMigrationTexts[i], sha384(detail::kMigrationTexts[i])});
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
