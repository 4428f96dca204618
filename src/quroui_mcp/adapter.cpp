#include "quroui_mcp/adapter.h"

#include "base/utf8.h"

namespace quroui::mcp {
namespace {}  // namespace

std::string_view source_log_name(McpSource source) {
  switch (source) {
    case McpSource::Claude:
      return "Claude";
    case McpSource::Gemini:
      return "Gemini";
    case McpSource::Qwen:
      return "Qwen";
    case McpSource::Codex:
      return "Codex";
    case McpSource::Codebuddy:
      return "CodeBuddy";
    case McpSource::Opencode:
      return "OpenCode";
    case McpSource::Qurors:
      return "Qurors";
    case McpSource::Nanobot:
      return "Nanobot";
    case McpSource::Quroui:
      return "Quroui";
  }
  return "Unknown";
}

base::Task<McpResult<bool>> QurouiAdapter::is_installed() const { co_return true; }

base::Task<McpResult<std::vector<DetectedServer>>> QurouiAdapter::detect_existing() const {
  auto rows = co_await repo_->list();
  if (!rows) co_return std::unexpected(McpError::Database(std::move(rows.error())));
  std::vector<DetectedServer> servers;
  servers.reserve(rows->size());
  for (auto& row : *rows) {
    auto server = McpServer::from_row(std::move(row));
    if (!server) co_return std::unexpected(std::move(server.error()));
    servers.push_back(DetectedServer{.name = std::move(server->name),
                                     .status = std::nullopt,
                                     .transport = std::move(server->transport),
                                     .enabled = true});
  }
  co_return servers;
}

base::Task<McpResult<void>> QurouiAdapter::install_server(std::string, McpServerTransport) const {
  co_return McpResult<void>{};
}

base::Task<McpResult<void>> QurouiAdapter::remove_server(std::string) const {
  co_return McpResult<void>{};
}

}  // namespace quroui::mcp
