// One MCP server of the engine's configuration: an entry of the
// `[mcp.servers.<name>]` tables, read through the record toolkit.
//
// `transport` is the one required key; every other key keeps its absence
// (unset is distinct from an empty list, map or text). Unknown keys are
// ignored. What a server entry does is the MCP client's concern
// (quro_mcp/manager.h); `env` and `headers` values are secrets as far as
// logging goes: nothing prints them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace quro::config {

// How an MCP server is reached.
enum class TransportType {
  Stdio,           // a child process speaking JSON-RPC lines on stdin/stdout
  Sse,             // an SSE stream plus a POST endpoint it announces
  StreamableHttp,  // one HTTP endpoint answering POSTs with JSON or SSE
};

constexpr auto json_enum(base::Tag<TransportType>) {
  using E = TransportType;
  return base::enumeration<E>(
      "TransportType",
      {{E::Stdio, "stdio"}, {E::Sse, "sse"}, {E::StreamableHttp, "streamable-http"}});
}

// One `[mcp.servers.<name>]` entry.
struct McpServerConfig {
  TransportType transport = TransportType::Stdio;
  std::optional<std::string> command;                         // program to start (stdio)
  std::optional<std::vector<std::string>> args;               // its arguments, in order
  std::optional<std::map<std::string, std::string>> env;      // added to the backend's environment
  std::optional<std::string> url;                             // endpoint (sse, streamable-http)
  std::optional<std::map<std::string, std::string>> headers;  // sent with every HTTP request
  std::optional<bool> deferred;                               // unset counts as true
  std::optional<std::uint64_t> startup_timeout_ms;  // unset means kDefaultMcpStartupTimeoutMs

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// The start-up time limit of a server whose entry sets none.
inline constexpr std::uint64_t kDefaultMcpStartupTimeoutMs = 30000;

constexpr auto json_record(base::Tag<McpServerConfig>) {
  using R = McpServerConfig;
  return base::record<R>("McpServerConfig",                         //
                         base::field("transport", &R::transport),   //
                         base::optional("command", &R::command),    //
                         base::optional("args", &R::args),          //
                         base::optional("env", &R::env),            //
                         base::optional("url", &R::url),            //
                         base::optional("headers", &R::headers),    //
                         base::optional("deferred", &R::deferred),  //
                         base::optional("startup_timeout_ms", &R::startup_timeout_ms));
}

}  // namespace quro::config
