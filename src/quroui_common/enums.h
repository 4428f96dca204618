// The closed vocabularies several features share. Each is one JSON string on
// the wire; reading accepts exactly a wire name (or the one-key object form
// {"name": null}) and refuses anything else with the unknown-variant or
// invalid-type error.
#pragma once

#include <string_view>

#include "base/record.h"

namespace quroui::common {

// The kind of agent behind a conversation.
enum class AgentType { Acp, OpenclawGateway, Nanobot, Remote, Qurors, Gemini, Codex };
constexpr auto json_enum(base::Tag<AgentType>) {
  using E = AgentType;
  return base::enumeration<E>("AgentType", {{E::Acp, "acp"},
                                            {E::OpenclawGateway, "openclaw-gateway"},
                                            {E::Nanobot, "nanobot"},
                                            {E::Remote, "remote"},
                                            {E::Qurors, "qurors"},
                                            {E::Gemini, "gemini"},
                                            {E::Codex, "codex"}});
}
// The wire name of an agent type, without going through JSON.
constexpr std::string_view serde_name(AgentType type) { return base::wire_name(type); }

// Where a conversation was started.
enum class ConversationSource { Quroui, Telegram, Lark, Dingtalk, Weixin };
constexpr auto json_enum(base::Tag<ConversationSource>) {
  using E = ConversationSource;
  return base::enumeration<E>("ConversationSource", {{E::Quroui, "quroui"},
                                                     {E::Telegram, "telegram"},
                                                     {E::Lark, "lark"},
                                                     {E::Dingtalk, "dingtalk"},
                                                     {E::Weixin, "weixin"}});
}

enum class ConversationStatus { Pending, Running, Finished };
constexpr auto json_enum(base::Tag<ConversationStatus>) {
  using E = ConversationStatus;
  return base::enumeration<E>(
      "ConversationStatus",
      {{E::Pending, "pending"}, {E::Running, "running"}, {E::Finished, "finished"}});
}

// The kind of a stored or streamed message.
enum class MessageType {
  Text,
  Tips,
  ToolCall,
  ToolGroup,
  AgentStatus,
  Permission,
  AcpToolCall,
  Plan,
  Thinking,
  AvailableCommands,
  SkillSuggest,
  CronTrigger,
};
constexpr auto json_enum(base::Tag<MessageType>) {
  using E = MessageType;
  return base::enumeration<E>("MessageType", {{E::Text, "text"},
                                              {E::Tips, "tips"},
                                              {E::ToolCall, "tool_call"},
                                              {E::ToolGroup, "tool_group"},
                                              {E::AgentStatus, "agent_status"},
                                              {E::Permission, "permission"},
                                              {E::AcpToolCall, "acp_tool_call"},
                                              {E::Plan, "plan"},
                                              {E::Thinking, "thinking"},
                                              {E::AvailableCommands, "available_commands"},
                                              {E::SkillSuggest, "skill_suggest"},
                                              {E::CronTrigger, "cron_trigger"}});
}

enum class MessageStatus { Finish, Pending, Error, Work };
constexpr auto json_enum(base::Tag<MessageStatus>) {
  using E = MessageStatus;
  return base::enumeration<E>(
      "MessageStatus",
      {{E::Finish, "finish"}, {E::Pending, "pending"}, {E::Error, "error"}, {E::Work, "work"}});
}

enum class MessagePosition { Right, Left, Center, Pop };
constexpr auto json_enum(base::Tag<MessagePosition>) {
  using E = MessagePosition;
  return base::enumeration<E>(
      "MessagePosition",
      {{E::Right, "right"}, {E::Left, "left"}, {E::Center, "center"}, {E::Pop, "pop"}});
}

// The API protocol of a model provider's endpoint.
enum class ProtocolType { Openai, Anthropic, Gemini, Unknown };
constexpr auto json_enum(base::Tag<ProtocolType>) {
  using E = ProtocolType;
  return base::enumeration<E>("ProtocolType", {{E::Openai, "openai"},
                                               {E::Anthropic, "anthropic"},
                                               {E::Gemini, "gemini"},
                                               {E::Unknown, "unknown"}});
}

// The kind of content an office preview snapshot holds.
enum class PreviewContentType { Markdown, Diff, Code, Html, Pdf, Ppt, Word, Excel, Image, Url };
constexpr auto json_enum(base::Tag<PreviewContentType>) {
  using E = PreviewContentType;
  return base::enumeration<E>("PreviewContentType", {{E::Markdown, "markdown"},
                                                     {E::Diff, "diff"},
                                                     {E::Code, "code"},
                                                     {E::Html, "html"},
                                                     {E::Pdf, "pdf"},
                                                     {E::Ppt, "ppt"},
                                                     {E::Word, "word"},
                                                     {E::Excel, "excel"},
                                                     {E::Image, "image"},
                                                     {E::Url, "url"}});
}

enum class RemoteAgentStatus { Unknown, Connected, Pending, Error };
constexpr auto json_enum(base::Tag<RemoteAgentStatus>) {
  using E = RemoteAgentStatus;
  return base::enumeration<E>("RemoteAgentStatus", {{E::Unknown, "unknown"},
                                                    {E::Connected, "connected"},
                                                    {E::Pending, "pending"},
                                                    {E::Error, "error"}});
}

enum class RemoteAgentProtocol { Openclaw, Zeroclaw, Acp };
constexpr auto json_enum(base::Tag<RemoteAgentProtocol>) {
  using E = RemoteAgentProtocol;
  return base::enumeration<E>(
      "RemoteAgentProtocol",
      {{E::Openclaw, "openclaw"}, {E::Zeroclaw, "zeroclaw"}, {E::Acp, "acp"}});
}

enum class RemoteAgentAuthType { Bearer, Password, None };
constexpr auto json_enum(base::Tag<RemoteAgentAuthType>) {
  using E = RemoteAgentAuthType;
  return base::enumeration<E>(
      "RemoteAgentAuthType", {{E::Bearer, "bearer"}, {E::Password, "password"}, {E::None, "none"}});
}

// The agent tool whose own configuration an MCP server list was found in;
// also the key of the per-source locks of the MCP synchronisation.
enum class McpSource { Claude, Gemini, Qwen, Codex, Codebuddy, Opencode, Qurors, Nanobot, Quroui };
constexpr auto json_enum(base::Tag<McpSource>) {
  using E = McpSource;
  return base::enumeration<E>("McpSource", {{E::Claude, "claude"},
                                            {E::Gemini, "gemini"},
                                            {E::Qwen, "qwen"},
                                            {E::Codex, "codex"},
                                            {E::Codebuddy, "codebuddy"},
                                            {E::Opencode, "opencode"},
                                            {E::Qurors, "qurors"},
                                            {E::Nanobot, "nanobot"},
                                            {E::Quroui, "quroui"}});
}

// The outcome of the last connection test of a catalogued MCP server.
enum class McpServerStatus { Connected, Disconnected, Error, Testing };
constexpr auto json_enum(base::Tag<McpServerStatus>) {
  using E = McpServerStatus;
  return base::enumeration<E>("McpServerStatus", {{E::Connected, "connected"},
                                                  {E::Disconnected, "disconnected"},
                                                  {E::Error, "error"},
                                                  {E::Testing, "testing"}});
}

// What happened to a file between two workspace snapshots.
enum class FileChangeOperation { Create, Modify, Delete };
constexpr auto json_enum(base::Tag<FileChangeOperation>) {
  using E = FileChangeOperation;
  return base::enumeration<E>(
      "FileChangeOperation", {{E::Create, "create"}, {E::Modify, "modify"}, {E::Delete, "delete"}});
}

// Why the task manager stops a running agent task. Used in memory and in log
// lines only (by its variant name); it has no wire form.
enum class AgentKillReason {
  IdleTimeout,
  AgentErrorRecovery,
  TeamMcpRebuild,
  TeamDeleted,
  ConversationDeleted,
  UserCancelTimeout,
};
std::string_view to_string(AgentKillReason reason);

}  // namespace quroui::common
