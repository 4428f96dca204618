// How many agent processes of this server have started in each folder.
//
// Gemini CLI, at every start, deletes the saved sessions of its folder that
// hold no turn yet, except its own, even when another live process owns
// them; that process then writes its turns to a file without the session's
// header, which no later resume accepts. The folder's settings could turn
// this off, but a folder the user chose is not the server's to write. So a
// Gemini agent notes, for a fresh session, how many Gemini processes had
// started in its folder when the session opened; when that number has grown
// by its first prompt, the session may be gone and the agent opens another
// one first (it held no turn: nothing is lost).
//
//   FolderStartCounter starts;
//   const auto key = folder_key(workspace);
//   const auto at_open = starts.record_start(key);   // this process's first opening
//   ...
//   if (starts.starts(key) != at_open) reopen();        // before the first prompt
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quroui::ai_agent {

class FolderStartCounter {
 public:
  // Counts one more start in `folder`; the folder's count after it.
  std::uint64_t record_start(const std::string& folder);
  // The folder's count (0 for a folder nobody started in).
  std::uint64_t starts(const std::string& folder) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> counts_;
};

// The key a folder is counted under: its real path (links resolved), or,
// when it does not resolve, its absolute normal form. Empty for an empty
// path.
std::string folder_key(const std::filesystem::path& folder);

}  // namespace quroui::ai_agent
