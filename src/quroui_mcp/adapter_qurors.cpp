#include "quroui_mcp/adapter_qurors.h"

#include <fmt/format.h>

#include <sstream>
#include <variant>

#include "base/utf8.h"
#include "quroui_mcp/adapter_files.h"
#include "quroui_mcp/runner.h"
#include "quroui_runtime/resolver.h"

namespace quroui::mcp {
namespace {

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;

constexpr std::string_view kQurorsProgram = "qurors";
constexpr std::chrono::seconds kConfigPathLimit{30};

toml::table string_table(const std::map<std::string, std::string>& values) {
  toml::table out;
  for (const auto& [key, value] : values) out.insert_or_assign(key, value);
  return out;
}

// The installed check, then the path.
base::Task<McpResult<std::filesystem::path>> installed_config_path() {
  if (!runtime::resolve_command_path(kQurorsProgram)) {
    co_return std::unexpected(McpError::AgentNotInstalled(std::string(kQurorsProgram)));
  }
  auto query = qurors_config_path();
  auto path = co_await std::move(query);
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return std::filesystem::path(std::move(*path));
}

// The parsed document; none when there is no file.
base::Task<McpResult<std::optional<toml::table>>> read_qurors_document(std::filesystem::path path) {
  auto read = read_config_if_present(path, fmt::format("failed to read {}: ", path.string()));
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<toml::table>();
  auto document = parse_toml_text(**text);
  if (!document) co_return std::unexpected(std::move(document.error()));
  co_return std::optional<toml::table>(std::move(*document));
}

base::Task<McpResult<void>> write_qurors_document(std::filesystem::path path,
                                                  const toml::table& document) {
  std::string text;
  try {
    std::ostringstream out;
    out << toml::toml_formatter(document);
    text = out.str();
  } catch (const std::exception& e) {
    co_return std::unexpected(
        McpError::AgentOperationFailed(fmt::format("failed to serialize TOML: {}", e.what())));
  }
  auto write = write_config_or_fail(path, std::move(text));
  co_return co_await std::move(write);
}

}  // namespace

base::Task<McpResult<std::string>> qurors_config_path() {
  auto run = run_cli_strict(std::string(kQurorsProgram), {"--config-path"}, kConfigPathLimit);
  auto out = co_await std::move(run);
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::string path(base::trim_unicode(*out));
  if (path.empty()) {
    co_return std::unexpected(
        McpError::AgentOperationFailed("qurors --config-path returned empty output"));
  }
  co_return path;
}

toml::table transport_to_toml(const McpServerTransport& transport) {
  toml::table entry;
  const auto& api = transport.api();
  if (const auto* stdio = std::get_if<McpStdioTransport>(&api)) {
    entry.insert_or_assign("transport", "stdio");
    entry.insert_or_assign("command", stdio->command);
    if (!stdio->args.empty()) {
      toml::array args;
      for (const auto& a : stdio->args) args.push_back(a);
      entry.insert_or_assign("args", std::move(args));
    }
    if (!stdio->env.empty()) entry.insert_or_assign("env", string_table(stdio->env));
    return entry;
  }
  const auto* sse = std::get_if<McpSseTransport>(&api);
  const auto* http = std::get_if<McpHttpTransport>(&api);
  entry.insert_or_assign("transport", sse != nullptr ? "sse" : "streamable-http");
  entry.insert_or_assign("url", sse != nullptr ? sse->url : http->url);
  const auto& headers = sse != nullptr ? sse->headers : http->headers;
  if (!headers.empty()) entry.insert_or_assign("headers", string_table(headers));
  return entry;
}

base::Task<McpResult<bool>> QurorsAdapter::is_installed() const {
  co_return runtime::resolve_command_path(kQurorsProgram).has_value();
}

base::Task<McpResult<std::vector<DetectedServer>>> QurorsAdapter::detect_existing() const {
  auto locate = installed_config_path();
  auto path = co_await std::move(locate);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto read = read_config_if_present(*path, fmt::format("failed to read {}: ", path->string()));
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!*text) co_return std::vector<DetectedServer>{};
  co_return read_qurors_servers(**text);
}

base::Task<McpResult<void>> QurorsAdapter::install_server(std::string name,
                                                          McpServerTransport transport) const {
  auto locate = installed_config_path();
  auto path = co_await std::move(locate);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto read = read_qurors_document(*path);
  auto existing = co_await std::move(read);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  toml::table document;
  if (*existing) {
    document = std::move(**existing);
  } else if (path->has_parent_path()) {
    auto mkdir = create_config_dir(path->parent_path());
    auto made = co_await std::move(mkdir);
    if (!made) {
      co_return std::unexpected(
          McpError::AgentOperationFailed(fmt::format("failed to create dir: {}", made.error())));
    }
  }
  if (!document.contains("mcp")) document.insert("mcp", toml::table{});
  toml::table* mcp = document.get_as<toml::table>("mcp");
  if (mcp == nullptr) {
    co_return std::unexpected(McpError::AgentOperationFailed("mcp is not a table"));
  }
  if (!mcp->contains("servers")) mcp->insert("servers", toml::table{});
  toml::table* servers = mcp->get_as<toml::table>("servers");
  if (servers == nullptr) {
    co_return std::unexpected(McpError::AgentOperationFailed("mcp.servers is not a table"));
  }
  servers->insert_or_assign(name, transport_to_toml(transport));
  auto write = write_qurors_document(*path, document);
  co_return co_await std::move(write);
}

base::Task<McpResult<void>> QurorsAdapter::remove_server(std::string name) const {
  auto locate = installed_config_path();
  auto path = co_await std::move(locate);
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto read = read_qurors_document(*path);
  auto existing = co_await std::move(read);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (!*existing) co_return McpResult<void>{};
  toml::table& document = **existing;
  toml::table* mcp = document.get_as<toml::table>("mcp");
  toml::table* servers = mcp != nullptr ? mcp->get_as<toml::table>("servers") : nullptr;
  if (servers == nullptr || !servers->contains(name)) co_return McpResult<void>{};
  servers->erase(name);
  auto write = write_qurors_document(*path, document);
  co_return co_await std::move(write);
}

}  // namespace quroui::mcp
