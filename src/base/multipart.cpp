#include "base/multipart.h"

#include <algorithm>

#include "base/http.h"
#include "base/query_string.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_blank(text[pos])) ++pos;
}

std::string_view trim_blanks(std::string_view text) {
  std::size_t begin = 0;
  skip_blanks(text, begin);
  std::size_t end = text.size();
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string_view read_token(std::string_view text, std::size_t& pos) {
  std::size_t begin = pos;
  while (pos < text.size() && is_tchar(text[pos])) ++pos;
  return text.substr(begin, pos - begin);
}

// One `name=value` parameter list after a media type or disposition type:
// `; name=token` or `; name="quoted"`. Calls `take(name, value)` for each;
// false when the list is malformed or `take` refuses.
//
// In a quoted string only `\"` and `\\` are escapes. Browsers send a Windows
// path's backslashes as they are (`filename="C:\Users\a.txt"`), and reading
// every backslash as an escape would glue the folders to the name.
template <class Take>
bool read_parameters(std::string_view text, std::size_t pos, Take take) {
  while (true) {
    skip_blanks(text, pos);
    if (pos == text.size()) return true;
    if (text[pos] != ';') return false;
    ++pos;
    skip_blanks(text, pos);
    // A trailing ";" is common enough from hand-written clients.
    if (pos == text.size()) return true;
    std::string_view name = read_token(text, pos);
    if (name.empty()) return false;
    skip_blanks(text, pos);
    if (pos == text.size() || text[pos] != '=') return false;
    ++pos;
    skip_blanks(text, pos);
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) {
          c = text[pos++];
        }
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      value = std::string(read_token(text, pos));
      if (value.empty()) return false;
    }
    if (!take(name, std::move(value))) return false;
  }
}

bool is_bchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool valid_boundary(std::string_view b) {
  return !b.empty() && b.size() <= 70 && b.back() != ' ' &&
         std::all_of(b.begin(), b.end(), is_bchar);
}

std::string lossy(std::string value) {
  if (is_valid_utf8(value)) return value;
  return utf8_lossy(value);
}

// An RFC 5987 extended value, `charset'language'percent-encoded`, as UTF-8;
// none for another charset or a malformed value.
std::optional<std::string> decode_extended_value(std::string_view value) {
  std::size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view charset = value.substr(0, first);
  std::string bytes = percent_decode_bytes(value.substr(second + 1), false);
  if (http::iequals(charset, "utf-8")) return lossy(std::move(bytes));
  if (http::iequals(charset, "iso-8859-1")) {
    std::string out;
    for (unsigned char c : bytes) utf8_append(out, c);
    return out;
  }
  return std::nullopt;
}

// Reads `form-data; name="..."; filename="..."` into the part; false when
// the header is malformed or names a parameter twice.
bool read_disposition(std::string_view value, MultipartPart& part) {
  std::size_t pos = 0;
  if (read_token(value, pos).empty()) return false;
  std::optional<std::string> plain_filename;
  std::optional<std::string> extended_filename;
  bool extended_seen = false;
  bool ok = read_parameters(value, pos, [&](std::string_view name, std::string v) {
    std::optional<std::string>* slot = nullptr;
    if (http::iequals(name, "name")) {
      slot = &part.name;
    } else if (http::iequals(name, "filename")) {
      slot = &plain_filename;
    } else if (http::iequals(name, "filename*")) {
      if (extended_seen) return false;
      extended_seen = true;
      // An unknown charset leaves the plain filename to stand.
      extended_filename = decode_extended_value(v);
      return true;
    } else {
      return true;
    }
    if (slot->has_value()) return false;
    *slot = lossy(std::move(v));
    return true;
  });
  if (!ok) return false;
  part.filename = extended_filename ? std::move(extended_filename) : std::move(plain_filename);
  return true;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::size_t pos = 0;
  skip_blanks(content_type, pos);
  std::string_view type = read_token(content_type, pos);
  if (pos == content_type.size() || content_type[pos] != '/') return std::nullopt;
  ++pos;
  std::string_view subtype = read_token(content_type, pos);
  if (!http::iequals(type, "multipart") || !http::iequals(subtype, "form-data")) return std::nullopt;
  std::optional<std::string> boundary;
  bool ok = read_parameters(content_type, pos, [&](std::string_view name, std::string value) {
    if (!http::iequals(name, "boundary")) return true;
    if (boundary) return false;
    boundary = std::move(value);
    return true;
  });
  if (!ok || !boundary || !valid_boundary(*boundary)) return std::nullopt;
  return boundary;
}

std::optional<std::string_view> MultipartPart::header(std::string_view header_name) const {
  for (const auto& h : headers) {
    if (http::iequals(h.name, header_name)) return h.value;
  }
  return std::nullopt;
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary,
                                 MultipartLimits limits)
    : body_(body), delimiter_("\r\n--"), limits_(limits) {
  delimiter_.append(boundary);
}

