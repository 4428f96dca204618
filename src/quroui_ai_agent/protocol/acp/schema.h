// schema: ready
//
// The records of the Agent Client Protocol that this client sends and reads,
// with their wire names (camelCase, "_meta" kept as it came).
//
// Reading follows the protocol's own tolerance: unknown keys are ignored;
// members the protocol marks as "default on error" (a tool call's kind and
// status, list members) are read leniently, so an agent that speaks a newer
// revision (a new tool kind, a new content item type) still gets its update
// through; required members and the tags of unions are strict, so an update
// of an unknown kind fails to read and is skipped by the caller.
//
//   auto note = base::read_value<acp::SessionNotification>(params);
//   if (auto* chunk = std::get_if<acp::AgentMessageChunk>(&note->update)) ...
//   std::string line = base::write_json(acp::initialize_request());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/record_lenient.h"

namespace quroui::ai_agent::acp {

using base::Json;

// The "_meta" member every record of the protocol may carry.
using Meta = std::optional<Json>;

// --- initialize ---------------------------------------------------------------

struct Implementation {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  Meta meta;

  friend bool operator==(const Implementation&, const Implementation&) = default;
};
constexpr auto json_record(base::Tag<Implementation>) {
  using R = Implementation;
  return base::record<R>("Implementation", base::field("name", &R::name),
                         base::optional("title", &R::title), base::field("version", &R::version),
                         base::optional("_meta", &R::meta));
}

struct FileSystemCapability {
  bool read_text_file = false;
  bool write_text_file = false;
  Meta meta;

  friend bool operator==(const FileSystemCapability&, const FileSystemCapability&) = default;
};
constexpr auto json_record(base::Tag<FileSystemCapability>) {
  using R = FileSystemCapability;
  return base::record<R>(
      "FileSystemCapability", base::with_default("readTextFile", &R::read_text_file),
      base::with_default("writeTextFile", &R::write_text_file), base::optional("_meta", &R::meta));
}

struct ClientCapabilities {
  FileSystemCapability fs;
  bool terminal = false;
  Meta meta;

  friend bool operator==(const ClientCapabilities&, const ClientCapabilities&) = default;
};
constexpr auto json_record(base::Tag<ClientCapabilities>) {
  using R = ClientCapabilities;
  return base::record<R>("ClientCapabilities", base::with_default("fs", &R::fs),
                         base::with_default("terminal", &R::terminal),
                         base::optional("_meta", &R::meta));
}

struct InitializeRequest {
  std::uint16_t protocol_version = 1;
  ClientCapabilities client_capabilities;
  std::optional<Implementation> client_info;
  Meta meta;

  friend bool operator==(const InitializeRequest&, const InitializeRequest&) = default;
};
constexpr auto json_record(base::Tag<InitializeRequest>) {
  using R = InitializeRequest;
  return base::record<R>("InitializeRequest", base::field("protocolVersion", &R::protocol_version),
                         base::with_default("clientCapabilities", &R::client_capabilities),
                         base::optional("clientInfo", &R::client_info),
                         base::optional("_meta", &R::meta));
}

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
  Meta meta;

  friend bool operator==(const PromptCapabilities&, const PromptCapabilities&) = default;
};
constexpr auto json_record(base::Tag<PromptCapabilities>) {
  using R = PromptCapabilities;
  return base::record<R>("PromptCapabilities", base::with_default("image", &R::image),
                         base::with_default("audio", &R::audio),
                         base::with_default("embeddedContext", &R::embedded_context),
                         base::optional("_meta", &R::meta));
}

struct McpCapabilities {
  bool http = false;
  bool sse = false;
  Meta meta;

  friend bool operator==(const McpCapabilities&, const McpCapabilities&) = default;
};
constexpr auto json_record(base::Tag<McpCapabilities>) {
  using R = McpCapabilities;
  return base::record<R>("McpCapabilities", base::with_default("http", &R::http),
                         base::with_default("sse", &R::sse), base::optional("_meta", &R::meta));
}

struct AgentCapabilities {
  bool load_session = false;
  PromptCapabilities prompt_capabilities;
  McpCapabilities mcp_capabilities;
  // Newer capability groups, carried as they came.
  std::optional<Json> session_capabilities;
  Meta meta;

  friend bool operator==(const AgentCapabilities&, const AgentCapabilities&) = default;
};
constexpr auto json_record(base::Tag<AgentCapabilities>) {
  using R = AgentCapabilities;
  return base::record<R>("AgentCapabilities", base::with_default("loadSession", &R::load_session),
                         base::with_default("promptCapabilities", &R::prompt_capabilities),
                         base::with_default("mcpCapabilities", &R::mcp_capabilities),
                         base::optional("sessionCapabilities", &R::session_capabilities),
                         base::optional("_meta", &R::meta));
}

struct AuthMethod {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // Set by agents that tell apart how the user logs in ("agent", "terminal").
  std::optional<std::string> type;
  Meta meta;

  friend bool operator==(const AuthMethod&, const AuthMethod&) = default;
};
constexpr auto json_record(base::Tag<AuthMethod>) {
  using R = AuthMethod;
  return base::record<R>("AuthMethod", base::field("id", &R::id), base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::optional("type", &R::type), base::optional("_meta", &R::meta));
}

