#include "quro_tools/edit.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "quro_tools/file_replace.h"
#include "quro_tools/input.h"

namespace quro::tools {
namespace {

constexpr std::string_view kEditDescription =
    "Performs exact string replacements in files.\n"
    "\n"
    "Usage:\n"
    "- You must use the Read tool first before editing a file.\n"
    "- The old_string must be unique in the file. If multiple matches exist, the edit will "
    "fail. Provide more surrounding context to make it unique, or use replace_all to change "
    "every occurrence.\n"
    "- Use replace_all for renaming variables or replacing all instances of a string.\n"
    "- Prefer Edit over Write for modifying existing files \u2014 Edit only sends the diff.\n"
    "- When matching text from Read output, preserve the exact indentation (tabs/spaces).";

// The byte length of the character that starts `text` (valid UTF-8).
std::size_t edit_char_length(std::string_view text) {
  const std::size_t length = base::utf8_sequence_length(text);
  return length == 0 ? 1 : length;
}

}  // namespace

EditTool::EditTool(std::filesystem::path working_dir, std::shared_ptr<FileStateCache> cache)
    : FileTool({"Edit", types::ToolCategory::Edit, false, 10000, "Edit "}, std::move(working_dir),
               std::move(cache)) {}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) {
    std::size_t count = 1;
    for (std::size_t pos = 0; pos < text.size(); pos += edit_char_length(text.substr(pos))) {
      ++count;
    }
    return count;
  }
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement, bool all) {
  std::string out;
  out.reserve(text.size() + replacement.size());
  if (needle.empty()) {
    out.append(replacement);
    if (!all) {
      out.append(text);
      return out;
    }
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t length = edit_char_length(text.substr(pos));
      out.append(text.substr(pos, length));
      out.append(replacement);
      pos += length;
    }
    return out;
  }
  std::size_t copied = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, copied)) {
    out.append(text.substr(copied, pos - copied));
    out.append(replacement);
    copied = pos + needle.size();
    if (!all) break;
  }
  out.append(text.substr(copied));
  return out;
}

std::string EditTool::description() const { return std::string(kEditDescription); }

base::Json EditTool::input_schema() const {
  return tool_schema({{"file_path", "string", "The absolute path to the file to modify"},
                      {"old_string", "string", "The text to replace"},
                      {"new_string", "string", "The replacement text"},
                      {"replace_all", "boolean", "Replace all occurrences (default false)"}},
                     {"file_path", "old_string", "new_string"});
}

types::ToolResult EditTool::run(const base::Json& input) const {
  const std::string* given = input_text(input, "file_path");
  if (given == nullptr) return types::ToolResult::error(missing_parameter("file_path"));
  const std::string* old_string = input_text(input, "old_string");
  if (old_string == nullptr) return types::ToolResult::error(missing_parameter("old_string"));
  const std::string* new_string = input_text(input, "new_string");
  if (new_string == nullptr) return types::ToolResult::error(missing_parameter("new_string"));
  const bool replace_all = input_bool(input, "replace_all").value_or(false);
  const std::string path = resolve(*given);

  if (cache() && !cache()->disabled()) {
    const auto seen = cache()->lookup_stamp(path);
    if (!seen) {
      return types::ToolResult::error(fmt::format(
          "You must Read {} before editing. Use the Read tool first so the file content is "
          "loaded into context.",
          *given));
    }
    const auto mtime = file_mtime_ms(path);
    if (mtime && *mtime != seen->mtime_ms) {
      return types::ToolResult::error(fmt::format(
          "File {} has been modified externally since last read. Read the file again to see the "
          "current content before editing.",
          *given));
    }
  }

  auto file = read_file_bytes(path, kMaxToolFileBytes, 0);
  if (!file) {
    return types::ToolResult::error(
        fmt::format("Failed to read file {}: {}", *given, file.error()));
  }
  if (!file->complete) {
    return types::ToolResult::error(
        fmt::format("Failed to read file {}: the file is {} bytes, above the limit of {} bytes",
                    *given, file->file_size, kMaxToolFileBytes));
  }
  if (!base::is_valid_utf8(file->bytes)) {
    return types::ToolResult::error(
        fmt::format("Failed to read file {}: stream did not contain valid UTF-8", *given));
  }

  const std::size_t count = count_occurrences(file->bytes, *old_string);
  if (count == 0) return types::ToolResult::error("old_string not found in file");
  if (count > 1 && !replace_all) {
    return types::ToolResult::error(fmt::format(
        "Multiple matches found ({}). Use replace_all or provide more context.", count));
  }
  const std::string updated =
      replace_occurrences(file->bytes, *old_string, *new_string, replace_all);

  auto replaced = replace_file(path, updated, /*allow_direct_write=*/false);
  if (!replaced) {
    return types::ToolResult::error(fmt::format("Failed to write file: {}", replaced.error()));
  }
  update_cache_after_write(cache(), path, updated);
  return types::ToolResult::ok(fmt::format("Edited {}: replaced {} occurrence(s)", *given, count));
}

}  // namespace quro::tools
