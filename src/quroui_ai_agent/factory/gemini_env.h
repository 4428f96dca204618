// What the server's own Gemini CLI processes are started with, beyond the
// agent row's command and environment, when they work in a folder the
// server chose itself (one inside its data directory).
//
// Gemini CLI trusts no folder the user did not trust, so such a process is
// told to trust its folder (for that process only; the user's
// trusted-folders file is never written). And at every start Gemini CLI
// deletes the saved sessions of its folder that it judges expired, among
// them those that have no turn yet, even when another live process owns
// them: two Gemini processes of this server in one folder (two team slots)
// would delete each other's sessions. The folder's own Gemini settings
// file, which only the server writes there, turns that cleanup off. Gemini
// reads a system-wide settings file only when root owns it, so no file the
// server could write reaches a process working in a folder of the user's.
//
//   if (path_is_within(workspace, data_dir)) {
//     auto error = write_gemini_workspace_settings(workspace);
//     for (auto& entry : gemini_server_folder_env()) spec.env.push_back(entry);
//   }
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quroui::ai_agent {

// The folder's Gemini settings file.
std::filesystem::path gemini_workspace_settings_path(const std::filesystem::path& workspace);

// Its content: session cleanup off.
std::string gemini_workspace_settings_text();

// Writes the settings file unless one is there already (whatever it holds:
// a file found there is left alone). The content goes to a file of its own
// first and then takes the name in one step, so that a Gemini process
// starting meanwhile never reads half a file.
std::error_code write_gemini_workspace_settings(const std::filesystem::path& workspace);

// The environment entries for a Gemini process in a folder the server chose.
std::vector<std::pair<std::string, std::string>> gemini_server_folder_env();

// Whether `path` lies inside `dir` (or is it), compared lexically after
// both are made absolute and normal. False when either is empty.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace quroui::ai_agent
