#include "quro_agent/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/file_io.h"

namespace quro::agent {

// The record declarations of the two file kinds; every key is required.
constexpr auto json_record(base::Tag<Session>) {
  using R = Session;
  return base::record<R>(
      "Session", base::field("id", &R::id), base::field("created_at", &R::created_at),
      base::field("updated_at", &R::updated_at), base::field("provider", &R::provider),
      base::field("model", &R::model), base::field("cwd", &R::cwd),
      base::field("total_usage", &R::total_usage), base::field("messages", &R::messages));
}

constexpr auto json_record(base::Tag<SessionMeta>) {
  using R = SessionMeta;
  return base::record<R>(
      "SessionMeta", base::field("id", &R::id), base::field("created_at", &R::created_at),
      base::field("updated_at", &R::updated_at), base::field("model", &R::model),
      base::field("summary", &R::summary), base::field("message_count", &R::message_count));
}

constexpr auto json_record(base::Tag<SessionIndex>) {
  using R = SessionIndex;
  return base::record<R>("SessionIndex", base::field("sessions", &R::sessions));
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionTarget = "quro_agent::session";
constexpr std::size_t kSessionSummaryChars = 80;

SessionError session_os_error(const std::error_code& code) {
  return SessionError{quroui::common::os_error_text(code)};
}

template <class T>
std::expected<T, SessionError> session_read(std::string_view text) {
  auto read = base::read_json<T>(text);
  if (!read) {
    const base::ReadError& error = read.error();
    if (error.path.empty()) return std::unexpected(SessionError{error.message});
    return std::unexpected(SessionError{fmt::format("{} at {}", error.message, error.path)});
  }
  return std::move(*read);
}

// The record writer keeps declared key order and replaces ill-formed UTF-8;
// ordered_json keeps that order while indenting.
template <class T>
std::string session_pretty(const T& value) {
  return nlohmann::ordered_json::parse(base::write_json(value)).dump(2);
}

types::Timestamp session_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Six lowercase hexadecimal digits: the low 24 bits of the current time's
// sub-second nanoseconds.
std::string session_generated_id() {
  const auto since_epoch = session_now().time_since_epoch();
  const auto nanos = since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch);
  return fmt::format("{:06x}", static_cast<std::uint64_t>(nanos.count()) & 0xFFFFFFu);
}

// An id becomes part of a file name; one that could leave the directory
// names no file.
bool session_id_is_file_safe(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// "<YYYY-MM-DD>_<id>.json" with the UTC creation date.
fs::path session_file_path(const fs::path& directory, std::string_view id,
                           types::Timestamp created_at) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(created_at)};
  return directory / fmt::format("{:04}-{:02}-{:02}_{}.json", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), id);
}

std::expected<void, SessionError> session_write(const fs::path& path, const std::string& text) {
  if (auto written = quroui::runtime::replace_file_atomically(path, text); !written) {
    return std::unexpected(SessionError{written.error().message});
  }
  return {};
}

std::expected<void, SessionError> session_create_directory(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(session_os_error(ec));
  return {};
}

// The lock key of a sessions directory: its absolute path with links
// resolved as far as it exists, so that two spellings of one directory
// share one lock.
fs::path session_lock_key(const fs::path& directory) {
  std::error_code ec;
  fs::path absolute = fs::absolute(directory, ec);
  if (ec) absolute = directory;
  fs::path key = fs::weakly_canonical(absolute, ec);
  if (ec) key = absolute;
  key = key.lexically_normal();
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path())
    key = key.parent_path();
  return key;
}

// One lock per sessions directory for the whole process, held around
// every read-modify-write of its index.
std::mutex& session_directory_lock(const fs::path& directory) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> locks;
  const fs::path key = session_lock_key(directory);
  std::lock_guard guard(registry_mutex);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The first text block of the first user message, at most 80 characters.
std::string session_summary(const std::vector<types::Message>& messages) {
  const auto user = std::find_if(messages.begin(), messages.end(), [](const types::Message& m) {
    return m.role == types::Role::User;
  });
  if (user == messages.end()) return {};
  for (const auto& block : user->content) {
    const auto* text = std::get_if<types::TextBlock>(&block);
    if (text == nullptr) continue;
    const std::string_view head = base::utf8_prefix(text->text, kSessionSummaryChars);
    if (head.size() == text->text.size()) return text->text;
    return std::string(base::utf8_prefix(text->text, kSessionSummaryChars - 3)) + "...";
  }
  return {};
}

// `update_index` with the directory's lock already held.
std::expected<void, SessionError> session_update_index_locked(const fs::path& directory,
                                                              const Session& session) {
  auto index = SessionManager::load_index(directory);
  if (!index) return std::unexpected(std::move(index.error()));
  SessionMeta entry{session.id,
                    session.created_at,
                    session.updated_at,
                    session.model,
                    session_summary(session.messages),
                    session.messages.size()};
  auto found = std::find_if(index->sessions.begin(), index->sessions.end(),
                            [&](const SessionMeta& meta) { return meta.id == session.id; });
  if (found != index->sessions.end()) {
    *found = std::move(entry);
  } else {
    index->sessions.push_back(std::move(entry));
  }
  return session_write(directory / "index.json", to_pretty_json(*index));
}

