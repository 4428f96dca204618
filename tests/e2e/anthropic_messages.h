// Reading the Anthropic Messages requests a real Claude Code sends to the
// loopback model service: what its scripted replies are chosen by.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace e2e {

// The text blocks of a Messages API message, joined (its content may be a
// plain string too).
inline std::string message_text(const nlohmann::json& message) {
  const nlohmann::json& content = message.value("content", nlohmann::json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& block : content)
    if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

// Whether `message` carries the result of the tool call `id`.
inline bool carries_tool_result(const nlohmann::json& message, std::string_view id) {
  const nlohmann::json& content = message.value("content", nlohmann::json());
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (block.is_object() && block.value("type", "") == "tool_result" &&
        block.value("tool_use_id", "") == id)
      return true;
  }
  return false;
}

// Whether the request body offers the model the tool `name`: the CLI's
// own agent loop does, its side requests (titles, summaries) do not.
inline bool request_offers_tool(const nlohmann::json& body, std::string_view name) {
  const nlohmann::json& tools = body.value("tools", nlohmann::json());
  if (!tools.is_array()) return false;
  for (const auto& tool : tools)
    if (tool.is_object() && tool.value("name", "") == name) return true;
  return false;
}

}  // namespace e2e
