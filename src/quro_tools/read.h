// The built-in tool "Read": a text file's lines, numbered, optionally a
// window of them; a repeated identical read of an unchanged file is answered
// with a short notice when the file cache is on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quro_tools/file_tool.h"

namespace quro::tools {

// Answered instead of the content when the same window of an unchanged file
// was shown before.
inline constexpr std::string_view kFileUnchangedNotice =
    "File unchanged since last read. The content from the earlier Read tool_result in this "
    "conversation is still current \u2014 refer to that instead of re-reading.";

class ReadTool final : public FileTool {
 public:
  // Relative paths are taken from `working_dir`; `cache` is null when the
  // file cache is off.
  ReadTool(std::filesystem::path working_dir, std::shared_ptr<FileStateCache> cache);

  std::string description() const override;
  base::Json input_schema() const override;
  types::ToolResult run(const base::Json& input) const override;
};

}  // namespace quro::tools
