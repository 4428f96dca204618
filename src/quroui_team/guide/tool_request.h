// What a POST /tool request of the guide tool server carries, read from
// the outside: the body's members, the Authorization header, the
// quro_create_team arguments. Nothing here reaches the team service.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_response.h"
#include "base/json.h"

namespace quroui::team::guide {

// The largest POST /tool body read.
inline constexpr std::size_t kGuideToolBodyLimit = 2'097'152;

// The members of a POST /tool body that the server reads.
struct GuideToolRequest {
  std::string tool;  // absent or not a string: empty (no tool has that name)
  base::Json args;   // absent: null
  // Present only as a non-empty string.
  std::optional<std::string> conversation_id;
  // quro_create_team's lead: absent or not a string take the defaults; an
  // empty string is kept.
  std::string backend = "claude";
  std::string model;
};

// Reads a POST /tool body. The rejections are plain text: 415 for a
// content type that is not JSON, 413 (the JSON error envelope) for a body
// over the limit, 400 for text that is not JSON, 422 for JSON that is not
// an object.
std::expected<GuideToolRequest, base::HttpResponse> read_guide_tool_request(
    std::optional<std::string_view> content_type, std::string_view body, bool over_limit);

// Whether `authorization` (the header's value) is "Bearer " followed by the
// credential of `conversation_id` under `guide_token`. A header holding
// anything but visible ASCII and tabs never authorises.
bool authorises_guide_call(std::optional<std::string_view> authorization,
                           std::string_view guide_token,
                           const std::optional<std::string>& conversation_id);

// The arguments of quro_create_team.
struct CreateTeamParams {
  std::string summary;
  // The `name` argument when it is a string (even empty), else the first
  // five words of the summary joined by single spaces.
  std::string name;
};
// "missing required field: summary" unless `args` is an object whose
// `summary` is a string.
std::expected<CreateTeamParams, std::string> parse_create_team_args(const base::Json& args);

// The instruction the solo agent gets in `next_step`: seven sentences, the
// last "Task summary: " + the summary as given.
std::string build_create_team_handoff_next_step(std::string_view summary);

}  // namespace quroui::team::guide
