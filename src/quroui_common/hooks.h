// How other services learn that a conversation was deleted.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/task.h"

namespace quroui::common {

// Called after a conversation's rows are gone. Implementers must not fail:
// one that meets an error logs it and returns normally. Calls may come from
// any thread.
class OnConversationDelete {
 public:
  virtual ~OnConversationDelete() = default;
  virtual base::Task<void> on_conversation_deleted(std::string conversation_id) = 0;
};

// The conversation service's list of registered delete hooks.
class ConversationDeleteHooks {
 public:
  void add(std::shared_ptr<OnConversationDelete> hook) {
    std::unique_lock lock(mutex_);
    hooks_.push_back(std::move(hook));
  }
  // The hooks registered so far, in registration order; the copy lets the
  // caller await each hook without holding the lock.
  std::vector<std::shared_ptr<OnConversationDelete>> snapshot() const {
    std::shared_lock lock(mutex_);
    return hooks_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<OnConversationDelete>> hooks_;
};

}  // namespace quroui::common
