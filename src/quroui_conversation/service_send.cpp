// Sending: a user message accepted into a conversation, answered once it is
// stored, and its turn prepared and started in the background
// (send_message), and the team door that runs one turn of
// a member conversation in place (run_agent_turn). Both claim the
// conversation's single turn before they prepare anything, and both give a
// claim they cannot hand to a turn back the same way: release, then the
// turn's completion.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/oneshot.h"
#include "base/utf8.h"
#include "base/within.h"
#include "quroui_api_types/team.h"
#include "quroui_common/message_clock.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/message_persistence.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/session_context.h"
#include "quroui_conversation/turn_orchestrator.h"

namespace quroui::conversation {
namespace {
namespace service_send_impl {

constexpr std::string_view kUserCreatedEvent = "message.userCreated";

// How long a send waits for a turn that announced its completion to give
// its claim back (it evicts a failed agent, reaps a process): far above
// the usual fraction of a second; a turn that runs on (another prompt
// cycle) still refuses the send after it.
constexpr std::chrono::seconds kAnnouncedTurnReleaseWait{10};

base::Task<bool> unclaimed(std::shared_ptr<ConversationRuntimeStateService> state,
                           std::string conversation_id) {
  co_await state->wait_until_unclaimed(std::move(conversation_id));
  co_return true;
}

// The conversation's turn, claimed for `turn_id`; a turn that already told
// the UI that a message may be sent is waited for instead of refusing.
base::Task<ConversationResult<TurnClaim>> claim_turn_for_send(
    std::shared_ptr<ConversationRuntimeStateService> state, std::string conversation_id,
    std::string turn_id) {
  auto attempt = ConversationRuntimeStateService::try_claim_turn_after_announced_end(
      state, conversation_id, turn_id);
  if (!attempt.holder_announced) co_return std::move(attempt.claim);
  base::log::debug(kServiceTarget, "Send waits for the announced end of the previous turn",
                   {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
  auto waiting = base::within(unclaimed(state, conversation_id), kAnnouncedTurnReleaseWait);
  (void)co_await std::move(waiting);
  co_return ConversationRuntimeStateService::try_claim_turn(state, conversation_id, turn_id);
}

// now - started, saturating at the limits of a signed 64-bit value.
std::int64_t saturating_elapsed(std::int64_t started, std::int64_t now) {
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, started, &elapsed)) {
    return now < started ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
  }
  return elapsed;
}

// The stored row of the user's message: id and msg_id the same new id.
db::models::MessageRow user_message_row(const std::string& conversation_id,
                                        const std::string& msg_id,
                                        const api_types::SendMessageRequest& request) {
  base::Json content = base::Json::object();
  content["content"] = request.content;
  db::models::MessageRow row;
  row.id = msg_id;
  row.conversation_id = conversation_id;
  row.msg_id = msg_id;
  row.type = "text";
  row.content = base::dump_compact(content);
  row.position = "right";
  row.status = "finish";
  row.hidden = request.hidden;
  row.created_at = common::message_now_ms();
  return row;
}

// The "message.userCreated" data: the plain content, no id and no type.
base::Json user_created_payload(const db::models::MessageRow& row, const std::string& msg_id,
                                const api_types::SendMessageRequest& request) {
  base::Json payload = base::Json::object();
  payload["content"] = request.content;
  payload["conversation_id"] = row.conversation_id;
  payload["created_at"] = row.created_at;
  payload["hidden"] = row.hidden;
  payload["msg_id"] = msg_id;
  payload["position"] = "right";
  payload["status"] = "finish";
  return payload;
}

// Gives back a claim that no turn will run under and publishes the end of
// that turn (unless the conversation was being deleted).
base::Task<void> end_unstarted_turn(const ConversationService& service, TurnClaim& claim) {
  const bool was_deleting = claim.release();
  auto completing =
      service.complete_released_turn(claim.conversation_id(), claim.turn_id(), was_deleting);
  co_await std::move(completing);
}

// Task options that could not be built: the failure is stored and shown as
// the turn's send-failure tip and the turn ended (see end_unstarted_turn).
// `failure_line`, when given, is the ERROR line the failure is logged with.
base::Task<void> end_turn_without_options(const ConversationService& service,
                                          const db::models::ConversationRow& row, TurnClaim& claim,
                                          const ConversationError& error,
                                          std::optional<std::string_view> failure_line) {
  const std::string code(error.error_code());
  if (failure_line) {
    base::log::error(kServiceTarget, *failure_line,
                     {{"conversation_id", row.id},
                      {"turn_id", claim.turn_id()},
                      {"error_code", code},
                      {"error", error.to_string()}});
  }
  auto tip = service.persist_and_broadcast_send_failure_tip(
      row.id, claim.turn_id(), ai_agent::AgentSendError::from_agent_error(error.to_agent_error()),
      code);
  co_await std::move(tip);
  auto ending = end_unstarted_turn(service, claim);
  co_await std::move(ending);
}

// The task options of the turn, then the skill links of options that were
// built.
base::Task<ConversationResult<ai_agent::BuildTaskOptions>> options_and_links(
    const ConversationService& service, const db::models::ConversationRow& row) {
  auto building = service.build_task_options(row);
  auto options = co_await std::move(building);
  if (options) {
    auto linking = service.ensure_auto_workspace_skill_links(row, *options);
    co_await std::move(linking);
  }
  co_return options;
}

TurnStartInput turn_input(std::string user_id, db::models::ConversationRow row,
                          api_types::SendMessageRequest request, ai_agent::BuildTaskOptions options,
                          TurnClaim claim) {
  // The workspace the turn compares the agent's actual one with is the one
  // stored in the conversation, which the options carry.
  std::string workspace = options.workspace.persisted_workspace;
  std::string turn_id = claim.turn_id();
  return TurnStartInput{.user_id = std::move(user_id),
                        .row = std::move(row),
                        .request = std::move(request),
                        .options = std::move(options),
                        .workspace = std::move(workspace),
                        .turn_id = std::move(turn_id),
                        .claim = std::move(claim)};
}

// The turn of an accepted message after the send's answer: its options and
// skill links, built while the message is being stored; then, once the send
// hands the claim over (the message stored and announced), the turn started
// on `turn_executor`, or ended with a tip when its options could not be
// built. A send whose message was not stored hands nothing over, and keeps
// its claim to give back itself: nothing more is done here then.
// `turn_executor` tracks outstanding work, so that its context has work to
// come from the moment the preparation is spawned until the turn is on it.
base::Task<void> prepare_turn(ConversationService service, std::string user_id,
                              db::models::ConversationRow row,
                              api_types::SendMessageRequest request,
                              std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                              boost::asio::any_io_executor turn_executor,
                              base::OneshotReceiver<TurnClaim> handed,
                              std::optional<TurnEndSender> on_end) {
  std::optional<ConversationResult<ai_agent::BuildTaskOptions>> options;
  try {
    auto preparing = options_and_links(service, row);
    options.emplace(co_await std::move(preparing));
  } catch (const std::exception& e) {
    options.emplace(std::unexpected(ConversationError::internal(e.what())));
  }
  auto receiving = handed.recv();
  auto claim = co_await std::move(receiving);
  if (!claim) co_return;
  if (!*options) {
    const ConversationError error = options->error();
    auto ending = end_turn_without_options(service, row, *claim, error,
                                           "Failed to build task options for message send");
    co_await std::move(ending);
    if (on_end) {
      (void)on_end->send(TurnEnd{
          .failure =
              ai_agent::AgentSendError::from_agent_error(error.to_agent_error()).stream_error});
    }
    co_return;
  }
  TurnStartInput input = turn_input(std::move(user_id), std::move(row), std::move(request),
                                    std::move(**options), std::move(*claim));
  input.on_end = std::move(on_end);
  ConversationTurnOrchestrator::spawn_user_turn(
      turn_executor, ConversationTurnOrchestrator(service, std::move(task_manager)),
      std::move(input));
}

}  // namespace service_send_impl
}  // namespace

std::optional<std::string> team_id_from_extra(std::string_view extra) {
  return api_types::TeamSessionBinding::team_id_marker_from_extra_str(extra);
}

base::Task<ConversationResult<api_types::SendMessageResponse>> ConversationService::send_message(
    std::string user_id, std::string conversation_id, api_types::SendMessageRequest request,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
    std::optional<TurnEndSender> on_end) const {
  using Result = ConversationResult<api_types::SendMessageResponse>;
  if (base::trim_unicode(request.content).empty()) {
    co_return Result(
        std::unexpected(ConversationError::bad_request("Message content must not be empty")));
  }
  const std::int64_t started = common::now_ms();
  // The steps the answer waits for (the row, the claim, the insert) run
  // together on the blocking pool, which they are handed to and back from
  // once. The turn itself runs on this executor.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto accepting = base::run_on_blocking_pool(
      accept_message(std::move(user_id), conversation_id, std::move(request),
                     std::move(task_manager), executor, started, std::move(on_end)));
  auto accepted = co_await std::move(accepting);
  if (!accepted) co_return Result(std::unexpected(std::move(accepted.error())));
  auto answering = send_message_response(std::move(conversation_id), std::move(accepted->msg_id),
                                         std::move(accepted->turn_id));
  api_types::SendMessageResponse answer = co_await std::move(answering);
  co_return Result(std::move(answer));
}

