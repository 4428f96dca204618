#include "quro_tools/file_tool.h"

#include "base/blocking.h"
#include "quro_tools/file_replace.h"

namespace quro::tools {

std::string FileTool::describe(const base::Json& input) const {
  const std::string* path = base::string_member(input, "file_path");
  std::string out(identity_.summary_prefix);
  out.append(path ? *path : std::string("unknown"));
  return out;
}

base::Task<types::ToolResult> FileTool::execute(base::Json input) const {
  auto job = [self = this, input = std::move(input)] { return self->run(input); };
  types::ToolResult result = co_await base::run_blocking_for(std::move(job));
  co_return result;
}

std::string FileTool::resolve(std::string_view given) const {
  return resolve_tool_path(working_dir_, given);
}

}  // namespace quro::tools