struct InitializeResponse {
  std::uint16_t protocol_version = 1;
  AgentCapabilities agent_capabilities;
  base::ItemList<AuthMethod> auth_methods;
  std::optional<Implementation> agent_info;
  Meta meta;

  friend bool operator==(const InitializeResponse&, const InitializeResponse&) = default;
};
constexpr auto json_record(base::Tag<InitializeResponse>) {
  using R = InitializeResponse;
  return base::record<R>("InitializeResponse", base::field("protocolVersion", &R::protocol_version),
                         base::with_default("agentCapabilities", &R::agent_capabilities),
                         base::with_default("authMethods", &R::auth_methods),
                         base::optional("agentInfo", &R::agent_info),
                         base::optional("_meta", &R::meta));
}

// The initialize request this client sends: protocol version 1, no file
// system and no terminal methods offered, client "QuroUi" 0.1.31.
InitializeRequest initialize_request();

// --- MCP servers handed to a session --------------------------------------------

struct EnvVariable {
  std::string name;
  std::string value;
  Meta meta;

  friend bool operator==(const EnvVariable&, const EnvVariable&) = default;
};
constexpr auto json_record(base::Tag<EnvVariable>) {
  using R = EnvVariable;
  return base::record<R>("EnvVariable", base::field("name", &R::name),
                         base::field("value", &R::value), base::optional("_meta", &R::meta));
}

struct HttpHeader {
  std::string name;
  std::string value;
  Meta meta;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
constexpr auto json_record(base::Tag<HttpHeader>) {
  using R = HttpHeader;
  return base::record<R>("HttpHeader", base::field("name", &R::name),
                         base::field("value", &R::value), base::optional("_meta", &R::meta));
}

// A server the agent starts itself; written without a "type" member.
struct McpServerStdio {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVariable> env;
  Meta meta;

  friend bool operator==(const McpServerStdio&, const McpServerStdio&) = default;
};
constexpr auto json_record(base::Tag<McpServerStdio>) {
  using R = McpServerStdio;
  return base::record<R>("McpServerStdio", base::field("name", &R::name),
                         base::field("command", &R::command), base::field("args", &R::args),
                         base::field("env", &R::env), base::optional("_meta", &R::meta));
}

// A server reached over HTTP ("http") or server-sent events ("sse").
struct McpServerRemote {
  std::string name;
  std::string url;
  std::vector<HttpHeader> headers;
  Meta meta;

  friend bool operator==(const McpServerRemote&, const McpServerRemote&) = default;
};
constexpr auto json_record(base::Tag<McpServerRemote>) {
  using R = McpServerRemote;
  return base::record<R>("McpServerRemote", base::field("name", &R::name),
                         base::field("url", &R::url), base::field("headers", &R::headers),
                         base::optional("_meta", &R::meta));
}

struct McpServer {
  enum class Transport { Stdio, Http, Sse };
  Transport transport = Transport::Stdio;
  McpServerStdio stdio;    // Stdio
  McpServerRemote remote;  // Http, Sse

  friend bool operator==(const McpServer&, const McpServer&) = default;
};

// --- modes, models, configuration options ---------------------------------------

struct SessionMode {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Meta meta;

  friend bool operator==(const SessionMode&, const SessionMode&) = default;
};
constexpr auto json_record(base::Tag<SessionMode>) {
  using R = SessionMode;
  return base::record<R>("SessionMode", base::field("id", &R::id), base::field("name", &R::name),
                         base::optional("description", &R::description),
                         base::optional("_meta", &R::meta));
}

struct SessionModeState {
  std::string current_mode_id;
  base::ItemList<SessionMode> available_modes;
  Meta meta;

  friend bool operator==(const SessionModeState&, const SessionModeState&) = default;
};
constexpr auto json_record(base::Tag<SessionModeState>) {
  using R = SessionModeState;
  return base::record<R>("SessionModeState", base::field("currentModeId", &R::current_mode_id),
                         base::field("availableModes", &R::available_modes),
                         base::optional("_meta", &R::meta));
}

struct ModelInfo {
  std::string model_id;
  std::string name;
  std::optional<std::string> description;
  Meta meta;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};
constexpr auto json_record(base::Tag<ModelInfo>) {
  using R = ModelInfo;
  return base::record<R>(
      "ModelInfo", base::field("modelId", &R::model_id), base::field("name", &R::name),
      base::optional("description", &R::description), base::optional("_meta", &R::meta));
}

struct SessionModelState {
  std::string current_model_id;
  base::ItemList<ModelInfo> available_models;
  Meta meta;

  friend bool operator==(const SessionModelState&, const SessionModelState&) = default;
};
constexpr auto json_record(base::Tag<SessionModelState>) {
  using R = SessionModelState;
  return base::record<R>("SessionModelState", base::field("currentModelId", &R::current_model_id),
                         base::field("availableModels", &R::available_models),
                         base::optional("_meta", &R::meta));
}

struct SessionConfigSelectOption {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  Meta meta;

