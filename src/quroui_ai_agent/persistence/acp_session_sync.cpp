#include "quroui_ai_agent/persistence/acp_session_sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/logging.h"

namespace quroui::ai_agent {

namespace asio = boost::asio;

namespace acp_session_sync_impl {

constexpr std::string_view kTarget = "quroui_ai_agent::persistence::acp_session_sync";

using Clock = std::chrono::steady_clock;

std::string selections_json(const ConfigSelections& selections) {
  base::Json object = base::Json::object();
  for (const auto& [option, value] : selections) object[option] = value;
  return object.dump();
}

// Whether the running coroutine has been aborted (a later attach).
base::Task<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

base::Task<void> write_session_id(db::IAcpSessionRepository& repository,
                                  const std::string& conversation_id, std::string session_id) {
  auto write = repository.update_session_id(conversation_id, std::move(session_id));
  auto written = co_await std::move(write);
  if (!written) {
    base::log::warn(kTarget, "session-sync: update_session_id failed",
                    {{"conversation_id", conversation_id}, {"error", written.error().message()}});
  } else if (!*written) {
    base::log::debug(kTarget, "session-sync: acp_session row missing; session_id not written",
                     {{"conversation_id", conversation_id}});
  }
}

// One conversation's consumer: session ids at once, runtime changes
// debounced, a final flush when the channel ends. An abort (cancellation)
// ends it without writing what is pending.
base::Task<void> domain_event_consumer(std::shared_ptr<db::IAcpSessionRepository> repository,
                                       std::string conversation_id, SessionEventReceiver events,
                                       std::chrono::milliseconds debounce) {
  using namespace asio::experimental::awaitable_operators;
  PendingUpdate pending;
  std::optional<Clock::time_point> deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  for (;;) {
    if (deadline && Clock::now() >= *deadline) {
      deadline.reset();
      auto flush = flush_pending_update(*repository, conversation_id, std::exchange(pending, {}));
      co_await std::move(flush);
      continue;
    }

    // What is already queued is taken without a race against the timer; a
    // burst is drained in one go.
    std::optional<AcpSessionEvent> next;
    auto ready = events.try_recv();
    if (ready) {
      next = std::move(*ready);
    } else if (ready.error() == base::QueueRecvError::Empty) {
      if (!deadline) {
        auto recv = events.recv();
        next = co_await std::move(recv);
      } else {
        timer.expires_at(*deadline);
        auto recv = events.recv();
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto raced = co_await (std::move(recv) || std::move(wait));
        if (co_await aborted()) co_return;
        // The deadline passed: the loop head flushes.
        if (raced.index() == 1) continue;
        next = std::get<0>(std::move(raced));
      }
    }
    if (co_await aborted()) co_return;

    if (!next) {
      auto flush = flush_pending_update(*repository, conversation_id, std::move(pending));
      co_await std::move(flush);
      base::log::debug(kTarget, "session-sync domain consumer exiting",
                       {{"conversation_id", conversation_id}});
      co_return;
    }
    if (next->kind == AcpSessionEvent::Kind::SessionIdAssigned) {
      auto write = write_session_id(*repository, conversation_id, std::move(next->text));
      co_await std::move(write);
      continue;
    }
    if (next->kind == AcpSessionEvent::Kind::StoreRequested) {
      deadline.reset();
      auto flush = flush_pending_update(*repository, conversation_id, std::exchange(pending, {}));
      co_await std::move(flush);
      if (next->stored) (void)next->stored->send(std::monostate{});
      continue;
    }
    if (pending.merge_from_domain_event(*next)) deadline = Clock::now() + debounce;
  }
}

// One attach: the strand its consumer runs on and the signal that aborts it.
struct Consumer {
  explicit Consumer(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort;
};

}  // namespace acp_session_sync_impl

// ------------------------------------------------------------ PendingUpdate

bool PendingUpdate::merge_from_domain_event(const AcpSessionEvent& event) {
  using Kind = AcpSessionEvent::Kind;
  switch (event.kind) {
    case Kind::ObservedModeChanged:
      current_mode_id = event.text;
      return true;
    case Kind::ObservedModelChanged:
      current_model_id = event.text;
      return true;
    case Kind::ObservedConfigChanged:
      config_selections = acp_session_sync_impl::selections_json(event.config);
      return true;
    case Kind::ContextUsageChanged:
      // A usage the session could not render (empty text) would make the
      // whole write fail as invalid JSON and take the other changes with it;
      // the previous usage is kept instead.
      if (!event.text.empty()) context_usage = event.text;
      return true;
    case Kind::Opened:
    case Kind::SessionIdAssigned:
    case Kind::DesiredConfigChanged:
    case Kind::StoreRequested:
      return false;
  }
  return false;
}

bool PendingUpdate::empty() const {
  return !current_mode_id && !current_model_id && !config_selections && !context_usage;
}

db::PersistedSessionStateUpdate PendingUpdate::to_repository_update() const {
  auto patch = [](const std::optional<std::string>& value) {
    return value ? base::Patch<std::string>(*value) : base::Patch<std::string>();
  };
  return {.current_mode_id = patch(current_mode_id),
          .current_model_id = patch(current_model_id),
          .config_selections = patch(config_selections),
          .context_usage = patch(context_usage)};
}

base::Task<void> flush_pending_update(db::IAcpSessionRepository& repository,
                                      const std::string& conversation_id, PendingUpdate pending) {
  if (pending.empty()) co_return;
  auto save = repository.save_runtime_state(conversation_id, pending.to_repository_update());
  auto saved = co_await std::move(save);
  if (!saved) {
    base::log::warn(acp_session_sync_impl::kTarget, "session sync: save_runtime_state failed",
                    {{"conversation_id", conversation_id}, {"error", saved.error().message()}});
  } else if (!*saved) {
    base::log::debug(acp_session_sync_impl::kTarget,
                     "session sync: acp_session row missing; update dropped",
                     {{"conversation_id", conversation_id}});
  }
}

// ---------------------------------------------------- AcpSessionSyncService

struct AcpSessionSyncService::Shared {
  std::shared_ptr<db::IAcpSessionRepository> repository;
  asio::any_io_executor executor;
  AcpSessionSyncOptions options;

