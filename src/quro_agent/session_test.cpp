#include "quro_agent/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quro::agent {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::TempDir;
using types::Message;
using types::Role;

types::Timestamp session_at(std::string_view text) {
  auto parsed = types::parse_timestamp(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(types::Timestamp{});
}

std::string session_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void session_write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::set<std::string> session_files_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

Message session_user_text(std::string text) {
  return Message{Role::User, {types::TextBlock{std::move(text)}}, std::nullopt};
}

Session session_stored_session(std::string id, std::string_view created) {
  Session session;
  session.id = std::move(id);
  session.created_at = session_at(created);
  session.updated_at = session.created_at;
  session.provider = "anthropic";
  session.model = "m1";
  session.cwd = "/work";
  return session;
}

// save + update_index, as the engine does after a turn.
void session_persist(const SessionManager& manager, const Session& session) {
  ASSERT_TRUE(manager.save(session).has_value());
  ASSERT_TRUE(SessionManager::update_index(manager.directory(), session).has_value());
}

std::vector<std::string> session_index_ids(const fs::path& directory) {
  auto index = SessionManager::load_index(directory);
  EXPECT_TRUE(index.has_value());
  std::vector<std::string> ids;
  if (index)
    for (const auto& meta : index->sessions) ids.push_back(meta.id);
  return ids;
}

TEST(SessionJson, WritesPrettyJsonInDeclaredKeyOrder) {
  Session session = session_stored_session("1a2b3c", "2025-03-07T10:00:00Z");
  session.updated_at = session_at("2025-03-07T10:05:00.250Z");
  session.total_usage = types::TokenUsage{12, 3, 0, 4};
  session.messages.push_back(Message{
      Role::Assistant,
      {types::TextBlock{"hi"}, types::ToolUseBlock{"c1", "Read", {{"path", "a"}}, std::nullopt}},
      std::nullopt});
  const std::string expected = R"({
  "id": "1a2b3c",
  "created_at": "2025-03-07T10:00:00Z",
  "updated_at": "2025-03-07T10:05:00.250Z",
  "provider": "anthropic",
  "model": "m1",
  "cwd": "/work",
  "total_usage": {
    "input_tokens": 12,
    "output_tokens": 3,
    "cache_creation_tokens": 0,
    "cache_read_tokens": 4
  },
  "messages": [
    {
      "role": "assistant",
      "content": [
        {
          "type": "text",
          "text": "hi"
        },
        {
          "type": "tool_use",
          "id": "c1",
          "name": "Read",
          "input": {
            "path": "a"
          }
        }
      ]
    }
  ]
})";
  EXPECT_EQ(to_pretty_json(session), expected);
  auto back = session_from_json(expected);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, session);

  SessionIndex index{
      {SessionMeta{"1a2b3c", session.created_at, session.updated_at, "m1", "hello", 2}}};
  EXPECT_EQ(to_pretty_json(index), R"({
  "sessions": [
    {
      "id": "1a2b3c",
      "created_at": "2025-03-07T10:00:00Z",
      "updated_at": "2025-03-07T10:05:00.250Z",
      "model": "m1",
      "summary": "hello",
      "message_count": 2
    }
  ]
})");
  EXPECT_EQ(to_pretty_json(SessionIndex{}), "{\n  \"sessions\": []\n}");
}

