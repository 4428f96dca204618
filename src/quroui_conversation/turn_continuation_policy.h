// Whether a turn goes on after one of its prompt cycles: the cron system
// responses that the cycle's reply produced are fed back to the agent as
// the next prompt of the same turn, a bounded number of times.
//
//   TurnContinuationPolicy policy{.max_continuations = kMaxTurnContinuations};
//   auto decision = policy.decide(conversation_id, count, outcome, lifecycle);
//   if (const auto* next = decision.continuation()) { count = next->next_count; ... }
//
// A pure decision: it keeps no state (the caller holds the count) and does
// no I/O; the one thing it may do is log the limit warning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/stream_relay.h"

namespace quroui::conversation {

// The log target of the policy's line.
inline constexpr std::string_view kTurnContinuationPolicyTarget =
    "quroui_conversation::turn_continuation_policy";

// The feedback cycles one turn may make after its user's prompt.
inline constexpr std::uint32_t kMaxTurnContinuations = 4;

struct TurnContinuationDecision {
  // Send `prompt` as the next cycle and pass `next_count` to the next call.
  struct Continue {
    std::string prompt;
    std::uint32_t next_count = 0;
    friend bool operator==(const Continue&, const Continue&) = default;
  };
  // The turn ends with this cycle.
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };

  std::variant<Continue, Stop> choice;

  // The continuation, or null for Stop.
  const Continue* continuation() const { return std::get_if<Continue>(&choice); }
  friend bool operator==(const TurnContinuationDecision&,
                         const TurnContinuationDecision&) = default;
};

struct TurnContinuationPolicy {
  std::uint32_t max_continuations = kMaxTurnContinuations;

  // After a cycle whose outcome is `outcome`, with `count` feedback cycles
  // already made and `lifecycle` read right after the cycle, the first rule
  // that applies:
  //   1. the conversation is not Active (deleting, cancelling, shutting
  //      down): Stop;
  //   2. the cycle ended in an error: Stop;
  //   3. it produced no system responses: Stop;
  //   4. count < max_continuations: Continue with the responses joined by
  //      "\n" and count + 1;
  //   5. otherwise Stop, with one WARN "Reached cron continuation limit;
  //      ending turn early" {conversation_id, max}.
  // `conversation_id` is used for that line only.
  TurnContinuationDecision decide(std::string_view conversation_id, std::uint32_t count,
                                  const RelayOutcome& outcome,
                                  ConversationLifecycle lifecycle) const;
};

}  // namespace quroui::conversation
