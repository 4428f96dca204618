#include "quroui_mcp/adapter.h"

#include "base/utf8.h"

namespace quroui::mcp {
namespace {

bool is_status_mark(char32_t cp) {
  switch (cp) {
    case U' ':
    case U'!':
    case U'*':
    case U'-':
    case U':':
    case U'[':
    case U']':
    case U'\u2713':
    case U'\u2714':
    case U'\u2717':
    case U'\u2718':
    case U'\u2022':
      return true;
    default:
      return base::is_unicode_whitespace(cp);
  }
}

}  // namespace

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

std::string clean_status(std::string_view status) {
  std::string_view text = base::trim_unicode(status);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = base::utf8_decode(text, next);
    if (!cp || !is_status_mark(*cp)) break;
    pos = next;
  }
  return std::string(base::trim_unicode(text.substr(pos)));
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