TEST(SessionJson, EveryKeyIsRequired) {
  Session session = session_stored_session("abc", "2025-03-07T10:00:00Z");
  session.messages.push_back(session_user_text("hello"));
  const auto full_session = nlohmann::ordered_json::parse(to_pretty_json(session));
  for (const auto& [key, value] : full_session.items()) {
    auto partial = full_session;
    partial.erase(key);
    auto read = session_from_json(partial.dump());
    ASSERT_FALSE(read.has_value()) << key;
    EXPECT_EQ(read.error().message, fmt::format("missing field `{}`", key));
  }
  EXPECT_EQ(full_session.size(), 8u);

  const SessionIndex index{
      {SessionMeta{"abc", session.created_at, session.updated_at, "m1", "s", 1}}};
  const auto full_index = nlohmann::ordered_json::parse(to_pretty_json(index));
  for (const auto& [key, value] : full_index["sessions"][0].items()) {
    auto partial = full_index;
    partial["sessions"][0].erase(key);
    auto read = session_index_from_json(partial.dump());
    ASSERT_FALSE(read.has_value()) << key;
    EXPECT_EQ(read.error().message, fmt::format("missing field `{}` at /sessions/0", key));
  }
  EXPECT_EQ(full_index["sessions"][0].size(), 6u);
  EXPECT_EQ(session_index_from_json("{}").error().message, "missing field `sessions`");
  EXPECT_EQ(session_index_from_json(R"({"sessions":[],"sessions":[]})").error().message,
            "duplicate field `sessions`");
  // Keys of neither record are ignored.
  auto extra = full_session;
  extra["note"] = true;
  EXPECT_EQ(session_from_json(extra.dump()), session);
}

TEST(SessionIndexUpdate, SummaryIsTheFirstUserTextCutToEightyCharacters) {
  // Two-byte characters: the limit counts characters, not bytes.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";
  std::string seventy_seven;
  for (int i = 0; i < 77; ++i) seventy_seven += "\xC3\xA9";
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string summary;
  };
  const Case cases[] = {
      {"eighty characters", {session_user_text(eighty)}, eighty},
      {"eighty-one characters", {session_user_text(eighty + "x")}, seventy_seven + "..."},
      {"text after a tool result",
       {Message{Role::User,
                {types::ToolResultBlock{"c1", "out", false}, types::TextBlock{"after"}},
                std::nullopt}},
       "after"},
      {"no user message", {Message{Role::Assistant, {types::TextBlock{"hi"}}, std::nullopt}}, ""},
      {"first user message without text",
       {Message{Role::User, {}, std::nullopt}, session_user_text("later")},
       ""},
      {"assistant first",
       {Message{Role::Assistant, {types::TextBlock{"a"}}, std::nullopt},
        session_user_text("question")},
       "question"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("quro_session_test");
    Session session = session_stored_session("s1", "2025-03-07T10:00:00Z");
    session.messages = c.messages;
    ASSERT_TRUE(SessionManager::update_index(dir.path(), session).has_value());
    auto index = SessionManager::load_index(dir.path());
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->sessions.size(), 1u);
    EXPECT_EQ(index->sessions[0].summary, c.summary);
    EXPECT_EQ(index->sessions[0].message_count, c.messages.size());
  }
}

