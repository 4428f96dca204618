// One tool call of a model reply becomes one tool result: the pre-tool
// hooks may block it, the tool runs, its output is cut to the tool's size
// limit and compacted, and the post-tool hooks see the final text.
//
// Whether the call may run at all (confirmation, approval) is decided
// before execute_single is reached; nothing here writes to the output sink.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quro_compact/level.h"
#include "quro_config/hooks.h"
#include "quro_tools/registry.h"
#include "quro_types/message.h"
#include "quro_types/types.h"

namespace quro::agent {

struct ToolCallOutcome {
  types::ToolResultBlock result;
  // Only when the tool succeeded and asked for a change.
  std::optional<types::ContextModifier> modifier;
};

// Runs one call and never fails: an unknown tool, a blocking hook and a tool
// error all come back as an error result. The registry and the hook engine
// (read only; null for none) must outlive the task. The tool is awaited in
// the calling coroutine, so cancelling that coroutine stops the tool.
base::Task<ToolCallOutcome> execute_single(const tools::ToolRegistry& registry,
                                           types::ToolUseBlock call,
                                           const config::HookEngine* hooks,
                                           compact::CompactionLevel level, bool toon);

// `content` unchanged when it has at most `max` bytes; otherwise its first
// and last max / 2 characters (never splitting one) around the marker
// "... [truncated N chars] ..." where N is the byte length minus `max`.
std::string truncate_result(std::string_view content, std::size_t max);

// `content` plus a hint to load the tool's schema through ToolSearch when a
// string entry of the schema's "required" array names no member of `input`;
// `content` unchanged otherwise.
std::string maybe_append_deferred_hint(std::string content, base::Json schema,
                                       const base::Json& input);

// After a successful call of the tool named exactly "Skill": merges the
// hooks the invoked skill declares into `hooks` (null: nothing happens).
// They apply to every later call, including the rest of the same reply.
void maybe_merge_skill_hooks(const tools::ToolRegistry& registry, const types::ToolUseBlock& call,
                             config::HookEngine* hooks);

}  // namespace quro::agent
