// Who a session token names, kept in memory, so that authenticating a
// request needs no trip to the blocking pool and the database.
//
// The user repository owns one cache and invalidates it after every write
// to `users`, before the write returns, so a change made through it is seen
// by the next lookup. A read that was under way while a write happened must
// not put what it read back into the cache; hence the generation:
//
//   auto generation = cache.generation();   // before the read starts
//   auto row = read_from_database(id);
//   if (row) cache.store(identity_of(*row), generation);   // dropped when stale
//
// Entries also expire after `max_age`, which bounds how long a row changed
// from outside this process (another program writing the database file) can
// still be served. Thread-safe; every call is short and never waits on I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quroui::db {

// What authentication needs of an account: its id and its current name.
struct UserIdentity {
  std::string id;
  std::string username;

  friend bool operator==(const UserIdentity&, const UserIdentity&) = default;
};

class UserCache {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kDefaultMaxAge{1000};
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit UserCache(std::chrono::milliseconds max_age = kDefaultMaxAge,
                     std::size_t capacity = kDefaultCapacity)
      : max_age_(max_age), capacity_(capacity) {}

  // The identity stored for `id`, unless it is older than the maximum age.
  std::optional<UserIdentity> find(const std::string& id, Clock::time_point now = Clock::now());

  // The current generation; take it before reading the row to be stored.
  std::uint64_t generation() const;

  // Stores `identity` read under `read_generation`. Does nothing when an
  // invalidation happened since (the row may predate that write). A full
  // cache is emptied first: at most `capacity` identities are held.
  void store(UserIdentity identity, std::uint64_t read_generation,
             Clock::time_point now = Clock::now());

  // Forgets every identity and starts a new generation. Call after a write
  // to `users` has committed.
  void invalidate();

  // Invalidates the cache when it goes out of scope. Declared at the top of
  // an operation that writes `users`, it fires once the write is done
  // (failed or not), before the operation's caller sees the answer.
  class WriteGuard {
   public:
    explicit WriteGuard(UserCache& cache) : cache_(&cache) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { cache_->invalidate(); }

   private:
    UserCache* cache_;
  };

  std::size_t size() const;

 private:
  struct Entry {
    UserIdentity identity;
    Clock::time_point stored_at;
  };

  const std::chrono::milliseconds max_age_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;                    // guarded by mu_
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace quroui::db
