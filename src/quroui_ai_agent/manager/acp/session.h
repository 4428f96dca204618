// The state of one agent's ACP session: what the agent advertised, what the
// user wants, what the agent reports as current, the session id and whether
// it is live in the running agent process.
//
// A plain record with synchronous methods and no I/O. Its owner keeps it
// behind an async read-write lock; the mutating methods run under the write
// lock and queue an AcpSessionEvent for each real change, which the writer
// commits (commit_session_changes) before releasing the lock, so that
// storage sees the changes in the order they were made:
//
//   auto session = co_await core.session.write();
//   session->apply_advertised_modes(*response.modes);
//   session->set_session_id(response.session_id);
//   co_await commit_session_changes(*session, core.session_event_tx);
//
// Agent-defined ids (modes, models, options, values) compare as exact,
// case-sensitive text; a lookup takes the first match.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/oneshot.h"
#include "quroui_ai_agent/manager/acp/config_options.h"
#include "quroui_ai_agent/manager/acp/team_slot_check.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_ai_agent/protocol/error.h"

namespace quroui::ai_agent {

// Option id -> value id. Ordered, so that plans and stored copies come out
// the same from run to run.
using ConfigSelections = std::map<std::string, std::string>;

// A change of the session to be stored by the session sync service.
struct AcpSessionEvent {
  enum class Kind {
    Opened,                 // no payload; not stored
    SessionIdAssigned,      // text = the session id
    DesiredConfigChanged,   // config = the whole desired map; not stored
    ObservedModeChanged,    // text = the mode id
    ObservedModelChanged,   // text = the model id
    ObservedConfigChanged,  // config = the whole observed map
    ContextUsageChanged,    // text = the usage as ACP JSON (empty if unwritable)
    StoreRequested,         // stored = told once every change before it is written
  };
  Kind kind = Kind::Opened;
  std::string text;
  ConfigSelections config;
  // StoreRequested only. Dropped unanswered when nothing will write the
  // changes any more (the sync went away, or a later agent's took over).
  std::shared_ptr<base::OneshotSender<std::monostate>> stored;

  static AcpSessionEvent opened() { return {Kind::Opened, {}, {}, {}}; }
  static AcpSessionEvent session_id_assigned(std::string id) {
    return {Kind::SessionIdAssigned, std::move(id), {}, {}};
  }
  static AcpSessionEvent desired_config_changed(ConfigSelections config) {
    return {Kind::DesiredConfigChanged, {}, std::move(config), {}};
  }
  static AcpSessionEvent observed_mode_changed(std::string mode_id) {
    return {Kind::ObservedModeChanged, std::move(mode_id), {}, {}};
  }
  static AcpSessionEvent observed_model_changed(std::string model_id) {
    return {Kind::ObservedModelChanged, std::move(model_id), {}, {}};
  }
  static AcpSessionEvent observed_config_changed(ConfigSelections config) {
    return {Kind::ObservedConfigChanged, {}, std::move(config), {}};
  }
  static AcpSessionEvent context_usage_changed(std::string usage_json) {
    return {Kind::ContextUsageChanged, std::move(usage_json), {}, {}};
  }
  static AcpSessionEvent store_requested(base::OneshotSender<std::monostate> stored) {
    return {Kind::StoreRequested,
            {},
            {},
            std::make_shared<base::OneshotSender<std::monostate>>(std::move(stored))};
  }

