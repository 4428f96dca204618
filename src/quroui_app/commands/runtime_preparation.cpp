#include "quroui_app/commands/runtime_preparation.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/on_strand.h"
#include "base/watch.h"
#include "quroui_system/runtime_prepare.h"

namespace pellixcore::commands {
namespace {

namespace asio = boost::asio;
using quroui::api_types::RuntimeStatusScope;

class ServicePreparation final : public IRuntimePreparation {
 public:
  explicit ServicePreparation(std::shared_ptr<quroui::realtime::EventBroadcaster> broadcaster)
      : service_(std::move(broadcaster)) {}

  base::Task<std::expected<void, std::string>> ensure_node_runtime(
      const RuntimeStatusScope& scope) override {
    auto ensure = service_.ensure_node_runtime(scope);
    co_return as_step(co_await std::move(ensure));
  }
  base::Task<std::expected<void, std::string>> ensure_managed_acp_tool(
      const RuntimeStatusScope& scope, std::string_view tool_id) override {
    auto ensure = service_.ensure_managed_acp_tool(scope, std::string(tool_id));
    co_return as_step(co_await std::move(ensure));
  }

 private:
  template <class T>
  static std::expected<void, std::string> as_step(const quroui::system::SystemResult<T>& result) {
    if (!result) return std::unexpected(result.error().to_string());
    return {};
  }

  quroui::system::RuntimePrepareService service_;
};

// Once the preparation is abandoned, whatever the step in progress makes of
// its cancelled wait (a failure worded after the killed child, say) is no
// outcome: the step ends in operation_aborted instead, so the preparation
// unwinds without reporting it.
class AbandonableSteps final : public IRuntimePreparation {
 public:
  explicit AbandonableSteps(std::shared_ptr<IRuntimePreparation> inner)
      : inner_(std::move(inner)) {}

  base::Task<std::expected<void, std::string>> ensure_node_runtime(
      const RuntimeStatusScope& scope) override {
    auto step = inner_->ensure_node_runtime(scope);
    auto result = co_await std::move(step);
    co_await throw_if_abandoned();
    co_return result;
  }
  base::Task<std::expected<void, std::string>> ensure_managed_acp_tool(
      const RuntimeStatusScope& scope, std::string_view tool_id) override {
    auto step = inner_->ensure_managed_acp_tool(scope, tool_id);
    auto result = co_await std::move(step);
    co_await throw_if_abandoned();
    co_return result;
  }

 private:
  static base::Task<void> throw_if_abandoned() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  std::shared_ptr<IRuntimePreparation> inner_;
};

}  // namespace

// The preparation runs against a stop timer on one strand: expiring the
// timer ends the race, and the race's loser (the preparation) is cancelled
// and awaited there. An expired timer also covers a cancel that comes
// before the wait has begun.
struct ManagedRuntimePreparation::State {
  explicit State(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), stop(strand, asio::steady_timer::time_point::max()) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer stop;
  // Settles once the preparation's coroutine is gone, however it ended.
  std::optional<base::Watch<bool>> ended;
};

namespace {

base::Task<void> prepare_until_stopped(std::shared_ptr<ManagedRuntimePreparation::State> state,
                                       std::shared_ptr<IRuntimePreparation> preparation) {
  using namespace asio::experimental::awaitable_operators;
  co_await (prepare_managed_runtime(std::move(preparation)) ||
            state->stop.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

std::shared_ptr<IRuntimePreparation> runtime_prepare_service(
    std::shared_ptr<quroui::realtime::EventBroadcaster> broadcaster) {
  return std::make_shared<ServicePreparation>(std::move(broadcaster));
}

ManagedRuntimePreparation ManagedRuntimePreparation::start(
    const asio::any_io_executor& executor, std::shared_ptr<IRuntimePreparation> preparation) {
  auto state = std::make_shared<State>(executor);
  auto [ended, ended_watch] = base::make_watch<bool>();
  state->ended = std::move(ended_watch);
  asio::co_spawn(
      state->strand,
      prepare_until_stopped(state, std::make_shared<AbandonableSteps>(std::move(preparation))),
      [ended = std::move(ended)](const std::exception_ptr&) mutable { ended.publish(true); });
  return ManagedRuntimePreparation(std::move(state));
}

base::Task<bool> ManagedRuntimePreparation::join(std::chrono::milliseconds limit) {
  if (!state_) co_return true;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto racing =
      base::first_of(state_->ended->wait(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto first = co_await std::move(racing);
  co_return first.index() == 0;
}

void ManagedRuntimePreparation::cancel() {
  if (!state_) return;
  asio::post(state_->strand,
             [state = state_] { state->stop.expires_at(asio::steady_timer::clock_type::now()); });
}

}  // namespace pellixcore::commands
