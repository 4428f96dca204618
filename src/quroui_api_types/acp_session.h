// What the UI asks of, and learns about, a conversation's live ACP agent
// session: configuration options and how a change was confirmed, the side
// question, a team's session mode, the models an agent reports, the
// workspace browse, the agent health check and the connection test of a
// user-defined agent command.
//
// Request bodies ignore keys they do not name; an optional text accepts null
// as absent. The readers do not check that texts are non-empty; the routes do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record.h"

namespace quroui::api_types {

// POST /api/teams/{id}/session-mode.
struct SetModeRequest {
  std::string mode;
};
constexpr auto json_record(base::Tag<SetModeRequest>) {
  using R = SetModeRequest;
  return base::record<R>("SetModeRequest", base::field("mode", &R::mode));
}

// POST /api/conversations/{id}/side-question.
struct SideQuestionRequest {
  std::string question;
};
constexpr auto json_record(base::Tag<SideQuestionRequest>) {
  using R = SideQuestionRequest;
  return base::record<R>("SideQuestionRequest", base::field("question", &R::question));
}

// The answer of the side-question route.
struct SideQuestionResponse {
  std::string status;
  std::optional<std::string> answer;

  // What the route answers: side questions are not offered.
  static SideQuestionResponse unsupported() { return {"unsupported", std::nullopt}; }
};
constexpr auto json_record(base::Tag<SideQuestionResponse>) {
  using R = SideQuestionResponse;
  return base::record<R>("SideQuestionResponse", base::field("status", &R::status),
                         base::optional("answer", &R::answer));
}

// PUT /api/conversations/{id}/config-options/{option_id}: the id of the value
// to select.
struct SetConfigOptionRequest {
  std::string value;
};
constexpr auto json_record(base::Tag<SetConfigOptionRequest>) {
  using R = SetConfigOptionRequest;
  return base::record<R>("SetConfigOptionRequest", base::field("value", &R::value));
}

// How the agent confirmed the change of an option: it reported the new value
// in its session configuration, or only acknowledged the set command.
enum class ConfigOptionConfirmation { Observed, CommandAck };
constexpr auto json_enum(base::Tag<ConfigOptionConfirmation>) {
  using E = ConfigOptionConfirmation;
  return base::enumeration<E>("ConfigOptionConfirmation",
                              {{E::Observed, "observed"}, {E::CommandAck, "command_ack"}});
}

// One selectable value of a configuration option.
struct AcpConfigSelectOptionDto {
  std::string value;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> description;
};
constexpr auto json_record(base::Tag<AcpConfigSelectOptionDto>) {
  using R = AcpConfigSelectOptionDto;
  return base::record<R>("AcpConfigSelectOptionDto", base::field("value", &R::value),
                         base::optional("name", &R::name), base::optional("label", &R::label),
                         base::optional("description", &R::description));
}

// One configuration option of the live session. `type` is the option kind
// as the agent advertises it.
struct AcpConfigOptionDto {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::string type;
  std::optional<std::string> current_value;
  std::vector<AcpConfigSelectOptionDto> options;
};
constexpr auto json_record(base::Tag<AcpConfigOptionDto>) {
  using R = AcpConfigOptionDto;
  return base::record<R>(
      "AcpConfigOptionDto", base::field("id", &R::id), base::optional("name", &R::name),
      base::optional("label", &R::label), base::optional("description", &R::description),
      base::optional("category", &R::category), base::field("type", &R::type),
      base::optional("current_value", &R::current_value), base::field("options", &R::options));
}

// The answer of the set route; `config_options` is null when the agent gave
// no new catalogue.
struct SetConfigOptionResponse {
  ConfigOptionConfirmation confirmation = ConfigOptionConfirmation::CommandAck;
  std::optional<std::vector<AcpConfigOptionDto>> config_options;
};
constexpr auto json_record(base::Tag<SetConfigOptionResponse>) {
  using R = SetConfigOptionResponse;
  return base::record<R>("SetConfigOptionResponse", base::field("confirmation", &R::confirmation),
                         base::optional("config_options", &R::config_options, base::kNullIfAbsent));
}

// GET /api/conversations/{id}/config-options.
struct GetConfigOptionsResponse {
  std::vector<AcpConfigOptionDto> config_options;
};
constexpr auto json_record(base::Tag<GetConfigOptionsResponse>) {
  using R = GetConfigOptionsResponse;
  return base::record<R>("GetConfigOptionsResponse",
                         base::field("config_options", &R::config_options));
}

// Query of GET /api/conversations/{id}/workspace.
struct WorkspaceBrowseQuery {
  std::string path;
  std::optional<std::string> search;
};
constexpr auto json_record(base::Tag<WorkspaceBrowseQuery>) {
  using R = WorkspaceBrowseQuery;
  return base::record<R>("WorkspaceBrowseQuery", base::field("path", &R::path),
                         base::optional("search", &R::search));
}

// One entry of the workspace browse; `type` is "file" or "directory".
struct WorkspaceEntry {
  std::string name;
  std::string type;
};
constexpr auto json_record(base::Tag<WorkspaceEntry>) {
  using R = WorkspaceEntry;
  return base::record<R>("WorkspaceEntry", base::field("name", &R::name),
                         base::field("type", &R::type));
}

// POST /api/agents/health-check: the backend name of a catalogue agent.
struct AcpHealthCheckRequest {
  std::string backend;
};
constexpr auto json_record(base::Tag<AcpHealthCheckRequest>) {
  using R = AcpHealthCheckRequest;
  return base::record<R>("AcpHealthCheckRequest", base::field("backend", &R::backend));
}

// The answer of the health check; `latency` in milliseconds when measured.
struct AcpHealthCheckResponse {
  bool available = false;
  std::optional<std::uint64_t> latency;
  std::optional<std::string> error;
};
constexpr auto json_record(base::Tag<AcpHealthCheckResponse>) {
  using R = AcpHealthCheckResponse;
  return base::record<R>("AcpHealthCheckResponse", base::field("available", &R::available),
                         base::optional("latency", &R::latency),
                         base::optional("error", &R::error));
}

// POST /api/agents/custom/try-connect: an agent command tried before it is
// saved. `runtime_scope_id` is the scope under which runtime preparation
// progress is reported.
struct TryConnectCustomAgentRequest {
  std::string command;
  std::vector<std::string> acp_args;
  std::map<std::string, std::string> env;
  std::optional<std::string> runtime_scope_id;
};
constexpr auto json_record(base::Tag<TryConnectCustomAgentRequest>) {
  using R = TryConnectCustomAgentRequest;
  return base::record<R>(
      "TryConnectCustomAgentRequest", base::field("command", &R::command),
      base::with_default("acp_args", &R::acp_args), base::with_default("env", &R::env),
      base::with_default("runtime_scope_id", &R::runtime_scope_id, base::kOmitIfAbsent));
}

// The outcomes of the connection test: the command completed the ACP
// initialisation; it could not be started; it started but the initialisation
// failed.
struct TryConnectSuccess {};
constexpr auto json_record(base::Tag<TryConnectSuccess>) {
  return base::record<TryConnectSuccess>("Success");
}
struct TryConnectFailCli {
  std::string error;
};
constexpr auto json_record(base::Tag<TryConnectFailCli>) {
  return base::record<TryConnectFailCli>("FailCli",
                                         base::field("error", &TryConnectFailCli::error));
}
struct TryConnectFailAcp {
  std::string error;
};
constexpr auto json_record(base::Tag<TryConnectFailAcp>) {
  return base::record<TryConnectFailAcp>("FailAcp",
                                         base::field("error", &TryConnectFailAcp::error));
}
struct TryConnectCustomAgentResponse
    : std::variant<TryConnectSuccess, TryConnectFailCli, TryConnectFailAcp> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<TryConnectCustomAgentResponse>) {
  return base::tagged_union<TryConnectCustomAgentResponse>(
      "TryConnectCustomAgentResponse", "step", base::alternative<TryConnectSuccess>("success"),
      base::alternative<TryConnectFailCli>("fail_cli"),
      base::alternative<TryConnectFailAcp>("fail_acp"));
}

// One model an agent offers.
struct ModelInfoEntry {
  std::string id;
  std::string label;

  friend bool operator==(const ModelInfoEntry&, const ModelInfoEntry&) = default;
};
constexpr auto json_record(base::Tag<ModelInfoEntry>) {
  using R = ModelInfoEntry;
  return base::record<R>("ModelInfoEntry", base::field("id", &R::id),
                         base::field("label", &R::label));
}

// The model state of an agent session, kept as a JSON value (with the session
// snapshot, and as `available_models` of the handshake catalogue).
struct ModelInfoPayload {
  std::optional<std::string> current_model_id;
  std::optional<std::string> current_model_label;
  std::vector<ModelInfoEntry> available_models;

  friend bool operator==(const ModelInfoPayload&, const ModelInfoPayload&) = default;
};
constexpr auto json_record(base::Tag<ModelInfoPayload>) {
  using R = ModelInfoPayload;
  return base::record<R>(
      "ModelInfoPayload",
      base::optional("current_model_id", &R::current_model_id, base::kNullIfAbsent),
      base::optional("current_model_label", &R::current_model_label, base::kNullIfAbsent),
      base::field("available_models", &R::available_models));
}

}  // namespace quroui::api_types
