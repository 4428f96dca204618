// OpenCode's adapter: no program runs; the servers are the "mcp" object of
// OpenCode's JSON configuration file, which may hold comments. Changes
// rewrite the whole file (comments gone, keys sorted, two-blank indent, no
// final line feed) through a temporary sibling, so an interrupted write
// leaves the old file and a link stays a link. A file that does not read
// (also one that is not JSON once comments are removed) is never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "quroui_mcp/adapter.h"

namespace quroui::mcp {

class OpencodeAdapter final : public McpAgentAdapter {
 public:
  McpSource source() const override { return McpSource::Opencode; }
  // The "opencode" folder exists.
  base::Task<McpResult<bool>> is_installed() const override;
  // Entries in name order, all enabled; "type" absent means stdio, "http"
  // and "streamable_http" are HTTP, an entry of another type or lacking its
  // url/command is skipped. A "mcp" that is not an object fails.
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override;
  base::Task<McpResult<void>> install_server(std::string name,
                                             McpServerTransport transport) const override;
  base::Task<McpResult<void>> remove_server(std::string name) const override;
};

// $XDG_CONFIG_HOME/opencode/opencode.json (an absolute XDG_CONFIG_HOME;
// else ~/.config); none without a home directory.
std::optional<std::filesystem::path> opencode_config_path();

// JSON with "//" and "/* */" comments outside strings removed (an
// unfinished block comment drops the rest), then read strictly: a trailing
// comma, an empty text or any other extension is Json.
McpResult<base::Json> parse_jsonc(std::string_view text);

// The servers of a parsed OpenCode document (detection's reading).
McpResult<std::vector<DetectedServer>> read_opencode_servers(const base::Json& document);

}  // namespace quroui::mcp
