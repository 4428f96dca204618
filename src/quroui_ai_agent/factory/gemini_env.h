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
//
// These rules follow Gemini CLI however it was registered: the built-in row,
// or a custom agent that runs it (`node …/gemini.js --acp`, `npx
// @google/gemini-cli`, a `gemini` on PATH), or one that names itself
// "gemini-cli" in its initialize answer (a wrapper script). Every other
// agent is started as its row says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quroui::ai_agent {

// The name Gemini CLI gives itself in its initialize answer's agentInfo.
inline constexpr std::string_view kGeminiCliAgentName = "gemini-cli";

// Whether `program` runs the script or package its first argument names
// (node, nodejs, npx, bun, bunx, deno, pnpx).
bool is_launcher(std::string_view program);

// Whether a command runs Gemini CLI, seen from the program and, for a
// launcher (node, npx, bun, bunx, deno, pnpx), its first argument that is
// not an option: a file named "gemini" (or "gemini.js", ".mjs", ".cjs"), a
// file inside an "@google/gemini-cli" package, or that package's name (a
// version after it allowed). Another program's arguments ("--model
// gemini") are never looked at.
bool runs_gemini_cli(std::string_view program, const std::vector<std::string>& args);

// Whether an agent is Gemini CLI: its row's backend is "gemini", its
// command runs it, or (known once it answered initialize) it is named so.
bool is_gemini_cli(std::string_view backend, std::string_view program,
                   const std::vector<std::string>& args,
                   std::optional<std::string_view> agent_info_name = std::nullopt);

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

// The ".env" file Gemini CLI loads when a session starts in `workspace`
// (absolute): walking from the workspace up to the root, the first
// ".gemini/.env" (read in a folder Gemini trusts) or ".env" of a folder;
// past the root, the home folder's. Gemini takes API keys and the cloud
// project from it even in a folder it does not trust, and every variable
// in one it trusts. Nothing when there is none.
std::optional<std::filesystem::path> gemini_env_file(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& home);

}  // namespace quroui::ai_agent
