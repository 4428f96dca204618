// The JSON bodies and answers of the live preview routes (base/record.h:
// unknown keys ignored, "missing field `x`", "duplicate field `x`", null in
// an optional member means absent).
#pragma once

#include <optional>
#include <string>

#include "base/record.h"

namespace quroui::office {

struct StartPreviewRequest {
  std::string file_path;
  std::optional<std::string> workspace;
};
constexpr auto json_record(base::Tag<StartPreviewRequest>) {
  using R = StartPreviewRequest;
  return base::record<R>("StartPreviewRequest", base::field("file_path", &R::file_path),
                         base::optional("workspace", &R::workspace));
}

struct StopPreviewRequest {
  std::string file_path;
};
constexpr auto json_record(base::Tag<StopPreviewRequest>) {
  using R = StopPreviewRequest;
  return base::record<R>("StopPreviewRequest", base::field("file_path", &R::file_path));
}

// `error` is written only when set.
struct PreviewUrlResponse {
  std::string url;
  std::optional<std::string> error;
};
constexpr auto json_record(base::Tag<PreviewUrlResponse>) {
  using R = PreviewUrlResponse;
  return base::record<R>("PreviewUrlResponse", base::field("url", &R::url),
                         base::optional("error", &R::error));
}

}  // namespace quroui::office
