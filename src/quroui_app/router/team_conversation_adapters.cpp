#include "quroui_app/router/team_conversation_adapters.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <utility>

#include "base/logging.h"
#include "base/oneshot.h"
#include "base/utf8.h"
#include "quroui_api_types/websocket.h"
#include "quroui_conversation/create_workspace.h"

namespace quroui::app::router {
namespace {
namespace team_adapters_impl {

constexpr std::string_view kTeamAdaptersTarget = "quroui_app::router::team_conversation_adapters";

using conversation::ConversationError;
using Kind = ConversationError::Kind;

// The stored extra as JSON; text that does not parse counts as empty.
base::Json parsed_extra_or_empty(const std::string& extra) {
  auto parsed = base::parse_json(extra);
  if (!parsed) return base::Json::object();
  return std::move(parsed->value);
}

// A top-level string member that is not empty, as stored.
std::optional<std::string> non_empty_string(const base::Json& extra, std::string_view key) {
  const std::string* value = base::string_member(extra, key);
  if (!value || value->empty()) return std::nullopt;
  return *value;
}

// The announcement of a stored projected row, keys ascending.
base::Json projected_stream_payload(const db::models::MessageRow& row) {
  base::Json payload = base::Json::object();
  payload["conversation_id"] = row.conversation_id;
  auto content = base::parse_json(row.content);
  payload["data"] = content ? std::move(content->value) : base::Json(row.content);
  payload["hidden"] = row.hidden;
  payload["msg_id"] = row.msg_id.value_or(row.id);
  payload["position"] = row.position ? base::Json(*row.position) : base::Json(nullptr);
  payload["replace"] = true;
  payload["status"] = row.status ? base::Json(*row.status) : base::Json(nullptr);
  payload["type"] = row.type;
  return payload;
}

// One attempt of a team turn, shared by the caller, the claim callback and
// the attempt itself, which runs apart from the caller's cancellation.
struct DetachedTeamTurn {
  std::mutex mu;
  std::optional<std::string> turn_id;  // once claimed
  bool abandoned = false;              // the caller was cancelled
};

using DoorTurnResult = conversation::ConversationResult<conversation::ConversationAgentTurnOutcome>;

base::Task<void> run_detached_door_turn(conversation::ConversationService conversations,
                                        conversation::ConversationAgentTurnRequest request,
                                        base::OneshotSender<DoorTurnResult> answer) {
  auto running = conversations.run_agent_turn(std::move(request));
  auto answered = co_await std::move(running);
  (void)answer.send(std::move(answered));
}

base::Task<void> cancel_detached_door_turn(conversation::ConversationService conversations,
                                           std::string user_id, std::string conversation_id,
                                           std::string turn_id,
                                           std::shared_ptr<ai_agent::IWorkerTaskManager> tasks) {
  auto cancelling = conversations.cancel(user_id, conversation_id, turn_id, std::move(tasks));
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) {
    base::log::warn(kTeamAdaptersTarget, "team conversation turn cancel after abort failed",
                    {{"conversation_id", conversation_id},
                     {"turn_id", turn_id},
                     {"error", cancelled.error().to_string()}});
  }
}

base::Task<bool> current_coroutine_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace team_adapters_impl
}  // namespace

team::AgentTurnExecutionError map_conversation_turn_error(conversation::ConversationError error) {
  using namespace team_adapters_impl;
  if (error.kind() == Kind::Busy) return team::AgentTurnExecutionError::skipped(error.reason());
  return team::AgentTurnExecutionError::failed(error.to_string());
}

team::TeamError team_error_from_conversation(const conversation::ConversationError& error) {
  using namespace team_adapters_impl;
  switch (error.kind()) {
    case Kind::NotFound:
      return team::TeamError::InvalidRequest(fmt::format("conversation not found: {}", error.id()));
    case Kind::NotFoundReason:
      return team::TeamError::InvalidRequest(error.reason());
    case Kind::Forbidden:
      return team::TeamError::Forbidden(error.reason());
    case Kind::WorkspacePathUnavailable:
      return team::TeamError::WorkspacePathUnavailable(error.reason());
    case Kind::WorkspacePathRuntimeUnavailable:
      return team::TeamError::WorkspacePathRuntimeUnavailable(error.reason());
    case Kind::Acp:
      // The agent's own words (an exit at start, its error) say why.
      if (const auto& source = error.source()) {
        return team::TeamError::InvalidRequest(source->to_string());
      }
      return team::TeamError::InvalidRequest(error.to_string());
    default:
      return team::TeamError::InvalidRequest(error.to_string());
  }
}

TeamConversationAdapters::TeamConversationAdapters(
    conversation::ConversationService conversations,
    std::shared_ptr<db::IAcpSessionRepository> acp_sessions,
    std::shared_ptr<db::IConversationRepository> conversation_repo,
    std::shared_ptr<realtime::EventBroadcaster> events,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager)
    : conversations_(std::move(conversations)),
      acp_sessions_(std::move(acp_sessions)),
      conversation_repo_(std::move(conversation_repo)),
      events_(std::move(events)),
      task_manager_(std::move(task_manager)) {}

// --- turns -------------------------------------------------------------------------

base::Task<team::AgentTurnResult<team::AgentTurnOutcome>> TeamConversationAdapters::run_agent_turn(
    team::AgentTurnRequest request) {
  using namespace team_adapters_impl;
  using Result = team::AgentTurnResult<team::AgentTurnOutcome>;
  const std::string team_run_id = request.team_run_id.value_or("");
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Every attempt reports its claim here; the team's hook is asked only
    // while the caller still waits, and only for a run's turn.
    auto attempt_state = std::make_shared<DetachedTeamTurn>();
    auto on_claimed = std::make_shared<const conversation::TurnClaimedCallback>(
        [attempt_state, started = request.team_run_id ? request.on_turn_started : nullptr,
         team_run_id, slot_id = request.slot_id,
         role = request.role](std::string conversation_id,
                              std::string turn_id) -> base::Task<conversation::TurnClaimedAnswer> {
          {
            std::lock_guard lock(attempt_state->mu);
            attempt_state->turn_id = turn_id;
            if (attempt_state->abandoned) co_return conversation::TurnClaimedAnswer::Stop;
          }
          if (!started) co_return conversation::TurnClaimedAnswer::GoOn;
          auto telling =
              (*started)(team::AgentTurnStarted{.team_run_id = team_run_id,
                                                .slot_id = slot_id,
                                                .conversation_id = std::move(conversation_id),
                                                .turn_id = std::move(turn_id),
                                                .role = role});
          const team::TurnStartAnswer answer = co_await std::move(telling);
          co_return answer == team::TurnStartAnswer::Stop ? conversation::TurnClaimedAnswer::Stop
                                                          : conversation::TurnClaimedAnswer::GoOn;
        });
    conversation::ConversationAgentTurnRequest attempt{.user_id = request.user_id,
                                                       .conversation_id = request.conversation_id,
                                                       .content = request.content,
                                                       .files = request.files,
                                                       .inject_skills = {},
                                                       .on_turn_claimed = on_claimed};
    // The conversation's turn runs apart from the caller's cancellation: a
    // turn cut off inside the service would keep its claim and never send
    // its end. A cancelled caller (a removed or shut down slot loop) asks the
    // claimed turn to stop instead, or stops it at its claim, and leaves it
    // to end by itself.
    auto [answer_tx, answer_rx] = base::oneshot<DoorTurnResult>();
    boost::asio::co_spawn(
        executor, run_detached_door_turn(conversations_, std::move(attempt), std::move(answer_tx)),
        boost::asio::detached);
    auto receiving = answer_rx.recv();
    auto received = co_await std::move(receiving);
    if (!received) {
      std::optional<std::string> claimed;
      {
        std::lock_guard lock(attempt_state->mu);
        attempt_state->abandoned = true;
        claimed = attempt_state->turn_id;
      }
      base::log::info(kTeamAdaptersTarget, "team conversation turn abandoned by its caller",
                      {{"conversation_id", request.conversation_id},
                       {"team_run_id", team_run_id},
                       {"slot_id", request.slot_id},
                       {"turn_id", claimed.value_or("")}});
      if (claimed) {
        boost::asio::co_spawn(
            executor,
            cancel_detached_door_turn(conversations_, request.user_id, request.conversation_id,
                                      *claimed, task_manager_),
            boost::asio::detached);
      }
      co_return Result(
          std::unexpected(team::AgentTurnExecutionError::skipped("team turn cancelled")));
    }
    DoorTurnResult answered = std::move(*received);
    if (answered) {
      team::AgentTurnOutcome outcome{.conversation_id = std::move(answered->conversation_id),
                                     .turn_id = std::move(answered->turn_id),
                                     .runtime = std::move(answered->runtime),
                                     .status = answered->failed ? team::AgentTurnStatus::Failed
                                                                : team::AgentTurnStatus::Completed,
                                     .stopped_before_start = answered->stopped};
      co_return Result(std::move(outcome));
    }
    const ConversationError& error = answered.error();
    if (error.kind() != Kind::Busy || error.reason().find("already running") == std::string::npos) {
      co_return Result(std::unexpected(map_conversation_turn_error(answered.error())));
    }
    // Another turn (a user's, a scheduled one) holds the conversation: wait
    // for its release without holding anything, then claim again. The wait
    // has no limit of its own; the other turn ends (or its cancel watchdog,
    // a deletion or the shutdown ends it), or the slot loop is cancelled.
    base::log::info(kTeamAdaptersTarget,
                    "team conversation turn waiting for active conversation turn to release",
                    {{"conversation_id", request.conversation_id},
                     {"team_run_id", team_run_id},
                     {"slot_id", request.slot_id}});
    auto waiting = conversations_.runtime_state()->wait_until_unclaimed(request.conversation_id);
    co_await std::move(waiting);
    auto checking = current_coroutine_cancelled();
    if (co_await std::move(checking)) {
      co_return Result(std::unexpected(
          team::AgentTurnExecutionError::skipped("team turn wait for the conversation cancelled")));
    }
    base::log::info(kTeamAdaptersTarget,
                    "team conversation turn retrying after active conversation turn released",
                    {{"conversation_id", request.conversation_id},
                     {"team_run_id", team_run_id},
                     {"slot_id", request.slot_id}});
  }
}

