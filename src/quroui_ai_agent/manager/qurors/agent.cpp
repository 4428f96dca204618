#include "quroui_ai_agent/manager/qurors/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "base/async_mutex.h"
#include "base/logging.h"
#include "base/wakeup.h"
#include "base/within.h"
#include "quro_agent/bootstrap.h"
#include "quro_agent/engine.h"
#include "quro_mcp/manager.h"
#include "quro_protocol/approval.h"
#include "quroui_ai_agent/factory/qurors_engine_config.h"
#include "quroui_ai_agent/protocol/engine_sinks.h"

namespace quroui::ai_agent {

namespace asio = boost::asio;

namespace qurors_detail {

// A notification that wakes the coroutines waiting on it at the moment it
// fires, and nobody who starts waiting later. A waiter registers first and
// waits afterwards, so a firing between the two is not lost.
class TurnSignal {
 public:
  class Waiter {
   public:
    Waiter(std::shared_ptr<TurnSignal> signal, std::shared_ptr<base::Wakeup> wakeup)
        : signal_(std::move(signal)), wakeup_(std::move(wakeup)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (signal_) signal_->forget(wakeup_);
    }

    // True once the signal fired after the registration; false when the
    // awaiting coroutine was cancelled first.
    base::Task<bool> wait() {
      std::shared_ptr<base::Wakeup> wakeup = wakeup_;
      co_return co_await wakeup->wait();
    }

   private:
    std::shared_ptr<TurnSignal> signal_;
    std::shared_ptr<base::Wakeup> wakeup_;
  };

  static Waiter subscribe(const std::shared_ptr<TurnSignal>& signal) {
    auto wakeup = std::make_shared<base::Wakeup>();
    {
      std::lock_guard lock(signal->mutex_);
      signal->waiters_.push_back(wakeup);
    }
    return Waiter(signal, std::move(wakeup));
  }

  // Wakes every registered waiter and forgets them.
  void notify_waiters() {
    std::vector<std::shared_ptr<base::Wakeup>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
    }
    for (const auto& wakeup : woken) wakeup->notify();
  }

 private:
  void forget(const std::shared_ptr<base::Wakeup>& wakeup) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, wakeup);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<base::Wakeup>> waiters_;
};

}  // namespace qurors_detail

struct QurorsAgentManager::State {
  State(std::vector<api_types::SlashCommandItem> commands,
        std::vector<std::shared_ptr<quro::mcp::McpManager>> mcp, AgentRuntime events,
        std::shared_ptr<quro::protocol::ToolApprovalManager> approvals,
        std::shared_ptr<PendingConfirmations> pending, quro::agent::AgentEngine built)
      : slash_commands(std::move(commands)),
        mcp_managers(std::move(mcp)),
        runtime(std::move(events)),
        approval_manager(std::move(approvals)),
        confirmations(std::move(pending)),
        engine(std::make_unique<quro::agent::AgentEngine>(std::move(built))) {}

  const std::vector<api_types::SlashCommandItem> slash_commands;
  // Kept open for the agent's life; the engine's proxy tools use them.
  const std::vector<std::shared_ptr<quro::mcp::McpManager>> mcp_managers;
  AgentRuntime runtime;
  const std::shared_ptr<quro::protocol::ToolApprovalManager> approval_manager;
  const std::shared_ptr<PendingConfirmations> confirmations;
  // Wakes the turn running at the time; a turn takes its waiter once it
  // holds the engine.
  const std::shared_ptr<qurors_detail::TurnSignal> stop_signal =
      std::make_shared<qurors_detail::TurnSignal>();
  // Fired at the end of every turn.
  const std::shared_ptr<qurors_detail::TurnSignal> turn_finished =
      std::make_shared<qurors_detail::TurnSignal>();
  // How long kill_and_wait waits for a stopped turn to end.
  std::chrono::milliseconds kill_wait_limit{5000};
  // A turn holds it from before the engine runs until its end was sent.
  base::AsyncMutex engine_mutex;
  // Reached only under engine_mutex.
  std::unique_ptr<quro::agent::AgentEngine> engine;
};

