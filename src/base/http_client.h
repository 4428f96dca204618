// Outgoing HTTP requests with a streamed response body (libcurl underneath).
//
//   auto client = base::http::Client::create({.user_agent = "qurocore/0.1.31",
//                                             .connect_timeout = 20s,
//                                             .request_timeout = 600s});
//   base::http::ClientRequest request{.url = url};   // named: see below
//   auto response = co_await client->send(std::move(request));
//   if (!response) ... response.error().kind ...
//   while (auto chunk = co_await response->next_chunk(30s)) {   // per-chunk stall limit
//     if (!*chunk) break;                                          // end of body
//     write(**chunk);
//   }
//
// Defaults that every request gets: redirects followed (at most
// `max_redirects`, http and https only; none with `follow_redirects` off), proxies taken from the
// usual environment variables (http_proxy, https_proxy, no_proxy, ...), TLS verified against the
// system's trust store (and `ca_file` when given).
//
// `send` completes once the final response's status line and headers have
// arrived; the body then comes chunk by chunk, as fast as the caller takes it
// (at most about 1 MiB is buffered ahead). Both waits honour the awaiting
// coroutine's cancellation (an `||` with a timer, a cancelled parent): they
// return a Cancelled error. Dropping the Response ends the transfer and
// closes its connection at once, whatever state it is in, so abandoning a
// download leaks nothing.
//
// GCC 12 destroys a brace-initialised temporary inside a co_await twice
// (PR 100611): name the request before sending it.
//
// Text bodies: `next_text` hands out the body as UTF-8 text, decoded as one
// continuous stream (a character split over two pieces arrives whole, an
// ill-formed sequence becomes U+FFFD), for readers of event streams.
//
// The transfers of the whole process run on one worker thread (created on
// first use); a coroutine only ever waits. `shut_down_client` ends it before
// the process exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"

namespace base::http {

struct ClientOptions {
  // The User-Agent header of every request; empty sends none.
  std::string user_agent;
  // Time allowed to establish the connection (TCP and TLS); zero: libcurl's
  // default (300 s).
  std::chrono::milliseconds connect_timeout{0};
  // Time allowed for the whole exchange, body included; zero: no limit. A
  // request's own `timeout` replaces it for that request.
  std::chrono::milliseconds request_timeout{0};
  // Once connected, the longest the connection may go without receiving a
  // byte of head or body before the exchange fails with Idle; zero: no
  // limit. The clock stands still while the reader holds the transfer
  // paused (a full buffer it has not taken yet).
  std::chrono::milliseconds idle_timeout{0};
  // A PEM file of trust anchors accepted besides the system's own.
  std::optional<std::string> ca_file;
  long max_redirects = 10;
  // False: a redirect is not followed but is the response (its 3xx status
  // and Location), so that request headers never travel to another host.
  bool follow_redirects = true;
};

// One part of a multipart/form-data request body, in the order sent.
struct FormPart {
  std::string name;
  std::string bytes;
  // A file part: its file name and Content-Type, each sent when set.
  std::optional<std::string> file_name = std::nullopt;
  std::optional<std::string> content_type = std::nullopt;
};

// A multipart/form-data body and its Content-Type (with a random boundary
// that none of the parts' bytes contain). In names and file names, '"', CR
// and LF are percent-encoded as browsers send them.
struct EncodedForm {
  std::string content_type;
  std::string body;
};
EncodedForm encode_form(const std::vector<FormPart>& parts);

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Extra header fields, sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when present (Content-Length set from it).
  std::optional<std::string> body;
  // A multipart/form-data body, sent in place of `body` with its
  // Content-Type header added.
  std::optional<std::vector<FormPart>> form = std::nullopt;
  // Time allowed for this whole exchange, body included, in place of the
  // client's `request_timeout`. Running out fails the send, or the body read
  // in progress, with Timeout. Zero (or less) fails with Timeout at once,
  // before anything is sent (libcurl would read zero as "no limit").
  // (Initialised explicitly: GCC 12 leaves this member of a designated
  // initialiser in a coroutine frame uninitialised otherwise.)
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

struct ClientError {
  enum class Kind {
    Timeout,    // the connect or overall time limit ran out
    Connect,    // no connection: name resolution, refused, TLS handshake or certificate
    Stalled,    // next_chunk only: no data within its stall limit; the transfer goes on
    Idle,       // nothing received for the client's idle_timeout; the exchange failed
    Cancelled,  // the awaiting coroutine was cancelled
    Other,      // any other failure (protocol, too many redirects, ...)
  };
  Kind kind;
  // libcurl's own description ("Failed to connect to 127.0.0.1 port 9 after
  // 0 ms: Couldn't connect to server"), or ours for Stalled and Cancelled.
  std::string message;
};

// "<code> <reason phrase>" ("500 Internal Server Error"), or the bare code
// for a status without a registered phrase.
std::string status_display(int status);

// The origin of an absolute http(s) URL as "scheme://host:port" (scheme and
// host lower-cased, the default port filled in), read by the same parser
// that sends requests; nullopt for anything else. Two URLs whose origins
// are equal reach the same server.
std::optional<std::string> url_origin(std::string_view url);

// The scheme of an absolute URL of any scheme, as that parser reads it, or
// the parser's complaint ("relative URL without a base" when it has no
// scheme).
std::expected<std::string, std::string> absolute_url_scheme(std::string_view url);

// Decodes UTF-8 arriving in pieces as one continuous stream: a sequence cut
// at the end of a piece is held back until the next one completes it;
// ill-formed sequences become U+FFFD.
class Utf8StreamDecoder {
 public:
  // The text of `piece` that can be decoded so far.
  std::string decode(std::string_view piece);
  // At the end of the stream: U+FFFD when a cut sequence was left over.
  std::string finish();