// Drops the oldest entries (by creation time) beyond `max_sessions` and
// their files; the directory's lock is held.
std::expected<void, SessionError> session_prune_locked(const fs::path& directory,
                                                       std::uint64_t max_sessions) {
  auto index = SessionManager::load_index(directory);
  if (!index) return std::unexpected(std::move(index.error()));
  if (index->sessions.size() <= max_sessions) return {};
  std::stable_sort(
      index->sessions.begin(), index->sessions.end(),
      [](const SessionMeta& a, const SessionMeta& b) { return a.created_at < b.created_at; });
  const auto removed = static_cast<std::ptrdiff_t>(index->sessions.size() - max_sessions);
  for (auto it = index->sessions.begin(); it != index->sessions.begin() + removed; ++it) {
    if (!session_id_is_file_safe(it->id)) continue;
    std::error_code ec;
    fs::remove(session_file_path(directory, it->id, it->created_at), ec);
    base::log::debug(kSessionTarget, "pruned session",
                     {{"session_id", it->id}, {"removed_file", !ec}});
  }
  index->sessions.erase(index->sessions.begin(), index->sessions.begin() + removed);
  return session_write(directory / "index.json", to_pretty_json(*index));
}

}  // namespace

std::string to_pretty_json(const Session& session) { return session_pretty(session); }

std::string to_pretty_json(const SessionIndex& index) { return session_pretty(index); }

std::expected<Session, SessionError> session_from_json(std::string_view text) {
  return session_read<Session>(text);
}

std::expected<SessionIndex, SessionError> session_index_from_json(std::string_view text) {
  return session_read<SessionIndex>(text);
}

SessionManager::SessionManager(std::filesystem::path directory, std::uint64_t max_sessions)
    : directory_(std::move(directory)), max_sessions_(max_sessions) {}

std::expected<Session, SessionError> SessionManager::create(std::string provider, std::string model,
                                                            std::string cwd,
                                                            std::optional<std::string> id) const {
  if (auto made = session_create_directory(directory_); !made)
    return std::unexpected(std::move(made.error()));

  std::lock_guard guard(session_directory_lock(directory_));
  auto index = load_index(directory_);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto listed = [&index](std::string_view candidate) {
    return std::any_of(index->sessions.begin(), index->sessions.end(),
                       [&](const SessionMeta& meta) { return meta.id == candidate; });
  };
  std::string session_id;
  if (id) {
    if (listed(*id))
      return std::unexpected(SessionError{fmt::format("Session ID '{}' already exists", *id)});
    session_id = std::move(*id);
  } else {
    // A generated id has only 24 bits: one already listed would make two
    // sessions share a file, so another is drawn (the clock has moved on).
    do {
      session_id = session_generated_id();
    } while (listed(session_id));
  }

  Session session;
  session.id = std::move(session_id);
  session.created_at = session_now();
  session.updated_at = session_now();
  session.provider = std::move(provider);
  session.model = std::move(model);
  session.cwd = std::move(cwd);

  if (auto saved = save(session); !saved) return std::unexpected(std::move(saved.error()));
  if (auto indexed = session_update_index_locked(directory_, session); !indexed)
    return std::unexpected(std::move(indexed.error()));
  if (auto pruned = session_prune_locked(directory_, max_sessions_); !pruned)
    return std::unexpected(std::move(pruned.error()));
  return session;
}

std::expected<void, SessionError> SessionManager::save(const Session& session) const {
  if (!session_id_is_file_safe(session.id))
    return std::unexpected(SessionError{fmt::format("Invalid session ID '{}'", session.id)});
  if (auto made = session_create_directory(directory_); !made) return made;
  return session_write(session_file_path(directory_, session.id, session.created_at),
                       to_pretty_json(session));
}

std::expected<void, SessionError> SessionManager::update_index(
    const std::filesystem::path& directory, const Session& session) {
  std::lock_guard guard(session_directory_lock(directory));
  return session_update_index_locked(directory, session);
}

std::expected<Session, SessionError> SessionManager::load(std::string_view id) const {
  auto index = load_index(directory_);
  if (!index) return std::unexpected(std::move(index.error()));

  const SessionMeta* entry = nullptr;
  if (id == "latest") {
    if (index->sessions.empty()) return std::unexpected(SessionError{"No sessions found"});
    entry = &index->sessions.back();
  } else {
    for (const auto& meta : index->sessions) {
      if (meta.id == id) {
        entry = &meta;
        break;
      }
    }
    if (entry == nullptr)
      return std::unexpected(SessionError{fmt::format("Session '{}' not found", id)});
  }

  const auto not_found = [&] {
    return std::unexpected(SessionError{fmt::format("Session file not found for '{}'", entry->id)});
  };
  if (!session_id_is_file_safe(entry->id)) return not_found();
  const fs::path path = session_file_path(directory_, entry->id, entry->created_at);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return not_found();
  auto text = quroui::runtime::read_text_file(path);
  if (!text) return std::unexpected(SessionError{text.error().message});
  return session_from_json(*text);
}

std::expected<SessionIndex, SessionError> SessionManager::load_index(
    const std::filesystem::path& directory) {
  auto text = quroui::runtime::read_text_file(directory / "index.json");
  if (!text) return SessionIndex{};
  return session_index_from_json(*text);
}

}  // namespace quro::agent
