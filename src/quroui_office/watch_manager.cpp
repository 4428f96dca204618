#include "quroui_office/watch_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"

namespace quroui::office {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kManagerTarget = "quroui_office::watch_manager";

std::string_view preview_state_name(PreviewState state) {
  switch (state) {
    case PreviewState::Starting:
      return "starting";
    case PreviewState::Installing:
      return "installing";
    case PreviewState::Ready:
      return "ready";
    case PreviewState::Error:
      return "error";
  }
  return "error";
}

base::Task<void> office_pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A port the kernel just gave out on loopback, its listener closed again.
OfficeResult<std::uint16_t> pick_loopback_port(asio::any_io_executor executor) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(OfficeError(OfficeError::Kind::Io, ec.message()));
  return bound.port();
}

base::Task<bool> port_accepts(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

enum class Readiness { Listening, Taken, TimedOut };

// Waits for `port` to accept connections, then asks whose listener it is.
base::Task<Readiness> await_own_listener(std::uint16_t port, ProcessHandle& handle,
                                         const WatchTiming& timing) {
  for (int attempt = 0; attempt < timing.ready_attempts; ++attempt) {
    if (co_await port_accepts(port)) {
      co_return handle.serves(port) ? Readiness::Listening : Readiness::Taken;
    }
    co_await office_pause(timing.ready_pause);
  }
  co_return Readiness::TimedOut;
}

base::Task<void> run_update_check(std::shared_ptr<const ProcessSpawner> spawner) {
  auto checking = spawner->check_update();
  auto checked = co_await std::move(checking);
  if (!checked) {
    base::log::warn(kManagerTarget,
                    "quistemor version check failed: " + checked.error().to_string());
  }
}

}  // namespace

std::string session_key(std::string_view resolved_path, DocType doc_type) {
  return std::string(doc_type_name(doc_type)) + ":" + std::string(resolved_path);
}

std::string proxy_base(DocType doc_type, std::uint16_t port) {
  return (doc_type == DocType::Ppt ? "/api/ppt-proxy/" : "/api/office-watch-proxy/") +
         std::to_string(port);
}

QuistemorWatchManager::QuistemorWatchManager(
    std::shared_ptr<const ProcessSpawner> spawner,
    std::shared_ptr<realtime::EventBroadcaster> broadcaster, WatchTiming timing)
    : spawner_(std::move(spawner)), broadcaster_(std::move(broadcaster)), timing_(timing) {}

QuistemorWatchManager::~QuistemorWatchManager() { shutdown(); }

std::size_t QuistemorWatchManager::shutdown() {
  std::map<std::string, WatchSession, std::less<>> doomed;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    doomed.swap(sessions_);
  }
  for (auto& [key, session] : doomed) session.handle->kill();
  return doomed.size();
}

void QuistemorWatchManager::broadcast_status(DocType doc_type, PreviewState state,
                                             std::optional<std::string> message) const {
  if (!broadcaster_) return;
  // Keys in ascending order, as every event payload.
  base::Json data = base::Json::object();
  if (message) data["message"] = std::move(*message);
  data["state"] = std::string(preview_state_name(state));
  broadcaster_->broadcast(api_types::WsMessage{
      std::string(doc_type_name(doc_type)) + "-preview.status", std::move(data)});
}

bool QuistemorWatchManager::is_active_port(std::uint16_t port, DocType doc_type) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, session] : sessions_) {
    if (session.port == port && session.doc_type == doc_type) return true;
  }
  return false;
}

bool QuistemorWatchManager::is_active_watch_port(std::uint16_t port) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, session] : sessions_) {
    if (session.port == port && session.doc_type != DocType::Ppt) return true;
  }
  return false;
}

