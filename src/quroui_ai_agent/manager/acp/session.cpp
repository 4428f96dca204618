#include "quroui_ai_agent/manager/acp/session.h"

#include <algorithm>
#include <utility>

#include "base/record.h"
#include "quroui_ai_agent/manager/acp/config_option_catalog.h"
#include "quroui_ai_agent/manager/acp/mode_normalize.h"

namespace quroui::ai_agent {
namespace {

bool usage_differs(const acp::UsageUpdate& a, const acp::UsageUpdate& b) {
  if (a.used != b.used || a.size != b.size || a.meta != b.meta) return true;
  if (a.cost.has_value() != b.cost.has_value()) return true;
  // A cost's own _meta is not part of the usage that is stored.
  return a.cost && (a.cost->amount != b.cost->amount || a.cost->currency != b.cost->currency);
}

// Sets `map[key]` and tells whether that changed it.
bool assign_changed(ConfigSelections& map, const std::string& key, std::string value) {
  auto [it, inserted] = map.try_emplace(key, value);
  if (inserted) return true;
  if (it->second == value) return false;
  it->second = std::move(value);
  return true;
}

bool offers_value(const acp::SessionConfigOption& option, const std::string& value) {
  if (!option.options) return false;
  const auto values = option.options->all();
  return std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.value == value; });
}

// For a mode option, the value that grants full access (by its value or its
// name) when `value` asks for full access the option does not offer by
// that name; `value` itself otherwise.
std::string full_access_value(const acp::SessionConfigOption& option, std::string value) {
  if (!option.options || offers_value(option, value) || !requests_full_access(value)) return value;
  const auto values = option.options->all();
  auto granting = std::find_if(values.begin(), values.end(), [](const auto& v) {
    return grants_full_access(v.value) || grants_full_access(v.name);
  });
  return granting != values.end() ? granting->value : value;
}

// Empties `wanted` when `offered` is not empty and has no item whose id is
// the wanted one; returns what was dropped.
template <class Item, class IdOf>
std::optional<std::string> drop_unoffered(std::optional<std::string>& wanted,
                                          const std::vector<Item>& offered, IdOf id_of) {
  if (!wanted || offered.empty()) return std::nullopt;
  if (std::any_of(offered.begin(), offered.end(),
                  [&](const Item& item) { return id_of(item) == *wanted; })) {
    return std::nullopt;
  }
  return std::exchange(wanted, std::nullopt);
}

}  // namespace

std::vector<std::string_view> seed_fallback_option_ids(std::string_view category) {
  if (category == kCategoryMode) return {"mode", "modes"};
  if (category == kCategoryModel) return {"model", "models"};
  if (category == kCategoryThoughtLevel) {
    return {"thought_level", "reasoning_effort", "effort", "thinking_budget", "thinking"};
  }
  return {};
}

std::string category_debug_name(std::string_view category) {
  if (category == kCategoryMode) return "Mode";
  if (category == kCategoryModel) return "Model";
  if (category == kCategoryThoughtLevel) return "ThoughtLevel";
  // A JSON string literal escapes what a debug rendering escapes: quotes,
  // backslashes and control characters.
  return "Other(" +
         base::Json(std::string(category))
             .dump(-1, ' ', false, base::Json::error_handler_t::replace) +
         ")";
}

void AcpSession::mark_opened() {
  if (opened) return;
  opened = true;
  queue(AcpSessionEvent::opened());
}

void AcpSession::set_session_id(std::string id) {
  if (session_id) return;
  session_id = id;
  queue(AcpSessionEvent::session_id_assigned(std::move(id)));
}

void AcpSession::set_fresh_session_id(std::string id) {
  if (session_id) return;
  session_id = std::move(id);
  session_id_unsaved = true;
}

void AcpSession::mark_turn_completed() {
  if (!session_id || !session_id_unsaved) return;
  session_id_unsaved = false;
  queue(AcpSessionEvent::session_id_assigned(*session_id));
}

void AcpSession::clear_session_id() {
  session_id.reset();
  session_id_unsaved = false;
  opened = false;
  folder_starts_at_open.reset();
  last_close_reason.reset();
}

void AcpSession::drop_unresumable_session() {
  if (session_id && !session_id_unsaved) memory_lost_notice_pending = true;
  clear_session_id();
}

void AcpSession::preload_persisted(const PersistedSessionState& state) {
  if (state.current_mode_id) {
    advertised.modes = acp::SessionModeState{*state.current_mode_id, {}, {}};
    observed.mode = state.current_mode_id;
  }
  if (state.current_model_id) {
    advertised.models = acp::SessionModelState{*state.current_model_id, {}, {}};
    observed.model = state.current_model_id;
  }
  if (!state.config_selections.empty()) observed.config = state.config_selections;
  if (state.context_usage) advertised.context_usage = state.context_usage;
}