namespace {

constexpr std::string_view kQurorsAgentTarget = "quroui_ai_agent::manager::qurors::agent";
constexpr std::string_view kQurorsStoppedTurnText = "Tool execution canceled by user";
constexpr std::string_view kQurorsDeniedReason = "User denied the tool request";

using QurorsRunResult = std::expected<quro::agent::AgentResult, quro::agent::AgentError>;

std::string qurors_reason_text(const std::optional<common::AgentKillReason>& reason) {
  return reason ? fmt::format("Some({})", common::to_string(*reason)) : std::string("None");
}

quro::protocol::SessionMode qurors_session_mode(std::string_view name) {
  if (name == "yolo") return quro::protocol::SessionMode::Yolo;
  if (name == "auto_edit") return quro::protocol::SessionMode::AutoEdit;
  return quro::protocol::SessionMode::Default;
}

quro::agent::AgentBootstrap qurors_recipe(quro::config::Config config, std::string workspace,
                                          std::shared_ptr<quro::agent::OutputSink> sink,
                                          std::optional<quro::agent::Session> resume) {
  quro::agent::AgentBootstrap recipe(std::move(config), std::move(workspace), std::move(sink));
  if (!resume) return recipe;
  return std::move(recipe).resume(std::move(*resume));
}

// The engine's run as one side of the race. It never throws: an exception
// (a cancellation included) is handed back, so that the race is decided by
// whichever side ends first.
struct QurorsRunOutcome {
  std::optional<QurorsRunResult> result;
  std::exception_ptr failure;
};

base::Task<QurorsRunOutcome> qurors_run_engine(quro::agent::AgentEngine* engine,
                                               std::string content, std::string msg_id) {
  QurorsRunOutcome outcome;
  try {
    outcome.result = co_await engine->run(std::move(content), std::move(msg_id));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

base::Task<void> qurors_wait_for_stop(qurors_detail::TurnSignal::Waiter waiter) {
  const bool fired = co_await waiter.wait();
  if (!fired) throw boost::system::system_error(asio::error::operation_aborted);
}

// The run against the stop signal: none when the stop came first (the run
// was then cancelled at its current await point and has ended). Runs on a
// strand of its own, so that the loser's cancellation reaches it on the
// thread where it runs.
base::Task<std::optional<QurorsRunResult>> qurors_race_stop(
    quro::agent::AgentEngine* engine, qurors_detail::TurnSignal::Waiter waiter, std::string content,
    std::string msg_id) {
  using namespace asio::experimental::awaitable_operators;
  auto run = qurors_run_engine(engine, std::move(content), std::move(msg_id));
  auto stop = qurors_wait_for_stop(std::move(waiter));
  auto decided = co_await (std::move(run) || std::move(stop));
  if (decided.index() == 1) co_return std::nullopt;
  QurorsRunOutcome outcome = std::get<0>(std::move(decided));
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return std::move(*outcome.result);
}

// Waits for one firing of the turn-finished signal, at most `limit`; false
// when the limit passed first.
base::Task<bool> qurors_wait_turn_end(qurors_detail::TurnSignal::Waiter waiter,
                                      std::chrono::milliseconds limit) {
  auto wait = waiter.wait();
  std::optional<bool> woke = co_await base::within(std::move(wait), limit);
  co_return woke.value_or(false);
}

// Ends a turn whatever way it leaves send_message: a turn whose end was
// not sent yet (it threw) still gets its `finish`, and the turn-finished
// signal fires before the engine is released.
class QurorsTurnEnd {
 public:
  QurorsTurnEnd(AgentRuntime runtime, std::shared_ptr<qurors_detail::TurnSignal> finished)
      : runtime_(std::move(runtime)), finished_(std::move(finished)) {}
  QurorsTurnEnd(const QurorsTurnEnd&) = delete;
  QurorsTurnEnd& operator=(const QurorsTurnEnd&) = delete;
  ~QurorsTurnEnd() {
    if (!sent_) runtime_.emit_finish(std::nullopt);
    finished_->notify_waiters();
  }

  void finish() {
    sent_ = true;
    runtime_.emit_finish(std::nullopt);
  }
  void fail(api_types::AgentStreamErrorData error) {
    sent_ = true;
    runtime_.emit_error_data(std::move(error));
  }

 private:
  AgentRuntime runtime_;
  std::shared_ptr<qurors_detail::TurnSignal> finished_;
  bool sent_ = false;
};

}  // namespace

AgentError qurors_engine_error(std::string_view engine_message) {
  std::string message = fmt::format("Qurors agent error: {}", engine_message);
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  const bool upstream = lower.find("provider error") != std::string::npos ||
                        lower.find("provider:") != std::string::npos ||
                        lower.find("api error:") != std::string::npos;
  return upstream ? AgentError::bad_gateway(std::move(message))
                  : AgentError::internal(std::move(message));
}

QurorsAgentManager::QurorsAgentManager(std::shared_ptr<State> state) : state_(std::move(state)) {}
QurorsAgentManager::~QurorsAgentManager() = default;

base::Task<std::expected<std::shared_ptr<QurorsAgentManager>, AgentError>>
QurorsAgentManager::create(Params params,
                           std::shared_ptr<const quro::providers::LlmProvider> provider) {
  using Created = std::expected<std::shared_ptr<QurorsAgentManager>, AgentError>;
  AgentRuntime runtime(params.conversation_id, params.workspace,
                       AgentRuntime::kEngineEventCapacity);
  auto output = std::make_shared<BackendOutputSink>(runtime);

  auto resolving = resolve_qurors_config(std::move(params.cli), std::move(params.bedrock),
                                         std::move(params.compat));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return Created(std::unexpected(std::move(resolved.error())));
  quro::config::Config config = std::move(*resolved);
  config.session.enabled = true;
  config.session.directory = params.session_dir.string();
  for (auto& [name, server] : params.mcp_servers) {
    config.mcp.servers.insert_or_assign(name, std::move(server));
  }

  const bool resuming = params.resume.has_value();
  if (resuming) {
    base::log::info(kQurorsAgentTarget, "Resuming qurors session",
                    {{"conversation_id", params.conversation_id},
                     {"session_id", params.resume->id},
                     {"message_count", params.resume->messages.size()}});
  }
  const std::string provider_name = config.provider;
  quro::agent::AgentBootstrap recipe =
      qurors_recipe(std::move(config), params.workspace, output, std::move(params.resume));
  std::optional<std::expected<quro::agent::BootstrappedEngine, quro::config::ShellError>> outcome;
  if (provider) {
    outcome = co_await std::move(recipe).build_with_provider(std::move(provider));
  } else {
    outcome = co_await std::move(recipe).build();
  }
  auto& built = *outcome;
  if (!built) {
    co_return Created(std::unexpected(
        AgentError::internal(fmt::format("Agent bootstrap failed: {}", built.error().message()))));
  }
  quro::agent::AgentEngine& engine = built->engine;

  if (!resuming) {
    auto started =
        co_await engine.init_session(provider_name, params.workspace, params.conversation_id);
    if (!started) {
      base::log::error(
          kQurorsAgentTarget, "Failed to init session, continuing without persistence",
          {{"conversation_id", params.conversation_id}, {"error", started.error().message}});
    }
  }

  auto approvals = std::make_shared<quro::protocol::ToolApprovalManager>();
  if (params.session_mode) {
    approvals->set_mode(qurors_session_mode(*params.session_mode));
    base::log::info(
        kQurorsAgentTarget, "Qurors initial session mode applied",
        {{"conversation_id", params.conversation_id}, {"session_mode", *params.session_mode}});
  }
  auto pending = std::make_shared<PendingConfirmations>();
  auto protocol_sink = std::make_shared<BackendProtocolSink>(runtime, pending);
  engine.set_approval_manager(approvals);
  engine.set_protocol_writer(protocol_sink);
  std::vector<api_types::SlashCommandItem> commands;
  for (auto& [name, description] : engine.slash_command_list()) {
    api_types::SlashCommandItem item;
    item.command = std::move(name);
    item.description = std::move(description);
    commands.push_back(std::move(item));
  }
  runtime.mark_pending();

  auto state = std::make_shared<State>(std::move(commands), std::move(built->mcp_managers),
                                       std::move(runtime), std::move(approvals), std::move(pending),
                                       std::move(engine));
  co_return Created(std::shared_ptr<QurorsAgentManager>(new QurorsAgentManager(std::move(state))));
}

common::AgentType QurorsAgentManager::agent_type() const { return common::AgentType::Qurors; }

const std::string& QurorsAgentManager::conversation_id() const {
  return state_->runtime.conversation_id();
}

const std::string& QurorsAgentManager::workspace() const { return state_->runtime.workspace(); }

base::Task<std::expected<void, AgentSendError>> QurorsAgentManager::send_message(
    SendMessageData data) {
  using Sent = std::expected<void, AgentSendError>;
  // The turn keeps the agent's state alive even if its last handle goes.
  std::shared_ptr<State> state = state_;
  const auto started = std::chrono::steady_clock::now();
  const std::string& conversation = state->runtime.conversation_id();
  base::log::info(kQurorsAgentTarget, "Qurors send_message started",
                  {{"conversation_id", conversation},
                   {"msg_id", data.msg_id},
                   {"turn_id", data.turn_id.value_or("none")}});
  state->runtime.touch();
  state->runtime.set_status(common::ConversationStatus::Running);

  auto engine_guard = co_await state->engine_mutex.lock();
  // Again now that the engine is ours: a turn that held it meanwhile has
  // sent its end and left the status finished, which would swallow this
  // turn's own end.
  state->runtime.set_status(common::ConversationStatus::Running);
  QurorsTurnEnd turn_end(state->runtime, state->turn_finished);

  // Taken only now: a stop that came while this turn waited for the engine
  // was meant for the turn before.
  auto stop_waiter = qurors_detail::TurnSignal::subscribe(state->stop_signal);
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto race = qurors_race_stop(state->engine.get(), std::move(stop_waiter), std::move(data.content),
                               std::move(data.msg_id));
  std::optional<QurorsRunResult> result =
      co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);

  if (!result) {
    base::log::info(kQurorsAgentTarget, "Qurors engine.run() cancelled by stop signal",
                    {{"conversation_id", conversation}});
    co_await state->engine->abort_current_turn(std::string(kQurorsStoppedTurnText));
  }
  const std::uint64_t elapsed_ms = base::log::elapsed_ms(started);
  state->runtime.touch();

  if (!result) {
    turn_end.finish();
    co_return Sent();
  }
  if (!*result) {
    const quro::agent::AgentError& failure = result->error();
    base::log::error(kQurorsAgentTarget, "Qurors engine.run() failed, emitting Error",
                     {{"conversation_id", conversation},
                      {"elapsed_ms", elapsed_ms},
                      {"error", failure.debug()}});
    AgentSendError shown =
        AgentSendError::from_agent_error_ref(qurors_engine_error(failure.message()));
    turn_end.fail(shown.stream_error);
    co_return Sent(std::unexpected(std::move(shown)));
  }
  base::log::info(kQurorsAgentTarget, "Qurors engine.run() completed, emitting Finish",
                  {{"conversation_id", conversation}, {"elapsed_ms", elapsed_ms}});
  turn_end.finish();
  co_return Sent();
}

std::int64_t QurorsAgentManager::last_activity_at() const {
  return state_->runtime.last_activity_at();
}

std::expected<void, AgentError> QurorsAgentManager::kill(
    std::optional<common::AgentKillReason> reason) {
  request_stop(reason, "kill");
  return {};
}

base::Task<std::expected<void, AgentError>> QurorsAgentManager::cancel() {
  request_stop(std::nullopt, "cancel");
  co_return std::expected<void, AgentError>();
}

std::optional<common::ConversationStatus> QurorsAgentManager::status() const {
  return state_->runtime.status();
}

AgentRuntime::EventReceiver QurorsAgentManager::subscribe(base::Delivery delivery) {
  return state_->runtime.subscribe(delivery);
}

base::Task<void> QurorsAgentManager::kill_and_wait(std::optional<common::AgentKillReason> reason) {
  std::shared_ptr<State> state = state_;
  if (!request_stop(reason, "kill")) co_return;
  const auto deadline = std::chrono::steady_clock::now() + state->kill_wait_limit;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Registered before the status is read, so that a turn ending in
    // between still wakes this wait.
    auto waiter = qurors_detail::TurnSignal::subscribe(state->turn_finished);
    if (state->runtime.status() != common::ConversationStatus::Running) co_return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto strand = asio::make_strand(executor);
    auto wait = qurors_wait_turn_end(std::move(waiter), left);
    const bool ended = co_await asio::co_spawn(strand, std::move(wait), asio::use_awaitable);
    if (!ended) break;
  }
  base::log::warn(kQurorsAgentTarget, "Timed out waiting for qurors turn to finish after kill",
                  {{"conversation_id", state->runtime.conversation_id()}});
}

