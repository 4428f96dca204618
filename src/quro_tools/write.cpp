#include "quro_tools/write.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>

#include "quro_tools/file_replace.h"
#include "quro_tools/input.h"
#include "quroui_common/os_error.h"

namespace quro::tools {
namespace {

constexpr std::string_view kWriteDescription =
    "Writes content to a file, creating parent directories if needed.\n"
    "\n"
    "Usage:\n"
    "- This tool overwrites the existing file completely (not append).\n"
    "- If the file already exists, you must use Read first to see its current content.\n"
    "- Prefer Edit over Write for modifying existing files \u2014 Edit only sends the diff.\n"
    "- Use Write only for creating new files or complete rewrites.";

}  // namespace

WriteTool::WriteTool(std::filesystem::path working_dir, std::shared_ptr<FileStateCache> cache)
    : FileTool({"Write", types::ToolCategory::Edit, false, 10000, "Write to "},
               std::move(working_dir), std::move(cache)) {}

std::string WriteTool::description() const { return std::string(kWriteDescription); }

base::Json WriteTool::input_schema() const {
  return tool_schema({{"file_path", "string", "The absolute path to the file to write"},
                      {"content", "string", "The content to write to the file"}},
                     {"file_path", "content"});
}

types::ToolResult WriteTool::run(const base::Json& input) const {
  const std::string* given = input_text(input, "file_path");
  if (given == nullptr) return types::ToolResult::error(missing_parameter("file_path"));
  const std::string* content = input_text(input, "content");
  if (content == nullptr) return types::ToolResult::error(missing_parameter("content"));
  const std::string path = resolve(*given);

  struct stat info {};
  const bool existed = ::stat(path.c_str(), &info) == 0;

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && ::stat(parent.c_str(), &info) != 0) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return types::ToolResult::error(
          fmt::format("Failed to create directories: {}", quroui::common::os_error_text(error)));
    }
  }

  auto replaced = replace_file(path, *content, /*allow_direct_write=*/true);
  if (!replaced) {
    return types::ToolResult::error(fmt::format("Failed to write file: {}", replaced.error()));
  }
  update_cache_after_write(cache(), path, *content);
  if (replaced->rename_error) {
    return types::ToolResult::ok(fmt::format("Updated {} (rename failed: {}, used direct write)",
                                             *given, *replaced->rename_error));
  }
  return types::ToolResult::ok(fmt::format("{} {} ({} lines)", existed ? "Updated" : "Created",
                                           *given, split_lines(*content).size()));
}

}  // namespace quro::tools