base::Task<ConversationResult<ConversationService::AcceptedSend>>
ConversationService::accept_message(std::string user_id, std::string conversation_id,
                                    api_types::SendMessageRequest request,
                                    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                    boost::asio::any_io_executor turn_executor,
                                    std::int64_t started,
                                    std::optional<TurnEndSender> on_end) const {
  using namespace service_send_impl;
  using Result = ConversationResult<AcceptedSend>;
  auto loading = owned_row(conversation_id, user_id);
  auto row = co_await std::move(loading);
  if (!row) co_return Result(std::unexpected(std::move(row.error())));
  if (auto team_id = team_id_from_extra(row->extra)) {
    base::log::info(kServiceTarget, "Ordinary send rejected for team-owned conversation",
                    {{"user_id", user_id},
                     {"conversation_id", conversation_id},
                     {"team_id", *team_id},
                     {"outcome", "rejected"},
                     {"error_code", "FORBIDDEN"}});
    co_return Result(std::unexpected(
        ConversationError::forbidden("Team-owned conversations must be sent through Team API")));
  }
  if (auto retired = reject_deprecated_runtime_row(*row); !retired) {
    co_return Result(std::unexpected(std::move(retired.error())));
  }

  std::string turn_id = mint_turn_id();
  auto claiming = claim_turn_for_send(runtime_state_, conversation_id, turn_id);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return Result(std::unexpected(std::move(claim.error())));

  std::string msg_id = mint_msg_id();
  db::models::MessageRow message = user_message_row(conversation_id, msg_id, request);
  RuntimePersistenceCoordinator gate(runtime_state_);
  if (!gate.allows(conversation_id, RuntimeWriteKind::UserMessage)) {
    // Our own rule: a message that is not stored is not answered as
    // accepted. The claim is given back first, so the refusal leaves the
    // conversation as it found it.
    auto ending = end_unstarted_turn(*this, *claim);
    co_await std::move(ending);
    base::log::info(
        kServiceTarget, "User message refused while the conversation is cancelled",
        {{"user_id", user_id}, {"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return Result(std::unexpected(ConversationError::busy(
        fmt::format("conversation {} is being cancelled", conversation_id))));
  }

  // The answer waits for the insert only: the turn's options are built and
  // its skills linked meanwhile on a thread of their own, and the turn
  // waits for the claim, which goes to it only once the message is stored
  // and announced.
  auto [hand_over, handed] = base::oneshot<TurnClaim>();
  boost::asio::co_spawn(
      boost::asio::require(co_await boost::asio::this_coro::executor,
                           boost::asio::execution::blocking.never),
      prepare_turn(
          *this, user_id, *row, request, std::move(task_manager),
          boost::asio::prefer(turn_executor, boost::asio::execution::outstanding_work.tracked),
          std::move(handed), std::move(on_end)),
      boost::asio::detached);
  auto inserting =
      insert_message_with_fresh_id(conversation_repo_, std::move(message), &mint_msg_id);
  auto stored = co_await std::move(inserting);
  if (!stored) {
    // The claim is dropped on the way out, which frees it before the
    // answer; no turn ran, so no completion is published.
    base::log::warn(kServiceTarget, "Failed to insert user message",
                    {{"conversation_id", conversation_id},
                     {"msg_id", msg_id},
                     {"error", stored.error().message()}});
    co_return Result(std::unexpected(ConversationError::from_db(stored.error())));
  }
  // A row whose first id was already taken is stored under a new one but
  // keeps its msg_id, which stays the id the client is given.
  msg_id = stored->msg_id.value_or(stored->id);
  base::log::info(kServiceTarget, "User message persisted",
                  {{"conversation_id", conversation_id}, {"msg_id", msg_id}});
  broadcaster_->broadcast(api_types::WsMessage::make(
      kUserCreatedEvent, user_created_payload(*stored, msg_id, request)));
  if (auto refused = hand_over.send(std::move(*claim)); !refused) {
    // The turn's preparation is gone (the runtime is stopping): the claim
    // is given back here.
    auto ending = end_unstarted_turn(*this, refused.error());
    co_await std::move(ending);
  }
  base::log::info(kServiceTarget, "Message accepted, agent work scheduled",
                  {{"conversation_id", conversation_id},
                   {"msg_id", msg_id},
                   {"turn_id", turn_id},
                   {"elapsed_ms", saturating_elapsed(started, common::now_ms())}});
  co_return AcceptedSend{.msg_id = std::move(msg_id), .turn_id = std::move(turn_id)};
}

