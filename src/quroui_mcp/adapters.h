// The adapters the application scans, in the order of their answer.
#pragma once

#include <memory>

#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_mcp/adapter.h"

namespace quroui::mcp {

// Claude, Gemini, Qwen, Codex, CodeBuddy, OpenCode, the engine, and the
// application's own catalogue over `repo` last. There is none for nanobot.
AdapterList default_adapters(std::shared_ptr<db::IMcpServerRepository> repo);

}  // namespace quroui::mcp
