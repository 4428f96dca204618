#include "base/http_wire.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <limits>

#include "base/json.h"

namespace base::http::wire {

namespace bhttp = boost::beast::http;

HttpResponse rejection_response(const Rejection& rejection) {
  const bool too_large = rejection.status == 431;
  std::string body = R"({"success":false,"error":)";
  append_json_string(body, rejection.reason);
  body += too_large ? R"(,"code":"REQUEST_HEADER_FIELDS_TOO_LARGE"})" : R"(,"code":"BAD_REQUEST"})";
  return json_response(rejection.status, std::move(body));
}

RequestParser::RequestParser(Request& out, const ServerOptions& options)
    : out_(out), options_(options) {
  // Beast measures only the unparsed rest of the head; one byte over our own
  // limit leaves the exact count (below) to decide.
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(options.header_limit + 1, std::numeric_limits<std::uint32_t>::max())));
  body_limit(boost::none);
  // One state per call, so that each call's consumed bytes say what they
  // were: the head, a chunk line, the trailer.
  eager(false);
}

void RequestParser::set_body_limit(std::size_t limit) {
  body_limit_ = limit;
  body_limit(limit);
}

bool RequestParser::websocket_upgrade() const {
  return upgrade() && upgrade_websocket_ && out_.method == "GET" && out_.version >= 11;
}

RequestParser::Step RequestParser::reject(unsigned status, std::string reason) {
  rejection_ = Rejection{status, std::move(reason)};
  return Step::kRejected;
}

RequestParser::Step RequestParser::step(boost::beast::flat_buffer& buffer) {
  if (buffer.size() == 0) return Step::kNeedMore;
  const bool in_head = !is_header_done();
  chunk_line_ = false;
  ErrorCode ec;
  const std::size_t used = put(buffer.data(), ec);
  buffer.consume(used);
  if (in_head) {
    head_bytes_ += used;
    if (head_bytes_ > options_.header_limit) {
      return reject(431, "The request head is larger than the limit.");
    }
  }
  if (ec) return on_error(ec, buffer);
  if (in_head) return is_header_done() ? check_head_done() : Step::kProgress;
  // A chunk line or the last chunk with its trailer, whole in this step.
  if (chunk_line_ && used > options_.trailer_limit) {
    return in_trailer_ ? reject(431, "The request trailer is larger than the limit.")
                       : reject(400, "A chunk line is longer than the limit.");
  }
  return Step::kProgress;
}

RequestParser::Step RequestParser::check_head_done() {
  if (transfer_encodings_ > 0 && (transfer_encodings_ > 1 || !only_chunked_)) {
    // Any coding but a single "chunked" leaves the body's end to guesswork,
    // the stuff of request smuggling.
    return reject(400, "Only the chunked transfer coding is accepted.");
  }
  return Step::kProgress;
}

namespace {

// Whether `pending`, the unparsed rest of a chunked body, starts with the
// last chunk (size zero), whose line the trailer follows.
bool starts_last_chunk(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const auto digits = pending.find_first_not_of('0');
  return digits != 0 && (digits == std::string_view::npos ||
                         std::isxdigit(static_cast<unsigned char>(pending[digits])) == 0);
}

// The length of the first line of `pending` (after the CRLF that ends the
// chunk before it), CRLF included; npos when it is not complete.
std::size_t first_line_size(std::string_view pending) {
  std::size_t skip = pending.starts_with("\r\n") ? 2 : 0;
  const auto end = pending.find("\r\n", skip);
  return end == std::string_view::npos ? end : end + 2;
}

}  // namespace

RequestParser::Step RequestParser::on_error(const ErrorCode& ec,
                                            const boost::beast::flat_buffer& buffer) {
  const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
  const bool in_head = !is_header_done();
  if (ec == bhttp::error::need_more) {
    // The whole of what is pending belongs to the head, chunk line or
    // trailer being parsed: it must fit the limit of that part already.
    if (in_head) {
      if (head_bytes_ + pending.size() > options_.header_limit) {
        return reject(431, "The request head is larger than the limit.");
      }
    } else if (pending.size() > options_.trailer_limit) {
      return starts_last_chunk(pending)
                 ? reject(431, "The request trailer is larger than the limit.")
                 : reject(400, "A chunk line is longer than the limit.");
    }
    return Step::kNeedMore;
  }
  if (ec == bhttp::error::header_limit && !too_many_fields_) {
    if (in_head) return reject(431, "The request head is larger than the limit.");
    return reject(431, "The request trailer is larger than the limit.");
  }
  if (ec == bhttp::error::body_limit) {
    // Found on a chunk line: one too long is refused as such, however large
    // the size it names, the same as when it arrives in pieces.
    if (first_line_size(pending) > options_.trailer_limit) {
      return reject(400, "A chunk line is longer than the limit.");
    }
    return Step::kBodyOverLimit;
  }
  if (too_many_fields_) {
    return in_head ? reject(431, "The request has more header fields than the limit.")
                   : reject(431, "The request trailer has more fields than the limit.");
  }
  return reject(400, "Malformed request: " + ec.message() + ".");
}

void RequestParser::on_request_impl(bhttp::verb, StringView method_str, StringView target,
                                    int version, ErrorCode&) {
  out_.method.assign(method_str.data(), method_str.size());
  out_.target.assign(target.data(), target.size());
  out_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field name, StringView name_string, StringView value,
                                  ErrorCode& ec) {
  if (in_trailer_) {
    // Counted and dropped: no handler reads trailer fields, and a field
    // arriving after the body must not pass for a header.
    if (++trailer_fields_ > options_.trailer_fields_limit) {
      too_many_fields_ = true;
      ec = bhttp::error::header_limit;
    }
    return;
  }
  if (++header_fields_ > options_.header_fields_limit) {
    too_many_fields_ = true;
    ec = bhttp::error::header_limit;
    return;
  }
  switch (name) {
    case bhttp::field::transfer_encoding:
      ++transfer_encodings_;
      only_chunked_ = only_chunked_ && boost::beast::iequals(value, "chunked");
      break;
    case bhttp::field::expect:
      expect_continue_ = boost::beast::iequals(value, "100-continue");
      break;
    case bhttp::field::upgrade:
      upgrade_websocket_ = bhttp::token_list{value}.exists("websocket");
      break;
    default:
      break;
  }
  out_.headers.add(std::string(name_string.data(), name_string.size()),
                   std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(ErrorCode&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      ErrorCode&) {
  if (content_length) {
    out_.body.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(*content_length, body_limit_)));
  }
}

std::size_t RequestParser::on_body_impl(StringView body, ErrorCode&) {
  out_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, StringView, ErrorCode&) {
  chunk_line_ = true;
  if (size == 0) in_trailer_ = true;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, StringView body, ErrorCode&) {
  out_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(ErrorCode&) {}

}  // namespace base::http::wire
