// The command line of the `pellixcore` executable: the server options, the
// helper subcommands, and the parse that turns process arguments into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellixcore::cli {

inline constexpr const char* kVersion = "0.1.31";

// Where the managed Node runtime and agent tools come from.
enum class ManagedResourcesMode { Bundled, Download };
const char* to_string(ManagedResourcesMode mode);

struct McpBridge {};
struct McpGuideStdio {};
struct McpTeamStdio {};
struct Doctor {};
struct PrepareManagedResources {
  std::string bundle_out;
};
using Command =
    std::variant<McpBridge, McpGuideStdio, McpTeamStdio, Doctor, PrepareManagedResources>;

struct Cli {
  std::string host = "127.0.0.1";
  std::uint16_t port = 25808;
  std::string data_dir = "data";
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> work_dir;
  std::string app_version = kVersion;
  bool local = false;
  std::optional<std::string> log_dir;
  std::optional<std::string> log_level;
  ManagedResourcesMode managed_resources_mode = ManagedResourcesMode::Download;
  // Browser origins admitted in local mode beyond the built-in rule (each
  // "--allowed-origin", in order; a value may list several, comma-separated).
  std::vector<std::string> allowed_origins;
  // Addresses of the reverse proxies believed about their clients (see
  // quroui::auth::client_address; each "--trusted-proxy", in order; a value
  // may list several, comma-separated).
  std::vector<std::string> trusted_proxies;
  std::optional<Command> command;  // none: serve
};

// The name the program presents itself with: "qurocore" when the last path
// component of argv[0], without trailing ".exe" suffixes, is that word in any
// letter case; "pellixcore" otherwise.
std::string display_name(const std::vector<std::string>& args);

// The parse stopped the process: help or version (status 0, text for
// standard output) or an error (status 2, text for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `args` (args[0] is the program path).
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

// Parses the process arguments; on help, version or a parse error prints the
// parser's text and ends the process (0 or 2).
Cli parse_cli(int argc, char** argv);

}  // namespace pellixcore::cli
