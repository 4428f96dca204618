#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "quro_providers/openai.h"
#include "quro_types/llm.h"

// The request body of the OpenAI-compatible provider. Every object is a
// base::Json, whose members come out in ascending byte order of their names
// whatever order they are added in.
namespace quro::providers {
namespace {

using base::Json;

bool openai_switch_on(const std::optional<bool>& flag) { return flag.value_or(false); }

Json openai_tool_message(const types::ToolResultBlock& result) {
  Json message = Json::object();
  message["role"] = "tool";
  message["tool_call_id"] = result.tool_use_id;
  message["content"] = result.content;
  return message;
}

bool openai_has_role(const Json& message, std::string_view role) {
  const std::string* value = base::string_member(message, "role");
  return value != nullptr && *value == role;
}

// The text of `key`, or the empty text for a missing member or another kind
// of value.
std::string openai_text_member(const Json& message, std::string_view key) {
  const std::string* value = base::string_member(message, key);
  return value != nullptr ? *value : std::string();
}

// The user or tool message's results, one "tool" message each.
void openai_append_tool_results(const types::Message& message, std::vector<Json>& out) {
  for (const auto& block : message.content) {
    if (const auto* result = std::get_if<types::ToolResultBlock>(&block)) {
      out.push_back(openai_tool_message(*result));
    }
  }
}

Json openai_assistant_message(const types::Message& message, bool reasoning,
                              const ProviderCompat& compat) {
  Json out = Json::object();
  out["role"] = "assistant";
  std::string thinking;
  std::string text;
  Json calls = Json::array();
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<types::ThinkingBlock>(&block)) {
      thinking += t->thinking;
    } else if (const auto* t = std::get_if<types::TextBlock>(&block)) {
      text += t->text;
    } else if (auto call = openai_request::tool_call_object(block)) {
      calls.push_back(std::move(*call));
    }
  }
  if (reasoning) out["reasoning_content"] = std::move(thinking);
  text = openai_request::strip_patterns_from_text(text, compat);
  if (!text.empty()) {
    out["content"] = std::move(text);
    if (!calls.empty()) out["tool_calls"] = std::move(calls);
  } else if (!calls.empty()) {
    out["tool_calls"] = std::move(calls);
  } else {
    out["content"] = "";
  }
  return out;
}

// Keeps only the last "tool" message of every call id.
void openai_dedup_tool_results(std::vector<Json>& messages) {
  std::set<std::string> seen;
  std::vector<Json> kept;
  kept.reserve(messages.size());
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (openai_has_role(*it, "tool")) {
      if (const std::string* id = base::string_member(*it, "tool_call_id")) {
        if (!seen.insert(*id).second) continue;
      }
    }
    kept.push_back(std::move(*it));
  }
  messages.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
}

// Drops the tool calls that no "tool" message answers.
void openai_clean_orphan_tool_calls(std::vector<Json>& messages) {
  std::set<std::string> answered;
  for (const auto& message : messages) {
    if (!openai_has_role(message, "tool")) continue;
    if (const std::string* id = base::string_member(message, "tool_call_id")) answered.insert(*id);
  }
  for (auto& message : messages) {
    if (!openai_has_role(message, "assistant")) continue;
    auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array()) continue;
    Json kept = Json::array();
    for (auto& call : *calls) {
      const std::string* id = base::string_member(call, "id");
      if (id == nullptr || answered.contains(*id)) kept.push_back(std::move(call));
    }
    if (kept.empty()) {
      message.erase("tool_calls");
    } else {
      *calls = std::move(kept);
    }
  }
}

// Previous followed directly by next; written only when not empty.
void openai_join_text_member(Json& previous, const Json& next, const char* key) {
  std::string joined = openai_text_member(previous, key) + openai_text_member(next, key);
  if (!joined.empty()) previous[key] = std::move(joined);
}

// Folds every run of adjacent assistant messages into its first member.
void openai_merge_assistant_messages(std::vector<Json>& messages) {
  if (messages.size() < 2) return;
  std::vector<Json> merged;
  merged.reserve(messages.size());
  merged.push_back(std::move(messages.front()));
  for (std::size_t i = 1; i < messages.size(); ++i) {
    Json& previous = merged.back();
    Json& next = messages[i];
    if (!openai_has_role(previous, "assistant") || !openai_has_role(next, "assistant")) {
      merged.push_back(std::move(next));
      continue;
    }
    openai_join_text_member(previous, next, "content");
    openai_join_text_member(previous, next, "reasoning_content");
    auto calls = next.find("tool_calls");
    if (calls != next.end() && calls->is_array()) {
      Json& target = previous["tool_calls"];
      if (!target.is_array()) target = Json::array();
      for (auto& call : *calls) target.push_back(std::move(call));
    }
  }
  messages = std::move(merged);
}

}  // namespace

