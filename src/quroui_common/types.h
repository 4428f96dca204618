// Small records several features share: the model choice of a conversation
// or agent, and the permission question a running agent asks the user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::common {

// Which configured provider and model a conversation or agent uses. The
// conversation row keeps it as JSON text.
struct ProviderWithModel {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;

  friend bool operator==(const ProviderWithModel&, const ProviderWithModel&) = default;
};
constexpr auto json_record(base::Tag<ProviderWithModel>) {
  using R = ProviderWithModel;
  return base::record<R>("ProviderWithModel", base::field("provider_id", &R::provider_id),
                         base::field("model", &R::model),
                         base::optional("use_model", &R::use_model, base::kNullIfAbsent));
}

// One answer the user may give to a permission question.
struct ConfirmationOption {
  std::string label;
  base::Json value;
  std::optional<std::map<std::string, std::string>> params;

  friend bool operator==(const ConfirmationOption&, const ConfirmationOption&) = default;
};
constexpr auto json_record(base::Tag<ConfirmationOption>) {
  using R = ConfirmationOption;
  return base::record<R>("ConfirmationOption", base::field("label", &R::label),
                         base::field("value", &R::value),
                         base::optional("params", &R::params, base::kNullIfAbsent));
}

// A pending permission question of a running agent, as the UI lists it.
// Copies are deep; the permission router hands out copies and keeps its own.
struct Confirmation {
  std::string id;
  std::string call_id;
  std::optional<std::string> title;
  std::optional<std::string> action;
  std::string description;
  std::optional<std::string> command_type;
  std::vector<ConfirmationOption> options;

  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};
constexpr auto json_record(base::Tag<Confirmation>) {
  using R = Confirmation;
  return base::record<R>("Confirmation", base::field("id", &R::id),
                         base::field("call_id", &R::call_id),
                         base::optional("title", &R::title, base::kNullIfAbsent),
                         base::optional("action", &R::action, base::kNullIfAbsent),
                         base::field("description", &R::description),
                         base::optional("command_type", &R::command_type, base::kNullIfAbsent),
                         base::field("options", &R::options));
}

}  // namespace quroui::common
