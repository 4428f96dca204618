// Whether an agent's answer to a resume ("session/load", or "session/new"
// with a resume option) says that it has no such session, in the words the
// agent uses. Besides AcpError::SessionNotFound, agents answer an unknown
// session with an internal error whose text names it:
//
//   Gemini CLI:  Invalid session identifier "<id>". Searched for sessions in …
//   Claude Code: Query closed before response received   (its CLI ended at
//                once because it found no conversation to resume)
//
//   if (answers_unknown_session(error)) rebuild_after_session_not_found(…);
#pragma once

#include "quroui_ai_agent/protocol/error.h"

namespace quroui::ai_agent {

// True for SessionNotFound, and for an AgentInternal or InvalidParams error
// whose message or data texts (collect_acp_data_texts) contain one of the
// phrases above, compared without regard to ASCII case.
bool answers_unknown_session(const AcpError& error);

}  // namespace quroui::ai_agent