  friend bool operator==(const SessionConfigSelectOption&,
                         const SessionConfigSelectOption&) = default;
};
constexpr auto json_record(base::Tag<SessionConfigSelectOption>) {
  using R = SessionConfigSelectOption;
  return base::record<R>(
      "SessionConfigSelectOption", base::field("value", &R::value), base::field("name", &R::name),
      base::optional("description", &R::description), base::optional("_meta", &R::meta));
}

struct SessionConfigSelectGroup {
  std::string group;
  std::string name;
  base::ItemList<SessionConfigSelectOption> options;
  Meta meta;

  friend bool operator==(const SessionConfigSelectGroup&,
                         const SessionConfigSelectGroup&) = default;
};
constexpr auto json_record(base::Tag<SessionConfigSelectGroup>) {
  using R = SessionConfigSelectGroup;
  return base::record<R>("SessionConfigSelectGroup", base::field("group", &R::group),
                         base::field("name", &R::name), base::field("options", &R::options),
                         base::optional("_meta", &R::meta));
}

// The selectable values of a select option: a flat list, or a list of named
// groups (told apart by the "group" member of the first element).
struct SessionConfigSelectOptions {
  std::vector<SessionConfigSelectOption> flat;
  std::vector<SessionConfigSelectGroup> groups;
  bool grouped = false;

  // Every selectable value, the groups' in group order.
  std::vector<SessionConfigSelectOption> all() const;
  friend bool operator==(const SessionConfigSelectOptions&,
                         const SessionConfigSelectOptions&) = default;
};

enum class SessionConfigKind { Select, Boolean };
constexpr auto json_enum(base::Tag<SessionConfigKind>) {
  using E = SessionConfigKind;
  return base::enumeration<E>("SessionConfigKind",
                              {{E::Select, "select"}, {E::Boolean, "boolean"}});
}

// One configuration option of a session. `category` is "mode", "model",
// "model_config", "thought_level" or any other text an agent uses.
// `current_value` is a value id (text) for a select and a boolean for a
// boolean option; `options` is present for a select.
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;
  SessionConfigKind type = SessionConfigKind::Select;
  Json current_value;
  std::optional<SessionConfigSelectOptions> options;
  Meta meta;

  // The current value as text: the id of a select, "true"/"false" for a
  // boolean; none for anything else.
  std::optional<std::string> current_value_text() const;
  friend bool operator==(const SessionConfigOption&, const SessionConfigOption&) = default;
};
constexpr auto json_record(base::Tag<SessionConfigOption>) {
  using R = SessionConfigOption;
  return base::record<R>(
      "SessionConfigOption", base::field("id", &R::id), base::field("name", &R::name),
      base::optional("description", &R::description), base::optional("category", &R::category),
      base::field("type", &R::type), base::field("currentValue", &R::current_value),
      base::optional("options", &R::options), base::optional("_meta", &R::meta));
}

// --- session/new, session/load --------------------------------------------------

struct NewSessionRequest {
  std::string cwd;
  std::vector<McpServer> mcp_servers;
  Meta meta;

  friend bool operator==(const NewSessionRequest&, const NewSessionRequest&) = default;
};
constexpr auto json_record(base::Tag<NewSessionRequest>) {
  using R = NewSessionRequest;
  return base::record<R>("NewSessionRequest", base::field("cwd", &R::cwd),
                         base::field("mcpServers", &R::mcp_servers),
                         base::optional("_meta", &R::meta));
}

struct NewSessionResponse {
  std::string session_id;
  std::optional<SessionModeState> modes;
  std::optional<SessionModelState> models;
  std::optional<base::ItemList<SessionConfigOption>> config_options;
  Meta meta;

  friend bool operator==(const NewSessionResponse&, const NewSessionResponse&) = default;
};
constexpr auto json_record(base::Tag<NewSessionResponse>) {
  using R = NewSessionResponse;
  return base::record<R>("NewSessionResponse", base::field("sessionId", &R::session_id),
                         base::optional("modes", &R::modes), base::optional("models", &R::models),
                         base::optional("configOptions", &R::config_options),
                         base::optional("_meta", &R::meta));
}

struct LoadSessionRequest {
  std::vector<McpServer> mcp_servers;
  std::string cwd;
  std::string session_id;
  Meta meta;

  friend bool operator==(const LoadSessionRequest&, const LoadSessionRequest&) = default;
};
constexpr auto json_record(base::Tag<LoadSessionRequest>) {
  using R = LoadSessionRequest;
  return base::record<R>("LoadSessionRequest", base::field("mcpServers", &R::mcp_servers),
                         base::field("cwd", &R::cwd), base::field("sessionId", &R::session_id),
                         base::optional("_meta", &R::meta));
}

struct LoadSessionResponse {
  std::optional<SessionModeState> modes;
  std::optional<SessionModelState> models;
  std::optional<base::ItemList<SessionConfigOption>> config_options;
  Meta meta;

  friend bool operator==(const LoadSessionResponse&, const LoadSessionResponse&) = default;
};
constexpr auto json_record(base::Tag<LoadSessionResponse>) {
  using R = LoadSessionResponse;
  return base::record<R>("LoadSessionResponse", base::optional("modes", &R::modes),
                         base::optional("models", &R::models),
                         base::optional("configOptions", &R::config_options),
                         base::optional("_meta", &R::meta));
}