  friend bool operator==(const AcpSessionEvent&, const AcpSessionEvent&) = default;
};

// One step that brings the agent to the wanted state. Equal when the same
// kind with equal texts.
struct SetModeAction {
  std::string mode_id;
  friend bool operator==(const SetModeAction&, const SetModeAction&) = default;
};
struct SetModelAction {
  std::string model_id;
  friend bool operator==(const SetModelAction&, const SetModelAction&) = default;
};
struct SetConfigOptionAction {
  std::string option_id;
  std::string value_id;
  friend bool operator==(const SetConfigOptionAction&, const SetConfigOptionAction&) = default;
};
using ReconcileAction = std::variant<SetModeAction, SetModelAction, SetConfigOptionAction>;

// A start-up preference (the conversation's mode, model or thought level)
// waiting for an advertised option it can be mapped onto. `category` is an
// option category text ("mode", "model", "thought_level" or any other);
// `value` is never empty.
struct PendingStartupConfigSeed {
  std::string category;
  std::string value;
  friend bool operator==(const PendingStartupConfigSeed&,
                         const PendingStartupConfigSeed&) = default;
};

// What became of one seed.
struct PendingStartupConfigSeedResult {
  enum class Kind {
    Applied,              // now a desired selection of `option_id`
    OptionNotAdvertised,  // no advertised option could take it
    ValueNotSelectable,   // the option does not offer the value; dropped
  };
  Kind kind = Kind::Applied;
  std::string category;
  std::string option_id;  // Applied only
  friend bool operator==(const PendingStartupConfigSeedResult&,
                         const PendingStartupConfigSeedResult&) = default;
};

// The runtime state saved with the conversation's ACP session row.
struct PersistedSessionState {
  std::optional<std::string> current_mode_id;
  std::optional<std::string> current_model_id;
  ConfigSelections config_selections;
  std::optional<acp::UsageUpdate> context_usage;
  friend bool operator==(const PersistedSessionState&, const PersistedSessionState&) = default;
};

class AcpSession {
 public:
  // What the agent advertised. Each stays absent until first advertised;
  // absent and empty are different states.
  struct Advertised {
    std::optional<acp::SessionModeState> modes;
    std::optional<acp::SessionModelState> models;
    std::optional<acp::UsageUpdate> context_usage;
    std::optional<acp::AgentCapabilities> capabilities;
    std::optional<std::vector<acp::SessionConfigOption>> config_options;
    std::optional<std::vector<acp::AuthMethod>> auth_methods;
    std::optional<std::vector<acp::AvailableCommand>> commands;
  };
  // What the user wants.
  struct Desired {
    std::vector<PendingStartupConfigSeed> pending_startup_seeds;
    std::optional<std::string> mode;
    std::optional<std::string> model;
    ConfigSelections config;
  };
  // What the agent reports as current.
  struct Observed {
    std::optional<std::string> mode;
    std::optional<std::string> model;
    ConfigSelections config;
  };

  Advertised advertised;
  Desired desired;
  Observed observed;
  std::optional<std::string> session_id;
  // Why the last turn ended abnormally; written by the send path and by
  // cancel and kill.
  std::optional<CloseReason> last_close_reason;
  // A session with `session_id` is live in the current agent process.
  bool opened = false;
  // `session_id` names a fresh session whose id is not stored yet: it is
  // stored once a turn of it completed (mark_turn_completed).
  bool session_id_unsaved = false;
  // Set when a fresh session was opened; the first prompt's prelude takes it.
  bool prelude_pending = false;
  // Set when a stored session the agent could not resume was replaced by a
  // fresh one; the next turn tells the user and clears it.
  bool memory_lost_notice_pending = false;
  // What the next turn tells the conversation about the folder's Claude
  // Code settings left out (empty: nothing).
  std::string project_settings_notice;
  // For a fresh session of a Gemini agent: how many Gemini processes had
  // started in its folder when it opened; cleared once it is prompted.
  std::optional<std::uint64_t> folder_starts_at_open;
  // Set while a client's option change waits for its confirmation.
  bool config_update_in_progress = false;
  // The last desired mode the agent refused while the session was
  // reconciled; cleared when a mode is confirmed.
  std::optional<RefusedMode> refused_mode;
  // Set with `refused_mode`; the next turn tells the user why the mode they
  // chose did not apply, and clears it.
  bool refused_mode_notice_pending = false;

  // --- session id and opening ---

  // Sets `opened`, queuing Opened, when it was not set.
  void mark_opened();
  // Stores `id` and queues SessionIdAssigned when no id is stored; an id once
  // stored is kept (the argument is then discarded).
  void set_session_id(std::string id);
  // The id of a session the agent just opened. Kept like set_session_id,
  // but stored only after a turn of it completed: an agent saves a session
  // it can load again only once a turn of it is done, so an id stored
  // earlier would be resumed in vain after the agent or the server went away
  // during the first turn. Queues nothing.
  void set_fresh_session_id(std::string id);
  // A turn of the current session completed: queues SessionIdAssigned for a
  // fresh id not stored yet; nothing otherwise.
  void mark_turn_completed();
  // Forgets the id, the opened flag and the last close reason; queues
  // nothing.
  void clear_session_id();
  // The agent cannot go on with the current session (it does not know it,
  // or cannot load it): clear_session_id, so that the next opening starts a
  // fresh session. A session whose id was stored had turns the agent
  // remembered: memory_lost_notice_pending is set for it. Queues nothing.
  void drop_unresumable_session();

  // Takes the saved mode and model as current (with empty lists of
  // available ones), the saved selections as observed and the saved usage.
  // Queues nothing.
  void preload_persisted(const PersistedSessionState& state);

  // --- advertised state ---

