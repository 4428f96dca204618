#include "quro_mcp/manager.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/within.h"
#include "quro_mcp/sse.h"
#include "quro_mcp/stdio.h"
#include "quro_mcp/streamable_http.h"
#include "quroui_runtime/shell_env.h"

namespace quro::mcp {

namespace {

constexpr std::string_view kManagerTarget = "quro_mcp::manager";

using TransportResult = std::expected<std::shared_ptr<McpTransport>, McpError>;

// RFC 9110 token characters.
bool manager_is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The configured headers as HTTP fields, in the map's order. Error texts
// name the header, never its value: values often hold credentials.
std::expected<HeaderFields, McpError> manager_header_fields(
    const std::optional<std::map<std::string, std::string>>& headers) {
  HeaderFields fields;
  if (!headers) return fields;
  for (const auto& [name, value] : *headers) {
    bool name_ok = !name.empty();
    for (unsigned char c : name) name_ok = name_ok && manager_is_tchar(c);
    if (!name_ok) {
      return std::unexpected(McpError::transport(
          fmt::format("Invalid header name '{}': invalid HTTP header name", name)));
    }
    for (unsigned char c : value) {
      if ((c < 32 && c != '\t') || c == 127) {
        return std::unexpected(McpError::transport(
            fmt::format("Invalid header value '{}': failed to parse header value", name)));
      }
    }
    fields.emplace_back(name, value);
  }
  return fields;
}

// The deadline of a start-up limit, when it can be represented.
bool manager_limit_representable(std::uint64_t limit_ms) {
  using namespace std::chrono;
  const auto room =
      duration_cast<milliseconds>(steady_clock::time_point::max() - steady_clock::now()).count();
  return room > 0 && limit_ms < static_cast<std::uint64_t>(room);
}

// One server's start-up under its time limit, logged when it ends. Gives
// the server, or none when it failed.
base::Task<std::optional<McpServer>> manager_start_one(std::string name,
                                                       config::McpServerConfig config,
                                                       McpConnector connector) {
  const std::uint64_t limit_ms =
      config.startup_timeout_ms.value_or(config::kDefaultMcpStartupTimeoutMs);
  std::expected<McpServer, McpError> outcome = std::unexpected(McpError::transport(""));
  if (manager_limit_representable(limit_ms)) {
    auto bounded =
        co_await base::within(McpManager::connect_server(name, config, connector),
                              std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms)));
    if (bounded) {
      outcome = std::move(*bounded);
    } else {
      outcome = std::unexpected(startup_timed_out(name, limit_ms));
    }
  } else {
    outcome = co_await McpManager::connect_server(name, config, connector);
  }
  if (!outcome) {
    base::log::warn(kManagerTarget, "mcp server connection failed",
                    {{"server", name}, {"error", outcome.error().message()}});
    co_return std::nullopt;
  }
  base::log::info(kManagerTarget, "mcp server connected",
                  {{"server", name},
                   {"tools", outcome->tools.size()},
                   {"resources", outcome->supports_resources}});
  co_return std::move(*outcome);
}

// The `result` of an answer read as T; `missing` when there is none (JSON
// null counts as none), the reader's message after `failed` when it does not
// read.
template <class T>
std::expected<T, McpError> manager_read_result(const JsonRpcResponse& answer,
                                               McpError (*make)(std::string),
                                               std::string_view missing, std::string_view failed) {
  if (!answer.result || answer.result->is_null()) {
    return std::unexpected(make(std::string(missing)));
  }
  auto read = base::read_value<T>(*answer.result);
  if (!read) return std::unexpected(make(fmt::format("{}: {}", failed, read.error().message)));
  return std::move(*read);
}

std::string manager_render_content(const std::vector<McpContent>& content) {
  std::string text;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (i > 0) text.push_back('\n');
    if (const auto* t = std::get_if<McpTextContent>(&content[i])) {
      text += t->text;
    } else if (const auto* image = std::get_if<McpImageContent>(&content[i])) {
      text += fmt::format("[image: {}]", image->mime_type);
    } else {
      text += "[resource]";
    }
  }
  return text;
}

}  // namespace