// --- mode, model and option changes ---------------------------------------------

struct SetSessionModeRequest {
  std::string session_id;
  std::string mode_id;
  Meta meta;

  friend bool operator==(const SetSessionModeRequest&, const SetSessionModeRequest&) = default;
};
constexpr auto json_record(base::Tag<SetSessionModeRequest>) {
  using R = SetSessionModeRequest;
  return base::record<R>("SetSessionModeRequest", base::field("sessionId", &R::session_id),
                         base::field("modeId", &R::mode_id), base::optional("_meta", &R::meta));
}

// The empty answers of session/set_mode and session/set_model. An agent may
// also answer null, which reads as this record.
struct EmptyResponse {
  Meta meta;

  friend bool operator==(const EmptyResponse&, const EmptyResponse&) = default;
};
constexpr auto json_record(base::Tag<EmptyResponse>) {
  using R = EmptyResponse;
  return base::record<R>("EmptyResponse", base::optional("_meta", &R::meta));
}
using SetSessionModeResponse = EmptyResponse;
using SetSessionModelResponse = EmptyResponse;

struct SetSessionModelRequest {
  std::string session_id;
  std::string model_id;
  Meta meta;

  friend bool operator==(const SetSessionModelRequest&, const SetSessionModelRequest&) = default;
};
constexpr auto json_record(base::Tag<SetSessionModelRequest>) {
  using R = SetSessionModelRequest;
  return base::record<R>("SetSessionModelRequest", base::field("sessionId", &R::session_id),
                         base::field("modelId", &R::model_id), base::optional("_meta", &R::meta));
}

// `value` is a value id (text) for a select option; for a boolean option it
// is a boolean and `type` is "boolean".
struct SetSessionConfigOptionRequest {
  std::string session_id;
  std::string config_id;
  std::optional<std::string> type;
  Json value;
  Meta meta;

  friend bool operator==(const SetSessionConfigOptionRequest&,
                         const SetSessionConfigOptionRequest&) = default;
};
constexpr auto json_record(base::Tag<SetSessionConfigOptionRequest>) {
  using R = SetSessionConfigOptionRequest;
  return base::record<R>("SetSessionConfigOptionRequest", base::field("sessionId", &R::session_id),
                         base::field("configId", &R::config_id), base::optional("type", &R::type),
                         base::field("value", &R::value), base::optional("_meta", &R::meta));
}

struct SetSessionConfigOptionResponse {
  base::ItemList<SessionConfigOption> config_options;
  Meta meta;

  friend bool operator==(const SetSessionConfigOptionResponse&,
                         const SetSessionConfigOptionResponse&) = default;
};
constexpr auto json_record(base::Tag<SetSessionConfigOptionResponse>) {
  using R = SetSessionConfigOptionResponse;
  return base::record<R>("SetSessionConfigOptionResponse",
                         base::field("configOptions", &R::config_options),
                         base::optional("_meta", &R::meta));
}

// --- content --------------------------------------------------------------------

struct TextContent {
  std::string text;
  std::optional<Json> annotations;
  Meta meta;

  friend bool operator==(const TextContent&, const TextContent&) = default;
};
constexpr auto json_record(base::Tag<TextContent>) {
  using R = TextContent;
  return base::record<R>("TextContent", base::field("text", &R::text),
                         base::optional("annotations", &R::annotations),
                         base::optional("_meta", &R::meta));
}

struct ImageContent {
  std::string data;
  std::string mime_type;
  std::optional<std::string> uri;
  std::optional<Json> annotations;
  Meta meta;

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};
constexpr auto json_record(base::Tag<ImageContent>) {
  using R = ImageContent;
  return base::record<R>("ImageContent", base::field("data", &R::data),
                         base::field("mimeType", &R::mime_type), base::optional("uri", &R::uri),
                         base::optional("annotations", &R::annotations),
                         base::optional("_meta", &R::meta));
}

struct AudioContent {
  std::string data;
  std::string mime_type;
  std::optional<Json> annotations;
  Meta meta;

  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};
constexpr auto json_record(base::Tag<AudioContent>) {
  using R = AudioContent;
  return base::record<R>(
      "AudioContent", base::field("data", &R::data), base::field("mimeType", &R::mime_type),
      base::optional("annotations", &R::annotations), base::optional("_meta", &R::meta));
}

struct ResourceLink {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<Json> annotations;
  Meta meta;

  friend bool operator==(const ResourceLink&, const ResourceLink&) = default;
};
constexpr auto json_record(base::Tag<ResourceLink>) {
  using R = ResourceLink;
  return base::record<R>(
      "ResourceLink", base::field("uri", &R::uri), base::field("name", &R::name),
      base::optional("title", &R::title), base::optional("description", &R::description),
      base::optional("mimeType", &R::mime_type), base::optional("size", &R::size),
      base::optional("annotations", &R::annotations), base::optional("_meta", &R::meta));
}

// An embedded resource; its contents (text or blob) are carried as they came.
struct EmbeddedResource {
  Json resource;
  std::optional<Json> annotations;
  Meta meta;

