// Tool approvals of an engine conversation: the session mode, the tool
// categories the user allowed for good, and the open approval requests.
//
// One manager is shared (std::shared_ptr) between the engine, which asks,
// and the agent layer, which answers on the user's behalf:
//
//   auto waiter = manager->request_approval(call.id, types::ToolCategory::Edit);
//   // ... the agent layer calls manager->approve(call.id, false) ...
//   std::optional<ToolApprovalResult> answer = co_await waiter.wait();
//
// Every operation may be called from any thread. The mode, the always-allowed
// set and the pending requests each sit behind a lock of their own, taken
// briefly inside one operation and never held across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/oneshot.h"
#include "base/task.h"
#include "quro_protocol/commands.h"
#include "quro_types/types.h"

namespace quro::protocol {

// The answer to one approval request.
struct ToolApprovalResult {
  enum class Kind { Approved, Denied };

  Kind kind = Kind::Approved;
  // Why the call was denied; empty when approved.
  std::string reason;

  static ToolApprovalResult approved() { return {Kind::Approved, {}}; }
  static ToolApprovalResult denied(std::string reason) { return {Kind::Denied, std::move(reason)}; }
  bool is_approved() const { return kind == Kind::Approved; }

  friend bool operator==(const ToolApprovalResult&, const ToolApprovalResult&) = default;
};

namespace approval_detail {
struct PendingTable;
}

// The asking side of one approval request; move-only.
//
// Dropping a waiter before its answer came withdraws its own request from
// the manager (a cancelled turn leaves nothing behind); a newer request under
// the same call id is left alone.
class ApprovalWaiter {
 public:
  ApprovalWaiter(ApprovalWaiter&& other) noexcept;
  ApprovalWaiter& operator=(ApprovalWaiter&& other) noexcept;
  ApprovalWaiter(const ApprovalWaiter&) = delete;
  ApprovalWaiter& operator=(const ApprovalWaiter&) = delete;
  ~ApprovalWaiter();

  // Waits, without a time limit, for the answer. None when the request was
  // replaced by a newer one under the same call id, so that no answer can
  // come any more. Cancelling the awaiting coroutine ends the wait by
  // throwing operation_aborted. The waiter must outlive the wait.
  base::Task<std::optional<ToolApprovalResult>> wait();

  const std::string& call_id() const { return call_id_; }

 private:
  friend class ToolApprovalManager;
  ApprovalWaiter(std::weak_ptr<approval_detail::PendingTable> table, std::string call_id,
                 std::uint64_t token, base::OneshotReceiver<ToolApprovalResult> receiver);
  // Removes this request's entry when it is still the pending one.
  void withdraw();

  std::weak_ptr<approval_detail::PendingTable> table_;
  std::string call_id_;
  std::uint64_t token_ = 0;
  base::OneshotReceiver<ToolApprovalResult> receiver_;
};

class ToolApprovalManager {
 public:
  // No pending request, nothing always allowed, mode default.
  ToolApprovalManager();
  ~ToolApprovalManager();
  ToolApprovalManager(const ToolApprovalManager&) = delete;
  ToolApprovalManager& operator=(const ToolApprovalManager&) = delete;

  // The mode's name: "default", "auto_edit" or "yolo".
  std::string current_mode() const;
  SessionMode mode() const;
  void set_mode(SessionMode mode);

  // Whether a call of `category` ("info", "edit", "exec", "mcp") runs
  // without asking: always in yolo, info and edit in auto_edit, and any
  // category in the always-allowed set.
  bool is_auto_approved(std::string_view category) const;

  // Registers a request for `call_id` and returns its waiter. An earlier
  // request under the same id is replaced: its waiter sees the channel
  // closed.
  ApprovalWaiter request_approval(std::string call_id, types::ToolCategory category);

  // Answers the pending request of `call_id` with Approved; with `always`,
  // its category never asks again. Nothing happens (and no category is
  // added) when no request of that id is pending.
  void approve(std::string_view call_id, bool always);

  // Answers the pending request of `call_id` with `result`; dropped when no
  // request of that id is pending.
  void resolve(std::string_view call_id, ToolApprovalResult result);

  // Adds a category name that never asks again, for the manager's life.
  void add_auto_approve(std::string category);

  // How many requests wait for an answer.
  std::size_t pending_count() const;

 private:
  // Takes the pending request of `call_id` out of the table, with its
  // category; false when there is none.
  bool take_pending(std::string_view call_id, std::string& category,
                    base::OneshotSender<ToolApprovalResult>& sender);

  std::shared_ptr<approval_detail::PendingTable> pending_;

  mutable std::mutex always_mutex_;
  std::set<std::string, std::less<>> always_allowed_;

  mutable std::mutex mode_mutex_;
  SessionMode mode_ = SessionMode::Default;
};

}  // namespace quro::protocol
