// The `prepare-managed-resources --bundle-out <dir>` command: fills a
// directory with the managed resources the desktop application ships
// beside the backend (a copy of the managed Node runtime, and the two
// npm-packaged ACP tools installed with a manifest each), so that nothing
// has to be downloaded at run time.
//
//   <bundle>/node/<runtime directory name>/...
//   <bundle>/acp/codex-acp/0.14.0/linux-x64/{package.json, node_modules, manifest.json}
//   <bundle>/acp/claude-agent-acp/0.39.0/linux-x64/...
//
// It starts no server and sets up no logging. Its results go to `out` as
// lines ("Prepared managed resources under <bundle>", then one
// "  <name> -> <path>" line for the runtime and for each tool). A failure
// is returned as CLI_PREPARE_MANAGED_RESOURCES_FAILED with the failing
// stage (output.create, node.prepare, node.layout, node.export,
// acp.prepare); the stages with an underlying error first write
// "prepare-managed-resources stage=<stage> detail: <error>" to `err`. What
// was prepared before a failure stays. Every npm and node child the tools'
// preparation runs is bounded by `limits`.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>

#include "base/task.h"
#include "quroui_app/commands/error.h"
#include "quroui_runtime/acp_tool_runtime/prepare.h"

namespace pellixcore::commands {

base::Task<std::expected<void, CliBoundaryError>> run_prepare_managed_resources(
    std::filesystem::path bundle_out, std::ostream& out, std::ostream& err,
    quroui::runtime::acp_tool_runtime::PrepareLimits limits = {});

}  // namespace pellixcore::commands
