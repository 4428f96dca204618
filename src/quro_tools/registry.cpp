#include "quro_tools/registry.h"

#include <utility>

#include "base/json.h"

namespace quro::tools {

std::optional<types::ContextModifier> Tool::context_modifier_for(const base::Json&) const {
  return std::nullopt;
}

std::optional<config::HooksConfig> Tool::skill_hooks_for(const base::Json&) const {
  return std::nullopt;
}

std::string Tool::describe(const base::Json& input) const {
  return name() + ": " + base::dump_compact(input);
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) { tools_.push_back(std::move(tool)); }

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& tool : tools_) names.push_back(tool->name());
  return names;
}

std::vector<types::ToolDef> ToolRegistry::to_tool_defs() const {
  std::vector<types::ToolDef> defs;
  defs.reserve(tools_.size());
  for (const auto& tool : tools_) {
    defs.push_back(types::ToolDef{tool->name(), tool->description(), tool->input_schema(),
                                  tool->is_deferred()});
  }
  return defs;
}

}  // namespace quro::tools