  friend bool operator==(const EmbeddedResource&, const EmbeddedResource&) = default;
};
constexpr auto json_record(base::Tag<EmbeddedResource>) {
  using R = EmbeddedResource;
  return base::record<R>("EmbeddedResource", base::field("resource", &R::resource),
                         base::optional("annotations", &R::annotations),
                         base::optional("_meta", &R::meta));
}

struct ContentBlock
    : std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<ContentBlock>) {
  return base::tagged_union<ContentBlock>(
      "ContentBlock", "type", base::alternative<TextContent>("text"),
      base::alternative<ImageContent>("image"), base::alternative<AudioContent>("audio"),
      base::alternative<ResourceLink>("resource_link"),
      base::alternative<EmbeddedResource>("resource"));
}

// --- session/prompt, session/cancel -----------------------------------------------

struct PromptRequest {
  std::string session_id;
  std::vector<ContentBlock> prompt;
  Meta meta;

  friend bool operator==(const PromptRequest&, const PromptRequest&) = default;
};
constexpr auto json_record(base::Tag<PromptRequest>) {
  using R = PromptRequest;
  return base::record<R>("PromptRequest", base::field("sessionId", &R::session_id),
                         base::field("prompt", &R::prompt), base::optional("_meta", &R::meta));
}

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
constexpr auto json_enum(base::Tag<StopReason>) {
  using E = StopReason;
  return base::enumeration<E>("StopReason", {{E::EndTurn, "end_turn"},
                                             {E::MaxTokens, "max_tokens"},
                                             {E::MaxTurnRequests, "max_turn_requests"},
                                             {E::Refusal, "refusal"},
                                             {E::Cancelled, "cancelled"}});
}

struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;
  Meta meta;

  friend bool operator==(const PromptResponse&, const PromptResponse&) = default;
};
constexpr auto json_record(base::Tag<PromptResponse>) {
  using R = PromptResponse;
  return base::record<R>("PromptResponse", base::field("stopReason", &R::stop_reason),
                         base::optional("_meta", &R::meta));
}

struct CancelNotification {
  std::string session_id;
  Meta meta;

  friend bool operator==(const CancelNotification&, const CancelNotification&) = default;
};
constexpr auto json_record(base::Tag<CancelNotification>) {
  using R = CancelNotification;
  return base::record<R>("CancelNotification", base::field("sessionId", &R::session_id),
                         base::optional("_meta", &R::meta));
}

// --- tool calls -------------------------------------------------------------------

enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
constexpr auto json_enum(base::Tag<ToolKind>) {
  using E = ToolKind;
  return base::enumeration<E>("ToolKind", {{E::Read, "read"},
                                           {E::Edit, "edit"},
                                           {E::Delete, "delete"},
                                           {E::Move, "move"},
                                           {E::Search, "search"},
                                           {E::Execute, "execute"},
                                           {E::Think, "think"},
                                           {E::Fetch, "fetch"},
                                           {E::SwitchMode, "switch_mode"},
                                           {E::Other, "other"}});
}

enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
constexpr auto json_enum(base::Tag<ToolCallStatus>) {
  using E = ToolCallStatus;
  return base::enumeration<E>("ToolCallStatus", {{E::Pending, "pending"},
                                                 {E::InProgress, "in_progress"},
                                                 {E::Completed, "completed"},
                                                 {E::Failed, "failed"}});
}

// A tool call's kind as read: a kind this client does not know, or a value
// that is not a kind at all, is Other, as the protocol asks of clients.
struct LenientToolKind {
  ToolKind value = ToolKind::Other;
  friend bool operator==(const LenientToolKind&, const LenientToolKind&) = default;
};

struct ToolCallContentBlock {
  ContentBlock content;
  Meta meta;

  friend bool operator==(const ToolCallContentBlock&, const ToolCallContentBlock&) = default;
};
constexpr auto json_record(base::Tag<ToolCallContentBlock>) {
  using R = ToolCallContentBlock;
  return base::record<R>("Content", base::field("content", &R::content),
                         base::optional("_meta", &R::meta));
}

struct Diff {
  std::string path;
  std::optional<std::string> old_text;
  std::string new_text;
  Meta meta;

  friend bool operator==(const Diff&, const Diff&) = default;
};
constexpr auto json_record(base::Tag<Diff>) {
  using R = Diff;
  return base::record<R>("Diff", base::field("path", &R::path),
                         base::optional("oldText", &R::old_text),
                         base::field("newText", &R::new_text), base::optional("_meta", &R::meta));
}

struct TerminalContent {
  std::string terminal_id;
  Meta meta;

  friend bool operator==(const TerminalContent&, const TerminalContent&) = default;
};
constexpr auto json_record(base::Tag<TerminalContent>) {
  using R = TerminalContent;
  return base::record<R>("Terminal", base::field("terminalId", &R::terminal_id),
                         base::optional("_meta", &R::meta));
}

struct ToolCallContent : std::variant<ToolCallContentBlock, Diff, TerminalContent> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<ToolCallContent>) {
  return base::tagged_union<ToolCallContent>(
      "ToolCallContent", "type", base::alternative<ToolCallContentBlock>("content"),
      base::alternative<Diff>("diff"), base::alternative<TerminalContent>("terminal"));
}