McpError startup_timed_out(std::string_view server, std::uint64_t limit_ms) {
  return McpError::transport(fmt::format(
      "MCP server '{}' startup timed out after {}ms; set startup_timeout_ms to increase it", server,
      limit_ms));
}

base::Task<std::shared_ptr<McpManager>> McpManager::connect_all(McpServerConfigs servers) {
  co_return co_await connect_all_with_connector(std::move(servers), &McpManager::open_transport);
}

base::Task<std::shared_ptr<McpManager>> McpManager::connect_all_with_connector(
    McpServerConfigs servers, McpConnector connector) {
  namespace asio = boost::asio;
  std::map<std::string, McpServer> table;
  if (servers.empty()) co_return std::make_shared<McpManager>(std::move(table));

  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, manager_start_one({}, {}, {}), asio::deferred));
  std::vector<Op> startups;
  startups.reserve(servers.size());
  for (const auto& [name, config] : servers) {
    startups.push_back(
        asio::co_spawn(executor, manager_start_one(name, config, connector), asio::deferred));
  }
  auto [order, failures, outcomes] =
      co_await asio::experimental::make_parallel_group(std::move(startups))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

  // Results in the order the start-ups finished; a later one of a name
  // replaces an earlier one.
  for (std::size_t index : order) {
    if (failures[index]) {
      std::string what = "unexpected failure";
      try {
        std::rethrow_exception(failures[index]);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      base::log::warn(kManagerTarget, "mcp server connection failed",
                      {{"server", std::next(servers.begin(), index)->first}, {"error", what}});
      continue;
    }
    if (!outcomes[index]) continue;
    auto server_name = outcomes[index]->name;
    table.insert_or_assign(std::move(server_name), std::move(*outcomes[index]));
  }
  co_return std::make_shared<McpManager>(std::move(table));
}

base::Task<std::expected<McpServer, McpError>> McpManager::connect_server(
    std::string name, config::McpServerConfig config, McpConnector connector) {
  auto opened = co_await connector(name, config);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<McpTransport> transport = std::move(*opened);

  auto init_params = base::to_value(client_initialize_params());
  auto init_answer =
      co_await transport->request(JsonRpcRequest::make(1, "initialize", std::move(init_params)));
  if (!init_answer) co_return std::unexpected(std::move(init_answer.error()));
  auto init = manager_read_result<InitializeResult>(*init_answer, &McpError::initialization,
                                                    "No result in initialize response",
                                                    "Failed to parse init result");
  if (!init) co_return std::unexpected(std::move(init.error()));
  const auto& capabilities = init->capabilities;
  const bool supports_resources = capabilities.is_object() && capabilities.contains("resources") &&
                                  !capabilities["resources"].is_null();

  auto initialized =
      co_await transport->notify(JsonRpcRequest::notification("notifications/initialized"));
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));

  auto list_answer = co_await transport->request(JsonRpcRequest::make(2, "tools/list"));
  if (!list_answer) co_return std::unexpected(std::move(list_answer.error()));
  auto list = manager_read_result<ToolsListResult>(*list_answer, &McpError::initialization,
                                                   "No result in tools/list response",
                                                   "Failed to parse tools list");
  if (!list) co_return std::unexpected(std::move(list.error()));

  co_return McpServer{std::move(name), std::move(list->tools), std::move(transport),
                      supports_resources};
}

