#include "base/http_client.h"

#include "base/on_strand.h"
#include "base/shared_library.h"

// Only for the declarations: the library itself is opened on first use.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/http.h"
#include "base/utf8.h"
#include "base/wakeup.h"

namespace base::http {

namespace asio = boost::asio;

namespace {

// The functions of libcurl the client calls, each once: `X(name)` for
// curl_<name>.
#define QUROUI_CURL_FUNCTIONS(X) \
  X(easy_cleanup)                \
  X(easy_getinfo)                \
  X(easy_init)                   \
  X(easy_pause)                  \
  X(easy_setopt)                 \
  X(easy_strerror)               \
  X(free)                        \
  X(global_init)                 \
  X(multi_add_handle)            \
  X(multi_info_read)             \
  X(multi_init)                  \
  X(multi_perform)               \
  X(multi_poll)                  \
  X(multi_remove_handle)         \
  X(multi_wakeup)                \
  X(slist_append)                \
  X(slist_free_all)              \
  X(url)                         \
  X(url_cleanup)                 \
  X(url_get)                     \
  X(url_set)                     \
  X(url_strerror)

// libcurl and what it brings along (a second TLS stack, LDAP, Kerberos, SSH,
// IDN: some 25 libraries) take milliseconds to load and relocate, which
// every start of the server would pay before it answers its first request.
// The library is opened when the client is first used instead.
struct CurlLibrary {
#define QUROUI_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  QUROUI_CURL_FUNCTIONS(QUROUI_CURL_MEMBER)
#undef QUROUI_CURL_MEMBER
  // Why the library cannot be used; empty when it can.
  std::string failure;
};

CurlLibrary open_curl_library() {
  CurlLibrary lib;
  // Never closed: transfers may end during exit.
  static SharedLibrary library("libcurl.so.4");
  if (auto opened = library.open(); !opened) {
    lib.failure = opened.error();
    return lib;
  }
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library.find(name));
    if (slot == nullptr && lib.failure.empty()) {
      lib.failure = std::string("libcurl lacks ") + name;
    }
  };
#define QUROUI_CURL_BIND(name) bind(lib.name, "curl_" #name);
  QUROUI_CURL_FUNCTIONS(QUROUI_CURL_BIND)
#undef QUROUI_CURL_BIND
  return lib;
}

const CurlLibrary& libcurl() {
  static const CurlLibrary lib = open_curl_library();
  return lib;
}

}  // namespace

namespace {

// How much body a transfer buffers ahead of its reader before libcurl is
// told to pause it.
constexpr std::size_t kBodyHighWater = 1 << 20;

constexpr std::string_view kShutDownMessage = "the HTTP client has shut down";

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
  bool follow_redirects = true;
  // The idle limit (zero: none) and when a byte last arrived, or when the
  // clock last restarted (connection made, transfer resumed).
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();

  ~Transfer() {
    if (easy != nullptr) libcurl().easy_cleanup(easy);
    if (header_list != nullptr) libcurl().slist_free_all(header_list);
  }

  // Under mu: the latest response is the final one.
  void mark_head_ready() {
    if (head_ready) return;
    long code = 0;
    libcurl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    curl_off_t length = -1;
    if (libcurl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      content_length = static_cast<std::uint64_t>(length);
    }
    char* effective = nullptr;
    if (libcurl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      url = effective;
    }
    head_ready = true;
  }

  ClientError error_of(CURLcode code) const {
    std::string message = error_buffer[0] != '\0' ? error_buffer : libcurl().easy_strerror(code);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return {ClientError::Kind::Timeout, std::move(message)};
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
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
      t->last_received = std::chrono::steady_clock::now();
      if (line.starts_with("HTTP/")) {
        // A new response: an interim one (1xx), a redirect, or the final one.
        t->headers.clear();
        t->block_has_location = false;
      } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        libcurl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        const bool interim = code / 100 == 1;
        const bool redirect = t->follow_redirects && code / 100 == 3 && t->block_has_location;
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
      t->last_received = std::chrono::steady_clock::now();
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

  // On the worker thread, for a transfer it ended itself.
  void fail(ClientError failure) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = std::move(failure);
    }
    wakeup.notify();
  }

  // On the worker thread: when the idle limit is up at `now`, nothing; when
  // it runs, how long it has left. A transfer still connecting (the connect
  // limit governs it) or held paused for its reader keeps a full limit.
  std::expected<std::chrono::milliseconds, ClientError> idle_left(
      std::chrono::steady_clock::time_point now) {
    curl_off_t pretransfer = 0;
    libcurl().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    std::lock_guard lock(mu);
    if (pretransfer == 0 || paused) last_received = now;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_received);
    if (quiet >= idle_timeout) {
      return std::unexpected(
          ClientError{ClientError::Kind::Idle,
                      "no data received for " + std::to_string(idle_timeout.count()) + " ms"});
    }
    return idle_timeout - quiet;
  }
};

