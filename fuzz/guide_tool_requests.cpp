// A POST /tool request of the guide tool server as any local process may
// send it: the content type (picked by the first byte), the Authorization
// header and the body, separated by NUL bytes.
//
// Properties: reading never crashes; a refused body is one of the four
// statuses with a non-empty answer; a read request names a conversation
// only with a non-empty id; the header authorises exactly when it is
// "Bearer " and that conversation's credential; the create-team arguments
// read as the summary as given and a name of at most five words without
// outer blanks (or the given name); the handoff ends with the summary.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "quroui_common/crypto.h"
#include "quroui_team/guide/tool_request.h"

namespace {

constexpr std::string_view kFuzzGuideToken = "0190a6e4-7b1c-7d2e-8f3a-1b2c3d4e5f60";

constexpr std::array<std::optional<std::string_view>, 4> kFuzzContentTypes = {
    std::nullopt, "application/json", "application/json; charset=utf-8", "text/plain"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto content_type = kFuzzContentTypes[data[0] % kFuzzContentTypes.size()];
  const bool over_limit = (data[0] & 0x80) != 0;
  const auto [header, body] = fuzz::split_fields<2>(fuzz::as_text(data + 1, size - 1), '\0');

  using namespace quroui::team::guide;
  auto read = read_guide_tool_request(content_type, body, over_limit);
  if (!read) {
    const unsigned status = read.error().status;
    fuzz::require(status == 415 || status == 413 || status == 400 || status == 422,
                  "a refused body is 415, 413, 400 or 422");
    fuzz::require(!read.error().body.empty(), "a refusal says why");
    return 0;
  }
  fuzz::require(!over_limit, "a body over the limit is never read");
  fuzz::require(!read->conversation_id || !read->conversation_id->empty(),
                "a conversation is named by a non-empty id");

  const bool authorised = authorises_guide_call(header, kFuzzGuideToken, read->conversation_id);
  const bool is_credential =
      read->conversation_id &&
      header == "Bearer " + quroui::common::guide_conversation_token(kFuzzGuideToken,
                                                                     *read->conversation_id);
  fuzz::require(authorised == is_credential,
                "only Bearer and the named conversation's credential authorise");

  auto params = parse_create_team_args(read->args);
  if (!params) {
    fuzz::require(params.error() == "missing required field: summary",
                  "the one argument error is the missing summary");
    return 0;
  }
  const std::string* summary = base::string_member(read->args, "summary");
  fuzz::require(summary && *summary == params->summary, "the summary is taken as given");
  if (!base::string_member(read->args, "name")) {
    const std::string& name = params->name;
    std::size_t blanks = 0;
    for (char c : name) blanks += c == ' ';
    fuzz::require(blanks <= 4, "a derived name has at most five words");
    fuzz::require(name.empty() || (name.front() != ' ' && name.back() != ' '),
                  "a derived name has no outer blanks");
  }
  const std::string handoff = build_create_team_handoff_next_step(params->summary);
  fuzz::require(handoff.size() == 404 + params->summary.size() &&
                    handoff.ends_with(params->summary),
                "the handoff ends with the summary");
  return 0;
}
