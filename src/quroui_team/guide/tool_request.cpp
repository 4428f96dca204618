#include "quroui_team/guide/tool_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"
#include "quroui_common/crypto.h"
#include "quroui_common/error.h"

namespace quroui::team::guide {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::size_t kDerivedTeamNameWords = 5;

bool guide_header_is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7F);
  });
}

}  // namespace

std::expected<GuideToolRequest, base::HttpResponse> read_guide_tool_request(
    std::optional<std::string_view> content_type, std::string_view body, bool over_limit) {
  if (!content_type || !common::is_json_content_type(*content_type)) {
    return std::unexpected(
        base::text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  if (over_limit) {
    return std::unexpected(common::body_rejection(common::BodyRejection::TooLarge).into_response());
  }
  auto parsed = base::parse_json(body);
  if (!parsed) {
    return std::unexpected(base::text_response(
        400, "Failed to parse the request body as JSON: " + parsed.error().message));
  }
  base::Json& value = parsed->value;
  if (!value.is_object()) {
    return std::unexpected(base::text_response(
        422, "Failed to deserialize the JSON body into the target type: invalid type: " +
                 base::describe_unexpected(value) + ", expected a map"));
  }
  GuideToolRequest request;
  if (const std::string* tool = base::string_member(value, "tool")) request.tool = *tool;
  if (auto it = value.find("args"); it != value.end()) request.args = std::move(*it);
  if (const std::string* id = base::string_member(value, "conversation_id"); id && !id->empty()) {
    request.conversation_id = *id;
  }
  if (const std::string* backend = base::string_member(value, "backend")) {
    request.backend = *backend;
  }
  if (const std::string* model = base::string_member(value, "model")) request.model = *model;
  return request;
}

bool authorises_guide_call(std::optional<std::string_view> authorization,
                           std::string_view guide_token,
                           const std::optional<std::string>& conversation_id) {
  if (!authorization || !conversation_id) return false;
  if (!guide_header_is_visible_ascii(*authorization)) return false;
  if (!authorization->starts_with(kBearerPrefix)) return false;
  return common::guide_conversation_token_matches(guide_token, *conversation_id,
                                                  authorization->substr(kBearerPrefix.size()));
}

std::expected<CreateTeamParams, std::string> parse_create_team_args(const base::Json& args) {
  const std::string* summary = base::string_member(args, "summary");
  if (!summary) return std::unexpected(std::string("missing required field: summary"));
  CreateTeamParams params{.summary = *summary, .name = {}};
  if (const std::string* name = base::string_member(args, "name")) {
    params.name = *name;
    return params;
  }
  const std::string words = base::collapse_unicode_whitespace(*summary);
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < kDerivedTeamNameWords; ++taken) {
    const std::size_t space = words.find(' ', taken == 0 ? 0 : end + 1);
    end = space;
    if (space == std::string::npos) break;
  }
  params.name = words.substr(0, end);
  return params;
}

std::string build_create_team_handoff_next_step(std::string_view summary) {
  return fmt::format(
      "Team was created and the UI has switched to the team conversation. End this solo turn "
      "now. Do not call any team_* tool from this solo turn. Reply to the user only with one "
      "short handoff in their language. It should mean the Team is ready, the user sends the "
      "next message, and work carries on there. Do not mention the Team page, the solo turn, "
      "team_* tools, TeamRun or internal tool state. Task summary: {}",
      summary);
}

}  // namespace quroui::team::guide
