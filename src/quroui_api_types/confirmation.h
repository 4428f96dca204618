// The user's answer to a permission question of a conversation's agent.
// The approval-check query of the same feature is in conversation_query.h.
#pragma once

#include <string>

#include "base/record.h"

namespace quroui::api_types {

// POST /api/conversations/{id}/confirmations/{callId}/confirm. The call id
// comes from the path; `data` is the chosen answer (required, null counts as
// given), handed with the call id to the agent; `always_allow` remembers the
// answer for later questions of the same kind.
struct ConfirmRequest {
  std::string msg_id;
  base::Json data;
  bool always_allow = false;
};
constexpr auto json_record(base::Tag<ConfirmRequest>) {
  using R = ConfirmRequest;
  return base::record<R>("ConfirmRequest", base::field("msg_id", &R::msg_id),
                         base::field("data", &R::data),
                         base::with_default("always_allow", &R::always_allow));
}

}  // namespace quroui::api_types
