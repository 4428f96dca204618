// Records that the engine's tools, the turn loop and the providers pass
// around for one tool: what the model is told about it (ToolDef), what one
// call gives back (ToolResult), what a call asks the engine to change
// afterwards (ContextModifier), and the small enumerations they use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quro::types {

// A tool as offered to the model in one request.
struct ToolDef {
  std::string name;
  std::string description;
  // The JSON Schema of the tool's input object.
  base::Json input_schema;
  // Offered in short form; the model loads the full schema through the tool
  // search tool before calling it.
  bool deferred = false;

  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

// The outcome of one tool call as handed back to the model. A tool never
// fails any other way: bad input, a missing file or a failed process all
// come back as a result with `is_error` set and a message as content.
struct ToolResult {
  std::string content;
  bool is_error = false;

  static ToolResult ok(std::string text) { return {std::move(text), false}; }
  static ToolResult error(std::string text) { return {std::move(text), true}; }

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// What kind of work a tool does; the approval logic decides from it whether
// a call needs the user's consent. Declared in this order.
enum class ToolCategory { Info, Edit, Exec, Mcp };

constexpr auto json_enum(base::Tag<ToolCategory>) {
  using E = ToolCategory;
  return base::enumeration<E>(
      "ToolCategory", {{E::Info, "info"}, {E::Edit, "edit"}, {E::Exec, "exec"}, {E::Mcp, "mcp"}});
}

// "info", "edit", "exec" or "mcp".
std::string_view to_string(ToolCategory category);

// Reasoning effort, ordered from least to most.
enum class Effort { Low, Medium, High, Max };

constexpr auto json_enum(base::Tag<Effort>) {
  using E = Effort;
  return base::enumeration<E>(
      "Effort", {{E::Low, "low"}, {E::Medium, "medium"}, {E::High, "high"}, {E::Max, "max"}});
}

// "low", "medium", "high" or "max".
std::string_view effort_to_string(Effort effort);

// A change of the engine's plan mode that a plan-mode tool asks for.
enum class PlanModeChange { Enter, Exit };

// What one tool call asks the engine to change once it has run. A tool that
// asks for nothing gives no modifier at all.
struct ContextModifier {
  // Tool names to add to the engine's allowed tools (names already there
  // are not added twice).
  std::vector<std::string> allowed_tools;
  // The model to switch to.
  std::optional<std::string> model;
  // Enter or leave plan mode; none leaves it as it is. Skills never set it.
  std::optional<PlanModeChange> plan_mode;
  // The reasoning effort from now on.
  std::optional<Effort> effort;

  friend bool operator==(const ContextModifier&, const ContextModifier&) = default;
};

}  // namespace quro::types