base::Task<team::AgentTurnResult<void>> TeamConversationAdapters::cancel_agent_turn(
    std::string user_id, std::string conversation_id, std::string turn_id) {
  auto cancelling = conversations_.cancel(std::move(user_id), std::move(conversation_id),
                                          std::move(turn_id), task_manager_);
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) {
    co_return team::AgentTurnResult<void>(
        std::unexpected(map_conversation_turn_error(std::move(cancelled.error()))));
  }
  co_return team::AgentTurnResult<void>{};
}

// --- lookup ------------------------------------------------------------------------

base::Task<team::TeamResult<std::optional<team::TeamConversationBindingLookup>>>
TeamConversationAdapters::lookup_team_binding_by_conversation(std::string conversation_id) {
  using namespace team_adapters_impl;
  using Result = team::TeamResult<std::optional<team::TeamConversationBindingLookup>>;
  auto reading = conversation_repo_->get(std::move(conversation_id));
  auto row = co_await std::move(reading);
  if (!row) co_return Result(std::unexpected(team::TeamError::Database(std::move(row.error()))));
  if (!*row) co_return Result(std::nullopt);
  const base::Json extra = parsed_extra_or_empty((*row)->extra);
  co_return Result(
      team::TeamConversationBindingLookup{.conversation_id = (*row)->id,
                                          .user_id = (*row)->user_id,
                                          .team_id = non_empty_string(extra, "teamId"),
                                          .slot_id = non_empty_string(extra, "slot_id"),
                                          .role = non_empty_string(extra, "role")});
}

