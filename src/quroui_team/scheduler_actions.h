// The actions a team's scheduler carries out on behalf of a slot: the
// records of SchedulerAction. The team tools build them (the task tools
// with the acting slot "system"), and TeammateManager::execute_action
// (roster.h; carried out in scheduler_actions.cpp) runs them. Plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quroui::team {

// The acting slot of the actions the team tools run themselves.
inline constexpr std::string_view kSystemActor = "system";

struct SchedulerAction {
  // Mailbox messages of type "message" from the acting slot: to one slot
  // id (not looked up: an unknown one still gets the message), or to every
  // other slot of the roster when `to` is exactly kBroadcastTarget.
  struct SendMessage {
    std::string to;
    std::string content;
  };
  // A new entry of the task board.
  struct CreateTask {
    std::string subject;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> owner = std::nullopt;
    std::vector<std::string> blocked_by = {};
  };
  // A change of a task; an absent field stays as it is. The status is the
  // tool's text: exactly "pending", "in_progress", "completed" or
  // "deleted" selects that status, any other text leaves it unchanged
  // without failing.
  struct UpdateTask {
    std::string task_id;
    std::optional<std::string> status = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    std::optional<std::string> owner = std::nullopt;
    std::optional<std::vector<std::string>> blocked_by = std::nullopt;
  };
  // Only noted (a debug line): the live session carries out a spawn.
  struct SpawnAgent {
    std::string name;
    std::string role;
    std::string backend;
  };
  // The acting slot becomes idle and tells the lead (mark_idle).
  struct MarkIdle {
    std::optional<std::string> summary = std::nullopt;
  };
  // request_shutdown_agent with the acting slot as requester.
  struct ShutdownRequest {
    std::string slot_id;
    std::optional<std::string> reason = std::nullopt;
  };
  // rename_agent.
  struct RenameAgent {
    std::string slot_id;
    std::string new_name;
  };

  using Variant = std::variant<SendMessage, CreateTask, UpdateTask, SpawnAgent, MarkIdle,
                               ShutdownRequest, RenameAgent>;

  static constexpr std::string_view kBroadcastTarget = "*";

  // Implicit, so that an alternative can be passed where an action is
  // expected.
  template <class A>
  requires std::is_constructible_v<Variant, A&&> SchedulerAction(A&& action)
      : value(std::forward<A>(action)) {}

  Variant value;
};

}  // namespace quroui::team
