#include "quroui_ai_agent/protocol/acp/schema.h"

#include <algorithm>

namespace quroui::ai_agent::acp {

InitializeRequest initialize_request() {
  InitializeRequest request;
  request.protocol_version = 1;
  request.client_info =
      Implementation{.name = "QuroUi", .title = {}, .version = "0.1.31", .meta = {}};
  return request;
}

std::vector<SessionConfigSelectOption> SessionConfigSelectOptions::all() const {
  if (!grouped) return flat;
  std::vector<SessionConfigSelectOption> out;
  for (const auto& group : groups) {
    out.insert(out.end(), group.options.items.begin(), group.options.items.end());
  }
  return out;
}

std::optional<std::string> SessionConfigOption::current_value_text() const {
  if (current_value.is_string()) return current_value.get<std::string>();
  if (current_value.is_boolean()) return current_value.get<bool>() ? "true" : "false";
  return std::nullopt;
}

std::string_view session_update_kind(const SessionUpdate& update) {
  static constexpr std::string_view kNames[] = {"user_message_chunk",
                                                "agent_message_chunk",
                                                "agent_thought_chunk",
                                                "tool_call",
                                                "tool_call_update",
                                                "plan",
                                                "available_commands_update",
                                                "current_mode_update",
                                                "config_option_update",
                                                "session_info_update",
                                                "usage_update"};
  static_assert(std::size(kNames) == std::variant_size_v<SessionUpdate::variant>);
  return kNames[update.index()];
}

}  // namespace quroui::ai_agent::acp

namespace base {

namespace acp_schema = quroui::ai_agent::acp;

bool Codec<acp_schema::LenientToolKind>::read(const Json& v, acp_schema::LenientToolKind& out,
                                              ReadContext&) {
  out.value = acp_schema::ToolKind::Other;
  if (!v.is_string()) return true;
  if (auto kind = from_wire_name<acp_schema::ToolKind>(v.get_ref<const std::string&>())) {
    out.value = *kind;
  }
  return true;
}

bool Codec<acp_schema::McpServer>::read(const Json& v, acp_schema::McpServer& out,
                                        ReadContext& ctx) {
  if (!v.is_object()) return ctx.fail(invalid_type(v, expecting()));
  auto type = v.find("type");
  if (type == v.end()) {
    out.transport = acp_schema::McpServer::Transport::Stdio;
    return Codec<acp_schema::McpServerStdio>::read_object(v, out.stdio, ctx);
  }
  if (*type == "http") {
    out.transport = acp_schema::McpServer::Transport::Http;
  } else if (*type == "sse") {
    out.transport = acp_schema::McpServer::Transport::Sse;
  } else {
    ctx.push("type");
    static constexpr std::string_view kNames[] = {"http", "sse"};
    return ctx.fail(type->is_string()
                        ? unknown_variant(type->get_ref<const std::string&>(), kNames, 2)
                        : invalid_type(*type, "variant identifier"));
  }
  return Codec<acp_schema::McpServerRemote>::read_object(v, out.remote, ctx);
}

bool Codec<acp_schema::SessionConfigSelectOptions>::read(
    const Json& v, acp_schema::SessionConfigSelectOptions& out, ReadContext& ctx) {
  if (!v.is_array()) return ctx.fail(invalid_type(v, expecting()));
  out = {};
  out.grouped = !v.empty() && v.front().is_object() && v.front().contains("group");
  // Unreadable entries are skipped, as in every list an agent sends.
  for (const Json& item : v) {
    ReadContext own;
    if (out.grouped) {
      acp_schema::SessionConfigSelectGroup group;
      if (Codec<acp_schema::SessionConfigSelectGroup>::read(item, group, own)) {
        out.groups.push_back(std::move(group));
      }
    } else {
      acp_schema::SessionConfigSelectOption option;
      if (Codec<acp_schema::SessionConfigSelectOption>::read(item, option, own)) {
        out.flat.push_back(std::move(option));
      }
    }
  }
  return true;
}

}  // namespace base
