// Opening the agent's ACP session: fresh, resumed or rebuilt, and what
// every opening publishes.

#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/agent_internal.h"
#include "quroui_ai_agent/manager/acp/agent_reconcile.h"
#include "quroui_ai_agent/manager/acp/config_option_catalog.h"
#include "quroui_ai_agent/manager/acp/unknown_session.h"
#include "quroui_common/case_convert.h"

namespace quroui::ai_agent {
namespace {

using events::AgentStreamEvent;
using events::EventType;

// `value` with every key in snake_case, as the UI reads session snapshots.
base::Json snake_cased(base::Json value) {
  common::normalize_keys_to_snake_case(value);
  return value;
}

// The resume option of a "session/new" that continues `session_id`.
base::Json resume_meta(const std::string& session_id) {
  return base::Json{{"claudeCode", {{"options", {{"resume", session_id}}}}}};
}

// The snapshot events of `session`, in the order they are sent.
std::vector<AgentStreamEvent> snapshot_events(const AcpSession& session) {
  std::vector<AgentStreamEvent> out;
  const auto& advertised = session.advertised;
  if (advertised.models) {
    out.push_back(AgentStreamEvent::make<EventType::AcpModelInfo>(
        snake_cased(base::to_value(model_info_payload(*advertised.models)))));
  }
  if (advertised.modes) {
    out.push_back(AgentStreamEvent::make<EventType::AcpModeInfo>(
        snake_cased(base::to_value(*advertised.modes))));
  }
  if (advertised.config_options) {
    base::Json payload = base::Json::object();
    payload["config_options"] = base::to_value(*advertised.config_options);
    out.push_back(AgentStreamEvent::make<EventType::AcpConfigOption>(snake_cased(payload)));
  }
  if (advertised.commands) {
    out.push_back(AgentStreamEvent::make<EventType::AvailableCommands>(
        {snake_cased(base::to_value(*advertised.commands))}));
  }
  return out;
}

// Applies what an opening answer advertised, in the order models, modes,
// options.
template <class Response>
void apply_opening_answer(AcpSession& session, const Response& response) {
  if (response.models) session.apply_advertised_models(*response.models);
  if (response.modes) session.apply_advertised_modes(*response.modes);
  if (response.config_options)
    session.apply_advertised_config_options(response.config_options->items);
}

// Before a session is opened in this process (fresh, resumed, loaded or
// adopted): the mode last seen belonged to another process or session, and
// agents start a session they load or resume in their default mode, not
// in the one it last ran in. Only this opening's answer says which mode
// the session is in; until one does, the chosen mode is sent again.
base::Task<void> forget_observed_mode(AcpSessionCore& core) {
  auto session = co_await core.session.write();
  session->forget_observed_mode();
}

}  // namespace

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::ensure_session_opened() {
  base::log::debug(kAcpAgentTarget, "Ensuring ACP session is opened",
                   {{"conversation_id", params_->conversation_id}});
  auto locking = session_open_lock_.lock();
  auto open_guard = co_await std::move(locking);

  std::optional<std::string> stored_id;
  bool opened = false;
  {
    auto session = co_await core_->session.read();
    stored_id = session->session_id;
    opened = session->opened;
  }

  if (!opened) {
    auto settling = settle_project_settings(true, params_->unattended);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
  }

  std::string session_id;
  if (!stored_id) {
    auto opening = open_session_new();
    auto result = co_await std::move(opening);
    (void)count_folder_start();
    if (!result) co_return std::unexpected(std::move(result.error()));
    session_id = std::move(*result);
  } else if (!opened) {
    auto resuming = open_session_resume(*stored_id);
    auto result = co_await std::move(resuming);
    (void)count_folder_start();
    if (!result) co_return std::unexpected(std::move(result.error()));
    session_id = std::move(*result);
  } else {
    session_id = std::move(*stored_id);
  }

  {
    auto session = co_await core_->session.write();
    session->mark_opened();
    co_await commit_session_changes(*session, core_->session_event_tx);
  }
  co_return session_id;
}

base::Task<std::expected<void, AgentError>> AcpAgentManager::warmup_session() {
  const std::string& conversation_id = params_->conversation_id;
  base::log::info(kAcpAgentTarget, "Warming up ACP session",
                  {{"conversation_id", conversation_id}});
  {
    // A question for the user waits for the first turn, when the agent is
    // the conversation's and its questions can be seen and answered.
    auto locking = session_open_lock_.lock();
    auto open_guard = co_await std::move(locking);
    auto settling = settle_project_settings(false, params_->unattended);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (!*settled) {
      base::log::info(kAcpAgentTarget, "ACP session opens with the first turn, which asks first",
                      {{"conversation_id", conversation_id}});
      co_return std::expected<void, AgentError>{};
    }
  }
  auto opening = ensure_session_opened();
  auto opened = co_await std::move(opening);
  if (!opened) {
    auto telling = opening_failure(std::move(opened.error()));
    AgentError error = co_await std::move(telling);
    base::log::warn(kAcpAgentTarget, "ACP session warmup failed",
                    {{"conversation_id", conversation_id}, {"error", error.to_string()}});
    co_return std::unexpected(std::move(error));
  }
  base::log::info(kAcpAgentTarget, "ACP session warmed up", {{"conversation_id", conversation_id}});
  co_return std::expected<void, AgentError>{};
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::open_session_new() {
  co_await forget_observed_mode(*core_);
  acp::NewSessionRequest request = params_->new_session_request();
  request.meta = opening_meta(std::move(request.meta));
  auto sending = core_->connection->new_session(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(AgentError::acp(std::move(response.error())));
  const std::string session_id = response->session_id;
  {
    auto session = co_await core_->session.write();
    apply_opening_answer(*session, *response);
    session->set_fresh_session_id(session_id);
    session->prelude_pending = true;
    if (!counted_folder_.empty()) session->folder_starts_at_open = count_folder_start();
    co_await commit_session_changes(*session, core_->session_event_tx);
  }
  co_await emit_snapshot_events();
  auto assigning = runtime_.send(AgentStreamEvent::session_assigned(session_id));
  co_await std::move(assigning);

  auto reconciling = reconcile_session(*core_, session_id);
  auto reconciled = co_await std::move(reconciling);
  if (!reconciled) co_return std::unexpected(AgentError::acp(std::move(reconciled.error())));
  co_return session_id;
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::open_session_resume(
    std::string stored_id) {
  if (params_->agent.behavior_policy.session_load_via_meta_field) {
    auto resuming = open_session_resume_via_meta(std::move(stored_id));
    co_return co_await std::move(resuming);
  }

  co_await forget_observed_mode(*core_);
  bool load_supported = false;
  bool opened_here = false;
  {
    auto session = co_await core_->session.read();
    load_supported =
        session->advertised.capabilities && session->advertised.capabilities->load_session;
    // An id never stored is one this process opened (open_session_new).
    opened_here = session->session_id == stored_id && session->session_id_unsaved;
  }

  if (!load_supported && !opened_here) {
    // An agent without "session/load" knows only the sessions its own
    // process opened: the stored one is gone with the process that had it
    // (an agent built like the ACP SDK's example refuses every prompt for
    // it). A fresh session carries on.
    base::log::info(
        kAcpAgentTarget, "open_session_resume: agent cannot load sessions; opening a new session",
        {{"conversation_id", params_->conversation_id}, {"stale_session_id", stored_id}});
    auto replacing = replace_session(std::move(stored_id));
    co_return co_await std::move(replacing);
  }

  if (load_supported) {
    acp::LoadSessionRequest request = params_->load_session_request(stored_id);
    request.meta = opening_meta(std::move(request.meta));
    auto loading = core_->connection->load_session(std::move(request));
    auto response = co_await std::move(loading);
    if (!response) {
      auto failing = resume_failed(stored_id, std::move(response.error()));
      co_return co_await std::move(failing);
    }
    auto session = co_await core_->session.write();
    apply_opening_answer(*session, *response);
    session->set_session_id(stored_id);
    co_await commit_session_changes(*session, core_->session_event_tx);
  } else {
    // The process's own session, whose opening did not finish (its
    // reconciliation failed): adopted as it is.
    auto session = co_await core_->session.write();
    session->set_session_id(stored_id);
    co_await commit_session_changes(*session, core_->session_event_tx);
  }
  co_await emit_snapshot_events();
  auto finishing = finish_resume(std::move(stored_id));
  co_return co_await std::move(finishing);
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::open_session_resume_via_meta(
    std::string stored_id) {
  co_await forget_observed_mode(*core_);
  acp::NewSessionRequest request = params_->new_session_request();
  request.meta = opening_meta(resume_meta(stored_id));
  auto sending = core_->connection->new_session(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    auto failing = resume_failed(stored_id, std::move(response.error()));
    co_return co_await std::move(failing);
  }
  const std::string returned_id = response->session_id;
  {
    auto session = co_await core_->session.write();
    apply_opening_answer(*session, *response);
    if (returned_id != stored_id) session->clear_session_id();
    session->set_session_id(returned_id);
    co_await commit_session_changes(*session, core_->session_event_tx);
  }
  co_await emit_snapshot_events();
  if (returned_id != stored_id) {
    auto assigning = runtime_.send(AgentStreamEvent::session_assigned(returned_id));
    co_await std::move(assigning);
  }
  auto finishing = finish_resume(returned_id);
  co_return co_await std::move(finishing);
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::finish_resume(
    std::string session_id) {
  auto reconciling = reconcile_session(*core_, session_id);
  auto reconciled = co_await std::move(reconciling);
  if (reconciled) co_return session_id;
  auto failing = resume_failed(std::move(session_id), std::move(reconciled.error()));
  co_return co_await std::move(failing);
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::resume_failed(
    std::string stale_id, AcpError error) {
  // An agent names an unknown session in its own words. A session that
  // never completed a turn may be unknown to the agent whatever it answers,
  // so any answer of a live agent counts. Every other failure stays the
  // error it is.
  bool never_completed = false;
  {
    auto session = co_await core_->session.read();
    never_completed = session->session_id_unsaved && session->session_id == stale_id;
  }
  const bool agent_answered = core_->connection->ensure_connected().has_value();
  // A load whose replay holds a line too long to read fails the same way
  // every time: the session cannot be resumed from here.
  const bool unreadable = error.kind() == AcpError::Kind::LineTooLong;
  if (!answers_unknown_session(error) && !unreadable && !(never_completed && agent_answered)) {
    co_return std::unexpected(AgentError::acp(std::move(error)));
  }
  auto rebuilding = rebuild_after_session_not_found(std::move(stale_id), std::move(error));
  co_return co_await std::move(rebuilding);
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::rebuild_after_session_not_found(
    std::string stale_id, AcpError error) {
  base::log::warn(kAcpAgentTarget,
                  "open_session_resume: stale session id rejected by CLI; rebuilding via "
                  "session/new",
                  {{"conversation_id", params_->conversation_id},
                   {"stale_session_id", stale_id},
                   {"error", error.to_string()}});
  auto replacing = replace_session(std::move(stale_id));
  co_return co_await std::move(replacing);
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::replace_session(
    std::string stale_id) {
  {
    auto session = co_await core_->session.write();
    if (session->session_id == stale_id) {
      session->drop_unresumable_session();
    } else {
      session->clear_session_id();
    }
    co_await commit_session_changes(*session, core_->session_event_tx);
  }
  auto opening = open_session_new();
  co_return co_await std::move(opening);
}

std::uint64_t AcpAgentManager::count_folder_start() {
  if (counted_folder_.empty()) return 0;
  auto& starts = *options_.gemini_folder_starts;
  if (std::exchange(folder_start_counted_, true)) return starts.starts(counted_folder_);
  return starts.record_start(counted_folder_);
}

base::Task<std::expected<std::string, AgentError>> AcpAgentManager::reopen_if_neighbour_started(
    std::string session_id) {
  if (counted_folder_.empty()) co_return session_id;
  auto locking = session_open_lock_.lock();
  auto open_guard = co_await std::move(locking);
  {
    auto session = co_await core_->session.write();
    const auto at_open = session->folder_starts_at_open;
    if (session->session_id != session_id || !at_open ||
        *at_open == options_.gemini_folder_starts->starts(counted_folder_)) {
      co_return session_id;
    }
    base::log::info(kAcpAgentTarget,
                    "Another agent process started in the folder before the session's first "
                    "prompt; opening a fresh session in its place",
                    {{"conversation_id", params_->conversation_id},
                     {"session_id", session_id},
                     {"folder", counted_folder_}});
    session->clear_session_id();
    co_await commit_session_changes(*session, core_->session_event_tx);
  }
  auto opening = open_session_new();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  {
    auto session = co_await core_->session.write();
    session->mark_opened();
    co_await commit_session_changes(*session, core_->session_event_tx);
  }
  co_return std::move(*opened);
}

base::Task<void> AcpAgentManager::emit_snapshot_events() {
  auto session = co_await core_->session.read();
  for (auto& event : snapshot_events(*session)) {
    auto sending = runtime_.send(std::move(event));
    co_await std::move(sending);
  }
}

}  // namespace quroui::ai_agent
