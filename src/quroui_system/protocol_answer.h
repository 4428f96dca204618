// The model lists that protocol detection reads from an endpoint it probes:
// {"data":[{"id":…},…]} for the OpenAI-compatible and Anthropic protocols,
// {"models":[{"name":"models/…"},…]} for Gemini. Other members are ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_common/enums.h"

namespace quroui::system {

// The model ids of `body` as `protocol` writes its list, in list order; for
// Gemini each name without one leading "models/". A body that is not such a
// list gives the reader's reason (with the path of the faulty value when
// there is one). "unknown" has no list and refuses every body.
std::expected<std::vector<std::string>, std::string> read_model_list(common::ProtocolType protocol,
                                                                     std::string_view body);

}  // namespace quroui::system
