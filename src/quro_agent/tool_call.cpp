#include "quro_agent/tool_call.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quro_compact/compact.h"

namespace quro::agent {

namespace {

constexpr std::string_view kToolCallTarget = "quro_agent::tool_call";

// The dash is U+2014.
constexpr std::string_view kToolCallDeferredHint =
    "\n\nThis is a deferred tool \xE2\x80\x94 its full parameter schema was not loaded. Call "
    "ToolSearch to load the schema, then retry.";

// The last `count` characters of `text`; an ill-formed byte counts as one
// character, as base::utf8_prefix counts it.
std::string_view tool_call_utf8_suffix(std::string_view text, std::size_t count) {
  std::size_t pos = text.size();
  for (; count > 0 && pos > 0; --count) {
    std::size_t start = pos - 1;
    for (int back = 0;
         back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++back) {
      --start;
    }
    pos = base::utf8_sequence_length(text.substr(start)) == pos - start ? start : pos - 1;
  }
  return text.substr(pos);
}

}  // namespace

std::string truncate_result(std::string_view content, std::size_t max) {
  if (content.size() <= max) return std::string(content);
  const std::size_t half = max / 2;
  return fmt::format("{}\n\n... [truncated {} chars] ...\n\n{}", base::utf8_prefix(content, half),
                     content.size() - max, tool_call_utf8_suffix(content, half));
}

std::string maybe_append_deferred_hint(std::string content, base::Json schema,
                                       const base::Json& input) {
  if (!schema.is_object()) return content;
  auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return content;
  for (const auto& entry : *required) {
    if (!entry.is_string()) continue;
    if (!input.is_object() || !input.contains(entry.get_ref<const std::string&>())) {
      content += kToolCallDeferredHint;
      return content;
    }
  }
  return content;
}

void maybe_merge_skill_hooks(const tools::ToolRegistry& registry, const types::ToolUseBlock& call,
                             config::HookEngine* hooks) {
  if (hooks == nullptr || call.name != "Skill") return;
  auto skill = registry.get("Skill");
  if (!skill) return;
  if (auto extra = skill->skill_hooks_for(call.input)) hooks->merge_hooks(*extra);
}

base::Task<ToolCallOutcome> execute_single(const tools::ToolRegistry& registry,
                                           types::ToolUseBlock call,
                                           const config::HookEngine* hooks,
                                           compact::CompactionLevel level, bool toon) {
  const auto started = std::chrono::steady_clock::now();
  base::log::info(kToolCallTarget, "tool execution started",
                  {{"tool", call.name}, {"call_id", call.id}});

  // Pre-tool hooks run before the lookup, so they also see calls of tools
  // that do not exist.
  if (hooks != nullptr) {
    auto admitted = co_await hooks->run_pre_tool_use(call.name, call.input);
    if (!admitted) {
      co_return ToolCallOutcome{
          types::ToolResultBlock{
              call.id, fmt::format("Blocked by hook: {}", admitted.error().message()), true},
          std::nullopt};
    }
  }

  std::string content;
  bool is_error = true;
  std::optional<types::ContextModifier> modifier;
  const std::shared_ptr<tools::Tool> tool = registry.get(call.name);
  if (!tool) {
    content = fmt::format("Unknown tool: {}", call.name);
  } else {
    const std::size_t max = tool->max_result_size();
    types::ToolResult result = co_await tool->execute(call.input);
    is_error = result.is_error;
    if (!is_error) modifier = tool->context_modifier_for(call.input);
    content = std::move(result.content);
    if (is_error && tool->is_deferred()) {
      content = maybe_append_deferred_hint(std::move(content), tool->input_schema(), call.input);
    }
    content = truncate_result(content, max);
    content = compact::compact_output(content, level);
    if (toon) content = compact::compact_output_toon(content);
  }

  // Post-tool hooks only leave log lines: their outcome never changes the
  // result.
  if (hooks != nullptr) {
    std::vector<std::string> lines =
        co_await hooks->run_post_tool_use(call.name, call.input, content);
    for (const auto& line : lines) {
      base::log::info(kToolCallTarget, "post-tool-use hook output", {{"hook_message", line}});
    }
  }

  base::log::info(kToolCallTarget, "tool execution completed",
                  {{"tool", call.name},
                   {"call_id", call.id},
                   {"duration_ms", base::log::elapsed_ms(started)},
                   {"success", !is_error}});
  co_return ToolCallOutcome{types::ToolResultBlock{call.id, std::move(content), is_error},
                            std::move(modifier)};
}

}  // namespace quro::agent
