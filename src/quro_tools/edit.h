// The built-in tool "Edit": replaces an exact piece of text in a file, once
// (the piece must then occur exactly once) or everywhere. With the file
// cache on it refuses a file the model has not read, or one that changed on
// disk since the model last saw it. The file is replaced in one step (see
// `replace_file`), never rewritten in place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quro_tools/file_tool.h"

namespace quro::tools {

class EditTool final : public FileTool {
 public:
  // Relative paths are taken from `working_dir`; `cache` is null when the
  // file cache is off.
  EditTool(std::filesystem::path working_dir, std::shared_ptr<FileStateCache> cache);

  std::string description() const override;
  base::Json input_schema() const override;
  types::ToolResult run(const base::Json& input) const override;
};

// The number of non-overlapping occurrences of `needle` in the valid UTF-8
// `text`, each search resuming after the previous match. An empty needle
// occurs at every character boundary: a text of n characters holds n + 1.
std::size_t count_occurrences(std::string_view text, std::string_view needle);

// `text` with its first occurrence of `needle` (or, with `all`, every
// occurrence as counted above) replaced by `replacement`.
std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all);

}  // namespace quro::tools