// --- provisioning ------------------------------------------------------------------

base::Task<team::TeamResult<std::pair<std::string, std::string>>>
TeamConversationAdapters::create_team_conversation(team::TeamConversationCreateRequest request) {
  using namespace team_adapters_impl;
  using Result = team::TeamResult<std::pair<std::string, std::string>>;
  api_types::CreateConversationRequest create{.type = request.agent_type,
                                              .name = std::move(request.name),
                                              .model = std::move(request.model),
                                              .assistant = std::nullopt,
                                              .source = std::nullopt,
                                              .channel_chat_id = std::nullopt,
                                              .extra = std::move(request.extra)};
  auto creating = conversations_.create(std::move(create), std::move(request.user_id));
  auto created = co_await std::move(creating);
  if (!created) {
    const ConversationError& error = created.error();
    if (error.kind() == Kind::WorkspacePathUnavailable ||
        error.kind() == Kind::WorkspacePathRuntimeUnavailable) {
      co_return Result(std::unexpected(team_error_from_conversation(error)));
    }
    co_return Result(std::unexpected(team::TeamError::InvalidRequest(
        fmt::format("failed to create conversation: {}", error.to_string()))));
  }
  const std::string* workspace = base::string_member(created->extra, "workspace");
  if (!workspace || base::trim_unicode(*workspace).empty()) {
    co_return Result(std::unexpected(
        team::TeamError::InvalidRequest("created team conversation did not resolve a workspace")));
  }
  co_return Result(std::pair{std::move(created->id), *workspace});
}

