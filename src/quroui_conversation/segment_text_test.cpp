// A segment's text kept in its stored form: what a write binds is what the
// whole text written at once would store, whatever the chunking; a write's
// loan never sees the text change under it; the raw text comes back whole.
#include "quroui_conversation/segment_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace quroui::conversation {
namespace {

// What a row written with the whole text at once holds.
std::string stored_whole(std::string_view text) {
  std::string out = R"({"content":)";
  base::append_json_string(out, text);
  out.push_back('}');
  return out;
}

// The text a reader of such a row finds.
std::string read_back(const std::string& json) {
  auto parsed = base::parse_json(json);
  EXPECT_TRUE(parsed) << json;
  if (!parsed) return {};
  const std::string* content = base::string_member(parsed->value, "content");
  EXPECT_NE(content, nullptr) << json;
  return content != nullptr ? *content : std::string();
}

std::string loaned_json(SegmentText& text) {
  StoredSegmentText::Loan loan(*text.stored());
  return loan.json();
}

TEST(SegmentText, StoresWhatTheWholeTextWouldWhateverTheChunks) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"plain words", {"Hello", ", ", "world"}},
      {"escapes", {"say \"hi\"\\", "\n\t\r\b\f", std::string("\x01\x1f", 2), "/"}},
      {"a NUL byte", {std::string("a\0b", 3)}},
      {"two bytes split", {"caf\xC3", "\xA9!"}},
      {"three bytes split 1|2", {"\xE2", "\x82\xAC"}},
      {"three bytes split 2|1", {"\xE2\x82", "\xAC"}},
      {"four bytes split byte by byte", {"\xF0", "\x9F", "\x98", "\x80", " ok"}},
      {"an empty chunk inside a split", {"\xE2\x82", "", "\xAC"}},
      {"never finished", {"ab\xE2\x82"}},
      {"ill-formed bytes", {"\xFF", "\x80", "\xC0\xAF", "\xED\xA0\x80", "x"}},
      {"lead byte then ASCII", {"\xE2", "A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentText text;
    std::string whole;
    for (const auto& chunk : c.chunks) {
      text.append(chunk);
      whole += chunk;
    }
    EXPECT_EQ(text.size(), whole.size());
    text.finish();
    EXPECT_EQ(loaned_json(text), stored_whole(whole));
    EXPECT_EQ(text.take(), read_back(stored_whole(whole)));
    // Taken: the stored form is empty again.
    EXPECT_EQ(loaned_json(text), R"({"content":""})");
  }
}

TEST(SegmentText, AnUnfinishedSequenceWaitsForTheNextChunk) {
  SegmentText text;
  text.append("caf\xC3");
  // A write now stores the text without the half character, not U+FFFD.
  EXPECT_EQ(loaned_json(text), R"({"content":"caf"})");
  text.append("\xA9");
  EXPECT_EQ(loaned_json(text), stored_whole("café"));
}

TEST(SegmentText, ALoanSeesNoAppendUntilItEnds) {
  SegmentText text;
  text.append("one");
  {
    StoredSegmentText::Loan loan(*text.stored());
    // The holder may move the text out for a statement and back.
    std::string bound = std::move(loan.json());
    text.append(" two");
    EXPECT_EQ(bound, R"({"content":"one"})");
    loan.json() = std::move(bound);
    text.append(" three");
    EXPECT_EQ(loan.json(), R"({"content":"one"})");
  }
  EXPECT_EQ(loaned_json(text), R"({"content":"one two three"})");
  text.finish();
  EXPECT_EQ(text.take(), "one two three");
}

// A writer thread borrowing the text over and over while the relay appends:
// every loan holds a whole stored form of a prefix of the text.
TEST(SegmentText, LoansOnAnotherThreadSeeWholePrefixes) {
  constexpr int kChunks = 2000;
  std::string whole;
  for (int i = 0; i < kChunks; ++i) whole += "line " + std::to_string(i) + " \"é\"\n";

  SegmentText text;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  int wrong = 0;
  std::thread writer([&] {
    do {
      StoredSegmentText::Loan loan(*text.stored());
      auto parsed = base::parse_json(loan.json());
      const std::string* content =
          parsed ? base::string_member(parsed->value, "content") : nullptr;
      if (content == nullptr || !whole.starts_with(*content)) ++wrong;
      started.store(true, std::memory_order_release);
    } while (!done.load(std::memory_order_acquire));
  });
  while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
  for (int i = 0; i < kChunks; ++i) text.append("line " + std::to_string(i) + " \"é\"\n");
  done.store(true, std::memory_order_release);
  writer.join();
  EXPECT_EQ(wrong, 0);
  text.finish();
  EXPECT_EQ(text.take(), whole);
}

}  // namespace
}  // namespace quroui::conversation
