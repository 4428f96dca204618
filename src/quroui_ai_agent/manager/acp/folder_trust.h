// The user's answers to "Use this folder's Claude Code settings?", one per
// folder (its real path, see folder_key), kept in the data directory's
// "claude-folder-trust.json" so that they outlive the server:
//
//   {"folders": {"/home/me/project": "trusted", "/home/me/unpacked": "refused"},
//    "above": {"/home/me": "trusted"}}
//
// A trusted folder's Claude Code sessions run with its project settings
// (hooks, MCP servers, permissions, environment); a refused one's with the
// user's own settings only. Claude Code also reads files of the folders
// above a session's folder; "above" keeps the folders whose files the user
// accepted that way, when trusting a folder below them. Such an answer
// covers only what a session below reads there: a session in that folder
// itself, which reads its settings too, asks on its own. Blocking file I/O:
// call it off the I/O threads.
//
//   FolderTrustStore store(folder_trust_file(data_dir));
//   if (store.lookup(key) == FolderTrust::kUnknown) ... ask ...
//   store.record(key, FolderTrust::kTrusted);
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quroui::ai_agent {

enum class FolderTrust { kUnknown, kTrusted, kRefused };

// A trust file larger than this is not read: one line per folder the user
// answered about never comes near it.
inline constexpr std::size_t kMaxFolderTrustFileBytes = 16 * 1024 * 1024;

// "<data_dir>/claude-folder-trust.json".
std::filesystem::path folder_trust_file(const std::filesystem::path& data_dir);

class FolderTrustStore {
 public:
  explicit FolderTrustStore(std::filesystem::path file);

  // The answer kept for `folder`; kUnknown when there is none, and when the
  // file is missing or cannot be read as the form above (the user is then
  // asked again, which loses nothing). Only a regular file (or a link to
  // one) of at most kMaxFolderTrustFileBytes is read; a FIFO, device or
  // directory in its place is never waited on, and counts as unreadable.
  FolderTrust lookup(const std::string& folder) const;

  // Whether the files of `folder` were accepted for the sessions of the
  // folders below it: it was trusted itself, or along with one below it.
  bool trusted_above(const std::string& folder) const;

  // Keeps `answer` (kTrusted or kRefused) for `folder`, the other folders'
  // answers as they were; a trust also accepts the files of `above` (the
  // folders above it that the question named) for the folders below them.
  // The file is replaced in one step and only the user may read it. A file
  // that cannot be read as the form above is kept beside it as
  // "claude-folder-trust.json.unreadable" (moved by name, whatever kind of
  // file it is) before a fresh one is written. The error's text on failure.
  std::expected<void, std::string> record(const std::string& folder, FolderTrust answer,
                                          const std::vector<std::string>& above = {}) const;

 private:
  std::filesystem::path file_;
};

}  // namespace quroui::ai_agent
