// The built-in engine's adapter: the servers are the table "mcp.servers" of
// the engine's TOML configuration, whose path `qurors --config-path` prints
// (30 s limit). Installed exactly when the program "qurors" is found.
// Changes rewrite the whole document (comments gone, keys sorted) through a
// temporary sibling; a file that does not read or parse is never written.
//
// An HTTP entry is written with the engine's own word "streamable-http", so
// that the engine's reader takes it; detection reads that word and also
// "http" and "streamable_http".
#pragma once

#include <toml++/toml.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_mcp/adapter.h"

namespace quroui::mcp {

class QurorsAdapter final : public McpAgentAdapter {
 public:
  McpSource source() const override { return McpSource::Qurors; }
  base::Task<McpResult<bool>> is_installed() const override;
  // Entries in name order, all enabled.
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;
};

// The trimmed output of `qurors --config-path`; the runner's failures, or
// "qurors --config-path returned empty output".
base::Task<McpResult<std::string>> qurors_config_path();

// The entry table of a transport: "transport", then "command" with "args"
// and "env" only when not empty, or "url" with "headers" only when not
// empty.
toml::table transport_to_toml(const McpServerTransport& transport);

// The string values of the entry's "headers" table.
std::map<std::string, std::string> parse_toml_headers(const toml::table& entry);

// The document of a configuration text; AgentOperationFailed "failed to
// parse TOML: {}" when it does not parse.
McpResult<toml::table> parse_toml_text(std::string_view text);

// The servers of a configuration text; AgentOperationFailed "failed to parse
// TOML: {}" when it does not parse.
McpResult<std::vector<DetectedServer>> read_qurors_servers(std::string_view text);

}  // namespace quroui::mcp