void AcpSession::apply_advertised_capabilities(acp::AgentCapabilities capabilities) {
  advertised.capabilities = std::move(capabilities);
}

void AcpSession::apply_advertised_auth_methods(std::vector<acp::AuthMethod> methods) {
  advertised.auth_methods = std::move(methods);
}

void AcpSession::apply_advertised_commands(std::vector<acp::AvailableCommand> commands) {
  advertised.commands = std::move(commands);
}

void AcpSession::apply_advertised_modes(acp::SessionModeState state) {
  const bool changed = observed.mode != state.current_mode_id;
  observed.mode = state.current_mode_id;
  std::string current = state.current_mode_id;
  advertised.modes = std::move(state);
  if (changed) queue(AcpSessionEvent::observed_mode_changed(std::move(current)));
}

void AcpSession::apply_advertised_models(acp::SessionModelState state) {
  const bool changed = observed.model != state.current_model_id;
  observed.model = state.current_model_id;
  std::string current = state.current_model_id;
  advertised.models = std::move(state);
  if (changed) queue(AcpSessionEvent::observed_model_changed(std::move(current)));
}

void AcpSession::apply_advertised_config_options(std::vector<acp::SessionConfigOption> incoming) {
  auto merged = merge_config_options(advertised.config_options, std::move(incoming));
  if (auto modes = derive_modes_from_config_options(merged)) apply_advertised_modes(*modes);
  if (auto models = derive_models_from_config_options(merged)) {
    // The model the user chose stays current while the agent still offers
    // it, so that an option update about something else does not undo it.
    const auto& wanted = desired.model;
    const bool offered =
        wanted &&
        std::any_of(models->available_models.items.begin(), models->available_models.items.end(),
                    [&](const auto& m) { return m.model_id == *wanted; });
    if (offered && *wanted != models->current_model_id) models->current_model_id = *wanted;
    apply_advertised_models(std::move(*models));
  }
  bool changed = false;
  for (const auto& option : merged) {
    changed |= assign_changed(observed.config, option.id, option.current_value_text().value_or(""));
  }
  advertised.config_options = std::move(merged);
  if (changed) queue(AcpSessionEvent::observed_config_changed(observed.config));
}

void AcpSession::apply_observed_mode(std::string mode_id) {
  const bool changed = observed.mode != mode_id;
  observed.mode = mode_id;
  acp::SessionModeState state;
  state.current_mode_id = mode_id;
  if (advertised.modes) state.available_modes = std::move(advertised.modes->available_modes);
  advertised.modes = std::move(state);
  if (changed) queue(AcpSessionEvent::observed_mode_changed(std::move(mode_id)));
}

void AcpSession::apply_observed_model(std::string model_id) {
  const bool changed = observed.model != model_id;
  observed.model = model_id;
  acp::SessionModelState state;
  state.current_model_id = model_id;
  if (advertised.models) state.available_models = std::move(advertised.models->available_models);
  advertised.models = std::move(state);
  if (changed) queue(AcpSessionEvent::observed_model_changed(std::move(model_id)));
}

void AcpSession::confirm_model(std::string model_id) {
  desired.model = model_id;
  apply_observed_model(std::move(model_id));
}

void AcpSession::confirm_config_option(const std::string& option_id, std::string value_id) {
  if (!advertised.config_options) return;
  const auto& options = *advertised.config_options;
  auto it = std::find_if(options.begin(), options.end(),
                         [&](const acp::SessionConfigOption& o) { return o.id == option_id; });
  if (it == options.end()) return;
  set_desired_config(option_id, value_id);
  if (it->current_value_text() == value_id) return;
  acp::SessionConfigOption shown = *it;
  shown.current_value = base::Json(std::move(value_id));
  std::vector<acp::SessionConfigOption> update;
  update.push_back(std::move(shown));
  apply_advertised_config_options(std::move(update));
}

void AcpSession::apply_context_usage(acp::UsageUpdate usage) {
  const bool changed = !advertised.context_usage || usage_differs(*advertised.context_usage, usage);
  advertised.context_usage = usage;
  if (!changed) return;
  // Writing a record cannot fail here: non-finite amounts come out as null
  // and invalid UTF-8 is replaced.
  queue(AcpSessionEvent::context_usage_changed(base::write_json(usage)));
}

void AcpSession::confirm_mode(std::string mode_id) {
  refused_mode.reset();
  desired.mode = mode_id;
  apply_observed_mode(std::move(mode_id));
}

bool AcpSession::can_select_mode(std::string_view mode_id) const {
  if (mode_id.empty()) return false;
  if (!advertised.modes || advertised.modes->available_modes.items.empty()) return true;
  const auto& modes = advertised.modes->available_modes.items;
  return std::any_of(modes.begin(), modes.end(), [&](const auto& m) { return m.id == mode_id; });
}

