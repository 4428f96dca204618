// Recovery after a prompt cycle of an ACP agent ended in an error: the
// agent is stopped and taken out of the task manager, and a model the
// agent reported as unknown is forgotten, both where the ACP session
// remembers it and where the conversation seeds it (extra.current_model_id),
// so that the next agent is not built with it again.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/logging.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/stream_relay.h"

namespace quroui::conversation {
namespace {
namespace acp_recovery {

constexpr std::string_view kTarget = "quroui_conversation::acp_error_recovery";
constexpr common::AgentKillReason kReason = common::AgentKillReason::AgentErrorRecovery;

std::string code_text(const std::optional<api_types::AgentErrorCode>& code) {
  return code ? std::string(base::wire_name(*code)) : std::string("none");
}

std::string_view retryable_text(const std::optional<bool>& retryable) {
  if (!retryable) return "none";
  return *retryable ? "true" : "false";
}

std::string model_text(const std::optional<std::string>& model) {
  return model ? *model : std::string("none");
}

bool is_model_not_found(const std::optional<api_types::AgentErrorCode>& code) {
  return code == api_types::AgentErrorCode::UserLlmProviderModelNotFound;
}

// The recorded selections `stored` without the one of the option "model";
// none when they hold no such selection.
std::optional<std::string> without_model_selection(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto parsed = base::parse_json(*stored);
  if (!parsed || !parsed->value.is_object() || !parsed->value.contains("model")) {
    return std::nullopt;
  }
  parsed->value.erase("model");
  return base::dump_compact(parsed->value);
}

// What the read-modify-write of the conversation's extra came to.
struct SeedClear {
  enum class Kind {
    Refused,      // the write gate said no (it logged that itself)
    LoadFailed,   // reading the row failed
    Missing,      // no row
    InvalidJson,  // extra is not JSON
    NotAnObject,  // extra is JSON of another shape
    NoSeed,       // extra has no current_model_id: nothing to do
    SerializeFailed,
    UpdateFailed,
    Cleared,
  };
  Kind kind = Kind::Refused;
  std::optional<std::string> previous_model_id;
  bool malformed = false;
  std::string error;
  std::optional<common::ConversationSource> source;
};

// The warning of an extra clean-up that stopped short; empty for the
// outcomes that warn nothing.
std::string_view seed_clear_warning(SeedClear::Kind kind) {
  using Kind = SeedClear::Kind;
  switch (kind) {
    case Kind::LoadFailed:
      return "Failed to load conversation before clearing ACP model seed";
    case Kind::Missing:
      return "Conversation ACP model seed clear skipped because conversation row is missing";
    case Kind::InvalidJson:
      return "Conversation ACP model seed clear skipped because extra JSON is invalid";
    case Kind::NotAnObject:
      return "Conversation ACP model seed clear skipped because extra is not an object";
    case Kind::SerializeFailed:
      return "Failed to serialize conversation extra after clearing ACP model seed";
    case Kind::UpdateFailed:
      return "Failed to clear conversation ACP model seed after model_not_found";
    case Kind::Refused:
    case Kind::NoSeed:
    case Kind::Cleared:
      break;
  }
  return {};
}

SeedClear clear_seed_in(db::ConversationTx& tx, const std::string& conversation_id,
                        const RuntimePersistenceCoordinator& gate) {
  using Kind = SeedClear::Kind;
  SeedClear out;
  if (!gate.allows(conversation_id, RuntimeWriteKind::AcpRecoveryCleanup)) return out;
  auto found = tx.get(conversation_id);
  if (!found) {
    out.kind = Kind::LoadFailed;
    out.error = found.error().message();
    return out;
  }
  if (!*found) {
    out.kind = Kind::Missing;
    return out;
  }
  auto parsed = base::parse_json((*found)->extra);
  if (!parsed) {
    out.kind = Kind::InvalidJson;
    out.error = parsed.error().message;
    return out;
  }
  base::Json extra = std::move(parsed->value);
  if (!extra.is_object()) {
    out.kind = Kind::NotAnObject;
    return out;
  }
  auto seed = extra.find("current_model_id");
  if (seed == extra.end()) {
    out.kind = Kind::NoSeed;
    return out;
  }
  if (seed->is_string()) {
    out.previous_model_id = seed->get<std::string>();
  } else {
    out.malformed = true;
  }
  extra.erase(seed);
  db::ConversationRowUpdate change;
  try {
    change.extra = base::dump_compact(extra);
  } catch (const std::exception& e) {
    out.kind = Kind::SerializeFailed;
    out.error = e.what();
    return out;
  }
  change.updated_at = common::now_ms();
  if (auto written = tx.update(conversation_id, change); !written) {
    out.kind = Kind::UpdateFailed;
    out.error = written.error().message();
    return out;
  }
  if ((*found)->source) {
    out.source = base::from_wire_name<common::ConversationSource>(*(*found)->source);
  }
  out.kind = Kind::Cleared;
  return out;
}

}  // namespace acp_recovery
}  // namespace

base::Task<void> ConversationService::evict_acp_task_after_terminal_error(
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager, std::string conversation_id,
    common::AgentType agent_type, RelayOutcome outcome) const {
  using namespace acp_recovery;
  const std::int64_t started = common::now_ms();
  std::optional<bool> retryable;
  std::optional<api_types::AgentErrorCode> code;
  if (const auto* error = std::get_if<RelayError>(&outcome.kind)) {
    retryable = error->retryable;
    code = error->code;
  }
  const std::string agent_type_name(base::wire_name(agent_type));
  base::log::info(kTarget, "ACP task marked unhealthy after terminal error; evicting task",
                  {{"conversation_id", conversation_id},
                   {"agent_type", agent_type_name},
                   {"error_code", code_text(code)},
                   {"retryable", retryable_text(retryable)},
                   {"reason", common::to_string(kReason)}});
  // What the agent offered stays listed while none runs, so that the user
  // can switch before the next message.
  std::optional<AgentOptionsMemory::Options> options;
  if (task_manager) {
    auto listing = running_agent_options(task_manager, conversation_id);
    options = co_await std::move(listing);
    auto stopping = task_manager->kill_and_wait(conversation_id, kReason);
    co_await std::move(stopping);
  }
  co_await clear_persisted_acp_model_after_model_not_found(conversation_id, code);
  co_await clear_conversation_model_seed_after_model_not_found(conversation_id, code);
  if (options) {
    if (is_model_not_found(code)) {
      auto going_back = return_to_model_before_switch(conversation_id, *options);
      co_await std::move(going_back);
    }
    // Nothing is kept for a conversation deleted while its agent stopped.
    if (!runtime_state_ || !runtime_state_->is_deleting(conversation_id)) {
      options_memory_->keep(conversation_id, std::move(*options));
    }
  }
  const std::int64_t now = common::now_ms();
  const std::uint64_t elapsed = now > started ? static_cast<std::uint64_t>(now - started) : 0;
  base::log::info(kTarget, "ACP task eviction completed after terminal error",
                  {{"conversation_id", conversation_id},
                   {"agent_type", agent_type_name},
                   {"error_code", code_text(code)},
                   {"retryable", retryable_text(retryable)},
                   {"elapsed_ms", elapsed},
                   {"reason", common::to_string(kReason)}});
}

base::Task<void> ConversationService::return_to_model_before_switch(
    const std::string& conversation_id, AgentOptionsMemory::Options& options) const {
  using namespace acp_recovery;
  const std::string option_id = "model";
  auto model = std::find_if(options.begin(), options.end(),
                            [&](const auto& option) { return option.id == option_id; });
  if (model == options.end()) co_return;
  const std::optional<std::string> refused = std::exchange(model->current_value, std::nullopt);
  const std::optional<std::string> before = options_memory_->model_before_switch(conversation_id);
  if (!before || before == refused) co_return;
  auto storing = store_value_for_next_agent(conversation_id, option_id, *before);
  if (!co_await std::move(storing)) co_return;
  model->current_value = *before;
  base::log::info(kTarget, "ACP model set back to the one before the refused switch",
                  {{"conversation_id", conversation_id},
                   {"model_id", *before},
                   {"refused_model_id", model_text(refused)}});
}

base::Task<void> ConversationService::clear_persisted_acp_model_after_model_not_found(
    std::string conversation_id, std::optional<api_types::AgentErrorCode> code) const {
  using namespace acp_recovery;
  if (!is_model_not_found(code)) co_return;
  if (!RuntimePersistenceCoordinator(runtime_state_)
           .allows(conversation_id, RuntimeWriteKind::AcpRecoveryCleanup)) {
    co_return;
  }
  std::optional<std::string> previous;
  db::PersistedSessionStateUpdate change;
  change.current_model_id = base::Patch<std::string>::null();
  auto loaded = co_await acp_session_repo_->load_runtime_state(conversation_id);
  if (!loaded) {
    base::log::warn(kTarget,
                    "Failed to load ACP persisted model before clearing after model_not_found",
                    {{"conversation_id", conversation_id}, {"error", loaded.error().message()}});
  } else if (*loaded) {
    previous = (*loaded)->current_model_id;
    // An agent whose model is one of its options records it among the
    // selections too, and the next session would ask for it again there.
    if (auto selections = without_model_selection((*loaded)->config_selections)) {
      change.config_selections = base::Patch<std::string>(std::move(*selections));
    }
  }
  auto saved = co_await acp_session_repo_->save_runtime_state(conversation_id, std::move(change));
  if (!saved) {
    base::log::warn(kTarget, "Failed to clear ACP persisted model after model_not_found",
                    {{"conversation_id", conversation_id},
                     {"previous_model_id", model_text(previous)},
                     {"error", saved.error().message()},
                     {"error_code", code_text(code)},
                     {"reason", common::to_string(kReason)}});
  } else if (!*saved) {
    base::log::warn(kTarget, "ACP persisted model clear skipped because session row is missing",
                    {{"conversation_id", conversation_id},
                     {"previous_model_id", model_text(previous)},
                     {"error_code", code_text(code)},
                     {"reason", common::to_string(kReason)}});
  } else {
    base::log::info(kTarget, "ACP persisted model cleared after model_not_found",
                    {{"conversation_id", conversation_id},
                     {"previous_model_id", model_text(previous)},
                     {"error_code", code_text(code)},
                     {"reason", common::to_string(kReason)}});
  }
}

base::Task<void> ConversationService::clear_conversation_model_seed_after_model_not_found(
    std::string conversation_id, std::optional<api_types::AgentErrorCode> code) const {
  using namespace acp_recovery;
  using Kind = SeedClear::Kind;
  if (!is_model_not_found(code)) co_return;
  // Read, change and write back in one transaction, so that a write of
  // another key of the same extra landing meanwhile is not lost.
  const RuntimePersistenceCoordinator gate(runtime_state_);
  SeedClear outcome;
  std::function<bool(db::ConversationTx&)> body = [&](db::ConversationTx& tx) {
    outcome = clear_seed_in(tx, conversation_id, gate);
    return outcome.kind == Kind::Cleared;
  };
  auto done = co_await conversation_repo_->write_transaction(std::move(body));
  if (!done) {
    outcome.kind = outcome.kind == Kind::Cleared ? Kind::UpdateFailed : Kind::LoadFailed;
    outcome.error = done.error().message();
  }
  const std::string code_name = code_text(code);
  const std::string_view reason = common::to_string(kReason);
  if (outcome.malformed) {
    base::log::warn(
        kTarget, "Conversation ACP model seed was malformed and will be cleared",
        {{"conversation_id", conversation_id}, {"error_code", code_name}, {"reason", reason}});
  }
  const std::string_view warning = seed_clear_warning(outcome.kind);
  switch (outcome.kind) {
    case Kind::Refused:
    case Kind::NoSeed:
      break;
    case Kind::LoadFailed:
    case Kind::InvalidJson:
      base::log::warn(kTarget, warning,
                      {{"conversation_id", conversation_id},
                       {"error", outcome.error},
                       {"error_code", code_name},
                       {"reason", reason}});
      break;
    case Kind::Missing:
    case Kind::NotAnObject:
      base::log::warn(
          kTarget, warning,
          {{"conversation_id", conversation_id}, {"error_code", code_name}, {"reason", reason}});
      break;
    case Kind::SerializeFailed:
    case Kind::UpdateFailed:
      base::log::warn(kTarget, warning,
                      {{"conversation_id", conversation_id},
                       {"previous_model_id", model_text(outcome.previous_model_id)},
                       {"error", outcome.error},
                       {"error_code", code_name},
                       {"reason", reason}});
      break;
    case Kind::Cleared:
      broadcast_list_changed(conversation_id, "updated", outcome.source);
      base::log::info(kTarget, "Conversation ACP model seed cleared after model_not_found",
                      {{"conversation_id", conversation_id},
                       {"previous_model_id", model_text(outcome.previous_model_id)},
                       {"error_code", code_name},
                       {"reason", reason}});
      break;
  }
}

}  // namespace quroui::conversation
