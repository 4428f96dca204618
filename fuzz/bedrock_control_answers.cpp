// What a Bedrock control-plane endpoint answers: the error of a refused
// call (the x-amzn-ErrorType header and the JSON body) and the first page of
// ListInferenceProfiles. The error keeps valid UTF-8 of bounded length, a
// type made of name characters only, and none of the request's secrets; the
// ids of a listing read back the same once written out as an answer again.
//
// Input: header '\0' body '\0' secret; the first byte of the body also picks
// the status.
#include "quro_providers/bedrock_control_answers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_providers/aws_request.h"
#include "quroui_common/secret_text.h"

namespace {

using quro::providers::bedrock::bedrock_service_error;
using quro::providers::bedrock::BedrockControlError;
using quro::providers::bedrock::kBedrockControlMessageLimit;
using quro::providers::bedrock::read_inference_profile_ids;
using quroui::common::redact_secrets;

bool control_fuzz_type_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// A secret that the mask cannot bring back.
bool control_fuzz_maskable(std::string_view secret) {
  return !secret.empty() && secret.find('*') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [header, body, secret] = fuzz::split_fields<3>(fuzz::as_text(data, size), '\0');
  const std::vector<std::string> secrets = {std::string(secret)};
  const int status = 300 + (body.empty() ? 0 : static_cast<unsigned char>(body[0]) % 300);

  for (const std::optional<std::string>& type_header :
       {std::optional<std::string>(), std::optional<std::string>(std::string(header))}) {
    const BedrockControlError error = bedrock_service_error(status, type_header, body, secrets);
    fuzz::require(error.kind == BedrockControlError::Kind::Service && error.status == status,
                  "a refusal is a Service error with its status");
    fuzz::require(
        error.message.size() <= kBedrockControlMessageLimit && base::is_valid_utf8(error.message),
        "the message is bounded UTF-8");
    fuzz::require(
        error.error_type.size() <= 128 &&
            std::all_of(error.error_type.begin(), error.error_type.end(), control_fuzz_type_char),
        "the type is a plain name");
    const std::string display = error.display();
    fuzz::require(base::is_valid_utf8(display), "the display text is UTF-8");
    // The display adds only fixed words and the status to these two.
    if (control_fuzz_maskable(secret)) {
      fuzz::require(error.message.find(secret) == std::string::npos &&
                        error.error_type.find(secret) == std::string::npos,
                    "no secret in the error");
    }
  }

  const std::string masked = redact_secrets(std::string(body), secrets);
  if (control_fuzz_maskable(secret)) {
    fuzz::require(masked.find(secret) == std::string::npos, "the mask removes every occurrence");
  }
  if (body.find(secret) == std::string_view::npos || secret.empty()) {
    fuzz::require(masked == body, "a text without the secret stays as it is");
  }

  auto ids = read_inference_profile_ids(body);
  if (ids) {
    base::Json summaries = base::Json::array();
    for (const auto& id : *ids) summaries.push_back({{"inferenceProfileId", id}});
    const std::string again =
        base::dump_compact(base::Json{{"inferenceProfileSummaries", summaries}});
    auto reread = read_inference_profile_ids(again);
    fuzz::require(reread && *reread == *ids, "the listed ids read back the same");
  }
  return 0;
}
