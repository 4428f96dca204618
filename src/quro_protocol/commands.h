// The session mode of an engine conversation: which tool calls run without
// asking the user. The agent layer, the team service and the scheduled-job
// executor read and set it through the approval manager.
#pragma once

#include <optional>
#include <string_view>

#include "base/record.h"

namespace quro::protocol {

enum class SessionMode {
  Default,   // only the always-allowed categories run without asking
  AutoEdit,  // reading and editing run without asking, besides those
  Yolo,      // nothing asks
};

constexpr auto json_enum(base::Tag<SessionMode>) {
  using E = SessionMode;
  return base::enumeration<E>(
      "SessionMode", {{E::Default, "default"}, {E::AutoEdit, "auto_edit"}, {E::Yolo, "yolo"}});
}

// "default", "auto_edit" or "yolo".
std::string_view to_string(SessionMode mode);

// The mode named exactly (case-sensitive) by `name`; none for any other text.
std::optional<SessionMode> parse_session_mode(std::string_view name);

}  // namespace quro::protocol
