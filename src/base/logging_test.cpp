#include "base/logging.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace base::log {
namespace {

namespace fs = std::filesystem;

// Keeps the raw payload of every event.
struct PayloadSink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> payloads;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    payloads.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

std::vector<std::string> read_lines(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

TEST(Logging, FileLinesCarryTheMessageAndTheFieldsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void()> log;
    const char* fields;  // the expected "fields" object
  };
  const Case cases[] = {
      {"no fields", [] { info("t", "hello"); }, R"({"message":"hello"})"},
      {"every kind of value in emission order",
       [] {
         warn("t", "mixed",
              {{"z", "text"},
               {"a", -3},
               {"n", std::uint64_t{18446744073709551615u}},
               {"ok", true},
               {"ratio", 0.5}});
       },
       R"({"message":"mixed","z":"text","a":-3,"n":18446744073709551615,"ok":true,"ratio":0.5})"},
      {"a field named message gives way to the event's message",
       [] {
         info("t", "real", {{"before", 1}, {"message", "shadow"}, {"after", 2}});
       },
       R"({"message":"real","after":2,"before":1})"},
      {"values holding separators, quotes and the key text survive",
       [] {
         info("t", "m", {{"v", "a\x1e\x1f\"message\":b\n"}});
       },
       R"({"message":"m","v":"a\u001e\u001f\"message\":b\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quroui::testkit::TempDir dir("logging-test");
    {
      auto sink = daily_json_file_sink(dir.path().string(), "test.log");
      ASSERT_TRUE(sink) << sink.error();
      install({Output{*sink, *Filter::parse("trace", true)}});
      c.log();
      uninstall();
    }  // the writer drains and closes the file
    auto lines = read_lines(dir.path());
    ASSERT_EQ(lines.size(), 1u);
    auto line = Json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(line.is_object()) << lines[0];
    EXPECT_EQ(line["target"], "t");
    // Compare with the order kept: the text between "fields": and ,"target".
    auto begin = lines[0].find("\"fields\":") + 9;
    auto end = lines[0].rfind(",\"target\"");
    EXPECT_EQ(lines[0].substr(begin, end - begin), c.fields);
  }
}

// A line that comes while the writer stays awake after a batch is not
// announced to it, and reaches the file all the same while the process
// logs nothing more.
TEST(Logging, ALineLoggedRightAfterABatchReachesTheFileWithoutAnotherLine) {
  quroui::testkit::TempDir dir("logging-linger");
  auto sink = daily_json_file_sink(dir.path().string(), "test.log");
  ASSERT_TRUE(sink) << sink.error();
  install({Output{*sink, *Filter::parse("info", true)}});
  const auto seen = [&](std::size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_lines(dir.path()).size() < lines) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  info("t", "first");
  EXPECT_TRUE(seen(1));
  info("t", "second");  // the writer has just written "first"
  EXPECT_TRUE(seen(2));
  uninstall();
}

// "YYYY-MM-DD" of `tp` in UTC.
std::string utc_day(std::chrono::system_clock::time_point tp) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// However much is logged, a day keeps its file and one rotated file, each
// about the bound; files of days long gone are pruned when the sink opens,
// files of recent days and files of other names are kept.
TEST(Logging, LogFilesAreBoundedRotatedAndOldOnesPruned) {
  quroui::testkit::TempDir dir("logging-rotate");
  const auto put = [&](const std::string& name) { std::ofstream(dir / name) << "{}\n"; };
  put("2000-01-01.test.log");
  put("2000-01-01.test.log.1");
  put("2000-01-01.other.log");
  const std::string recent = utc_day(std::chrono::system_clock::now() - std::chrono::hours(24));
  put(recent + ".test.log");
  constexpr std::size_t kBound = 8 * 1024;
  {
    auto sink = daily_json_file_sink(dir.path().string(), "test.log", 128000, kBound, 14);
    ASSERT_TRUE(sink) << sink.error();
    install({Output{*sink, *Filter::parse("info", true)}});
    const std::string filler(200, 'x');
    for (int i = 0; i < 500; ++i) info("t", "line " + std::to_string(i) + " " + filler);
    uninstall();  // the writer flushes and stops with its last reference
  }
  const std::string today = utc_day(std::chrono::system_clock::now());
  std::vector<std::string> names;
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
    if (names.back().starts_with(today)) {
      EXPECT_LE(entry.file_size(), kBound) << names.back();
      total += entry.file_size();
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"2000-01-01.other.log", recent + ".test.log",
                                             today + ".test.log", today + ".test.log.1"}));
  EXPECT_GT(total, kBound);  // the rotated file holds the lines before
  // The newest line is in today's file.
  std::ifstream current(dir / (today + ".test.log"));
  std::string last;
  for (std::string line; std::getline(current, line);) last = line;
  EXPECT_NE(last.find("line 499 "), std::string::npos) << last;
}