  // A plain mutex, never held across a suspension: attach runs inside an
  // agent's construction and must not wait.
  std::mutex mu;
  // The latest consumer per conversation; kept after it ends, until the
  // next attach replaces it.
  std::unordered_map<std::string, std::shared_ptr<acp_session_sync_impl::Consumer>> consumers;

  void attach(const std::string& conversation_id, SessionEventReceiver events) {
    using acp_session_sync_impl::Consumer;
    auto consumer = std::make_shared<Consumer>(executor);
    std::shared_ptr<Consumer> older;
    {
      std::lock_guard lock(mu);
      auto& slot = consumers[conversation_id];
      older = std::exchange(slot, consumer);
    }
    if (older) {
      // Emitted on the older consumer's strand, where its coroutine runs.
      asio::post(older->strand, [older] { older->abort.emit(asio::cancellation_type::terminal); });
    }
    asio::co_spawn(
        consumer->strand,
        acp_session_sync_impl::domain_event_consumer(repository, conversation_id, std::move(events),
                                                     options.debounce),
        asio::bind_cancellation_slot(
            consumer->abort.slot(), [consumer, conversation_id](std::exception_ptr failure) {
              if (!failure) return;
              try {
                std::rethrow_exception(failure);
              } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) return;
                base::log::error(acp_session_sync_impl::kTarget, "session-sync consumer failed",
                                 {{"conversation_id", conversation_id}, {"error", e.what()}});
              } catch (const std::exception& e) {
                base::log::error(acp_session_sync_impl::kTarget, "session-sync consumer failed",
                                 {{"conversation_id", conversation_id}, {"error", e.what()}});
              }
            }));
  }
};

AcpSessionSyncService::AcpSessionSyncService(std::shared_ptr<db::IAcpSessionRepository> repository,
                                             asio::any_io_executor executor,
                                             AcpSessionSyncOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->repository = std::move(repository);
  shared_->executor = std::move(executor);
  shared_->options = options;
}

AcpSessionSyncService::~AcpSessionSyncService() = default;

void AcpSessionSyncService::attach(const std::string& conversation_id,
                                   SessionEventReceiver events) {
  shared_->attach(conversation_id, std::move(events));
}

SessionEventAttach AcpSessionSyncService::attacher(std::string conversation_id) {
  return [shared = shared_, conversation_id = std::move(conversation_id)](
             SessionEventReceiver events) { shared->attach(conversation_id, std::move(events)); };
}

}  // namespace quroui::ai_agent