namespace {

// The one thread that runs every transfer of the process through a curl
// multi handle. Coroutines hand it commands; it never blocks on them.
class CurlWorker {
 public:
  using TransferPtr = std::shared_ptr<Response::Transfer>;

  // The process's worker, started on first use; an error once libcurl
  // cannot be set up or the worker has been shut down.
  static std::expected<CurlWorker*, std::string> instance() {
    Slot& slot = the_slot();
    std::lock_guard lock(slot.mu);
    if (slot.closed) return std::unexpected(std::string(kShutDownMessage));
    if (slot.worker == nullptr && slot.failure.empty()) {
      if (!libcurl().failure.empty()) {
        slot.failure = libcurl().failure;
      } else if (CURLcode rc = libcurl().global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        slot.failure = libcurl().easy_strerror(rc);
      } else if (CURLM* multi = libcurl().multi_init(); multi == nullptr) {
        slot.failure = "curl_multi_init failed";
      } else {
        // Never freed: a transfer may still be dropped during exit, after
        // the shutdown, and its removal must find a worker to ignore it.
        slot.worker = new CurlWorker(multi);
        slot.thread = std::thread([w = slot.worker] { w->run(); });
        // A process that exits without shutting the client down (a test,
        // a helper command) still ends the worker before OpenSSL's own
        // exit handler, registered by curl_global_init before this one,
        // tears the library down under it.
        std::atexit([] { CurlWorker::shut_down(); });
      }
    }
    if (slot.worker == nullptr) return std::unexpected(slot.failure);
    return slot.worker;
  }

  // Ends every transfer and joins the thread; later sends fail at once.
  static void shut_down() {
    Slot& slot = the_slot();
    CurlWorker* worker = nullptr;
    std::thread thread;
    {
      std::lock_guard lock(slot.mu);
      if (slot.closed) return;
      slot.closed = true;
      worker = slot.worker;
      thread = std::move(slot.thread);
    }
    if (worker == nullptr) return;
    {
      std::lock_guard lock(worker->mu_);
      worker->stopping_ = true;
    }
    libcurl().multi_wakeup(worker->multi_);
    thread.join();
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

  struct Slot {
    std::mutex mu;
    CurlWorker* worker = nullptr;
    std::thread thread;
    std::string failure;  // why libcurl could not be set up
    bool closed = false;
  };
  static Slot& the_slot() {
    static auto* slot = new Slot;  // never destroyed, like the worker
    return *slot;
  }

  void push(Command command) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        commands_.push_back(std::move(command));
        libcurl().multi_wakeup(multi_);
        return;
      }
    }
    // The worker has ended: a transfer handed to it now fails at once, and
    // a removal or resumption has nothing left to act on.
    if (command.kind == Command::Add) command.transfer->fail(shut_down_error());
  }

  static ClientError shut_down_error() {
    return {ClientError::Kind::Cancelled, std::string(kShutDownMessage)};
  }

  // On the worker thread, once told to stop: every transfer still running
  // or waiting to start fails, so that its reader resumes and its
  // connection closes before the process goes on to exit.
  void stop_all() {
    std::vector<Command> pending;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      pending.swap(commands_);
    }
    for (Command& c : pending) {
      if (c.kind == Command::Add) c.transfer->fail(shut_down_error());
    }
    for (auto& [easy, t] : running_) {
      libcurl().multi_remove_handle(multi_, easy);
      t->fail(shut_down_error());
    }
    running_.clear();
  }

  void run() {
    std::vector<Command> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        batch.swap(commands_);
      }
      for (Command& c : batch) apply(c);
      batch.clear();
      int running = 0;
      libcurl().multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = libcurl().multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        auto it = running_.find(easy);
        libcurl().multi_remove_handle(multi_, easy);
        if (it == running_.end()) continue;
        TransferPtr t = std::move(it->second);
        running_.erase(it);
        t->finish(code);
      }
      const auto wait = end_idle_transfers();
      libcurl().multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    stop_all();
  }

  // Fails the transfers whose idle limit is up; gives how long the worker
  // may sleep before the next one could be.
  std::chrono::milliseconds end_idle_transfers() {
    std::chrono::milliseconds wait{1000};
    const auto now = std::chrono::steady_clock::now();
    for (auto it = running_.begin(); it != running_.end();) {
      Response::Transfer& t = *it->second;
      if (t.idle_timeout.count() <= 0) {
        ++it;
        continue;
      }
      auto left = t.idle_left(now);
      if (left) {
        wait = std::min(wait, std::max(*left, std::chrono::milliseconds{1}));
        ++it;
        continue;
      }
      TransferPtr ended = std::move(it->second);
      it = running_.erase(it);
      libcurl().multi_remove_handle(multi_, ended->easy);
      ended->fail(std::move(left.error()));
    }
    return wait;
  }

  void apply(Command& c) {
    CURL* easy = c.transfer->easy;
    switch (c.kind) {
      case Command::Add: {
        {
          std::lock_guard lock(c.transfer->mu);
          if (c.transfer->abandoned) return;
        }
        if (libcurl().multi_add_handle(multi_, easy) != CURLM_OK) {
          c.transfer->finish(CURLE_FAILED_INIT);
          return;
        }
        running_.emplace(easy, std::move(c.transfer));
        return;
      }
      case Command::Remove:
        // An unfinished transfer's connection is closed, not kept for reuse.
        if (running_.erase(easy) > 0) libcurl().multi_remove_handle(multi_, easy);
        return;
      case Command::Resume:
        if (running_.contains(easy)) libcurl().easy_pause(easy, CURLPAUSE_CONT);
        return;
    }
  }

  CURLM* const multi_;
  std::mutex mu_;
  bool stopping_ = false;  // under mu_: the worker is to end its loop
  bool stopped_ = false;   // under mu_: it has, and takes no more commands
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

