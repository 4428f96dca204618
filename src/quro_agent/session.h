// The engine's saved sessions: one JSON file per session,
// "<YYYY-MM-DD>_<id>.json" (the UTC creation date), and "index.json" listing
// every session, in one sessions directory.
//
// Operations read and write files directly and block; callers on the
// engine's executor run them on the blocking pool. Within the process one
// lock per sessions directory guards every read-modify-write of its index,
// and files are written to a temporary sibling that then replaces them, so
// engines saving at once neither lose index entries nor leave torn files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quro_types/message.h"

namespace quro::agent {

struct Session {
  std::string id;
  types::Timestamp created_at;
  types::Timestamp updated_at;
  std::string provider;
  std::string model;
  std::string cwd;
  types::TokenUsage total_usage;
  std::vector<types::Message> messages;

  friend bool operator==(const Session&, const Session&) = default;
};

// One entry of the index.
struct SessionMeta {
  std::string id;
  types::Timestamp created_at;
  types::Timestamp updated_at;
  std::string model;
  // The first user text, at most 80 characters.
  std::string summary;
  std::uint64_t message_count = 0;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

struct SessionIndex {
  std::vector<SessionMeta> sessions;
  friend bool operator==(const SessionIndex&, const SessionIndex&) = default;
};

// A readable message: an operating-system error, a JSON reader's message,
// or one of the texts of the operations below.
struct SessionError {
  std::string message;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// Pretty JSON (two-space indentation, no final line break) and strict
// reading of the two file kinds.
std::string to_pretty_json(const Session& session);
std::string to_pretty_json(const SessionIndex& index);
std::expected<Session, SessionError> session_from_json(std::string_view text);
std::expected<SessionIndex, SessionError> session_index_from_json(std::string_view text);

class SessionManager {
 public:
  // A relative directory is relative to the process's working directory.
  SessionManager(std::filesystem::path directory, std::uint64_t max_sessions);

  const std::filesystem::path& directory() const { return directory_; }
  std::uint64_t max_sessions() const { return max_sessions_; }

  // A new session, saved and listed; prunes the index to `max_sessions`.
  // An explicit id already listed fails with "Session ID '{}' already exists";
  // a generated one (six hexadecimal digits from the clock) is drawn again
  // while it is listed.
  std::expected<Session, SessionError> create(std::string provider, std::string model,
                                              std::string cwd, std::optional<std::string> id) const;
  // Writes the session's file.
  std::expected<void, SessionError> save(const Session& session) const;
  // Inserts or refreshes the session's entry in `directory`'s index.
  static std::expected<void, SessionError> update_index(const std::filesystem::path& directory,
                                                        const Session& session);
  // Reads one session; "latest" is the index's last entry.
  std::expected<Session, SessionError> load(std::string_view id) const;
  // The index; a missing or unreadable file is an empty index.
  static std::expected<SessionIndex, SessionError> load_index(
      const std::filesystem::path& directory);

 private:
  std::filesystem::path directory_;
  std::uint64_t max_sessions_;
};

}  // namespace quro::agent