base::Task<std::expected<std::shared_ptr<McpTransport>, McpError>> McpManager::open_transport(
    std::string name, config::McpServerConfig config) {
  (void)name;
  switch (config.transport) {
    case config::TransportType::Stdio: {
      co_await quroui::runtime::process_path_ready();
      auto started = StdioTransport::start(config);
      if (!started) co_return std::unexpected(std::move(started.error()));
      co_return std::shared_ptr<McpTransport>(std::move(*started));
    }
    case config::TransportType::Sse: {
      if (!config.url) {
        co_return std::unexpected(McpError::initialization("SSE transport requires 'url'"));
      }
      auto fields = manager_header_fields(config.headers);
      if (!fields) co_return std::unexpected(std::move(fields.error()));
      auto connected = co_await SseTransport::connect(*config.url, std::move(*fields));
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      co_return std::shared_ptr<McpTransport>(std::move(*connected));
    }
    case config::TransportType::StreamableHttp: {
      if (!config.url) {
        co_return std::unexpected(
            McpError::initialization("streamable-http transport requires 'url'"));
      }
      auto fields = manager_header_fields(config.headers);
      if (!fields) co_return std::unexpected(std::move(fields.error()));
      co_return std::shared_ptr<McpTransport>(
          std::make_shared<StreamableHttpTransport>(*config.url, std::move(*fields)));
    }
  }
  co_return std::unexpected(McpError::initialization("unknown transport"));
}

std::vector<std::string> McpManager::server_names() const {
  std::vector<std::string> names;
  names.reserve(servers_.size());
  for (const auto& [name, server] : servers_) names.push_back(name);
  return names;
}

bool McpManager::server_supports_resources(std::string_view server) const {
  auto it = servers_.find(std::string(server));
  return it != servers_.end() && it->second.supports_resources;
}

std::vector<McpServerTool> McpManager::all_tools() const {
  std::vector<McpServerTool> tools;
  for (const auto& [name, server] : servers_) {
    for (const auto& tool : server.tools) tools.push_back(McpServerTool{name, tool});
  }
  return tools;
}

base::Task<std::expected<JsonRpcResponse, McpError>> McpManager::request_on(
    std::string server, std::string method, std::optional<base::Json> params) const {
  auto it = servers_.find(server);
  if (it == servers_.end()) co_return std::unexpected(McpError::server_not_found(server));
  // A call in flight keeps the transport alive.
  std::shared_ptr<McpTransport> transport = it->second.transport;
  co_return co_await transport->request(
      JsonRpcRequest::make(take_id(), std::move(method), std::move(params)));
}

base::Task<std::expected<McpToolOutput, McpError>> McpManager::call_tool(
    std::string server, std::string tool, base::Json arguments) const {
  base::Json params = {{"name", std::move(tool)}, {"arguments", std::move(arguments)}};
  auto answer = co_await request_on(std::move(server), "tools/call", std::move(params));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto result = manager_read_result<McpToolResult>(*answer, &McpError::transport,
                                                   "No result in tool call response",
                                                   "Failed to parse tool result");
  if (!result) co_return std::unexpected(std::move(result.error()));
  const base::Json& raw = *answer->result;
  const bool is_error = raw.is_object() && raw.contains("isError") && raw["isError"].is_boolean() &&
                        raw["isError"].get<bool>();
  co_return McpToolOutput{manager_render_content(result->content), is_error};
}

base::Task<std::expected<std::vector<McpResource>, McpError>> McpManager::list_resources(
    std::string server) const {
  auto answer = co_await request_on(std::move(server), "resources/list", std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto list = manager_read_result<ResourcesListResult>(*answer, &McpError::transport,
                                                       "No result in resources/list response",
                                                       "Failed to parse resources/list");
  if (!list) co_return std::unexpected(std::move(list.error()));
  co_return std::move(list->resources);
}

base::Task<std::expected<std::string, McpError>> McpManager::read_resource(std::string server,
                                                                           std::string uri) const {
  base::Json params = {{"uri", uri}};
  auto answer = co_await request_on(std::move(server), "resources/read", std::move(params));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto read = manager_read_result<ResourcesReadResult>(*answer, &McpError::transport,
                                                       "No result in resources/read response",
                                                       "Failed to parse resources/read");
  if (!read) co_return std::unexpected(std::move(read.error()));
  for (auto& content : read->contents) {
    if (content.text) co_return std::move(*content.text);
  }
  co_return std::unexpected(
      McpError::transport(fmt::format("No text content in resource '{}'", uri)));
}

}  // namespace quro::mcp