void shut_down_client() { CurlWorker::shut_down(); }

// ---- Text ----

namespace {

// True when `tail` is the start of a well-formed sequence that lacks its
// last bytes.
bool http_client_is_cut_sequence(std::string_view tail) {
  const auto b0 = static_cast<unsigned char>(tail[0]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= len) return false;
  if (tail.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(tail[1]);
    if (b1 < lo || b1 > hi) return false;
  }
  for (std::size_t i = 2; i < tail.size(); ++i) {
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::string status_display(int status) {
  const char* reason = nullptr;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  std::string out = std::to_string(status);
  if (reason != nullptr) (out += ' ') += reason;
  return out;
}

std::optional<std::string> url_origin(std::string_view url) {
  if (!libcurl().failure.empty()) return std::nullopt;
  CURLU* handle = libcurl().url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  const std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // No scheme guessing: "example.com/x" is not a URL here.
  if (libcurl().url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      libcurl().url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      libcurl().url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      libcurl().url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string s = utf8_to_lower(scheme);
    if (s == "http" || s == "https") origin = s + "://" + utf8_to_lower(host) + ":" + port;
  }
  libcurl().free(scheme);
  libcurl().free(host);
  libcurl().free(port);
  libcurl().url_cleanup(handle);
  return origin;
}

std::expected<std::string, std::string> absolute_url_scheme(std::string_view url) {
  if (!libcurl().failure.empty()) return std::unexpected(libcurl().failure);
  CURLU* handle = libcurl().url();
  if (handle == nullptr) return std::unexpected(std::string("out of memory"));
  const std::string text(url);
  std::expected<std::string, std::string> out = std::unexpected(std::string());
  const CURLUcode rc =
      libcurl().url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    out = std::unexpected(std::string(libcurl().url_strerror(rc)));
  } else {
    char* scheme = nullptr;
    if (libcurl().url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      out = std::string(scheme);
      libcurl().free(scheme);
    } else {
      out = std::unexpected(std::string("relative URL without a base"));
    }
  }
  libcurl().url_cleanup(handle);
  return out;
}

std::string Utf8StreamDecoder::decode(std::string_view piece) {
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(piece);
  // Only the last lead byte among the final three can start a sequence
  // that the next piece completes: anything earlier is followed by a byte
  // that is not a continuation.
  std::size_t keep_from = data.size();
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    const auto byte = static_cast<unsigned char>(data[data.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    if (http_client_is_cut_sequence(std::string_view(data).substr(data.size() - back))) {
      keep_from = data.size() - back;
    }
    break;
  }
  pending_ = data.substr(keep_from);
  data.resize(keep_from);
  return is_valid_utf8(data) ? data : utf8_lossy(data);
}

std::string Utf8StreamDecoder::finish() {
  std::string rest = utf8_lossy(pending_);
  pending_.clear();
  return rest;
}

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
    text_decoder_ = std::move(other.text_decoder_);
    text_finished_ = other.text_finished_;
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
        // The buffer is empty again: let libcurl go on, with a fresh idle
        // clock.
        if (std::exchange(t->paused, false)) {
          t->last_received = std::chrono::steady_clock::now();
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
    auto racing = first_of(t->wakeup.wait(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto first = co_await std::move(racing);
    if (first.index() == 1) {
      co_return std::unexpected(
          ClientError{ClientError::Kind::Stalled,
                      "no data for " + std::to_string(stall_limit->count()) + " ms"});
    }
    if (!std::get<0>(first)) co_return std::unexpected(cancelled_error());
  }
}

Task<std::expected<std::optional<std::string>, ClientError>> Response::next_text(
    std::optional<std::chrono::milliseconds> stall_limit) {
  if (text_finished_) co_return std::optional<std::string>();
  auto chunk = co_await next_chunk(stall_limit);
  if (!chunk) co_return std::unexpected(chunk.error());
  if (*chunk) co_return std::optional<std::string>(text_decoder_.decode(**chunk));
  text_finished_ = true;
  std::string rest = text_decoder_.finish();
  if (rest.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(rest));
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

namespace {

std::string form_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Out of line: inlined into a coroutine, its thread-local's address could
// outlive a resumption on another thread (see the top CMakeLists.txt).
[[gnu::noinline]] std::string random_form_boundary() {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out = "----pellixform";
  for (int i = 0; i < 24; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

}  // namespace

EncodedForm encode_form(const std::vector<FormPart>& parts) {
  std::string boundary;
  for (;;) {
    boundary = random_form_boundary();
    const bool clash = std::any_of(parts.begin(), parts.end(), [&](const FormPart& p) {
      return p.bytes.find(boundary) != std::string::npos;
    });
    if (!clash) break;
  }
  EncodedForm out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& part : parts) {
    out.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                form_quoted(part.name) + "\"";
    if (part.file_name) out.body += "; filename=\"" + form_quoted(*part.file_name) + "\"";
    out.body += "\r\n";
    if (part.content_type) out.body += "Content-Type: " + *part.content_type + "\r\n";
    out.body += "\r\n";
    out.body += part.bytes;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

Task<std::expected<Response, ClientError>> Client::send(ClientRequest request) const {
  if (request.form) {
    auto encoded = encode_form(*request.form);
    request.form.reset();
    request.body = std::move(encoded.body);
    request.headers.emplace_back("Content-Type", std::move(encoded.content_type));
  }
  if (request.timeout && request.timeout->count() <= 0) {
    co_return std::unexpected(
        ClientError{ClientError::Kind::Timeout, "time limit of 0 ms ran out before sending"});
  }
  auto worker = CurlWorker::instance();
  if (!worker) {
    co_return std::unexpected(ClientError{worker.error() == kShutDownMessage
                                              ? ClientError::Kind::Cancelled
                                              : ClientError::Kind::Other,
                                          worker.error()});
  }
  auto t = std::make_shared<Response::Transfer>();
  t->easy = libcurl().easy_init();
  if (t->easy == nullptr) {
    co_return std::unexpected(ClientError{ClientError::Kind::Other, "curl_easy_init failed"});
  }
  CURL* easy = t->easy;
  const ClientOptions& o = *options_;
  libcurl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  libcurl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A transfer ended while its host name is still being looked up leaves
  // the lookup behind instead of holding the worker until it returns.
  libcurl().easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  libcurl().easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  libcurl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Response::Transfer::on_header);
  libcurl().easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  libcurl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Response::Transfer::on_body);
  libcurl().easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  t->follow_redirects = o.follow_redirects;
  libcurl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  libcurl().easy_setopt(easy, CURLOPT_MAXREDIRS, o.max_redirects);
  libcurl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  libcurl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  libcurl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!o.user_agent.empty()) libcurl().easy_setopt(easy, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (o.connect_timeout.count() > 0) {
    libcurl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(o.connect_timeout.count()));
  }
  if (const auto limit = request.timeout.value_or(o.request_timeout); limit.count() > 0) {
    libcurl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  t->idle_timeout = o.idle_timeout;
  // The file's anchors come on top of the system's directory of trusted
  // certificates (CURLOPT_CAPATH keeps its built-in default).
  if (o.ca_file) libcurl().easy_setopt(easy, CURLOPT_CAINFO, o.ca_file->c_str());
  if (request.method == "HEAD") {
    libcurl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    libcurl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    t->request_body = std::move(*request.body);
    libcurl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(t->request_body.size()));
    libcurl().easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
  }
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    t->header_list = libcurl().slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" before a large body: the body goes at once.
  if (request.body) t->header_list = libcurl().slist_append(t->header_list, "Expect:");
  if (t->header_list != nullptr) libcurl().easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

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
