// What the server does between a shutdown request and the HTTP drain: close
// the turn gate of the conversations, then stop every agent task within a
// time limit. The two participants are the conversation runtime state and
// the agent task manager; each is optional so the lifecycle runs the same
// with or without them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/task.h"

namespace pellixcore::commands {

// The conversation runtime's shutdown gate.
class IShutdownTurnGate {
 public:
  virtual ~IShutdownTurnGate() = default;
  // From now on no turn can start; returns the number of conversations with
  // an active turn.
  virtual std::size_t mark_shutting_down() = 0;
  // The number of turns still running: each ends once it has written what
  // its agent produced.
  virtual std::size_t active_turn_count() const = 0;
};

// The registry of running agent tasks.
class IShutdownAgentTasks {
 public:
  virtual ~IShutdownAgentTasks() = default;
  virtual std::size_t active_count() const = 0;
  // Stops and removes every task; completes when all have stopped. When the
  // caller abandons the wait, the tasks not yet stopped are released.
  virtual base::Task<void> clear() = 0;
};

// The live office previews: each runs a watch process of the office tool.
class IShutdownPreviews {
 public:
  virtual ~IShutdownPreviews() = default;
  // Kills every preview's process group and refuses new previews; gives
  // how many were running.
  virtual std::size_t close_all() = 0;
};

struct ShutdownParticipants {
  std::shared_ptr<IShutdownTurnGate> turn_gate;
  std::shared_ptr<IShutdownAgentTasks> agent_tasks;
  std::shared_ptr<IShutdownPreviews> previews;
};

inline constexpr std::chrono::milliseconds kAgentStopLimit{5000};

// Closes the office previews ("office previews closed"), marks the runtime
// shutting down ("conversation runtime shutdown prepared"), then clears the agent tasks within
// `limit` ("worker task manager shutdown completed", or the WARN "worker task manager shutdown
// timed out" and the clear is abandoned), then waits, again within `limit`, for the running
// turns to store what they streamed and end ("conversation turns ended at shutdown", or the
// WARN "conversation turns still running at shutdown"). Absent participants are skipped.
base::Task<void> stop_conversations_and_agents(ShutdownParticipants participants,
                                               std::chrono::milliseconds limit = kAgentStopLimit);

}  // namespace pellixcore::commands
