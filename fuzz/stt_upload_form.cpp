// The multipart form of a one-shot transcription upload: the first line
// is the request's Content-Type, the rest its body.
//
// Properties: a form reads to a recording with a file name and a MIME type
// (the bytes a view of the body's size at most) or fails as a bad request
// whose message names the cause; reading is deterministic.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quroui_shell/stt_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = fuzz::split_at(fuzz::as_text(data, size), '\n');
  const auto upload = quroui::shell::extract_stt_multipart(content_type, body, false);
  const auto again = quroui::shell::extract_stt_multipart(content_type, body, false);
  fuzz::require(upload.has_value() == again.has_value(), "reading is deterministic");
  if (!upload) {
    fuzz::require(upload.error().status() == 400, "a bad form is a bad request");
    fuzz::require(!upload.error().message().empty(), "the refusal names its cause");
    return 0;
  }
  fuzz::require(upload->file.size() <= body.size(), "the recording comes from the body");
  fuzz::require(upload->file == again->file && upload->file_name == again->file_name &&
                    upload->mime_type == again->mime_type,
                "the same form reads the same");
  if (upload->language_hint) fuzz::require(!upload->language_hint->empty(), "no empty hint");
  return 0;
}
