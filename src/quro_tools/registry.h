// The tools of one engine instance, in registration order.
//
// The engine registers its tools while it builds itself and only reads the
// registry afterwards, so it has no lock. Tools are shared, so that a call
// in flight keeps its tool alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quro_tools/tool.h"
#include "quro_types/types.h"

namespace quro::tools {

class ToolRegistry {
 public:
  // Appends `tool` at the end. A name already present is not looked for:
  // both tools stay, and `get` finds the earlier one.
  void register_tool(std::shared_ptr<Tool> tool);

  // The first tool, in registration order, whose name equals `name` byte for
  // byte; null when none does.
  std::shared_ptr<Tool> get(std::string_view name) const;

  // Every tool's name, in registration order.
  std::vector<std::string> tool_names() const;

  // One definition per tool, in registration order, built afresh on each
  // call: later registrations do not change a list already taken.
  std::vector<types::ToolDef> to_tool_defs() const;

  const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }
  std::size_t size() const { return tools_.size(); }
  bool empty() const { return tools_.empty(); }

 private:
  std::vector<std::shared_ptr<Tool>> tools_;
};

}  // namespace quro::tools
