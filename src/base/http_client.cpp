#include "base/http_client.h"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/http.h"
#include "base/wakeup.h"

namespace base::http {

namespace asio = boost::asio;

namespace {

// How much body a transfer buffers ahead of its reader before libcurl is
// told to pause it.
constexpr std::size_t kBodyHighWater = 1 << 20;

}  // namespace

// One request in flight. The worker thread drives `easy` and fills the
// fields under `mu`; the awaiting coroutine takes them under `mu` and waits
// on `wakeup` in between.
struct Response::Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  Wakeup wakeup;
  bool head_ready = false;
  bool done = false;
  bool paused = false;     // libcurl holds data back until the reader catches up
  bool abandoned = false;  // the reader left; the worker drops the transfer
  std::optional<ClientError> error;
  std::string buffer;
  int status = 0;
  std::optional<std::uint64_t> content_length;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
  bool block_has_location = false;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // Under mu: the latest response is the final one.
  void mark_head_ready() {
    if (head_ready) return;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      content_length = static_cast<std::uint64_t>(length);
    }
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      url = effective;
    }
    head_ready = true;
  }

  ClientError error_of(CURLcode code) const {
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return {ClientError::Kind::Timeout, std::move(message)};
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
        return {ClientError::Kind::Connect, std::move(message)};
      default:
        return {ClientError::Kind::Other, std::move(message)};
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    bool notify = false;
    {
      std::lock_guard lock(t->mu);
      if (line.starts_with("HTTP/")) {
        // A new response: an interim one (1xx), a redirect, or the final one.
        t->headers.clear();
        t->block_has_location = false;
      } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        const bool interim = code / 100 == 1;
        const bool redirect = code / 100 == 3 && t->block_has_location;
        if (!interim && !redirect) {
          t->mark_head_ready();
          notify = true;
        }
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto trim = [](std::string_view s) {
          while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
          while (!s.empty() &&
                 (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
            s.remove_suffix(1);
          }
          return s;
        };
        std::string_view name = trim(line.substr(0, colon));
        if (iequals(name, "location")) t->block_has_location = true;
        t->headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
      }
    }
    if (notify) t->wakeup.notify();
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    {
      std::lock_guard lock(t->mu);
      if (t->abandoned) return 0;
      if (t->buffer.size() >= kBodyHighWater) {
        // libcurl keeps these bytes and offers them again once resumed.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t->mark_head_ready();
      t->buffer.append(data, n);
    }
    t->wakeup.notify();
    return n;
  }

  // On the worker thread, once libcurl is through with the transfer.
  void finish(CURLcode code) {
    {
      std::lock_guard lock(mu);
      done = true;
      if (code != CURLE_OK) {
        error = error_of(code);
      } else {
        mark_head_ready();
      }
    }
    wakeup.notify();
  }
};

namespace {

// The one thread that runs every transfer of the process through a curl
// multi handle. Coroutines hand it commands; it never blocks on them.
class CurlWorker {
 public:
  using TransferPtr = std::shared_ptr<Response::Transfer>;

  static std::expected<CurlWorker*, std::string> instance() {
    static std::expected<CurlWorker*, std::string> worker =
        []() -> std::expected<CurlWorker*, std::string> {
      if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return std::unexpected(std::string(curl_easy_strerror(rc)));
      }
      CURLM* multi = curl_multi_init();
      if (multi == nullptr) return std::unexpected(std::string("curl_multi_init failed"));
      // Never torn down: transfers may still be abandoned during exit.
      auto* w = new CurlWorker(multi);
      std::thread([w] { w->run(); }).detach();
      return w;
    }();
    return worker;
  }

  void add(TransferPtr t) { push(Command{Command::Add, std::move(t)}); }
  void remove(TransferPtr t) { push(Command{Command::Remove, std::move(t)}); }
  void resume(TransferPtr t) { push(Command{Command::Resume, std::move(t)}); }

 private:
  struct Command {
    enum Kind { Add, Remove, Resume } kind;
    TransferPtr transfer;
  };

  explicit CurlWorker(CURLM* multi) : multi_(multi) {}

