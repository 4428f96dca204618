#include "quroui_conversation/turn_continuation_policy.h"

#include "base/logging.h"

namespace quroui::conversation {

TurnContinuationDecision TurnContinuationPolicy::decide(std::string_view conversation_id,
                                                        std::uint32_t count,
                                                        const RelayOutcome& outcome,
                                                        ConversationLifecycle lifecycle) const {
  const TurnContinuationDecision stop{TurnContinuationDecision::Stop{}};
  if (lifecycle != ConversationLifecycle::Active) return stop;
  if (outcome.is_error()) return stop;
  if (outcome.system_responses.empty()) return stop;
  if (count >= max_continuations) {
    base::log::warn(kTurnContinuationPolicyTarget,
                    "Reached cron continuation limit; ending turn early",
                    {{"conversation_id", conversation_id}, {"max", max_continuations}});
    return stop;
  }
  std::string prompt = outcome.system_responses.front();
  for (std::size_t i = 1; i < outcome.system_responses.size(); ++i) {
    prompt += '\n';
    prompt += outcome.system_responses[i];
  }
  return TurnContinuationDecision{
      TurnContinuationDecision::Continue{.prompt = std::move(prompt), .next_count = count + 1}};
}

}  // namespace quroui::conversation