struct ToolCallLocation {
  std::string path;
  std::optional<std::uint32_t> line;
  Meta meta;

  friend bool operator==(const ToolCallLocation&, const ToolCallLocation&) = default;
};
constexpr auto json_record(base::Tag<ToolCallLocation>) {
  using R = ToolCallLocation;
  return base::record<R>("ToolCallLocation", base::field("path", &R::path),
                         base::optional("line", &R::line), base::optional("_meta", &R::meta));
}

// A tool call as the agent announces it.
struct ToolCall {
  std::string tool_call_id;
  std::string title;
  LenientToolKind kind;
  base::Lenient<ToolCallStatus> status;
  base::ItemList<ToolCallContent> content;
  base::ItemList<ToolCallLocation> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  Meta meta;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
// The members of an announced tool call; `R` is ToolCall or a record
// deriving from it.
template <class R>
constexpr auto tool_call_record() {
  return base::record<R>(
      "ToolCall", base::field("toolCallId", &R::tool_call_id), base::field("title", &R::title),
      base::with_default("kind", &R::kind), base::with_default("status", &R::status),
      base::with_default("content", &R::content), base::with_default("locations", &R::locations),
      base::optional("rawInput", &R::raw_input), base::optional("rawOutput", &R::raw_output),
      base::optional("_meta", &R::meta));
}
constexpr auto json_record(base::Tag<ToolCall>) { return tool_call_record<ToolCall>(); }

// A change to a tool call: only the members it carries change. A kind or
// status this client cannot read counts as not carried.
struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<std::string> title;
  base::Lenient<std::optional<LenientToolKind>> kind;
  base::Lenient<std::optional<ToolCallStatus>> status;
  std::optional<base::ItemList<ToolCallContent>> content;
  std::optional<base::ItemList<ToolCallLocation>> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  Meta meta;

  friend bool operator==(const ToolCallUpdate&, const ToolCallUpdate&) = default;
};
// The members of a tool call update; `R` is ToolCallUpdate or a record
// deriving from it.
template <class R>
constexpr auto tool_call_update_record() {
  return base::record<R>(
      "ToolCallUpdate", base::field("toolCallId", &R::tool_call_id),
      base::optional("title", &R::title), base::with_default("kind", &R::kind),
      base::with_default("status", &R::status), base::optional("content", &R::content),
      base::optional("locations", &R::locations), base::optional("rawInput", &R::raw_input),
      base::optional("rawOutput", &R::raw_output), base::optional("_meta", &R::meta));
}
constexpr auto json_record(base::Tag<ToolCallUpdate>) {
  return tool_call_update_record<ToolCallUpdate>();
}

// --- session/update ---------------------------------------------------------------

// A chunk of a message or of the agent's thoughts; the three kinds of chunk
// share this shape.
template <int Kind>
struct ContentChunkOf {
  ContentBlock content;
  std::optional<std::string> message_id;
  Meta meta;

  friend bool operator==(const ContentChunkOf&, const ContentChunkOf&) = default;
};
template <int Kind>
constexpr auto json_record(base::Tag<ContentChunkOf<Kind>>) {
  using R = ContentChunkOf<Kind>;
  return base::record<R>("ContentChunk", base::field("content", &R::content),
                         base::optional("messageId", &R::message_id),
                         base::optional("_meta", &R::meta));
}
using UserMessageChunk = ContentChunkOf<0>;
using AgentMessageChunk = ContentChunkOf<1>;
using AgentThoughtChunk = ContentChunkOf<2>;

// An announced tool call and a tool call update, as session updates.
struct ToolCallStarted : ToolCall {};
constexpr auto json_record(base::Tag<ToolCallStarted>) {
  return tool_call_record<ToolCallStarted>();
}
struct ToolCallChanged : ToolCallUpdate {};
constexpr auto json_record(base::Tag<ToolCallChanged>) {
  return tool_call_update_record<ToolCallChanged>();
}

enum class PlanEntryPriority { High, Medium, Low };
constexpr auto json_enum(base::Tag<PlanEntryPriority>) {
  using E = PlanEntryPriority;
  return base::enumeration<E>("PlanEntryPriority",
                              {{E::High, "high"}, {E::Medium, "medium"}, {E::Low, "low"}});
}
enum class PlanEntryStatus { Pending, InProgress, Completed };
constexpr auto json_enum(base::Tag<PlanEntryStatus>) {
  using E = PlanEntryStatus;
  return base::enumeration<E>(
      "PlanEntryStatus",
      {{E::Pending, "pending"}, {E::InProgress, "in_progress"}, {E::Completed, "completed"}});
}

struct PlanEntry {
  std::string content;
  PlanEntryPriority priority = PlanEntryPriority::Medium;
  PlanEntryStatus status = PlanEntryStatus::Pending;
  Meta meta;

  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};
constexpr auto json_record(base::Tag<PlanEntry>) {
  using R = PlanEntry;
  return base::record<R>("PlanEntry", base::field("content", &R::content),
                         base::field("priority", &R::priority), base::field("status", &R::status),
                         base::optional("_meta", &R::meta));
}

