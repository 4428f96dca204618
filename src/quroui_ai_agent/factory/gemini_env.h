// What the server's own Gemini CLI processes are started with, beyond the
// agent row's command and environment.
//
// Gemini CLI deletes, at every start, the saved sessions of its folder that
// it judges expired, including sessions that have no turn yet and belong to
// another live process. Two Gemini processes of this server in one folder
// (two team slots, two conversations) would so delete each other's sessions.
// The server's processes read a settings-defaults file of the server's own
// that turns that cleanup off; the user's settings files are never touched.
//
// A folder the server chose itself (inside its data directory) is trusted
// for these processes only, so that a conversation or team the user gave no
// folder can work with Gemini; folders the user chose keep Gemini's own
// trust decision.
//
//   auto env = gemini_process_env(data_dir, workspace);
//   if (auto error = write_gemini_settings_defaults(data_dir)) ...
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quroui::ai_agent {

// The defaults file the server's Gemini processes read.
std::filesystem::path gemini_settings_defaults_path(const std::filesystem::path& data_dir);

// Its content: session cleanup off.
std::string gemini_settings_defaults_text();

// Writes the defaults file unless it already holds exactly its content. The
// new content goes to a file of its own first and then replaces the old one
// in one step, so that a Gemini process starting meanwhile never reads half
// a file.
std::error_code write_gemini_settings_defaults(const std::filesystem::path& data_dir);

// The environment entries for a Gemini process working in `workspace`.
std::vector<std::pair<std::string, std::string>> gemini_process_env(
    const std::filesystem::path& data_dir, const std::filesystem::path& workspace);

// Whether `path` lies inside `dir` (or is it), compared lexically after
// both are made absolute and normal.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace quroui::ai_agent