base::Task<team::TeamResult<void>> TeamConversationAdapters::adopt_team_conversation(
    team::TeamConversationAdoptRequest request) {
  using namespace team_adapters_impl;
  using Result = team::TeamResult<void>;
  // update_extra has no owner check: another user's conversation reads as
  // missing here, before anything is merged.
  auto reading = conversation_repo_->get(request.conversation_id);
  auto row = co_await std::move(reading);
  if (!row) co_return Result(std::unexpected(team::TeamError::Database(std::move(row.error()))));
  if (!*row || (*row)->user_id != request.user_id) {
    co_return Result(std::unexpected(team_error_from_conversation(
        conversation::ConversationError::not_found(request.conversation_id))));
  }
  // The agent the member would run (the team's choice, else the
  // conversation's own) must still exist: a deleted one never starts.
  std::optional<std::string> agent_id = non_empty_string(request.extra, "agent_id");
  if (!agent_id) agent_id = non_empty_string(parsed_extra_or_empty((*row)->extra), "agent_id");
  if (agent_id && conversations_.agent_metadata_repo()) {
    auto looking = conversations_.agent_metadata_repo()->get(*agent_id);
    auto agent = co_await std::move(looking);
    if (!agent) {
      co_return Result(std::unexpected(team::TeamError::Database(std::move(agent.error()))));
    }
    if (!*agent) {
      co_return Result(std::unexpected(team::TeamError::InvalidRequest(fmt::format(
          "conversation {} cannot join the team: its agent {} no longer exists; choose another "
          "agent for this member",
          request.conversation_id, *agent_id))));
    }
  }
  auto merging = conversations_.update_extra(request.conversation_id, std::move(request.extra));
  auto merged = co_await std::move(merging);
  if (!merged) co_return Result(std::unexpected(team_error_from_conversation(merged.error())));
  base::Json payload = base::Json::object();
  payload["action"] = "updated";
  payload["conversation_id"] = request.conversation_id;
  events_->broadcast(api_types::WsMessage::make("conversation.listChanged", std::move(payload)));
  co_return Result{};
}

base::Task<team::TeamResult<std::optional<base::Json>>>
TeamConversationAdapters::conversation_extra(std::string conversation_id) {
  using namespace team_adapters_impl;
  using Result = team::TeamResult<std::optional<base::Json>>;
  auto reading = conversation_repo_->get(std::move(conversation_id));
  auto row = co_await std::move(reading);
  if (!row) co_return Result(std::unexpected(team::TeamError::Database(std::move(row.error()))));
  if (!*row) co_return Result(std::nullopt);
  co_return Result(parsed_extra_or_empty((*row)->extra));
}