struct Plan {
  base::ItemList<PlanEntry> entries;
  Meta meta;

  friend bool operator==(const Plan&, const Plan&) = default;
};
constexpr auto json_record(base::Tag<Plan>) {
  using R = Plan;
  return base::record<R>("Plan", base::field("entries", &R::entries),
                         base::optional("_meta", &R::meta));
}

struct AvailableCommand {
  std::string name;
  std::string description;
  std::optional<Json> input;
  Meta meta;

  friend bool operator==(const AvailableCommand&, const AvailableCommand&) = default;
};
constexpr auto json_record(base::Tag<AvailableCommand>) {
  using R = AvailableCommand;
  return base::record<R>("AvailableCommand", base::field("name", &R::name),
                         base::field("description", &R::description),
                         base::optional("input", &R::input), base::optional("_meta", &R::meta));
}

struct AvailableCommandsUpdate {
  base::ItemList<AvailableCommand> available_commands;
  Meta meta;

  friend bool operator==(const AvailableCommandsUpdate&, const AvailableCommandsUpdate&) = default;
};
constexpr auto json_record(base::Tag<AvailableCommandsUpdate>) {
  using R = AvailableCommandsUpdate;
  return base::record<R>("AvailableCommandsUpdate",
                         base::field("availableCommands", &R::available_commands),
                         base::optional("_meta", &R::meta));
}

struct CurrentModeUpdate {
  std::string current_mode_id;
  Meta meta;

  friend bool operator==(const CurrentModeUpdate&, const CurrentModeUpdate&) = default;
};
constexpr auto json_record(base::Tag<CurrentModeUpdate>) {
  using R = CurrentModeUpdate;
  return base::record<R>("CurrentModeUpdate", base::field("currentModeId", &R::current_mode_id),
                         base::optional("_meta", &R::meta));
}

struct ConfigOptionUpdate {
  base::ItemList<SessionConfigOption> config_options;
  Meta meta;

  friend bool operator==(const ConfigOptionUpdate&, const ConfigOptionUpdate&) = default;
};
constexpr auto json_record(base::Tag<ConfigOptionUpdate>) {
  using R = ConfigOptionUpdate;
  return base::record<R>("ConfigOptionUpdate", base::field("configOptions", &R::config_options),
                         base::optional("_meta", &R::meta));
}

struct SessionInfoUpdate {
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  Meta meta;

  friend bool operator==(const SessionInfoUpdate&, const SessionInfoUpdate&) = default;
};
constexpr auto json_record(base::Tag<SessionInfoUpdate>) {
  using R = SessionInfoUpdate;
  return base::record<R>("SessionInfoUpdate", base::optional("title", &R::title),
                         base::optional("updatedAt", &R::updated_at),
                         base::optional("_meta", &R::meta));
}

struct Cost {
  double amount = 0;
  std::string currency;
  Meta meta;

  friend bool operator==(const Cost&, const Cost&) = default;
};
constexpr auto json_record(base::Tag<Cost>) {
  using R = Cost;
  return base::record<R>("Cost", base::field("amount", &R::amount),
                         base::field("currency", &R::currency), base::optional("_meta", &R::meta));
}

struct UsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<Cost> cost;
  Meta meta;

  friend bool operator==(const UsageUpdate&, const UsageUpdate&) = default;
};
constexpr auto json_record(base::Tag<UsageUpdate>) {
  using R = UsageUpdate;
  return base::record<R>("UsageUpdate", base::field("used", &R::used),
                         base::field("size", &R::size), base::optional("cost", &R::cost),
                         base::optional("_meta", &R::meta));
}

// One session update; the tag "sessionUpdate" names its kind.
struct SessionUpdate
    : std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCallStarted,
                   ToolCallChanged, Plan, AvailableCommandsUpdate, CurrentModeUpdate,
                   ConfigOptionUpdate, SessionInfoUpdate, UsageUpdate> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<SessionUpdate>) {
  return base::tagged_union<SessionUpdate>(
      "SessionUpdate", "sessionUpdate", base::alternative<UserMessageChunk>("user_message_chunk"),
      base::alternative<AgentMessageChunk>("agent_message_chunk"),
      base::alternative<AgentThoughtChunk>("agent_thought_chunk"),
      base::alternative<ToolCallStarted>("tool_call"),
      base::alternative<ToolCallChanged>("tool_call_update"), base::alternative<Plan>("plan"),
      base::alternative<AvailableCommandsUpdate>("available_commands_update"),
      base::alternative<CurrentModeUpdate>("current_mode_update"),
      base::alternative<ConfigOptionUpdate>("config_option_update"),
      base::alternative<SessionInfoUpdate>("session_info_update"),
      base::alternative<UsageUpdate>("usage_update"));
}

// The wire name of an update's kind ("agent_message_chunk", …).
std::string_view session_update_kind(const SessionUpdate& update);

// The params of a session/update notification.
struct SessionNotification {
  std::string session_id;
  SessionUpdate update;
  Meta meta;

  friend bool operator==(const SessionNotification&, const SessionNotification&) = default;
};
constexpr auto json_record(base::Tag<SessionNotification>) {
  using R = SessionNotification;
  return base::record<R>("SessionNotification", base::field("sessionId", &R::session_id),
                         base::field("update", &R::update), base::optional("_meta", &R::meta));
}

