// The built-in tool "Write": creates or replaces a whole file with the given
// text, creating missing parent directories. The old content is replaced in
// one step (see `replace_file`), so a failed write loses nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quro_tools/file_tool.h"

namespace quro::tools {

class WriteTool final : public FileTool {
 public:
  // Relative paths are taken from `working_dir`; `cache` is null when the
  // file cache is off.
  WriteTool(std::filesystem::path working_dir, std::shared_ptr<FileStateCache> cache);

  std::string description() const override;
  base::Json input_schema() const override;
  types::ToolResult run(const base::Json& input) const override;
};

}  // namespace quro::tools
