// multipart/form-data bodies as the upload route reads them. The input is a
// content type, a line feed, then the body. Whatever the bytes: a boundary
// taken from the content type is a valid one and reads back from a fresh
// content type; every view a part gives lies inside the body; names are
// UTF-8; a sanitised file name is a bare, trimmed name; and a body rebuilt
// from the parts under a fresh boundary reads to the same parts.
#include "base/multipart.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz/check.h"

namespace {

bool inside(std::string_view view, std::string_view body) {
  if (view.empty()) return true;
  return view.data() >= body.data() && view.data() + view.size() <= body.data() + body.size();
}

// A boundary that none of the parts' bytes holds, so the rebuilt body has no
// delimiter inside a part.
std::string fresh_boundary(const std::vector<base::MultipartPart>& parts) {
  for (unsigned n = 0;; ++n) {
    std::string boundary = "fresh" + std::to_string(n);
    bool used = false;
    for (const auto& part : parts) {
      used = used || part.bytes.find("--" + boundary) != std::string_view::npos;
    }
    if (!used) return boundary;
  }
}

std::string rebuild(const std::vector<base::MultipartPart>& parts, const std::string& boundary) {
  std::string body = "preamble\r\n";
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\n";
    for (const auto& header : part.headers) {
      body.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    body.append("\r\n").append(part.bytes).append("\r\n");
  }
  body += "--" + boundary + "--\r\nepilogue";
  return body;
}

void check_part(const base::MultipartPart& part, std::string_view body) {
  fuzz::require(inside(part.bytes, body), "a part's bytes lie inside the body");
  for (const auto& header : part.headers) {
    fuzz::require(inside(header.name, body) && inside(header.value, body),
                  "a part's headers lie inside the body");
    fuzz::require(!header.name.empty(), "a header has a name");
  }
  fuzz::require(!part.name || base::is_valid_utf8(*part.name), "a form name is UTF-8");
  if (!part.filename) return;
  fuzz::require(base::is_valid_utf8(*part.filename), "a file name is UTF-8");
  const auto bare = base::sanitize_upload_filename(*part.filename);
  if (bare) {
    fuzz::require(!bare->empty() && bare->find_first_of("/\\") == std::string::npos,
                  "a sanitised file name is one non-empty piece");
    fuzz::require(base::trim_unicode(*bare) == *bare, "a sanitised file name is trimmed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = fuzz::split_at(fuzz::as_text(data, size), '\n');

  std::string boundary = "b";
  if (auto found = base::multipart_boundary(content_type)) {
    fuzz::require(!found->empty() && found->size() <= 70, "a boundary has 1 to 70 characters");
    fuzz::require(
        base::multipart_boundary("multipart/form-data; boundary=\"" + *found + "\"") == found,
        "a boundary reads back from a fresh content type");
    boundary = *found;
  }

  // Small limits, so that inputs of fuzzing size reach them.
  const base::MultipartLimits limits{.max_header_bytes = 256, .max_parts = 16};
  auto parts = base::read_multipart(body, boundary, limits);
  if (!parts) {
    fuzz::require(!parts.error().empty(), "a refused body says why");
    return 0;
  }
  for (const auto& part : *parts) check_part(part, body);

  // The rebuilt header lines may be longer (": " after each name).
  const std::string fresh = fresh_boundary(*parts);
  const std::string rebuilt = rebuild(*parts, fresh);
  auto again = base::read_multipart(rebuilt, fresh, {.max_header_bytes = 1024, .max_parts = 16});
  fuzz::require(again.has_value(), "a rebuilt body reads");
  fuzz::require(again->size() == parts->size(), "a rebuilt body has the same parts");
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto& a = (*parts)[i];
    const auto& b = (*again)[i];
    fuzz::require(a.name == b.name && a.filename == b.filename, "a rebuilt part has its names");
    fuzz::require(a.bytes == b.bytes, "a rebuilt part has its bytes");
    fuzz::require(a.headers.size() == b.headers.size(), "a rebuilt part has its headers");
    for (std::size_t h = 0; h < a.headers.size(); ++h) {
      fuzz::require(
          a.headers[h].name == b.headers[h].name && a.headers[h].value == b.headers[h].value,
          "a rebuilt header reads the same");
    }
  }
  return 0;
}
