// A loopback stand-in for the model-list endpoints of the provider APIs that
// model discovery asks, for unit tests, end-to-end tests and benchmarks.
// Each answer is scripted per path (status, body, delay); every request is
// recorded with its headers, body and timing, and whether the client hung
// up while its answer was being held back.
//
//   ModelListMock mock("sk-mock-key");
//   mock.on("/v1/models", {.body = ModelListMock::openai_list({"gpt-a", "gpt-b"})});
//   mock.on("/models", {.status = 500, .delay = 200ms});
//   ... discovery with base URL mock.base_url() ...
//   mock.requests()[0].header("authorization") == "Bearer sk-mock-key"
//
// Before its scripted answer, a request must carry the mock's key the way
// its vendor expects, else it is refused as that vendor refuses it:
//   - a path ending in "/v1beta/models": the query's `key` (else 400);
//   - a request with an `x-api-key` field: that key and `anthropic-version`
//     "2023-06-01" (else 401), as Anthropic's API asks;
//   - any other: "Authorization: Bearer <key>" (else 401), OpenAI's way,
//     which DashScope's POST .../chat/completions follows too.
// A path without a script answers 404. One request per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http_server.h"

namespace quroui::testkit {

class ModelListMock {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // Held back this long before the answer is written; a client that hangs
    // up meanwhile gets nothing (and the request is marked closed_early).
    std::chrono::milliseconds delay{0};
  };

  struct Seen {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // after "?", empty without one
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::chrono::steady_clock::time_point arrived;
    // When the answer was written; unset while it is held back, and for a
    // request whose client hung up first.
    std::optional<std::chrono::steady_clock::time_point> answered;
    bool closed_early = false;

    // The field's value, empty when absent.
    std::string header(std::string_view name) const;
  };

  // Listens on 127.0.0.1 at a port of the system's choosing.
  explicit ModelListMock(std::string api_key);
  ~ModelListMock();
  ModelListMock(const ModelListMock&) = delete;
  ModelListMock& operator=(const ModelListMock&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  const std::string& api_key() const { return api_key_; }

  // Scripts the answer of `path` (no query), replacing an earlier one.
  void on(const std::string& path, Reply reply);

  // Serves `ids` at `path` a page at a time, as the vendor of the path
  // pages its list (a script of `on` for the path goes):
  //   - a path ending in "/v1beta/models" (Gemini): `pageSize` (default
  //     50, at most 1000) models per page, "nextPageToken" while more
  //     follow, and `pageToken` to go on; a token it did not give out is
  //     refused 400 INVALID_ARGUMENT;
  //   - any other path (Anthropic): `limit` (default 20, 1 to 1000) models
  //     after `after_id`, with "has_more", "first_id" and "last_id"; an
  //     `after_id` that names no model is refused 400.
  // With `pages_served`, only that many pages are answered; every later
  // request of the path is answered 500 (a vendor failing mid-list).
  void paged(const std::string& path, std::vector<std::string> ids,
             std::optional<std::size_t> pages_served = std::nullopt);

  // Every request so far, in arrival order.
  std::vector<Seen> requests() const;
  // The requests whose path is `path`.
  std::vector<Seen> requests_to(std::string_view path) const;
  // Waits until `count` requests have arrived and each has been answered or
  // abandoned by its client; false when `limit` ran out first.
  bool wait_for_settled(std::size_t count, std::chrono::milliseconds limit) const;

  // The bodies the vendors answer: {"object":"list","data":[{"id":…,…}]},
  // {"data":[{"id":…,"type":"model",…}],"has_more":false},
  // {"models":[{"name":…,…}]} (names given whole, "models/…" or not).
  static std::string openai_list(const std::vector<std::string>& ids);
  static std::string anthropic_list(const std::vector<std::string>& ids);
  static std::string gemini_list(const std::vector<std::string>& names);

 private:
  struct State;
  void serve(int fd, const LoopbackHttpServer::Request& request);

  std::string api_key_;
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace quroui::testkit
