#include "quroui_db/repository/user_cache.h"

namespace quroui::db {

std::optional<UserIdentity> UserCache::find(const std::string& id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.stored_at >= max_age_) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.identity;
}

std::uint64_t UserCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void UserCache::store(UserIdentity identity, std::uint64_t read_generation, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (read_generation != generation_ || capacity_ == 0) return;
  // Emptying a full cache is crude, but a process has a handful of accounts;
  // only a flood of distinct valid tokens fills it.
  if (entries_.size() >= capacity_ && !entries_.contains(identity.id)) entries_.clear();
  std::string key = identity.id;
  entries_.insert_or_assign(std::move(key), Entry{std::move(identity), now});
}

void UserCache::invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.clear();
}

std::size_t UserCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quroui::db