TEST(SessionManagerTest, CreateSavesAndListsANewSession) {
  TempDir dir("quro_session_test");
  SessionManager manager(dir / "nested" / "sessions", 20);
  auto created = manager.create("anthropic", "m1", "/work", std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().message;

  EXPECT_EQ(created->id.size(), 6u);
  EXPECT_TRUE(std::all_of(created->id.begin(), created->id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << created->id;
  EXPECT_LE(created->created_at, created->updated_at);
  EXPECT_EQ(created->total_usage, types::TokenUsage{});
  EXPECT_TRUE(created->messages.empty());

  const std::string file_name =
      types::format_timestamp(created->created_at).substr(0, 10) + "_" + created->id + ".json";
  EXPECT_EQ(session_files_in(manager.directory()),
            (std::set<std::string>{file_name, "index.json"}));
  EXPECT_EQ(session_read_file(manager.directory() / file_name), to_pretty_json(*created));
  EXPECT_EQ(session_index_ids(manager.directory()), std::vector<std::string>{created->id});
  EXPECT_EQ(manager.load("latest"), created);
  EXPECT_EQ(manager.load(created->id), created);
}

TEST(SessionManagerTest, SavingTwiceRefreshesTheEntryInPlace) {
  TempDir dir("quro_session_test");
  SessionManager manager(dir.path(), 20);
  Session first = session_stored_session("aaa111", "2025-03-07T10:00:00Z");
  Session second = session_stored_session("bbb222", "2025-03-08T10:00:00Z");
  session_persist(manager, first);
  session_persist(manager, second);

  first.messages = {session_user_text("what changed?"),
                    Message{Role::Assistant, {types::TextBlock{"nothing"}}, std::nullopt}};
  first.updated_at = session_at("2025-03-09T08:00:00Z");
  session_persist(manager, first);

  auto index = SessionManager::load_index(dir.path());
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->sessions.size(), 2u);
  EXPECT_EQ(index->sessions[0],
            (SessionMeta{"aaa111", first.created_at, first.updated_at, "m1", "what changed?", 2}));
  EXPECT_EQ(index->sessions[1].id, "bbb222");
}

TEST(SessionManagerTest, AFileKeepsItsCreationDateAfterALaterSave) {
  TempDir dir("quro_session_test");
  SessionManager manager(dir.path(), 20);
  Session session = session_stored_session("1a2b3c", "2025-03-07T23:59:59.500Z");
  session_persist(manager, session);
  session.updated_at = session_at("2025-03-10T09:00:00Z");
  session.messages.push_back(session_user_text("later"));
  session_persist(manager, session);

  EXPECT_EQ(session_files_in(dir.path()),
            (std::set<std::string>{"2025-03-07_1a2b3c.json", "index.json"}));
  EXPECT_EQ(manager.load("1a2b3c"), session);
}

TEST(SessionManagerTest, CreatePrunesTheOldestSessionsByCreationTime) {
  TempDir dir("quro_session_test");
  SessionManager manager(dir.path(), 20);
  // Twenty sessions listed out of creation order; "d00" (2024-01-01) is the
  // oldest.
  for (int i = 0; i < 20; ++i) {
    const int day = (i * 7) % 20;
    session_persist(manager,
                    session_stored_session(fmt::format("d{:02}", day),
                                           fmt::format("2024-01-{:02}T12:00:00Z", day + 1)));
  }
  // Names that merely end in the oldest id belong to no session.
  session_write_file(dir / "2024-01-01_x_d00.json", "{}");

  auto created = manager.create("anthropic", "m1", "/work", std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().message;

  std::vector<std::string> expected;
  for (int day = 1; day < 20; ++day) expected.push_back(fmt::format("d{:02}", day));
  expected.push_back(created->id);
  EXPECT_EQ(session_index_ids(dir.path()), expected);
  const auto files = session_files_in(dir.path());
  EXPECT_FALSE(files.contains("2024-01-01_d00.json"));
  EXPECT_TRUE(files.contains("2024-01-01_x_d00.json"));
  EXPECT_TRUE(files.contains("2024-01-02_d01.json"));
  EXPECT_EQ(files.size(), 22u);  // 20 sessions, the stray file, the index
}

TEST(SessionManagerTest, LoadReadsOnlyTheEntrysOwnFile) {
  TempDir dir("quro_session_test");
  SessionManager manager(dir.path(), 20);
  Session abc = session_stored_session("abc", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(SessionManager::update_index(dir.path(), abc).has_value());
  Session other = session_stored_session("x_abc", "2025-01-01T00:00:00Z");
  session_persist(manager, other);

  auto loaded = manager.load("abc");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "Session file not found for 'abc'");
  EXPECT_EQ(manager.load("latest"), other);
}

TEST(SessionManagerTest, FailuresAreReadableErrors) {
  TempDir dir("quro_session_test");
  const fs::path empty = dir / "empty";
  const fs::path broken = dir / "broken";
  const fs::path orphan = dir / "orphan";
  const fs::path bad_file = dir / "bad_file";
  fs::create_directories(broken);
  session_write_file(broken / "index.json", R"({"sessions": [{"id": "a"}]})");
  fs::create_directories(bad_file);
  Session listed = session_stored_session("abc", "2025-01-01T00:00:00Z");
  fs::create_directories(orphan);
  ASSERT_TRUE(SessionManager::update_index(orphan, listed).has_value());
  ASSERT_TRUE(SessionManager::update_index(bad_file, listed).has_value());
  auto without_usage = nlohmann::ordered_json::parse(to_pretty_json(listed));
  without_usage.erase("total_usage");
  session_write_file(bad_file / "2025-01-01_abc.json", without_usage.dump(2));
  session_write_file(dir / "plain_file", "x");

  EXPECT_EQ(SessionManager::load_index(empty), SessionIndex{});
  const std::string broken_text = "missing field `created_at` at /sessions/0";
  struct Case {
    const char* name;
    std::expected<void, SessionError> outcome;
    std::string message;
  };
  const auto as_void = [](auto result) -> std::expected<void, SessionError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"latest without index", as_void(SessionManager(empty, 20).load("latest")),
       "No sessions found"},
      {"unknown id", as_void(SessionManager(orphan, 20).load("zzz")), "Session 'zzz' not found"},
      {"entry without file", as_void(SessionManager(orphan, 20).load("abc")),
       "Session file not found for 'abc'"},
      {"file without total_usage", as_void(SessionManager(bad_file, 20).load("abc")),
       "missing field `total_usage`"},
      {"load over a broken index", as_void(SessionManager(broken, 20).load("latest")), broken_text},
      {"create over a broken index",
       as_void(SessionManager(broken, 20).create("p", "m", "/", std::nullopt)), broken_text},
      {"update over a broken index", SessionManager::update_index(broken, listed), broken_text},
      {"listed id", as_void(SessionManager(orphan, 20).create("p", "m", "/", "abc")),
       "Session ID 'abc' already exists"},
      {"directory in the way of a file",
       as_void(SessionManager(dir / "plain_file" / "s", 20).create("p", "m", "/", std::nullopt)),
       "Not a directory (os error 20)"},
      {"id naming another directory",
       as_void(SessionManager(dir / "escape_case", 20).create("p", "m", "/", "../escape")),
       "Invalid session ID '../escape'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome.has_value());
    EXPECT_EQ(c.outcome.error().message, c.message);
  }
  EXPECT_EQ(session_files_in(dir / "escape_case"), std::set<std::string>{});
}

TEST(SessionManagerTest, ARefusedExplicitIdWritesNothing) {
  TempDir dir("quro_session_test");
  SessionManager manager(dir.path(), 20);
  ASSERT_TRUE(manager.create("p", "m", "/", "mine").has_value());
  const auto files_before = session_files_in(dir.path());
  const std::string index_before = session_read_file(dir / "index.json");

  auto again = manager.create("p", "m2", "/other", "mine");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Session ID 'mine' already exists");
  EXPECT_EQ(session_files_in(dir.path()), files_before);
  EXPECT_EQ(session_read_file(dir / "index.json"), index_before);
}

TEST(SessionManagerTest, ConcurrentCreatesAndSavesKeepEveryEntry) {
  TempDir dir("quro_session_test");
  // Two spellings of one directory must share one lock.
  const SessionManager plain(dir / "sessions", 100);
  const SessionManager dotted(dir / "." / "sessions" / "", 100);
  constexpr int kThreads = 20;
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const SessionManager& manager = t % 2 == 0 ? plain : dotted;
        auto created = manager.create("p", "m", "/", fmt::format("t{:02}", t));
        if (!created) {
          failures[t] = created.error().message;
          return;
        }
        created->messages.push_back(session_user_text(fmt::format("task {}", t)));
        if (auto saved = manager.save(*created); !saved) failures[t] = saved.error().message;
        if (auto indexed = SessionManager::update_index(manager.directory(), *created); !indexed)
          failures[t] = indexed.error().message;
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << t;

  auto index = SessionManager::load_index(dir / "sessions");
  ASSERT_TRUE(index.has_value()) << index.error().message;
  ASSERT_EQ(index->sessions.size(), static_cast<std::size_t>(kThreads));
  std::set<std::string> ids;
  for (const auto& meta : index->sessions) {
    ids.insert(meta.id);
    EXPECT_EQ(meta.summary, fmt::format("task {}", std::stoi(meta.id.substr(1))));
    EXPECT_EQ(meta.message_count, 1u);
    auto loaded = plain.load(meta.id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->messages.size(), 1u);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads));
  // Nothing but the sessions and the index: no temporary file is left.
  EXPECT_EQ(session_files_in(dir / "sessions").size(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
}  // namespace quro::agent