  void push(Command command) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    std::vector<Command> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        batch.swap(commands_);
      }
      for (Command& c : batch) apply(c);
      batch.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = running_.find(easy);
        curl_multi_remove_handle(multi_, easy);
        if (it == running_.end()) continue;
        TransferPtr t = std::move(it->second);
        running_.erase(it);
        t->finish(code);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void apply(Command& c) {
    CURL* easy = c.transfer->easy;
    switch (c.kind) {
      case Command::Add: {
        {
          std::lock_guard lock(c.transfer->mu);
          if (c.transfer->abandoned) return;
        }
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          c.transfer->finish(CURLE_FAILED_INIT);
          return;
        }
        running_.emplace(easy, std::move(c.transfer));
        return;
      }
      case Command::Remove:
        // An unfinished transfer's connection is closed, not kept for reuse.
        if (running_.erase(easy) > 0) curl_multi_remove_handle(multi_, easy);
        return;
      case Command::Resume:
        if (running_.contains(easy)) curl_easy_pause(easy, CURLPAUSE_CONT);
        return;
    }
  }

  CURLM* const multi_;
  std::mutex mu_;
  std::vector<Command> commands_;
  std::unordered_map<CURL*, TransferPtr> running_;  // worker thread only
};

// Ends a transfer whose reader is gone.
void abandon(const std::shared_ptr<Response::Transfer>& t) {
  {
    std::lock_guard lock(t->mu);
    if (t->done || t->abandoned) return;
    t->abandoned = true;
  }
  if (auto worker = CurlWorker::instance()) (*worker)->remove(t);
}

ClientError cancelled_error() {
  return {ClientError::Kind::Cancelled, "the request was cancelled"};
}

}  // namespace

// ---- Response ----

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {
  std::lock_guard lock(transfer_->mu);
  status_ = transfer_->status;
  content_length_ = transfer_->content_length;
  url_ = transfer_->url;
  headers_ = transfer_->headers;
}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) abandon(transfer_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    content_length_ = std::move(other.content_length_);
    url_ = std::move(other.url_);
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Response::~Response() {
  if (transfer_) abandon(transfer_);
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Task<std::expected<std::optional<std::string>, ClientError>> Response::next_chunk(
    std::optional<std::chrono::milliseconds> stall_limit) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Transfer> t = transfer_;
  if (!t) co_return std::optional<std::string>();
  for (;;) {
    {
      std::lock_guard lock(t->mu);
      if (!t->buffer.empty()) {
        std::string chunk = std::move(t->buffer);
        t->buffer.clear();
        // The buffer is empty again: let libcurl go on.
        if (std::exchange(t->paused, false)) {
          if (auto worker = CurlWorker::instance()) (*worker)->resume(t);
        }
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (t->done) {
        if (t->error) co_return std::unexpected(*t->error);
        co_return std::optional<std::string>();
      }
    }
    if (!stall_limit) {
      if (!co_await t->wakeup.wait()) co_return std::unexpected(cancelled_error());
      continue;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *stall_limit);
    auto first =
        co_await (t->wakeup.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
      co_return std::unexpected(
          ClientError{ClientError::Kind::Stalled,
                      "no data for " + std::to_string(stall_limit->count()) + " ms"});
    }
    if (!std::get<0>(first)) co_return std::unexpected(cancelled_error());
  }
}

Task<std::expected<std::string, ClientError>> Response::text() {
  std::string out;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    out += **chunk;
  }
}

// ---- Client ----

std::expected<Client, std::string> Client::create(ClientOptions options) {
  auto worker = CurlWorker::instance();
  if (!worker) return std::unexpected(worker.error());
  return Client(std::move(options));
}

Task<std::expected<Response, ClientError>> Client::send(ClientRequest request) const {
  auto worker = CurlWorker::instance();
  if (!worker) co_return std::unexpected(ClientError{ClientError::Kind::Other, worker.error()});
  auto t = std::make_shared<Response::Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) {
    co_return std::unexpected(ClientError{ClientError::Kind::Other, "curl_easy_init failed"});
  }
  CURL* easy = t->easy;
  const ClientOptions& o = *options_;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!o.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  if (o.request_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout.count()));
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    t->request_body = std::move(*request.body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
  }
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (t->header_list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  (*worker)->add(t);
  for (;;) {
    {
      std::lock_guard lock(t->mu);
      if (t->head_ready) break;
      if (t->done) co_return std::unexpected(*t->error);
    }
    if (!co_await t->wakeup.wait()) {
      abandon(t);
      co_return std::unexpected(cancelled_error());
    }
  }
  co_return Response(std::move(t));
}

}  // namespace base::http
