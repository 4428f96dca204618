// The file work of the adapters that read other programs' configuration
// files: every call below runs on the blocking pool, and a job that cannot
// complete there reads "background task failed" in the error text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/task.h"
#include "quroui_mcp/error.h"

namespace quroui::mcp {

// The file's text; none when its metadata cannot be read (a missing file is
// an empty configuration). A read that fails after that is
// AgentOperationFailed `read_error_prefix` followed by the system's text.
base::Task<McpResult<std::optional<std::string>>> read_config_if_present(
    std::filesystem::path path, std::string read_error_prefix);

// Whether `path`'s metadata reads (links followed).
base::Task<bool> path_metadata_readable(std::filesystem::path path);

// Creates `dir` with its missing ancestors; the system's text on failure.
base::Task<std::expected<void, std::string>> create_config_dir(std::filesystem::path dir);

// Replaces the file's content in one step (a temporary sibling renamed
// over it): an interrupted write leaves the old file, a link stays a link.
// The system's text on failure.
base::Task<std::expected<void, std::string>> write_config_file(std::filesystem::path path,
                                                               std::string text);

// write_config_file failing as AgentOperationFailed "failed to write
// {path}: {system text}".
base::Task<McpResult<void>> write_config_or_fail(std::filesystem::path path, std::string text);

// Strict JSON (no comments, no trailing commas); Json with the reader's
// message otherwise.
McpResult<base::Json> parse_config_json(std::string_view text);

// Pretty text: two-blank indent, keys ascending, no final line feed,
// non-ASCII kept as it is. The writer's message when it cannot be written.
std::expected<std::string, std::string> pretty_config_json(const base::Json& document);

// The string members of an object (other members dropped; not an object:
// none), and the string items of an array.
std::map<std::string, std::string> string_members(const base::Json* object);
std::vector<std::string> string_items(const base::Json* array);

// The member `key` of an object value, else null.
const base::Json* member_of(const base::Json& value, std::string_view key);

}  // namespace quroui::mcp