base::Task<OfficeResult<std::uint16_t>> QuistemorWatchManager::start(std::string resolved_path,
                                                                     DocType doc_type) {
  const std::string key = session_key(resolved_path, doc_type);
  std::optional<WatchSession> dead;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      co_return std::unexpected(
          OfficeError(OfficeError::Kind::StartFailed, "server shutting down"));
    }
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      if (it->second.handle->is_alive()) co_return it->second.port;
      dead = std::move(it->second);
      sessions_.erase(it);
    }
  }
  dead.reset();
  broadcast_status(doc_type, PreviewState::Starting, std::nullopt);
  auto starting = try_start(resolved_path, doc_type);
  auto started = co_await std::move(starting);
  if (!started) {
    broadcast_status(doc_type, PreviewState::Error, started.error().public_message());
    co_return started;
  }
  broadcast_status(doc_type, PreviewState::Ready, std::nullopt);
  if (doc_type == DocType::Ppt) {
    auto executor = co_await asio::this_coro::executor;
    std::lock_guard lock(update_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!last_update_check_ || now - *last_update_check_ >= timing_.update_interval) {
      last_update_check_ = now;
      asio::co_spawn(executor, run_update_check(spawner_), asio::detached);
    }
  }
  co_return started;
}

base::Task<OfficeResult<std::uint16_t>> QuistemorWatchManager::try_start(std::string resolved_path,
                                                                         DocType doc_type) {
  // The port is free when picked, but another program can bind it before
  // the tool does; the tool then fails to listen while connections to the
  // port still succeed. A port found in other hands is left for a fresh one.
  constexpr int kPortTries = 3;
  for (int tried = 1;; ++tried) {
    auto port = pick_loopback_port(co_await asio::this_coro::executor);
    if (!port) co_return std::unexpected(port.error());
    auto spawning = spawner_->spawn_quistemor(resolved_path, *port, doc_type);
    auto handle = co_await std::move(spawning);
    if (!handle && handle.error().kind() == OfficeError::Kind::QuistemorNotFound) {
      broadcast_status(doc_type, PreviewState::Installing, std::nullopt);
      auto installing = spawner_->install_quistemor();
      auto installed = co_await std::move(installing);
      if (!installed) co_return std::unexpected(installed.error());
      auto again = spawner_->spawn_quistemor(resolved_path, *port, doc_type);
      handle = co_await std::move(again);
    }
    if (!handle) co_return std::unexpected(handle.error());
    auto waiting = await_own_listener(*port, **handle, timing_);
    const Readiness readiness = co_await std::move(waiting);
    if (readiness == Readiness::Listening) {
      // The session it replaces (a concurrent start of the same key) is
      // killed once the lock is released.
      std::optional<WatchSession> replaced;
      bool stored = false;
      {
        std::lock_guard lock(mu_);
        if (!closed_) {
          auto& slot = sessions_[session_key(resolved_path, doc_type)];
          if (slot.handle) replaced = std::move(slot);
          slot = WatchSession{resolved_path, std::move(*handle), *port, doc_type};
          stored = true;
        }
      }
      if (stored) co_return *port;
      (*handle)->kill();
      co_return std::unexpected(
          OfficeError(OfficeError::Kind::StartFailed, "server shutting down"));
    }
    (*handle)->kill();
    if (readiness == Readiness::TimedOut) {
      co_return std::unexpected(OfficeError(OfficeError::Kind::PortTimeout, resolved_path));
    }
    const std::string why = "port " + std::to_string(*port) + " is served by another program";
    if (tried == kPortTries) {
      co_return std::unexpected(OfficeError(OfficeError::Kind::StartFailed, why));
    }
    base::log::warn(kManagerTarget, why + ", starting again on another port");
  }
}

base::Task<void> QuistemorWatchManager::stop(std::string resolved_path, DocType doc_type) {
  co_await office_pause(timing_.stop_pause);
  std::optional<WatchSession> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_key(resolved_path, doc_type));
    if (it == sessions_.end()) co_return;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  removed->handle->kill();
}

}  // namespace quroui::office
