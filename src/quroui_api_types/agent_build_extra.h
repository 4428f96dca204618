// The keys of a conversation's `extra` object from which its agent is built,
// and the slash commands a live agent offers.
//
// `extra` feeds many readers at once, so each reader takes only its own keys
// (snake_case, matched exactly; `cronJobId` is just an unknown key here) and
// ignores the rest. The build extras are read from an already parsed value
// with base::read_value; every field is defaulted, so `[]` and `{}` read, and
// a value of the wrong type fails the whole read. What a caller does with a
// failed read is its own decision.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record.h"
#include "quroui_api_types/team_mcp.h"

namespace quroui::api_types {

// The transports of a session MCP server; the variant's fields stand beside
// the `type` key of the same object. `args`, `env` and `headers` are empty
// when absent and always written.
struct SessionMcpStdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  friend bool operator==(const SessionMcpStdio&, const SessionMcpStdio&) = default;
};
constexpr auto json_record(base::Tag<SessionMcpStdio>) {
  using R = SessionMcpStdio;
  return base::record<R>("Stdio", base::field("command", &R::command),
                         base::with_default("args", &R::args), base::with_default("env", &R::env));
}
struct SessionMcpHttp {
  std::string url;
  std::map<std::string, std::string> headers;

  friend bool operator==(const SessionMcpHttp&, const SessionMcpHttp&) = default;
};
constexpr auto json_record(base::Tag<SessionMcpHttp>) {
  using R = SessionMcpHttp;
  return base::record<R>("Http", base::field("url", &R::url),
                         base::with_default("headers", &R::headers));
}
struct SessionMcpSse {
  std::string url;
  std::map<std::string, std::string> headers;

  friend bool operator==(const SessionMcpSse&, const SessionMcpSse&) = default;
};
constexpr auto json_record(base::Tag<SessionMcpSse>) {
  using R = SessionMcpSse;
  return base::record<R>("Sse", base::field("url", &R::url),
                         base::with_default("headers", &R::headers));
}
struct SessionMcpStreamableHttp {
  std::string url;
  std::map<std::string, std::string> headers;

  friend bool operator==(const SessionMcpStreamableHttp&,
                         const SessionMcpStreamableHttp&) = default;
};
constexpr auto json_record(base::Tag<SessionMcpStreamableHttp>) {
  using R = SessionMcpStreamableHttp;
  return base::record<R>("StreamableHttp", base::field("url", &R::url),
                         base::with_default("headers", &R::headers));
}

struct SessionMcpTransport
    : std::variant<SessionMcpStdio, SessionMcpHttp, SessionMcpSse, SessionMcpStreamableHttp> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<SessionMcpTransport>) {
  return base::tagged_union<SessionMcpTransport>(
             "SessionMcpTransport", "type", base::alternative<SessionMcpStdio>("stdio"),
             base::alternative<SessionMcpHttp>("http"), base::alternative<SessionMcpSse>("sse"),
             base::alternative<SessionMcpStreamableHttp>("streamable_http"))
      .with_array_form();
}

// One MCP server handed to the agent for its session. Conversation creation
// stores a list of them under `session_mcp_servers` in `extra` (as a JSON
// value, keys sorted).
struct SessionMcpServer {
  std::string id;
  std::string name;
  SessionMcpTransport transport;

  friend bool operator==(const SessionMcpServer&, const SessionMcpServer&) = default;
};
constexpr auto json_record(base::Tag<SessionMcpServer>) {
  using R = SessionMcpServer;
  return base::record<R>("SessionMcpServer", base::field("id", &R::id),
                         base::field("name", &R::name), base::field("transport", &R::transport));
}

// What the session-context builder needs to build an ACP agent for the
// conversation. `mcp_server_ids` absent and empty differ; `skills` and
// `session_mcp_servers` have no absent state (null is refused).
struct AcpBuildExtra {
  std::optional<std::string> agent_id;
  std::optional<std::string> backend;
  std::optional<std::string> cli_path;
  std::optional<std::string> agent_name;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> preset_context;
  std::vector<std::string> skills;
  std::optional<std::string> preset_assistant_id;
  std::optional<std::string> session_mode;
  std::optional<std::string> current_model_id;
  std::optional<std::string> thought_level;
  std::optional<std::string> cron_job_id;
  std::optional<TeamMcpStdioConfig> team_mcp_stdio_config;
  std::optional<GuideMcpConfig> guide_mcp_config;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::vector<SessionMcpServer> session_mcp_servers;
  std::optional<std::string> user_id;
};
constexpr auto json_record(base::Tag<AcpBuildExtra>) {
  using R = AcpBuildExtra;
  return base::record<R>("AcpBuildExtra", base::with_default("agent_id", &R::agent_id),
                         base::with_default("backend", &R::backend),
                         base::with_default("cli_path", &R::cli_path),
                         base::with_default("agent_name", &R::agent_name),
                         base::with_default("custom_agent_id", &R::custom_agent_id),
                         base::with_default("preset_context", &R::preset_context),
                         base::with_default("skills", &R::skills),
                         base::with_default("preset_assistant_id", &R::preset_assistant_id),
                         base::with_default("session_mode", &R::session_mode),
                         base::with_default("current_model_id", &R::current_model_id),
                         base::with_default("thought_level", &R::thought_level),
                         base::with_default("cron_job_id", &R::cron_job_id),
                         base::with_default("team_mcp_stdio_config", &R::team_mcp_stdio_config),
                         base::with_default("guide_mcp_config", &R::guide_mcp_config),
                         base::with_default("mcp_server_ids", &R::mcp_server_ids),
                         base::with_default("session_mcp_servers", &R::session_mcp_servers),
                         base::with_default("user_id", &R::user_id));
}