  // These three replace the stored value and queue nothing.
  void apply_advertised_capabilities(acp::AgentCapabilities capabilities);
  void apply_advertised_auth_methods(std::vector<acp::AuthMethod> methods);
  void apply_advertised_commands(std::vector<acp::AvailableCommand> commands);
  // Replaces the mode (model) state; its current id becomes the observed one,
  // queuing ObservedModeChanged (ObservedModelChanged) when that changed.
  void apply_advertised_modes(acp::SessionModeState state);
  void apply_advertised_models(acp::SessionModelState state);
  // Folds `incoming` into the advertised options (merge_config_options),
  // derives the mode and model states from the result (a desired model that
  // the derived list offers stays current), records every option's current
  // value as observed (entries of vanished options stay) and queues
  // ObservedConfigChanged when a recorded value changed.
  void apply_advertised_config_options(std::vector<acp::SessionConfigOption> incoming);
  // Forgets the observed mode (the advertised mode state stays for
  // display), so that the next plan sends the desired mode unless the
  // agent reports it first. Queues nothing: storage keeps the last mode
  // until the agent reports another.
  void forget_observed_mode() { observed.mode.reset(); }
  // The agent reports `mode_id` as current: the mode state keeps its list
  // (without its _meta) or becomes present with an empty one; queues
  // ObservedModeChanged when the observed mode changed.
  void apply_observed_mode(std::string mode_id);
  // The same for a model: the model state keeps its list or becomes present
  // with an empty one; queues ObservedModelChanged when the observed model
  // changed.
  void apply_observed_model(std::string model_id);
  // The agent acknowledged `model_id` as the user's choice: it becomes the
  // desired model, kept for every later opening of a session, and the
  // observed one.
  void confirm_model(std::string model_id);
  // The agent acknowledged `value_id` for its option `option_id` without
  // showing it: it becomes the desired selection and the option's current
  // value (queuing ObservedConfigChanged when that changed). Nothing when
  // the option is not advertised.
  void confirm_config_option(const std::string& option_id, std::string value_id);
  // Stores the usage; queues ContextUsageChanged when used, size, cost
  // (amount, currency) or _meta differ from the stored one.
  void apply_context_usage(acp::UsageUpdate usage);

  // --- what the user wants ---

  // After the agent accepted `mode_id`: desired and observed become it.
  void confirm_mode(std::string mode_id);
  // False for an empty id; true while no modes are advertised; otherwise
  // whether one advertised mode has the id.
  bool can_select_mode(std::string_view mode_id) const;
  // The id to send for `mode_id`: itself when it can be selected; for a
  // request of full access ("yolo", "yoloNoSandbox") that the session does
  // not offer under that id, the offered mode that grants full access
  // (offered_full_access_mode); nothing otherwise.
  std::optional<std::string> selectable_mode(std::string_view mode_id) const;
  // The first advertised mode whose id or name says it grants full access
  // (`grants_full_access`: "bypassPermissions", "full-access", "yolo", …);
  // nothing when none does or no modes are advertised.
  std::optional<std::string> offered_full_access_mode() const;
  // A desired full-access request the session does not offer under its own
  // id becomes the offered full-access mode; returns that mode, or nothing
  // when the desired mode was left as it was.
  std::optional<std::string> map_desired_full_access_mode();
  // Sets a desired selection, queuing DesiredConfigChanged when it changed.
  void set_desired_config(std::string option_id, std::string value_id);
  // Adds a start-up seed unless the value is empty or the same seed waits.
  void seed_pending_startup_config(std::string category, std::string value);
  // Maps every waiting seed onto an advertised option (its category, else
  // the category's fallback ids) and returns one result per seed, in order.
  // A mode (model) seed that finds its option clears the desired mode
  // (model); a thought-level seed that finds none stays waiting.
  std::vector<PendingStartupConfigSeedResult> resolve_pending_startup_config_seeds();
  // Drops a desired mode (model) that a non-empty advertised list does not
  // offer; returns the dropped id.
  std::optional<std::string> clear_invalid_desired_mode();
  std::optional<std::string> clear_invalid_desired_model();
  // The steps from observed to desired: the mode, the model, then each
  // differing desired option in map order. Changes nothing.
  std::vector<ReconcileAction> plan_reconcile() const;

  // The options as clients see them (see config_options.h).
  ConfigSnapshot config_snapshot() const;

  // --- queued changes ---

  const std::vector<AcpSessionEvent>& pending_events() const { return pending_events_; }
  // Empties the queue, for commit_session_changes.
  std::vector<AcpSessionEvent> take_pending_events() { return std::exchange(pending_events_, {}); }

 private:
  void queue(AcpSessionEvent event) { pending_events_.push_back(std::move(event)); }

  std::vector<AcpSessionEvent> pending_events_;
};

// The option ids a seed of `category` falls back to when no option carries
// that category.
std::vector<std::string_view> seed_fallback_option_ids(std::string_view category);

// `category` as the log lines name it: Mode, Model, ThoughtLevel, or
// Other("text") with the text escaped as a string literal.
std::string category_debug_name(std::string_view category);

}  // namespace quroui::ai_agent