std::optional<std::string> AcpSession::selectable_mode(std::string_view mode_id) const {
  if (can_select_mode(mode_id)) return std::string(mode_id);
  if (!requests_full_access(mode_id)) return std::nullopt;
  return offered_full_access_mode();
}

std::optional<std::string> AcpSession::offered_full_access_mode() const {
  if (!advertised.modes) return std::nullopt;
  const auto& modes = advertised.modes->available_modes.items;
  auto it = std::find_if(modes.begin(), modes.end(), [](const acp::SessionMode& m) {
    return grants_full_access(m.id) || grants_full_access(m.name);
  });
  if (it == modes.end()) return std::nullopt;
  return it->id;
}

std::optional<std::string> AcpSession::map_desired_full_access_mode() {
  if (!desired.mode || can_select_mode(*desired.mode) || !requests_full_access(*desired.mode)) {
    return std::nullopt;
  }
  auto offered = offered_full_access_mode();
  if (offered) desired.mode = offered;
  return offered;
}

void AcpSession::set_desired_config(std::string option_id, std::string value_id) {
  if (assign_changed(desired.config, option_id, std::move(value_id))) {
    queue(AcpSessionEvent::desired_config_changed(desired.config));
  }
}

void AcpSession::seed_pending_startup_config(std::string category, std::string value) {
  if (value.empty()) return;
  PendingStartupConfigSeed seed{std::move(category), std::move(value)};
  auto& seeds = desired.pending_startup_seeds;
  if (std::find(seeds.begin(), seeds.end(), seed) != seeds.end()) return;
  seeds.push_back(std::move(seed));
}

std::vector<PendingStartupConfigSeedResult> AcpSession::resolve_pending_startup_config_seeds() {
  using Kind = PendingStartupConfigSeedResult::Kind;
  auto seeds = std::exchange(desired.pending_startup_seeds, {});
  std::vector<PendingStartupConfigSeedResult> results;
  results.reserve(seeds.size());
  for (auto& seed : seeds) {
    const acp::SessionConfigOption* option = nullptr;
    if (advertised.config_options) {
      const auto& options = *advertised.config_options;
      auto by_category = std::find_if(options.begin(), options.end(), [&](const auto& o) {
        return o.category && *o.category == seed.category;
      });
      if (by_category != options.end()) {
        option = &*by_category;
      } else {
        const auto fallbacks = seed_fallback_option_ids(seed.category);
        auto by_id = std::find_if(options.begin(), options.end(), [&](const auto& o) {
          return std::find(fallbacks.begin(), fallbacks.end(), o.id) != fallbacks.end();
        });
        if (by_id != options.end()) option = &*by_id;
      }
    }
    if (option == nullptr) {
      // Reasoning levels often appear only once a model is chosen, so that
      // preference keeps waiting; a mode or model has its own request path.
      if (seed.category == kCategoryThoughtLevel) {
        seed_pending_startup_config(seed.category, seed.value);
      }
      results.push_back({Kind::OptionNotAdvertised, std::move(seed.category), {}});
      continue;
    }
    // The option now carries the preference, so the separate mode or model
    // wish would only fight it.
    if (seed.category == kCategoryMode) {
      desired.mode.reset();
      seed.value = full_access_value(*option, std::move(seed.value));
    }
    if (seed.category == kCategoryModel) desired.model.reset();
    if (offers_value(*option, seed.value)) {
      std::string option_id = option->id;
      set_desired_config(option_id, std::move(seed.value));
      results.push_back({Kind::Applied, std::move(seed.category), std::move(option_id)});
    } else {
      results.push_back({Kind::ValueNotSelectable, std::move(seed.category), {}});
    }
  }
  return results;
}

std::optional<std::string> AcpSession::clear_invalid_desired_mode() {
  if (!advertised.modes) return std::nullopt;
  return drop_unoffered(desired.mode, advertised.modes->available_modes.items,
                        [](const acp::SessionMode& m) -> const std::string& { return m.id; });
}

std::optional<std::string> AcpSession::clear_invalid_desired_model() {
  if (!advertised.models) return std::nullopt;
  return drop_unoffered(desired.model, advertised.models->available_models.items,
                        [](const acp::ModelInfo& m) -> const std::string& { return m.model_id; });
}

std::vector<ReconcileAction> AcpSession::plan_reconcile() const {
  std::vector<ReconcileAction> plan;
  if (desired.mode && observed.mode != desired.mode) plan.push_back(SetModeAction{*desired.mode});
  if (desired.model && observed.model != desired.model) {
    plan.push_back(SetModelAction{*desired.model});
  }
  for (const auto& [id, value] : desired.config) {
    auto seen = observed.config.find(id);
    if (seen == observed.config.end() || seen->second != value) {
      plan.push_back(SetConfigOptionAction{id, value});
    }
  }
  return plan;
}

ConfigSnapshot AcpSession::config_snapshot() const { return ai_agent::config_snapshot(*this); }

}  // namespace quroui::ai_agent
