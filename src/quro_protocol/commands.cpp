#include "quro_protocol/commands.h"

namespace quro::protocol {

std::string_view to_string(SessionMode mode) {
  switch (mode) {
    case SessionMode::Default:
      return "default";
    case SessionMode::AutoEdit:
      return "auto_edit";
    case SessionMode::Yolo:
      return "yolo";
  }
  return "default";
}

std::optional<SessionMode> parse_session_mode(std::string_view name) {
  for (SessionMode mode : {SessionMode::Default, SessionMode::AutoEdit, SessionMode::Yolo}) {
    if (to_string(mode) == name) return mode;
  }
  return std::nullopt;
}

}  // namespace quro::protocol
