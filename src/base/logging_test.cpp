#include "base/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/json.h"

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

struct ScratchDir {
  fs::path path = fs::temp_directory_path() /
                  ("logging-test-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() { fs::remove_all(path); }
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
    ScratchDir dir;
    {
      auto sink = daily_json_file_sink(dir.path.string(), "test.log");
      ASSERT_TRUE(sink) << sink.error();
      install({Output{*sink, *Filter::parse("trace", true)}});
      c.log();
      uninstall();
    }  // the writer drains and closes the file
    auto lines = read_lines(dir.path);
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
  EXPECT_EQ(with.text_fields, " path=/a b count=2 ratio=1.25 flag=false");
}

}  // namespace
}  // namespace base::log