// --- session/request_permission ----------------------------------------------------

enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways };
constexpr auto json_enum(base::Tag<PermissionOptionKind>) {
  using E = PermissionOptionKind;
  return base::enumeration<E>("PermissionOptionKind", {{E::AllowOnce, "allow_once"},
                                                       {E::AllowAlways, "allow_always"},
                                                       {E::RejectOnce, "reject_once"},
                                                       {E::RejectAlways, "reject_always"}});
}

struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  Meta meta;

  friend bool operator==(const PermissionOption&, const PermissionOption&) = default;
};
constexpr auto json_record(base::Tag<PermissionOption>) {
  using R = PermissionOption;
  return base::record<R>("PermissionOption", base::field("optionId", &R::option_id),
                         base::field("name", &R::name), base::field("kind", &R::kind),
                         base::optional("_meta", &R::meta));
}

struct RequestPermissionRequest {
  std::string session_id;
  ToolCallUpdate tool_call;
  std::vector<PermissionOption> options;
  Meta meta;

  friend bool operator==(const RequestPermissionRequest&,
                         const RequestPermissionRequest&) = default;
};
constexpr auto json_record(base::Tag<RequestPermissionRequest>) {
  using R = RequestPermissionRequest;
  return base::record<R>("RequestPermissionRequest", base::field("sessionId", &R::session_id),
                         base::field("toolCall", &R::tool_call),
                         base::field("options", &R::options), base::optional("_meta", &R::meta));
}

struct PermissionCancelled {
  friend bool operator==(const PermissionCancelled&, const PermissionCancelled&) = default;
};
constexpr auto json_record(base::Tag<PermissionCancelled>) {
  using R = PermissionCancelled;
  return base::record<R>("Cancelled");
}
struct PermissionSelected {
  std::string option_id;
  Meta meta;

  friend bool operator==(const PermissionSelected&, const PermissionSelected&) = default;
};
constexpr auto json_record(base::Tag<PermissionSelected>) {
  using R = PermissionSelected;
  return base::record<R>("Selected", base::field("optionId", &R::option_id),
                         base::optional("_meta", &R::meta));
}
struct RequestPermissionOutcome : std::variant<PermissionCancelled, PermissionSelected> {
  using variant::variant;
};
constexpr auto json_union(base::Tag<RequestPermissionOutcome>) {
  return base::tagged_union<RequestPermissionOutcome>(
      "RequestPermissionOutcome", "outcome", base::alternative<PermissionCancelled>("cancelled"),
      base::alternative<PermissionSelected>("selected"));
}

struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
  Meta meta;

  friend bool operator==(const RequestPermissionResponse&,
                         const RequestPermissionResponse&) = default;
};
constexpr auto json_record(base::Tag<RequestPermissionResponse>) {
  using R = RequestPermissionResponse;
  return base::record<R>("RequestPermissionResponse", base::field("outcome", &R::outcome),
                         base::optional("_meta", &R::meta));
}

}  // namespace quroui::ai_agent::acp

// Codecs of the records whose wire form the record declarations cannot say.
namespace base {

template <>
struct Codec<quroui::ai_agent::acp::LenientToolKind> {
  static bool read(const Json& v, quroui::ai_agent::acp::LenientToolKind& out, ReadContext&);
  template <class W>
  static void write(const quroui::ai_agent::acp::LenientToolKind& v, W& w) {
    Codec<quroui::ai_agent::acp::ToolKind>::write(v.value, w);
  }
  static std::string expecting() { return "a tool kind"; }
};

template <>
struct Codec<quroui::ai_agent::acp::McpServer> {
  static bool read(const Json& v, quroui::ai_agent::acp::McpServer& out, ReadContext& ctx);
  template <class W>
  static void write(const quroui::ai_agent::acp::McpServer& v, W& w) {
    using T = quroui::ai_agent::acp::McpServer::Transport;
    w.begin_object();
    if (v.transport == T::Stdio) {
      Codec<quroui::ai_agent::acp::McpServerStdio>::write_fields(v.stdio, w);
    } else {
      w.key("type");
      w.string(v.transport == T::Http ? "http" : "sse");
      Codec<quroui::ai_agent::acp::McpServerRemote>::write_fields(v.remote, w);
    }
    w.end_object();
  }
  static std::string expecting() { return "an MCP server"; }
};

template <>
struct Codec<quroui::ai_agent::acp::SessionConfigSelectOptions> {
  static bool read(const Json& v, quroui::ai_agent::acp::SessionConfigSelectOptions& out,
                   ReadContext& ctx);
  template <class W>
  static void write(const quroui::ai_agent::acp::SessionConfigSelectOptions& v, W& w) {
    if (v.grouped) {
      Codec<std::vector<quroui::ai_agent::acp::SessionConfigSelectGroup>>::write(v.groups, w);
    } else {
      Codec<std::vector<quroui::ai_agent::acp::SessionConfigSelectOption>>::write(v.flat, w);
    }
  }
  static std::string expecting() { return "a list of select options"; }
};

}  // namespace base