 private:
  std::string pending_;  // at most 3 bytes: the start of a sequence
};

class Response {
 public:
  // An empty response (status 0, no body), a placeholder the coroutine
  // machinery needs.
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  // Ends the transfer if it still runs.
  ~Response();

  // The final status, after redirects.
  int status() const { return status_; }
  // The Content-Length of the final response, when it sent one.
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  // The URL that answered, after redirects.
  const std::string& url() const { return url_; }
  // The first header field called `name` (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // Every header field of the final response, in the order received, names
  // as sent (repeated fields stay repeated).
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // The next piece of the body (everything received since the last call,
  // never empty), nullopt at the end of the body, or an error. With
  // `stall_limit`, gives up with Stalled when nothing arrives within it; the
  // transfer is not ended by that, nor by Cancelled: the caller decides
  // (dropping the Response ends it). Data is never lost to a Stalled or
  // Cancelled wait.
  Task<std::expected<std::optional<std::string>, ClientError>> next_chunk(
      std::optional<std::chrono::milliseconds> stall_limit = std::nullopt);

  // Like next_chunk, but the piece is UTF-8 text decoded as one stream (see
  // Utf8StreamDecoder). A piece that only starts a character yields an empty
  // text; the end of the body yields a last U+FFFD for a cut character, then
  // nullopt. Use one reader or the other for a given response.
  Task<std::expected<std::optional<std::string>, ClientError>> next_text(
      std::optional<std::chrono::milliseconds> stall_limit = std::nullopt);

  // Reads the rest of the body into one string (for small answers).
  Task<std::expected<std::string, ClientError>> text();

  struct Transfer;

 private:
  friend class Client;
  explicit Response(std::shared_ptr<Transfer> transfer);
  std::shared_ptr<Transfer> transfer_;
  int status_ = 0;
  std::optional<std::uint64_t> content_length_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  Utf8StreamDecoder text_decoder_;
  bool text_finished_ = false;
};

// Ends the process's transfers and joins the worker thread, so that no
// TLS or socket work outlives the executors its readers run on nor races
// the library teardown at exit. Every transfer still running fails with
// Cancelled ("the HTTP client has shut down"), and so does every later
// send. Call once the server has stopped, while the readers' executors
// still run; safe to call more than once.
void shut_down_client();

class Client {
 public:
  // Fails with a reason when libcurl cannot be set up.
  static std::expected<Client, std::string> create(ClientOptions options);

  // Sends `request` and waits for the final response head. A status of 400
  // or more is a response, not an error.
  Task<std::expected<Response, ClientError>> send(ClientRequest request) const;

  const ClientOptions& options() const { return *options_; }

  // A client without the set-up check of `create`: when libcurl cannot be
  // set up, each send fails with Other and the reason.
  explicit Client(ClientOptions options)
      : options_(std::make_shared<const ClientOptions>(std::move(options))) {}

 private:
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace base::http
