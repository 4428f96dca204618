#include "quro_tools/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/utf8.h"
#include "quro_tools/file_replace.h"
#include "quro_tools/input.h"

namespace quro::tools {
namespace {

constexpr std::string_view kReadDescription =
    "Reads a file from the local filesystem. Returns content with line numbers.\n"
    "\n"
    "Usage:\n"
    "- The file_path parameter must be an absolute path, not a relative path.\n"
    "- By default, it reads the entire file. Use offset and limit for partial reads on large "
    "files.\n"
    "- Results are returned with line numbers (1-based) followed by a tab and the line "
    "content.\n"
    "- Binary files return \"(binary file, N bytes)\" instead of content.\n"
    "- This tool can only read files, not directories. To list a directory, use ExecCommand "
    "with ls.";

std::uint64_t read_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

ReadTool::ReadTool(std::filesystem::path working_dir, std::shared_ptr<FileStateCache> cache)
    : FileTool({"Read", types::ToolCategory::Info, true, 100000, "Read "}, std::move(working_dir),
               std::move(cache)) {}

std::string ReadTool::description() const { return std::string(kReadDescription); }

base::Json ReadTool::input_schema() const {
  return tool_schema({{"file_path", "string", "The absolute path to the file to read"},
                      {"offset", "integer", "Line number to start reading from (0-based)"},
                      {"limit", "integer", "Maximum number of lines to read"}},
                     {"file_path"});
}

types::ToolResult ReadTool::run(const base::Json& input) const {
  const std::string* given = input_text(input, "file_path");
  if (given == nullptr) return types::ToolResult::error(missing_parameter("file_path"));
  const std::optional<std::uint64_t> offset = input_unsigned(input, "offset");
  const std::optional<std::uint64_t> limit = input_unsigned(input, "limit");
  const std::string path = resolve(*given);

  const std::optional<std::uint64_t> mtime = file_mtime_ms(path);
  if (cache() && mtime) {
    const auto seen = cache()->lookup_stamp(path);
    if (seen && *seen == FileStamp{offset, limit, *mtime}) {
      return types::ToolResult::ok(std::string(kFileUnchangedNotice));
    }
  }

  auto file = read_file_bytes(path, kMaxToolFileBytes, kBinaryProbeBytes);
  if (!file) {
    return types::ToolResult::error(
        fmt::format("Failed to read file {}: {}", *given, file.error()));
  }
  const std::string_view probe = std::string_view(file->bytes).substr(0, kBinaryProbeBytes);
  if (probe.find('\0') != std::string_view::npos) {
    return types::ToolResult::ok(fmt::format("(binary file, {} bytes)", file->file_size));
  }
  if (!file->complete) {
    return types::ToolResult::error(fmt::format(
        "File {} is too large to read: {} bytes, above the limit of {} bytes. Use Grep to find "
        "the lines you need, or ExecCommand with head, tail or sed to show a part of it.",
        *given, file->file_size, kMaxToolFileBytes));
  }

  const std::string text = base::utf8_lossy(file->bytes);
  const auto lines = split_lines(text);
  const std::uint64_t n = lines.size();
  const std::uint64_t start = offset.value_or(0);
  const std::uint64_t end = read_saturating_add(start, limit ? *limit : n);
  const std::uint64_t first = std::min(start, n);
  const std::uint64_t last = std::min(end, n);
  std::string content;
  if (first < last) {
    content = render_numbered(std::span(lines).subspan(first, last - first), start + 1);
  }

  if (cache() && mtime) cache()->insert(path, FileState{FileStamp{offset, limit, *mtime}, content});
  return types::ToolResult::ok(std::move(content));
}

}  // namespace quro::tools
