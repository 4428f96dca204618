#include "quro_protocol/approval.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <utility>

namespace quro::protocol {

namespace approval_detail {

struct PendingEntry {
  std::string category;
  // Tells this request apart from a later one under the same call id.
  std::uint64_t token = 0;
  base::OneshotSender<ToolApprovalResult> sender;
};

struct PendingTable {
  std::mutex mutex;
  std::map<std::string, PendingEntry, std::less<>> entries;
  std::uint64_t next_token = 1;
};

}  // namespace approval_detail

// ---- ApprovalWaiter ----

ApprovalWaiter::ApprovalWaiter(std::weak_ptr<approval_detail::PendingTable> table,
                               std::string call_id, std::uint64_t token,
                               base::OneshotReceiver<ToolApprovalResult> receiver)
    : table_(std::move(table)),
      call_id_(std::move(call_id)),
      token_(token),
      receiver_(std::move(receiver)) {}

ApprovalWaiter::ApprovalWaiter(ApprovalWaiter&& other) noexcept
    : table_(std::move(other.table_)),
      call_id_(std::move(other.call_id_)),
      token_(std::exchange(other.token_, 0)),
      receiver_(std::move(other.receiver_)) {}

ApprovalWaiter& ApprovalWaiter::operator=(ApprovalWaiter&& other) noexcept {
  if (this != &other) {
    withdraw();
    table_ = std::move(other.table_);
    call_id_ = std::move(other.call_id_);
    token_ = std::exchange(other.token_, 0);
    receiver_ = std::move(other.receiver_);
  }
  return *this;
}

ApprovalWaiter::~ApprovalWaiter() { withdraw(); }

void ApprovalWaiter::withdraw() {
  if (token_ == 0) return;
  const std::uint64_t token = std::exchange(token_, 0);
  auto table = table_.lock();
  if (!table) return;
  approval_detail::PendingEntry gone;
  {
    std::lock_guard lock(table->mutex);
    auto it = table->entries.find(call_id_);
    if (it == table->entries.end() || it->second.token != token) return;
    gone = std::move(it->second);
    table->entries.erase(it);
  }
  // `gone` (and its sender) is dropped here, outside the table's lock.
}

base::Task<std::optional<ToolApprovalResult>> ApprovalWaiter::wait() {
  auto got = co_await receiver_.recv();
  if (got) co_return std::move(*got);
  if (got.error() == base::OneshotRecvError::Cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::nullopt;
}

// ---- ToolApprovalManager ----

ToolApprovalManager::ToolApprovalManager()
    : pending_(std::make_shared<approval_detail::PendingTable>()) {}

ToolApprovalManager::~ToolApprovalManager() = default;

std::string ToolApprovalManager::current_mode() const { return std::string(to_string(mode())); }

SessionMode ToolApprovalManager::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

void ToolApprovalManager::set_mode(SessionMode mode) {
  std::lock_guard lock(mode_mutex_);
  mode_ = mode;
}

bool ToolApprovalManager::is_auto_approved(std::string_view category) const {
  switch (mode()) {
    case SessionMode::Yolo:
      return true;
    case SessionMode::AutoEdit:
      if (category == "info" || category == "edit") return true;
      break;
    case SessionMode::Default:
      break;
  }
  std::lock_guard lock(always_mutex_);
  return always_allowed_.contains(category);
}

ApprovalWaiter ToolApprovalManager::request_approval(std::string call_id,
                                                     types::ToolCategory category) {
  auto [sender, receiver] = base::oneshot<ToolApprovalResult>();
  approval_detail::PendingEntry replaced;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(pending_->mutex);
    token = pending_->next_token++;
    auto& slot = pending_->entries[call_id];
    replaced = std::move(slot);
    slot = approval_detail::PendingEntry{std::string(types::to_string(category)), token,
                                         std::move(sender)};
  }
  // The replaced request's sender goes here, outside the lock: its waiter
  // sees the channel closed.
  return ApprovalWaiter(pending_, std::move(call_id), token, std::move(receiver));
}

bool ToolApprovalManager::take_pending(std::string_view call_id, std::string& category,
                                       base::OneshotSender<ToolApprovalResult>& sender) {
  std::lock_guard lock(pending_->mutex);
  auto it = pending_->entries.find(call_id);
  if (it == pending_->entries.end()) return false;
  category = std::move(it->second.category);
  sender = std::move(it->second.sender);
  pending_->entries.erase(it);
  return true;
}

void ToolApprovalManager::approve(std::string_view call_id, bool always) {
  std::string category;
  base::OneshotSender<ToolApprovalResult> sender;
  if (!take_pending(call_id, category, sender)) return;
  if (always) add_auto_approve(std::move(category));
  // A waiter that is gone no longer cares.
  (void)sender.send(ToolApprovalResult::approved());
}

void ToolApprovalManager::resolve(std::string_view call_id, ToolApprovalResult result) {
  std::string category;
  base::OneshotSender<ToolApprovalResult> sender;
  if (!take_pending(call_id, category, sender)) return;
  (void)sender.send(std::move(result));
}

void ToolApprovalManager::add_auto_approve(std::string category) {
  std::lock_guard lock(always_mutex_);
  always_allowed_.insert(std::move(category));
}

std::size_t ToolApprovalManager::pending_count() const {
  std::lock_guard lock(pending_->mutex);
  return pending_->entries.size();
}

}  // namespace quro::protocol