// The engine's output-token limit when `extra` does not give one.
inline constexpr std::uint32_t kDefaultMaxTokens = 8192;

// What the session-context builder needs to build the built-in engine for
// the conversation. The value built without reading (the fallback after a
// failed read) carries the same token limit as a read object lacking the key,
// so the fallback engine can still answer.
struct QurorsBuildExtra {
  std::optional<std::string> system_prompt;
  std::optional<std::string> preset_rules;
  std::uint32_t max_tokens = kDefaultMaxTokens;
  std::optional<base::Usize> max_turns;
  std::optional<std::string> session_mode;
  std::optional<TeamMcpStdioConfig> team_mcp_stdio_config;
  std::optional<GuideMcpConfig> guide_mcp_config;
  std::optional<std::vector<std::string>> mcp_server_ids;
  std::vector<SessionMcpServer> session_mcp_servers;
  std::optional<std::string> backend;
  std::optional<std::string> user_id;
};
constexpr auto json_record(base::Tag<QurorsBuildExtra>) {
  using R = QurorsBuildExtra;
  return base::record<R>("QurorsBuildExtra", base::with_default("system_prompt", &R::system_prompt),
                         base::with_default("preset_rules", &R::preset_rules),
                         base::with_default("max_tokens", &R::max_tokens),
                         base::with_default("max_turns", &R::max_turns),
                         base::with_default("session_mode", &R::session_mode),
                         base::with_default("team_mcp_stdio_config", &R::team_mcp_stdio_config),
                         base::with_default("guide_mcp_config", &R::guide_mcp_config),
                         base::with_default("mcp_server_ids", &R::mcp_server_ids),
                         base::with_default("session_mcp_servers", &R::session_mcp_servers),
                         base::with_default("backend", &R::backend),
                         base::with_default("user_id", &R::user_id));
}

// How a slash command behaves when its turn produces nothing.
enum class SlashCommandCompletionBehavior { Normal, NeutralTipOnEmpty };
constexpr auto json_enum(base::Tag<SlashCommandCompletionBehavior>) {
  using E = SlashCommandCompletionBehavior;
  return base::enumeration<E>(
      "SlashCommandCompletionBehavior",
      {{E::Normal, "normal"}, {E::NeutralTipOnEmpty, "neutral_tip_on_empty"}});
}

// One slash command the conversation's live agent offers, as listed by
// GET /api/conversations/{id}/slash-commands.
struct SlashCommandItem {
  std::string command;
  std::string description;
  std::optional<SlashCommandCompletionBehavior> completion_behavior;
  std::optional<std::string> empty_turn_tip_code;
  std::optional<base::Json> empty_turn_tip_params;

  // The item of an advertised command whose metadata object is `meta`: the
  // behaviour only when `completion_behavior` holds one of its names exactly,
  // the tip code when `empty_turn_tip_code` is a string, the tip parameters
  // when `empty_turn_tip_params` is an object (copied whole). Anything else
  // in `meta`, or a `meta` that is not an object, leaves the field absent.
  static SlashCommandItem from_advertised(std::string command, std::string description,
                                          const base::Json& meta);

  friend bool operator==(const SlashCommandItem&, const SlashCommandItem&) = default;
};
constexpr auto json_record(base::Tag<SlashCommandItem>) {
  using R = SlashCommandItem;
  return base::record<R>("SlashCommandItem", base::field("command", &R::command),
                         base::field("description", &R::description),
                         base::optional("completion_behavior", &R::completion_behavior),
                         base::optional("empty_turn_tip_code", &R::empty_turn_tip_code),
                         base::optional("empty_turn_tip_params", &R::empty_turn_tip_params));
}

}  // namespace quroui::api_types
