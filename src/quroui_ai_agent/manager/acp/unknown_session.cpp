#include "quroui_ai_agent/manager/acp/unknown_session.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_ai_agent/protocol/send_error.h"

namespace quroui::ai_agent {
namespace {

constexpr std::array<std::string_view, 2> kUnknownSessionPhrases = {
    "invalid session identifier",
    "query closed before response received",
};

bool names_unknown_session(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto phrase : kUnknownSessionPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool answers_unknown_session(const AcpError& error) {
  switch (error.kind()) {
    case AcpError::Kind::SessionNotFound:
      return true;
    case AcpError::Kind::AgentInternal:
    case AcpError::Kind::InvalidParams:
      break;
    default:
      return false;
  }
  std::vector<std::string> texts{error.text()};
  if (error.data()) collect_acp_data_texts(*error.data(), texts);
  for (const auto& text : texts) {
    if (names_unknown_session(text)) return true;
  }
  return false;
}

}  // namespace quroui::ai_agent
