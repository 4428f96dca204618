#include "quroui_mcp/adapter_opencode.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdlib>
#include <variant>

#include "quroui_mcp/adapter_files.h"
#include "quroui_runtime/cache.h"

namespace quroui::mcp {
namespace {

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;

std::optional<std::filesystem::path> opencode_folder() {
  auto file = opencode_config_path();
  if (!file) return std::nullopt;
  return file->parent_path();
}

base::Json opencode_entry(const McpServerTransport& transport) {
  base::Json entry = base::Json::object();
  const auto& api = transport.api();
  if (const auto* stdio = std::get_if<McpStdioTransport>(&api)) {
    entry["args"] = stdio->args;
    entry["command"] = stdio->command;
    if (!stdio->env.empty()) entry["env"] = stdio->env;
    entry["type"] = "stdio";
    return entry;
  }
  const auto* sse = std::get_if<McpSseTransport>(&api);
  const auto* http = std::get_if<McpHttpTransport>(&api);
  const auto& headers = sse != nullptr ? sse->headers : http->headers;
  if (!headers.empty()) entry["headers"] = headers;
  entry["type"] = sse != nullptr ? "sse" : "http";
  entry["url"] = sse != nullptr ? sse->url : http->url;
  return entry;
}

// The parsed document, none when there is no file.
base::Task<McpResult<std::optional<base::Json>>> read_opencode_document(
    std::filesystem::path path) {
  auto read = read_config_if_present(path, fmt::format("failed to read {}: ", path.string()));
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<base::Json>();
  auto document = parse_jsonc(**text);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return std::optional<base::Json>(std::move(*document));
}

base::Task<McpResult<void>> write_opencode_document(std::filesystem::path path,
                                                    const base::Json& document) {
  auto text = pretty_config_json(document);
  if (!text) {
    co_return std::unexpected(McpError::AgentOperationFailed(
        fmt::format("failed to serialize config: {}", text.error())));
  }
  auto write = write_config_or_fail(path, std::move(*text));
  co_return co_await std::move(write);
}

}  // namespace

std::optional<std::filesystem::path> opencode_config_path() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    auto home = runtime::user_home_dir();
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  return base / "opencode" / "opencode.json";
}

base::Task<McpResult<bool>> OpencodeAdapter::is_installed() const {
  auto folder = opencode_folder();
  if (!folder) co_return false;
  auto probe = path_metadata_readable(*folder);
  co_return co_await std::move(probe);
}

base::Task<McpResult<std::vector<DetectedServer>>> OpencodeAdapter::detect_existing() const {
  auto path = opencode_config_path();
  if (!path) co_return std::unexpected(McpError::AgentNotInstalled("opencode"));
  auto read = read_opencode_document(*path);
  auto document = co_await std::move(read);
  if (!document) co_return std::unexpected(std::move(document.error()));
  if (!*document) co_return std::vector<DetectedServer>{};
  co_return read_opencode_servers(**document);
}

base::Task<McpResult<void>> OpencodeAdapter::install_server(std::string name,
                                                            McpServerTransport transport) const {
  auto path = opencode_config_path();
  if (!path) co_return std::unexpected(McpError::AgentNotInstalled("opencode"));
  auto read = read_opencode_document(*path);
  auto existing = co_await std::move(read);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  base::Json document = base::Json::object();
  if (*existing) {
    document = std::move(**existing);
    if (!document.is_object()) {
      co_return std::unexpected(McpError::AgentOperationFailed("config root is not an object"));
    }
  } else if (path->has_parent_path()) {
    auto mkdir = create_config_dir(path->parent_path());
    auto made = co_await std::move(mkdir);
    if (!made) {
      co_return std::unexpected(
          McpError::AgentOperationFailed(fmt::format("failed to create dir: {}", made.error())));
    }
  }
  if (!document.contains("mcp")) document["mcp"] = base::Json::object();
  base::Json& mcp = document["mcp"];
  if (!mcp.is_object()) {
    co_return std::unexpected(McpError::AgentOperationFailed("mcp field is not an object"));
  }
  mcp[name] = opencode_entry(transport);
  auto write = write_opencode_document(*path, document);
  co_return co_await std::move(write);
}

base::Task<McpResult<void>> OpencodeAdapter::remove_server(std::string name) const {
  auto path = opencode_config_path();
  if (!path) co_return std::unexpected(McpError::AgentNotInstalled("opencode"));
  auto read = read_opencode_document(*path);
  auto existing = co_await std::move(read);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (!*existing) co_return McpResult<void>{};
  base::Json& document = **existing;
  auto mcp = document.is_object() ? document.find("mcp") : document.end();
  if (mcp == document.end() || !mcp->is_object() || !mcp->contains(name)) {
    co_return McpResult<void>{};
  }
  mcp->erase(name);
  auto write = write_opencode_document(*path, document);
  co_return co_await std::move(write);
}

}  // namespace quroui::mcp