std::expected<std::optional<MultipartPart>, std::string> MultipartReader::fail(
    std::string_view message) {
  error_ = std::string(message);
  return std::unexpected(*error_);
}

namespace {

enum class Delimiter { None, Next, Close };

// What the dash-boundary that ends at `after` is: the start of the next part
// (then `after` moves to the first header byte), the close delimiter, or
// just content that happens to start like one.
Delimiter classify_delimiter(std::string_view body, std::size_t& after) {
  if (body.substr(after, 2) == "--") return Delimiter::Close;
  std::size_t pos = after;
  skip_blanks(body, pos);
  if (body.substr(pos, 2) != kCrlf) return Delimiter::None;
  after = pos + 2;
  return Delimiter::Next;
}

// The next delimiter at or after `from`: its start (where the preceding
// part's bytes end) and its kind, with `after` past its line. The search
// only moves forward, so a body is scanned once whatever it holds.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from,
                           Delimiter& kind, std::size_t& after) {
  while (true) {
    std::size_t at = body.find(delimiter, from);
    if (at == std::string_view::npos) {
      kind = Delimiter::None;
      return at;
    }
    after = at + delimiter.size();
    kind = classify_delimiter(body, after);
    if (kind != Delimiter::None) return at;
    from = at + 1;
  }
}

}  // namespace

std::expected<std::optional<MultipartPart>, std::string> MultipartReader::next() {
  if (error_) return std::unexpected(*error_);
  if (done_) return std::nullopt;
  Delimiter kind = Delimiter::None;
  std::size_t after = 0;
  if (!started_) {
    started_ = true;
    // The first delimiter may open the body, without the CRLF before it.
    std::string_view dash_boundary = std::string_view(delimiter_).substr(2);
    if (body_.starts_with(dash_boundary)) {
      after = dash_boundary.size();
      kind = classify_delimiter(body_, after);
    }
    if (kind == Delimiter::None) find_delimiter(body_, delimiter_, 0, kind, after);
    if (kind == Delimiter::None) return fail(kMultipartNoOpening);
    if (kind == Delimiter::Close) {
      done_ = true;
      return std::nullopt;
    }
    pos_ = after;
  }

  if (parts_ == limits_.max_parts) return fail(kMultipartTooManyParts);
  MultipartPart part;
  // The header block ends at an empty line; it is looked for only within the
  // limit, so a body without one costs no more than the limit to refuse.
  std::size_t content = 0;
  std::string_view window = body_.substr(pos_, limits_.max_header_bytes);
  if (window.starts_with(kCrlf)) {
    content = pos_ + 2;
  } else {
    std::size_t end = window.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      return fail(body_.size() - pos_ > limits_.max_header_bytes ? kMultipartHeadersTooLarge
                                                                 : kMultipartIncompleteHeaders);
    }
    std::string_view block = window.substr(0, end + 2);
    bool disposition_seen = false;
    while (!block.empty()) {
      std::size_t eol = block.find(kCrlf);
      std::string_view line = block.substr(0, eol);
      block.remove_prefix(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) return fail(kMultipartMalformedHeader);
      std::string_view name = line.substr(0, colon);
      // A line that starts with a blank would be an obsolete folded line;
      // a name holding one would be ambiguous.
      if (!std::all_of(name.begin(), name.end(), is_tchar)) return fail(kMultipartMalformedHeader);
      std::string_view value = trim_blanks(line.substr(colon + 1));
      if (http::iequals(name, "content-disposition")) {
        if (disposition_seen || !read_disposition(value, part)) {
          return fail(kMultipartMalformedDisposition);
        }
        disposition_seen = true;
      }
      part.headers.push_back({name, value});
    }
    content = pos_ + end + 4;
  }

  // The bytes end at the next delimiter, whose CRLF belongs to it: an empty
  // part's content starts with the delimiter itself.
  std::size_t at = find_delimiter(body_, delimiter_, content, kind, after);
  if (kind == Delimiter::None) return fail(kMultipartNoClosing);
  part.bytes = body_.substr(content, at - content);
  ++parts_;
  if (kind == Delimiter::Close) {
    done_ = true;
  } else {
    pos_ = after;
  }
  return part;
}

std::expected<std::vector<MultipartPart>, std::string> read_multipart(std::string_view body,
                                                                      std::string_view boundary,
                                                                      MultipartLimits limits) {
  MultipartReader reader(body, boundary, limits);
  std::vector<MultipartPart> parts;
  while (true) {
    auto part = reader.next();
    if (!part) return std::unexpected(std::move(part.error()));
    if (!*part) return parts;
    parts.push_back(std::move(**part));
  }
}

std::optional<std::string> sanitize_upload_filename(std::string_view raw) {
  std::string_view text = trim_unicode(raw);
  if (text.empty()) return std::nullopt;
  std::size_t cut = text.find_last_of("/\\");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace base
