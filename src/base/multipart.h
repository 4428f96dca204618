// Reading a multipart/form-data body (file uploads) that the router has
// already collected in memory under the route's body limit.
//
// The reader walks the parts in order and hands out views into the body: a
// part's headers and bytes stay valid as long as the body does. Preamble and
// epilogue are ignored. Lines end in CRLF; a delimiter is CRLF "--" boundary
// followed by optional blanks and CRLF (the next part) or by "--" (the end),
// and anything else that starts like one is part content. A body that ends
// before the closing delimiter is an error, and so is a part whose headers
// are malformed or larger than the limit. Reading takes time linear in the
// body size, and the part count is bounded, so no body can make it allocate
// much more than the body itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The boundary of a `multipart/form-data` content type: the media type is
// compared without regard to letter case, parameters are tokens or quoted
// strings (the "boundary" name in any letter case, given once), and the
// boundary has 1 to 70 of the characters that may form one, not ending in a
// space. None when the type is another one, a parameter is malformed, or the
// boundary is missing or invalid.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct MultipartHeader {
  std::string_view name;   // as sent
  std::string_view value;  // without surrounding blanks
};

struct MultipartPart {
  // The form name from `Content-Disposition: form-data; name="..."`, when
  // given. Quoted-string escapes are undone and ill-formed UTF-8 becomes
  // U+FFFD.
  std::optional<std::string> name;
  // The file name the client sent, when given: `filename*` (RFC 5987, UTF-8
  // or ISO-8859-1) wins over `filename`. Raw: it may hold a client's folder
  // path; sanitize_upload_filename makes it a bare name.
  std::optional<std::string> filename;
  std::vector<MultipartHeader> headers;
  std::string_view bytes;

  // The first header of that name (letter case ignored).
  std::optional<std::string_view> header(std::string_view header_name) const;
};

struct MultipartLimits {
  // Bytes of one part's header block, its closing blank line included.
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_parts = 1000;
};

// Error texts (the route puts them after "multipart error: ").
inline constexpr std::string_view kMultipartNoOpening = "missing opening boundary";
inline constexpr std::string_view kMultipartNoClosing = "missing closing boundary";
inline constexpr std::string_view kMultipartHeadersTooLarge = "part headers too large";
inline constexpr std::string_view kMultipartIncompleteHeaders = "incomplete part headers";
inline constexpr std::string_view kMultipartMalformedHeader = "malformed part header";
inline constexpr std::string_view kMultipartMalformedDisposition = "malformed Content-Disposition";
inline constexpr std::string_view kMultipartTooManyParts = "too many parts";

class MultipartReader {
 public:
  // `body` and `boundary` must outlive the reader and the parts it returns.
  MultipartReader(std::string_view body, std::string_view boundary, MultipartLimits limits = {});

  // The next part; nullopt once the closing delimiter is reached; an error
  // text when the body is malformed. After an error or the end, every later
  // call answers the same.
  std::expected<std::optional<MultipartPart>, std::string> next();

 private:
  std::expected<std::optional<MultipartPart>, std::string> fail(std::string_view message);

  std::string_view body_;
  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  std::size_t pos_ = 0;  // start of the next part's headers
  std::size_t parts_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::optional<std::string> error_;
};

// Every part of the body, or the reader's first error.
std::expected<std::vector<MultipartPart>, std::string> read_multipart(std::string_view body,
                                                                      std::string_view boundary,
                                                                      MultipartLimits limits = {});

// The bare file name in a client's file name: trimmed of Unicode white
// space, cut at every '/' and '\' to the last piece, trimmed again. None when
// nothing is left (blank, or ending in a separator). ".." stays "..": the
// caller's own name checks refuse it.
std::optional<std::string> sanitize_upload_filename(std::string_view raw);

}  // namespace base
