// One MCP session with the real "everything" server over any transport:
// the handshake, the tool list, a call of its echo tool and the reading of
// a text resource, as the engine's client performs them.
#pragma once

#include <memory>
#include <string>

#include "base/record.h"
#include "base/task.h"
#include "quro_mcp/protocol.h"
#include "quro_mcp/transport.h"

namespace quroui::testkit {

// Empty when every step worked, else what went wrong first.
inline base::Task<std::string> everything_session(
    std::shared_ptr<quro::mcp::McpTransport> transport) {
  using namespace quro::mcp;
  auto initialize = JsonRpcRequest::make(1, "initialize", base::to_value(client_initialize_params()));
  auto init = co_await transport->request(std::move(initialize));
  if (!init) co_return "initialize: " + init.error().message();
  auto init_result = base::read_value<InitializeResult>(init->result.value_or(nullptr));
  if (!init_result) co_return "initialize result: " + init_result.error().message;
  auto notification = JsonRpcRequest::notification("notifications/initialized");
  auto initialized = co_await transport->notify(std::move(notification));
  if (!initialized) co_return "initialized: " + initialized.error().message();

  auto list_tools = JsonRpcRequest::make(2, "tools/list");
  auto listed = co_await transport->request(std::move(list_tools));
  if (!listed) co_return "tools/list: " + listed.error().message();
  auto tools = base::read_value<ToolsListResult>(listed->result.value_or(nullptr));
  if (!tools) co_return "tools/list result: " + tools.error().message;
  bool has_echo = false;
  for (const auto& tool : tools->tools) has_echo = has_echo || tool.name == "echo";
  if (!has_echo) co_return "tools/list has no echo tool";

  const std::string message = "h\xC3\xA9llo \xE2\x9C\x93";
  auto call = JsonRpcRequest::make(
      3, "tools/call", base::Json{{"name", "echo"}, {"arguments", {{"message", message}}}});
  auto called = co_await transport->request(std::move(call));
  if (!called) co_return "tools/call: " + called.error().message();
  auto echoed = base::read_value<McpToolResult>(called->result.value_or(nullptr));
  if (!echoed) co_return "tools/call result: " + echoed.error().message;
  const auto* text = echoed->content.empty()
                         ? nullptr
                         : std::get_if<McpTextContent>(&echoed->content.front());
  if (text == nullptr || text->text != "Echo: " + message) co_return "echo answered otherwise";

  auto list_resources = JsonRpcRequest::make(4, "resources/list");
  auto resources = co_await transport->request(std::move(list_resources));
  if (!resources) co_return "resources/list: " + resources.error().message();
  auto list = base::read_value<ResourcesListResult>(resources->result.value_or(nullptr));
  if (!list) co_return "resources/list result: " + list.error().message;
  const McpResource* document = nullptr;
  for (const auto& r : list->resources) {
    if (document == nullptr && r.mime_type && r.mime_type->starts_with("text/")) document = &r;
  }
  if (document == nullptr) co_return "no text resource listed";
  const std::string uri = document->uri;
  auto read_resource = JsonRpcRequest::make(5, "resources/read", base::Json{{"uri", uri}});
  auto read = co_await transport->request(std::move(read_resource));
  if (!read) co_return "resources/read: " + read.error().message();
  auto contents = base::read_value<ResourcesReadResult>(read->result.value_or(nullptr));
  if (!contents) co_return "resources/read result: " + contents.error().message;
  if (contents->contents.empty() || contents->contents.front().uri != uri ||
      contents->contents.front().text.value_or("").empty()) {
    co_return "resource " + uri + " did not read back as text";
  }
  co_return "";
}

}  // namespace quroui::testkit