// Log files are the user's alone whatever umask the host gave the process:
// today's file as the sink creates it, and the file of another day it
// switches to, which already existed with a mode open to everyone.
TEST(Logging, EveryLogFileIsOwnerOnlyWhateverTheUmask) {
  quroui::testkit::TempDir dir("logging-modes");
  const fs::path older = dir.path() / "2001-02-03.test.log";
  std::ofstream(older) << "{}\n";
  fs::permissions(older, fs::perms(0644));
  {
    quroui::testkit::ScopedUmask permissive(0);
    // Kept however old: this test is about the modes, not the pruning.
    auto sink =
        daily_json_file_sink(dir.path().string(), "test.log", 128000, kLogFileMaxBytes, 1000000);
    ASSERT_TRUE(sink) << sink.error();
    std::tm day{};
    day.tm_year = 2001 - 1900;
    day.tm_mon = 1;
    day.tm_mday = 3;
    day.tm_hour = 12;
    const auto at = spdlog::log_clock::from_time_t(::timegm(&day));
    (*sink)->log(spdlog::details::log_msg(at, {}, "t", spdlog::level::info, "old day"));
  }  // the writer drains and closes the files
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0600)) << entry.path();
  }
  EXPECT_EQ(files, 2);
  std::ifstream in(older);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "{}");  // appended to, not replaced
  EXPECT_NE(second.find("old day"), std::string::npos) << second;
}

TEST(Logging, PayloadSplitsIntoMessageJsonAndTextFields) {
  auto sink = std::make_shared<PayloadSink>();
  install({Output{sink, *Filter::parse("trace", true)}});
  info("t", "plain");
  info("t", "with", {{"path", "/a b"}, {"count", 2}, {"ratio", 1.25}, {"flag", false}});
  uninstall();
  ASSERT_EQ(sink->payloads.size(), 2u);

  auto plain = split_event(sink->payloads[0]);
  EXPECT_EQ(plain.message, "plain");
  EXPECT_EQ(plain.json_fields, "{}");
  EXPECT_EQ(plain.text_fields, "");

  auto with = split_event(sink->payloads[1]);
  EXPECT_EQ(with.message, "with");
  EXPECT_EQ(with.json_fields, R"({"path":"/a b","count":2,"ratio":1.25,"flag":false})");
  EXPECT_EQ(with.text_fields, R"( path="/a b" count=2 ratio=1.25 flag=false)");
}

// A console line's text values are read by people: one that could run into
// the next field is quoted, everything else stands as it is.
TEST(Logging, TextValuesAreQuotedWhereTheirEndWouldBeUnclear) {
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"/var/log/x", " v=/var/log/x"},
      {"127.0.0.1:8080", " v=127.0.0.1:8080"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", " v=\xE6\x97\xA5\xE6\x9C\xAC"},
      {"", R"( v="")"},
      {"not an IP address", R"( v="not an IP address")"},
      {"a=b", R"( v="a=b")"},
      {"say \"hi\"", R"( v="say \"hi\"")"},
      {"two\nlines", R"( v="two\nlines")"},
      {"C:\\dir", R"( v="C:\\dir")"},
  };
  auto sink = std::make_shared<PayloadSink>();
  install({Output{sink, *Filter::parse("trace", true)}});
  for (const auto& c : cases) info("t", "m", {{"v", c.value}});
  uninstall();
  ASSERT_EQ(sink->payloads.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(split_event(sink->payloads[i]).text_fields, cases[i].text) << cases[i].value;
  }
}

// Console lines reach stdout through a writer thread: every line arrives,
// each thread's lines in their order, and a direct write (after
// flush_console(), or through write_to_console_now() as the port
// announcement is) comes after all of them and before anything logged
// later.
TEST(Logging, ConsoleLinesArriveInOrderAroundADirectWrite) {
  const std::function<void()> direct_writes[] = {[] {
                                                   flush_console();
                                                   std::fputs("DIRECT\n", stdout);
                                                   std::fflush(stdout);
                                                 },
                                                 [] { write_to_console_now("DIRECT\n"); }};
  for (std::size_t way = 0; way < std::size(direct_writes); ++way) {
    SCOPED_TRACE(way);
    ::testing::internal::CaptureStdout();
    install({Output{console_sink(false), *Filter::parse("info", true)}});
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) info("console_test", "line", {{"t", t}, {"n", i}});
      });
    }
    for (auto& t : threads) t.join();
    direct_writes[way]();
    info("console_test", "after");
    flush_console();
    uninstall();
    const std::string out = ::testing::internal::GetCapturedStdout();

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
      auto end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a line without its end";
      lines.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines + 2});
    int next[kThreads] = {};
    for (int i = 0; i < kThreads * kLines; ++i) {
      const auto& line = lines[i];
      auto body = line.find(" INFO console_test: line t=");
      ASSERT_NE(body, std::string::npos) << line;
      int t = 0, n = 0;
      ASSERT_EQ(std::sscanf(line.c_str() + body, " INFO console_test: line t=%d n=%d", &t, &n), 2);
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(n, next[t]++) << line;
    }
    EXPECT_EQ(lines[kThreads * kLines], "DIRECT");
    EXPECT_TRUE(lines.back().ends_with(" INFO console_test: after")) << lines.back();
  }
}

}  // namespace
}  // namespace base::log
