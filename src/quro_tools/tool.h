// The interface every engine tool implements: the built-in tools, the
// engine's own tools and the proxies of MCP server tools.
//
// Tool objects are shared read-only between tasks and may run several
// calls at once: a tool owns only what it was built with (a working
// directory, a cache handle, a list of definitions), and any state that
// outlives a call sits behind a lock of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/task.h"
#include "quro_config/hook_def.h"
#include "quro_types/types.h"

namespace quro::tools {

// The most bytes of result text the engine keeps, unless a tool says
// otherwise.
inline constexpr std::size_t kDefaultMaxResultSize = 50000;

class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls the tool by; fixed for the tool.
  virtual std::string name() const = 0;
  // The text shown to the model.
  virtual std::string description() const = 0;
  // The JSON Schema of the input object (a fresh copy each time).
  virtual base::Json input_schema() const = 0;
  // True lets the turn loop run this call together with the other
  // concurrency-safe calls of the same model message.
  virtual bool is_concurrency_safe(const base::Json& input) const = 0;
  // Runs one call. Everything besides the input was given to the tool when
  // it was built; the returned task refers to the tool, which must outlive it.
  virtual base::Task<types::ToolResult> execute(base::Json input) const = 0;
  // What the engine should change after this call; none by default.
  virtual std::optional<types::ContextModifier> context_modifier_for(const base::Json& input) const;
  // Hooks the engine merges into its own for the rest of its life; none by
  // default.
  virtual std::optional<config::HooksConfig> skill_hooks_for(const base::Json& input) const;
  // The most bytes of result text the engine keeps before shortening it.
  virtual std::size_t max_result_size() const { return kDefaultMaxResultSize; }
  virtual types::ToolCategory category() const = 0;
  // A deferred tool is announced with a short description and an empty
  // schema; the model loads both through the tool search tool.
  virtual bool is_deferred() const { return false; }
  // A one-line summary of the call for display and logs. By default the
  // name, ": " and the input as compact JSON.
  virtual std::string describe(const base::Json& input) const;
};

}  // namespace quro::tools
