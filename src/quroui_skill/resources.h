// An assistant's rules and skills texts as files when no assistant service
// is installed ("<dir>/<id>.md" and "<dir>/<id>.<locale>.md", flat), and
// the read-only built-in rule and skill files. Writes replace the file in
// one step (temporary sibling and rename), so a reader never sees half a
// text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_extension/error.h"
#include "quroui_extension/skill_store.h"

namespace quroui::skill {

// The locale's file, else the locale-less one, else the empty text.
base::Task<std::expected<std::string, extension::ExtensionError>> read_assistant_resource(
    std::filesystem::path dir, std::string assistant_id, std::optional<std::string> locale);
base::Task<std::expected<bool, extension::ExtensionError>> write_assistant_resource(
    std::filesystem::path dir, std::string assistant_id, std::optional<std::string> locale,
    std::string content);
// Removes "<id>.md" and every "<id>.<anything>.md"; whether one was removed.
base::Task<std::expected<bool, extension::ExtensionError>> delete_assistant_resource(
    std::filesystem::path dir, std::string assistant_id);

// A bare file name under the built-in rules directory.
base::Task<std::expected<std::string, extension::ExtensionError>> read_builtin_rule(
    extension::SkillPaths paths, std::string file_name);
// Plain segments joined by single slashes, nothing absolute, no "..", no
// backslash.
std::expected<void, extension::ExtensionError> validate_builtin_skill_path(std::string_view path);
base::Task<std::expected<std::string, extension::ExtensionError>> read_builtin_skill(
    extension::SkillPaths paths, std::string relative_path);

}  // namespace quroui::skill