namespace openai_request {

std::string strip_patterns_from_text(std::string_view text, const ProviderCompat& compat) {
  std::string current(text);
  if (!compat.strip_patterns) return current;
  for (const auto& pattern : *compat.strip_patterns) {
    if (pattern.empty()) continue;
    std::string next;
    next.reserve(current.size());
    std::size_t from = 0;
    for (std::size_t at = current.find(pattern); at != std::string::npos;
         at = current.find(pattern, from)) {
      next.append(current, from, at - from);
      from = at + pattern.size();
    }
    next.append(current, from, std::string::npos);
    current = std::move(next);
  }
  return current;
}

std::optional<Json> tool_call_object(const types::ContentBlock& block) {
  const auto* use = std::get_if<types::ToolUseBlock>(&block);
  if (use == nullptr) return std::nullopt;
  Json function = Json::object();
  function["name"] = use->name;
  function["arguments"] = base::dump_compact(use->input);
  Json call = Json::object();
  call["id"] = use->id;
  call["type"] = "function";
  call["function"] = std::move(function);
  if (use->extra) call["extra_content"] = *use->extra;
  return call;
}

Json tool_object(const types::ToolDef& tool) {
  Json function = Json::object();
  function["name"] = tool.name;
  if (tool.deferred) {
    function["description"] = "(Deferred) " +
                              types::truncate_deferred_description(tool.description) +
                              " \u2014 Use ToolSearch to load full schema before calling.";
    function["parameters"] = Json{{"type", "object"}, {"properties", Json::object()}};
  } else {
    function["description"] = tool.description;
    function["parameters"] = tool.input_schema;
  }
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

Json request_body(const types::LlmRequest& request, const ProviderCompat& compat) {
  Json body = Json::object();
  body[compat.max_tokens_field.value_or("max_tokens")] = request.max_tokens;
  body["model"] = request.model;
  body["messages"] = OpenAIProvider::build_messages(request.messages, request.system, compat);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& tool : request.tools) tools.push_back(tool_object(tool));
    body["tools"] = std::move(tools);
  }
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  return body;
}

std::string request_url(std::string_view base_url, const ProviderCompat& compat) {
  std::string url(base_url);
  url += compat.api_path ? std::string_view(*compat.api_path) : kDefaultApiPath;
  return url;
}

}  // namespace openai_request

std::vector<Json> OpenAIProvider::build_messages(const std::vector<types::Message>& messages,
                                                 std::string_view system,
                                                 const ProviderCompat& compat) {
  using types::Role;
  bool reasoning = false;
  for (const auto& message : messages) {
    if (message.role != Role::Assistant) continue;
    for (const auto& block : message.content) {
      if (std::holds_alternative<types::ThinkingBlock>(block)) reasoning = true;
    }
  }

  std::vector<Json> out;
  if (!system.empty()) out.push_back(Json{{"role", "system"}, {"content", system}});
  for (const auto& message : messages) {
    switch (message.role) {
      case Role::System:
        break;
      case Role::Tool:
        openai_append_tool_results(message, out);
        break;
      case Role::User: {
        const bool has_results =
            std::any_of(message.content.begin(), message.content.end(), [](const auto& block) {
              return std::holds_alternative<types::ToolResultBlock>(block);
            });
        if (has_results) {
          openai_append_tool_results(message, out);
          break;
        }
        std::string text;
        bool first = true;
        for (const auto& block : message.content) {
          if (const auto* t = std::get_if<types::TextBlock>(&block)) {
            if (!first) text += '\n';
            text += t->text;
            first = false;
          }
        }
        out.push_back(Json{{"role", "user"},
                           {"content", openai_request::strip_patterns_from_text(text, compat)}});
        break;
      }
      case Role::Assistant:
        out.push_back(openai_assistant_message(message, reasoning, compat));
        break;
    }
  }

  if (openai_switch_on(compat.dedup_tool_results)) openai_dedup_tool_results(out);
  if (openai_switch_on(compat.clean_orphan_tool_calls)) openai_clean_orphan_tool_calls(out);
  if (openai_switch_on(compat.merge_assistant_messages)) openai_merge_assistant_messages(out);
  return out;
}

}  // namespace quro::providers
