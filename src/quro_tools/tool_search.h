// The built-in tool "ToolSearch": finds deferred tools by one keyword and
// answers with their full description and input schema.
#pragma once

#include <string>
#include <vector>

#include "quro_tools/tool.h"
#include "quro_types/types.h"

namespace quro::tools {

class ToolSearchTool final : public Tool {
 public:
  // Searches only `tools`, the definitions known when the engine built it.
  explicit ToolSearchTool(std::vector<types::ToolDef> tools) : tools_(std::move(tools)) {}

  std::string name() const override { return "ToolSearch"; }
  std::string description() const override;
  base::Json input_schema() const override;
  bool is_concurrency_safe(const base::Json&) const override { return true; }
  base::Task<types::ToolResult> execute(base::Json input) const override;
  types::ToolCategory category() const override { return types::ToolCategory::Info; }

  // What `execute` yields.
  types::ToolResult search(const base::Json& input) const;

 private:
  std::vector<types::ToolDef> tools_;
};

}  // namespace quro::tools
