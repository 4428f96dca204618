// The digests of revoked (logged-out) session tokens.
//
// An entry is kept until the token it names can no longer verify anyway
// (its expiry plus the verification leeway), then forgotten. With a state
// file the set survives restarts: every change rewrites the file atomically
// (a temporary sibling, flushed, then renamed over the target), so a logout
// keeps holding after the process restarts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quroui::auth {

// The file name used in the data directory.
inline constexpr std::string_view kRevokedTokensFileName = "revoked-tokens.json";

class RevokedTokens {
 public:
  // An empty set kept in memory only.
  RevokedTokens() = default;

  // The set stored in `file` (an absent file is an empty set), entries
  // whose retention ended before `now_s` (seconds since the epoch) dropped.
  // Fails with a readable text when the file exists but cannot be read or
  // is not a file this class wrote; nothing is changed on disk then.
  static std::expected<std::shared_ptr<RevokedTokens>, std::string> open(std::filesystem::path file,
                                                                         std::int64_t now_s);

  bool contains(std::string_view token_hash) const;

  // Adds a digest to keep until `retain_until_s`, forgets entries that
  // ended before `now_s` and, with a file, writes the set. A failed write
  // is logged; the digest is revoked in memory all the same. False when the
  // write failed.
  bool add(std::string token_hash, std::int64_t retain_until_s, std::int64_t now_s);

  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::int64_t> entries;  // digest -> retain until (s)
  };
  Shard& shard_of(std::string_view hash);
  const Shard& shard_of(std::string_view hash) const;
  std::expected<void, std::string> write_file();

  std::array<Shard, kShards> shards_;
  std::optional<std::filesystem::path> file_;
  std::mutex file_mu_;  // one writer at a time; each writes a full snapshot
};

}  // namespace quroui::auth