base::Task<team::TeamResult<std::optional<std::string>>>
TeamConversationAdapters::conversation_workspace(std::string conversation_id) {
  using namespace team_adapters_impl;
  using Result = team::TeamResult<std::optional<std::string>>;
  auto reading = conversation_repo_->get(std::move(conversation_id));
  auto row = co_await std::move(reading);
  if (!row) co_return Result(std::unexpected(team::TeamError::Database(std::move(row.error()))));
  if (!*row) co_return Result(std::nullopt);
  const base::Json extra = parsed_extra_or_empty((*row)->extra);
  const std::string* workspace = base::string_member(extra, "workspace");
  if (!workspace) co_return Result(std::nullopt);
  const std::string_view trimmed = base::trim_unicode(*workspace);
  if (trimmed.empty()) co_return Result(std::nullopt);
  co_return Result(std::string(trimmed));
}

base::Task<team::TeamResult<std::string>> TeamConversationAdapters::create_team_temp_workspace(
    std::string id) {
  auto made = conversation::create_team_temp_workspace(conversations_.workspace_root(), id);
  if (!made) co_return std::unexpected(team_error_from_conversation(made.error()));
  co_return std::move(*made);
}

base::Task<team::TeamResult<void>> TeamConversationAdapters::patch_runtime_config(
    std::string conversation_id, base::Json patch) {
  auto merging = conversations_.update_extra(std::move(conversation_id), std::move(patch));
  auto merged = co_await std::move(merging);
  if (!merged) co_return std::unexpected(team_error_from_conversation(merged.error()));
  co_return team::TeamResult<void>{};
}

base::Task<team::TeamResult<void>> TeamConversationAdapters::save_acp_runtime_mode(
    std::string conversation_id, std::string mode_id) {
  db::PersistedSessionStateUpdate update;
  update.current_mode_id = std::move(mode_id);
  auto saving = acp_sessions_->save_runtime_state(std::move(conversation_id), std::move(update));
  auto saved = co_await std::move(saving);
  if (!saved) {
    co_return std::unexpected(
        team_error_from_conversation(conversation::ConversationError::internal(
            fmt::format("Failed to persist runtime mode: {}", saved.error().message()))));
  }
  co_return team::TeamResult<void>{};
}

base::Task<team::TeamResult<void>> TeamConversationAdapters::warmup_agent_process(
    std::string user_id, std::string conversation_id,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) {
  auto warming = conversations_.warmup(std::move(user_id), std::move(conversation_id),
                                       std::move(task_manager));
  auto warmed = co_await std::move(warming);
  if (!warmed) co_return std::unexpected(team_error_from_conversation(warmed.error()));
  co_return team::TeamResult<void>{};
}

base::Task<team::TeamResult<void>> TeamConversationAdapters::delete_team_conversation(
    std::string user_id, std::string conversation_id) {
  auto removing = conversations_.remove(std::move(conversation_id), std::move(user_id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(team_error_from_conversation(removed.error()));
  co_return team::TeamResult<void>{};
}

// --- projection store --------------------------------------------------------------

std::string TeamConversationAdapters::mint_message_id() {
  return conversation::ConversationService::mint_msg_id();
}

base::Task<team::TeamResult<std::optional<db::models::MessageRow>>>
TeamConversationAdapters::find_projected_message(std::string conversation_id,
                                                 std::string message_id, std::string message_type) {
  auto reading = conversation_repo_->get_message_by_msg_id(
      std::move(conversation_id), std::move(message_id), std::move(message_type));
  auto found = co_await std::move(reading);
  if (!found) co_return std::unexpected(team::TeamError::Database(std::move(found.error())));
  co_return std::move(*found);
}

base::Task<team::TeamResult<void>> TeamConversationAdapters::insert_projected_message(
    db::models::MessageRow row) {
  using namespace team_adapters_impl;
  auto inserting = conversation_repo_->insert_message(row);
  auto inserted = co_await std::move(inserting);
  if (!inserted) {
    co_return std::unexpected(
        team_error_from_conversation(conversation::ConversationError::from_db(inserted.error())));
  }
  conversations_.broadcaster()->broadcast(
      api_types::WsMessage::make("message.stream", projected_stream_payload(row)));
  co_return team::TeamResult<void>{};
}

}  // namespace quroui::app::router