base::Task<api_types::SendMessageResponse> ConversationService::send_message_response(
    std::string conversation_id, std::string msg_id, std::string turn_id) const {
  auto summarising = runtime_summary_for(std::move(conversation_id));
  api_types::ConversationRuntimeSummary runtime = co_await std::move(summarising);
  co_return api_types::SendMessageResponse{
      .msg_id = std::move(msg_id), .turn_id = std::move(turn_id), .runtime = std::move(runtime)};
}

base::Task<ConversationResult<ConversationAgentTurnOutcome>> ConversationService::run_agent_turn(
    ConversationAgentTurnRequest request) const {
  using namespace service_send_impl;
  using Result = ConversationResult<ConversationAgentTurnOutcome>;
  if (base::trim_unicode(request.content).empty()) {
    co_return Result(
        std::unexpected(ConversationError::bad_request("Agent turn content must not be empty")));
  }
  const std::string conversation_id = request.conversation_id;
  auto loading = owned_row(conversation_id, request.user_id);
  auto row = co_await std::move(loading);
  if (!row) co_return Result(std::unexpected(std::move(row.error())));
  if (auto retired = reject_deprecated_runtime_row(*row); !retired) {
    co_return Result(std::unexpected(std::move(retired.error())));
  }

  const std::string turn_id = mint_turn_id();
  auto claim =
      ConversationRuntimeStateService::try_claim_turn(runtime_state_, conversation_id, turn_id);
  if (!claim) co_return Result(std::unexpected(std::move(claim.error())));
  if (request.on_turn_claimed && *request.on_turn_claimed) {
    auto told = (*request.on_turn_claimed)(conversation_id, turn_id);
    const TurnClaimedAnswer answer = co_await std::move(told);
    if (answer == TurnClaimedAnswer::Stop) {
      // Whoever wanted the turn is gone: the claim goes back before any
      // agent exists, so a cancel meanwhile finds nothing to stop.
      auto ending = end_unstarted_turn(*this, *claim);
      co_await std::move(ending);
      ConversationAgentTurnOutcome stopped{
          .conversation_id = conversation_id, .turn_id = turn_id, .stopped = true};
      auto summarising = runtime_summary_for(conversation_id);
      stopped.runtime = co_await std::move(summarising);
      co_return Result(std::move(stopped));
    }
  }

  ConversationAgentTurnOutcome outcome{.conversation_id = conversation_id, .turn_id = turn_id};
  // The options and the links wait for one short blocking job after
  // another: they run together on the blocking pool (as send_message's
  // steps do).
  auto preparing = base::run_on_blocking_pool(options_and_links(*this, *row));
  auto options = co_await std::move(preparing);
  if (!options) {
    auto ending = end_turn_without_options(*this, *row, *claim, options.error(), std::nullopt);
    co_await std::move(ending);
    outcome.failed = true;
  } else {
    // The team's content reaches the agent only as the turn's prompt.
    api_types::SendMessageRequest prompt{.content = std::move(request.content),
                                         .files = std::move(request.files),
                                         .inject_skills = std::move(request.inject_skills),
                                         .hidden = false};
    auto running = ConversationTurnOrchestrator::run_user_turn(
        ConversationTurnOrchestrator(*this, task_manager_),
        turn_input(std::move(request.user_id), std::move(*row), std::move(prompt),
                   std::move(*options), std::move(*claim)));
    outcome.failed = (co_await std::move(running)).failure.has_value();
  }
  auto summarising = runtime_summary_for(conversation_id);
  outcome.runtime = co_await std::move(summarising);
  co_return Result(std::move(outcome));
}

}  // namespace quroui::conversation
