// A blocking HTTP/1.1 client for tests: one request on a fresh connection
// to 127.0.0.1, the whole answer read; or requests one after another on a
// connection kept open, as a browser's client does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quroui::testkit {

// Header fields in the order they were sent or received; names keep their
// spelling.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// An HTTP answer as it came off the wire.
struct HttpResult {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  // The value of the first field called `name` (compared without case), or
  // empty when there is none.
  std::string header(std::string_view name) const;
};

// Sends `method target` with `headers` and `body` (Content-Length set from
// it; Host is "127.0.0.1:<port>" unless `headers` names one) to
// 127.0.0.1:`port` and reads the answer (bodies up to 320 MiB, room for
// a whole file read or baseline of 256 MiB; none for
// HEAD). Throws std::runtime_error (a boost::system::system_error) when the
// connection fails or the answer is not HTTP.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const HttpHeaders& headers = {}, const std::string& body = {});

// http_request from the local IPv4 address `source` (on Linux, any address
// of 127.0.0.0/8 is one), for a server that tells clients apart by the
// address they connect from.
HttpResult http_request_from(const std::string& source, std::uint16_t port,
                             const std::string& method, const std::string& target,
                             const HttpHeaders& headers = {}, const std::string& body = {});

// Writes `raw` (a request exactly as given: any version, framing or
// malformed head) to 127.0.0.1:`port` while already reading the answer, so
// that a server which answers and closes before the request is through (a
// refused body) is still heard; write errors after the answer are ignored.
// Throws std::runtime_error when no whole answer comes within `limit`.
HttpResult http_exchange(std::uint16_t port, std::string_view raw,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// http_request on one connection kept alive between requests. It is opened
// on the first request, and again when the server has closed it meanwhile
// (seen before a request is written, so no request is ever sent twice) or
// the last answer asked for the close.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  HttpResult request(const std::string& method, const std::string& target,
                     const HttpHeaders& headers = {}, const std::string& body = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quroui::testkit