std::string QurorsAgentManager::approval_mode() const {
  return state_->approval_manager->current_mode();
}

void QurorsAgentManager::set_approval_mode(quro::protocol::SessionMode mode) {
  const std::string from = state_->approval_manager->current_mode();
  state_->approval_manager->set_mode(mode);
  base::log::info(kQurorsAgentTarget, "Qurors session mode switched",
                  {{"conversation_id", state_->runtime.conversation_id()},
                   {"from", from},
                   {"to", state_->approval_manager->current_mode()}});
}

bool QurorsAgentManager::check_approval(std::string_view action) const {
  return state_->approval_manager->is_auto_approved(action);
}

std::vector<common::Confirmation> QurorsAgentManager::get_confirmations() const {
  return state_->confirmations->snapshot();
}

std::expected<void, AgentError> QurorsAgentManager::confirm(std::string_view call_id,
                                                            const base::Json& data,
                                                            bool always_allow) {
  state_->confirmations->remove_call(call_id);
  std::string value = "cancel";
  if (data.is_object()) {
    auto found = data.find("value");
    if (found != data.end() && found->is_string()) value = found->get<std::string>();
  }
  base::log::debug(kQurorsAgentTarget, "Qurors confirm",
                   {{"conversation_id", state_->runtime.conversation_id()},
                    {"call_id", call_id},
                    {"value", value},
                    {"always_allow", always_allow}});
  if (value == "proceed_once" || value == "proceed_always") {
    state_->approval_manager->approve(call_id, always_allow);
  } else {
    state_->approval_manager->resolve(
        call_id, quro::protocol::ToolApprovalResult::denied(std::string(kQurorsDeniedReason)));
  }
  return {};
}

base::Task<std::vector<api_types::SlashCommandItem>> QurorsAgentManager::get_slash_commands() {
  co_return state_->slash_commands;
}

bool QurorsAgentManager::request_stop(std::optional<common::AgentKillReason> reason,
                                      std::string_view operation) {
  const bool was_running = state_->runtime.status() == common::ConversationStatus::Running;
  state_->confirmations->clear();
  if (was_running) state_->stop_signal->notify_waiters();
  base::log::info(kQurorsAgentTarget, "Qurors stop signal requested",
                  {{"conversation_id", state_->runtime.conversation_id()},
                   {"reason", qurors_reason_text(reason)},
                   {"was_running", was_running},
                   {"operation", operation}});
  return was_running;
}

void QurorsAgentManager::set_kill_wait_limit(std::chrono::milliseconds limit) {
  state_->kill_wait_limit = limit;
}

}  // namespace quroui::ai_agent
