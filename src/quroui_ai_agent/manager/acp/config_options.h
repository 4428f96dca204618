// A session's configuration options in the form clients see them
// (AcpConfigOptionDto), and the checks the option-setting path runs against
// that form before it asks the agent for a change.
//
//   ConfigSnapshot snapshot = session->config_snapshot();
//   auto target = resolve_set_path(snapshot, "reasoning_effort", "high");
//   if (!target) return error_for(target.error());
//   ...
//   if (fresh.observed_matches("reasoning_effort", "high")) confirmed();
//
// Lookups by option id take the first entry with that id.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_api_types/acp_session.h"

namespace quroui::ai_agent {

class AcpSession;

// An option as clients see it: id, name, description, category (the agent's
// category text), type ("select", or "boolean" for a boolean option), the
// current value as text, and the selectable values with groups flattened.
// The option's _meta is dropped.
api_types::AcpConfigOptionDto dto_from_sdk_option(acp::SessionConfigOption option);
api_types::AcpConfigSelectOptionDto dto_from_select_option(
    const acp::SessionConfigSelectOption& option);

// The options of one session at one moment, in order.
class ConfigSnapshot {
 public:
  ConfigSnapshot() = default;
  explicit ConfigSnapshot(std::vector<api_types::AcpConfigOptionDto> options)
      : options_(std::move(options)) {}

  const std::vector<api_types::AcpConfigOptionDto>& options() const { return options_; }
  std::vector<api_types::AcpConfigOptionDto> take_options() && { return std::move(options_); }

  // The first entry with `id`, or nullptr.
  const api_types::AcpConfigOptionDto* find(std::string_view id) const;
  // Whether an entry with `id` exists and is the mode (category "mode", or
  // the id "mode" itself).
  bool is_mode_option(std::string_view id) const;
  // Whether the entry exists with the category "model" or the id "model".
  bool is_model_option(std::string_view id) const;
  // The entry's current value; none without the entry or without a value.
  std::optional<std::string> option_current(std::string_view id) const;
  // Whether the entry exists and its current value is exactly `value`.
  bool observed_matches(std::string_view id, std::string_view value) const;

 private:
  std::vector<api_types::AcpConfigOptionDto> options_;
};

// The snapshot of `session`: its advertised options (even an empty list);
// when it has none, stand-ins for its mode state ("mode", "Mode") and model
// state ("model", "Model"), in that order, each only when advertised.
ConfigSnapshot config_snapshot(const AcpSession& session);

// What a set request for an option resolves to. resolve_set_path yields
// only ConfigOption; the option-setting path maps the stand-ins "mode" and
// "model" to Mode and Model when the agent advertised no options.
struct ConfigSetTargetMode {
  friend bool operator==(const ConfigSetTargetMode&, const ConfigSetTargetMode&) = default;
};
struct ConfigSetTargetModel {
  friend bool operator==(const ConfigSetTargetModel&, const ConfigSetTargetModel&) = default;
};
struct ConfigSetTargetOption {
  std::string option_id;
  friend bool operator==(const ConfigSetTargetOption&, const ConfigSetTargetOption&) = default;
};
using ConfigSetTarget =
    std::variant<ConfigSetTargetMode, ConfigSetTargetModel, ConfigSetTargetOption>;

enum class ConfigSetPathError {
  OptionNotAvailable,  // "Config option '{id}' is not available"
  ValueNotSelectable,  // "Value '{value}' is not selectable for config option '{id}'"
};

// The option to send for setting `id` to `value`: OptionNotAvailable when
// no entry has the id; ValueNotSelectable when the entry lists values and
// none is `value`; otherwise the entry's id (an entry listing no values
// accepts any).
std::expected<ConfigSetTarget, ConfigSetPathError> resolve_set_path(const ConfigSnapshot& snapshot,
                                                                    std::string_view id,
                                                                    std::string_view value);

// The client-facing text of a rejection.
std::string config_set_path_error_message(ConfigSetPathError error, std::string_view id,
                                          std::string_view value);

}  // namespace quroui::ai_agent
