#include "quroui_conversation/turn_orchestrator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/stream_relay.h"
#include "quroui_conversation/turn_continuation_policy.h"

namespace quroui::conversation {
namespace {
namespace turn_orchestrator_impl {

using ai_agent::AgentError;
using ai_agent::AgentInstance;
using ai_agent::AgentSendError;
using ai_agent::SendMessageData;

constexpr std::string_view kTarget = kTurnOrchestratorTarget;

std::uint64_t elapsed_since(std::int64_t started) {
  const std::int64_t now = common::now_ms();
  return now > started ? static_cast<std::uint64_t>(now - started) : 0;
}

std::string agent_type_text(common::AgentType type) { return std::string(base::wire_name(type)); }

template <class E>
std::string optional_wire_name(const std::optional<E>& value) {
  return value ? std::string(base::wire_name(*value)) : std::string("none");
}

// What a failed turn told the user.
using TurnFailure = std::optional<api_types::AgentStreamErrorData>;

// The prompt cycles of a turn whose agent is ready: the user's prompt, then
// one feedback cycle per continuation decision. The last cycle's error, when
// it ended in one.
base::Task<TurnFailure> run_prompt_cycles(
    ConversationService service, std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
    AgentInstance agent, std::string user_id, api_types::SendMessageRequest request,
    std::string conversation_id, std::string turn_id) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::shared_ptr<ConversationRuntimeStateService> state = service.runtime_state();
  const TurnContinuationPolicy policy{.max_continuations = kMaxTurnContinuations};
  std::uint32_t count = 0;
  TurnFailure failed;
  std::string msg_id = ConversationService::mint_msg_id();
  SendMessageData prompt{.content = std::move(request.content),
                         .msg_id = msg_id,
                         .turn_id = turn_id,
                         .files = std::move(request.files),
                         .inject_skills = std::move(request.inject_skills)};
  for (;;) {
    StreamRelay relay =
        StreamRelay(conversation_id, msg_id, turn_id, user_id, service.conversation_repo(),
                    service.broadcaster(), service.current_cron_service())
            .with_runtime_state(state)
            .with_persistence(RuntimePersistenceCoordinator(state));
    // Subscribed before the prompt goes out, losslessly: no event of the
    // prompt can be missed.
    auto events = agent.subscribe(base::Delivery::Lossless);
    auto send_error = base::oneshot<AgentSendError>();
    boost::asio::co_spawn(
        executor,
        ConversationTurnOrchestrator::send_prompt(agent, conversation_id, turn_id,
                                                  std::move(prompt), std::move(send_error.sender)),
        boost::asio::detached);
    auto consuming = StreamRelay::consume_with_send_error(std::move(relay), std::move(events),
                                                          std::move(send_error.receiver));
    RelayOutcome outcome = co_await std::move(consuming);

    const ConversationLifecycle lifecycle =
        state ? state->lifecycle_for(conversation_id) : ConversationLifecycle::Active;
    failed.reset();
    if (const auto* error = std::get_if<RelayError>(&outcome.kind)) failed = error->error;
    if (failed && lifecycle == ConversationLifecycle::Active &&
        agent.agent_type() == common::AgentType::Acp) {
      auto recovering = service.evict_acp_task_after_terminal_error(
          task_manager, conversation_id, agent.agent_type(), std::move(outcome));
      co_await std::move(recovering);
      break;
    }
    const TurnContinuationDecision decision =
        policy.decide(conversation_id, count, outcome, lifecycle);
    const auto* next = decision.continuation();
    if (!next) break;
    count = next->next_count;
    msg_id = ConversationService::mint_msg_id();
    prompt = SendMessageData{.content = next->prompt,
                             .msg_id = msg_id,
                             .turn_id = turn_id,
                             .files = {},
                             .inject_skills = {}};
  }
  co_return failed;
}

// Everything of a turn between its start and its end: the agent, the
// workspace, then the prompt cycles. The failure, when the turn failed.
base::Task<TurnFailure> run_turn_steps(ConversationService service,
                                       std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                       TurnStartInput& input, std::string conversation_id,
                                       std::string turn_id, std::int64_t started) {
  base::log::info(kTarget, "Agent task build started",
                  {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
  std::expected<AgentInstance, AgentError> built =
      std::unexpected(AgentError::internal("No agent task manager is available"));
  if (task_manager) {
    auto building = task_manager->get_or_build_task(conversation_id, std::move(input.options));
    built = co_await std::move(building);
  }
  if (!built) {
    AgentSendError send_error = AgentSendError::from_agent_error_ref(built.error());
    base::log::error(kTarget, "Agent task build failed",
                     {{"conversation_id", conversation_id},
                      {"turn_id", turn_id},
                      {"error_code", optional_wire_name(send_error.stream_error.code)},
                      {"error", built.error().to_string()}});
    TurnFailure failure = send_error.stream_error;
    auto tip = service.persist_and_broadcast_send_failure_tip(
        conversation_id, turn_id, std::move(send_error),
        std::string(ConversationTurnOrchestrator::build_failure_code(built.error())));
    co_await std::move(tip);
    co_return failure;
  }
  service.forget_kept_options(conversation_id);
  AgentInstance agent = std::move(*built);
  if (const auto& acp = agent.acp()) {
    // A team slot whose agent already said it cannot work in the team is
    // not prompted: its turn would end in plain text nobody reads. The
    // agent goes, so that the next turn starts one that may work.
    auto checking = acp->team_slot_blocker();
    if (auto blocked = co_await std::move(checking)) {
      const AgentError error = AgentError::bad_gateway(std::move(*blocked));
      base::log::error(kTarget, "Team slot agent cannot work unattended",
                       {{"conversation_id", conversation_id},
                        {"turn_id", turn_id},
                        {"error", error.to_string()}});
      auto stopping =
          task_manager->kill_and_wait(conversation_id, common::AgentKillReason::AgentErrorRecovery);
      co_await std::move(stopping);
      AgentSendError told = AgentSendError::from_agent_error_ref(error);
      TurnFailure failure = told.stream_error;
      auto tip = service.persist_and_broadcast_send_failure_tip(
          conversation_id, turn_id, std::move(told),
          std::string(ConversationTurnOrchestrator::build_failure_code(error)));
      co_await std::move(tip);
      co_return failure;
    }
  }

  auto saving =
      service.maybe_persist_workspace(conversation_id, input.workspace, agent.workspace());
  auto saved = co_await std::move(saving);
  if (!saved) {
    const ConversationError& error = saved.error();
    base::log::error(kTarget, "Failed to persist resolved workspace",
                     {{"conversation_id", conversation_id},
                      {"turn_id", turn_id},
                      {"error_code", error.error_code()},
                      {"error", error.to_string()}});
    AgentSendError told = AgentSendError::from_agent_error(error.to_agent_error());
    TurnFailure failure = told.stream_error;
    auto tip = service.persist_and_broadcast_send_failure_tip(
        conversation_id, turn_id, std::move(told), std::string(error.error_code()));
    co_await std::move(tip);
    co_return failure;
  }
  base::log::info(kTarget, "Agent task ready",
                  {{"conversation_id", conversation_id},
                   {"turn_id", turn_id},
                   {"agent_type", agent_type_text(agent.agent_type())},
                   {"elapsed_ms", elapsed_since(started)}});
  // A cancel that came while the agent was being built found nothing to
  // stop and only marked the turn: the prompt must not go out after it.
  if (const auto state = service.runtime_state(); state && state->is_cancelling(conversation_id)) {
    base::log::info(kTarget, "Turn cancelled before its prompt",
                    {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return std::nullopt;
  }

  auto cycles =
      run_prompt_cycles(std::move(service), std::move(task_manager), std::move(agent),
                        input.user_id, std::move(input.request), conversation_id, turn_id);
  co_return co_await std::move(cycles);
}

}  // namespace turn_orchestrator_impl
}  // namespace

void ConversationTurnOrchestrator::spawn_user_turn(const boost::asio::any_io_executor& executor,
                                                   ConversationTurnOrchestrator orchestrator,
                                                   TurnStartInput input) {
  boost::asio::co_spawn(executor, run_user_turn(std::move(orchestrator), std::move(input)),
                        boost::asio::detached);
}

base::Task<TurnEnd> ConversationTurnOrchestrator::run_user_turn(
    ConversationTurnOrchestrator orchestrator, TurnStartInput input) {
  using namespace turn_orchestrator_impl;
  const std::string conversation_id = input.row.id;
  const std::string turn_id = input.turn_id;
  const std::int64_t started = common::now_ms();
  base::log::info(kTarget, "conversation turn orchestrator started",
                  {{"conversation_id", conversation_id}, {"turn_id", turn_id}});

  TurnEnd end;
  std::optional<std::string> unexpected;
  try {
    auto steps = run_turn_steps(orchestrator.service_, orchestrator.task_manager_, input,
                                conversation_id, turn_id, started);
    end.failure = co_await std::move(steps);
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown exception";
  }
  if (unexpected) {
    base::log::error(
        kTarget, "Turn ended by an unexpected exception",
        {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"error", *unexpected}});
    end.failure = AgentSendError::from_agent_error(AgentError::internal(*unexpected)).stream_error;
  }

  // The end of every turn: release first, then the completion, which is
  // skipped when the release shows the conversation was being deleted.
  const bool was_deleting = input.claim.release_for_turn(turn_id);
  auto completing =
      orchestrator.service_.complete_released_turn(conversation_id, turn_id, was_deleting);
  co_await std::move(completing);
  if (input.on_end) (void)input.on_end->send(end);
  co_return end;
}

base::Task<void> ConversationTurnOrchestrator::send_prompt(
    ai_agent::AgentInstance agent, std::string conversation_id, std::string turn_id,
    ai_agent::SendMessageData prompt, base::OneshotSender<ai_agent::AgentSendError> send_error) {
  using namespace turn_orchestrator_impl;
  auto sending = agent.send_message(std::move(prompt));
  auto sent = co_await std::move(sending);
  // On success the sender goes with this frame, after send_message
  // returned: by then every event of the prompt is in the agent's channel.
  if (sent) co_return;
  const std::string agent_type = agent_type_text(agent.agent_type());
  const std::optional<common::ConversationStatus> status = agent.status();
  base::log::error(kTarget, "Agent send_message failed",
                   {{"conversation_id", conversation_id},
                    {"turn_id", turn_id},
                    {"agent_type", agent_type},
                    {"task_status", optional_wire_name(status)},
                    {"error", sent.error().to_string()}});
  if (status == common::ConversationStatus::Finished) {
    base::log::debug(
        kTarget,
        "Agent send_message failure already published runtime terminal; skipping fallback "
        "stream error",
        {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"agent_type", agent_type}});
    co_return;
  }
  const auto& error = sent.error().stream_error;
  base::log::warn(
      kTarget,
      "Agent send_message returned error without runtime terminal; injecting fallback stream "
      "error",
      {{"conversation_id", conversation_id},
       {"turn_id", turn_id},
       {"agent_type", agent_type},
       {"code", optional_wire_name(error.code)},
       {"ownership", optional_wire_name(error.ownership)}});
  (void)send_error.send(std::move(sent.error()));
}

std::string_view ConversationTurnOrchestrator::build_failure_code(
    const ai_agent::AgentError& error) {
  using Kind = ai_agent::AgentError::Kind;
  switch (error.kind()) {
    case Kind::BadRequest:
      return "BAD_REQUEST";
    case Kind::Unauthorized:
      return "UNAUTHORIZED";
    case Kind::Forbidden:
      return "FORBIDDEN";
    case Kind::NotFound:
      return "NOT_FOUND";
    case Kind::Conflict:
      return "CONFLICT";
    case Kind::BadGateway:
      return "BAD_GATEWAY";
    case Kind::Timeout:
      return "TIMEOUT";
    case Kind::RateLimited:
      return "RATE_LIMITED";
    case Kind::ConversationArchived:
      return "CONVERSATION_ARCHIVED";
    case Kind::WorkspacePathRuntimeUnavailable:
      return "WORKSPACE_PATH_RUNTIME_UNAVAILABLE";
    case Kind::Internal:
      return "INTERNAL_ERROR";
    case Kind::Acp:
      return "BAD_GATEWAY";
  }
  return "INTERNAL_ERROR";
}

}  // namespace quroui::conversation
