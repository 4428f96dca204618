#include "quro_agent/cache_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro::agent {
namespace {

using Kind = CacheStatus::Kind;
using Reason = CacheBreakReason;

std::vector<types::ToolDef> cache_test_tools() {
  return {
      {"Read", "Reads a file", base::Json{{"type", "object"}, {"required", {"file_path"}}}, false},
      {"Grep", "Searches files", base::Json{{"type", "object"}}, false},
  };
}

struct CacheFigures {
  std::uint64_t input = 0;
  std::uint64_t read = 0;
  std::uint64_t created = 0;
};

CacheStatus normal(double ratio) { return {Kind::Normal, ratio, std::nullopt}; }

TEST(CacheBreakDetector, NoVerdictBeforeAnyRequest) {
  CacheBreakDetector detector;
  EXPECT_FALSE(detector.check_response(1000, 900, 0).has_value());
  // Nothing was stored: the first real reply still counts as the first.
  detector.record_request("sys", cache_test_tools());
  EXPECT_EQ(detector.check_response(1000, 0, 0), normal(0));
}

// Two requests: the first with "sys" and the usual tools, answered with
// `previous`; the second with the row's prompt and tools, answered with
// `current`.
TEST(CacheBreakDetector, VerdictOfTheSecondReply) {
  struct Row {
    const char* name;
    CacheFigures previous;
    bool system_changed;
    bool tool_added;
    CacheFigures current;
    CacheStatus expected;
    std::optional<CacheNotice> shown_off;
    std::optional<CacheNotice> shown_on;
  };
  const Row rows[] = {
      {"cache expired",
       {10000, 9000, 0},
       false,
       false,
       {10000, 0, 0},
       {Kind::FullMiss, 0, Reason::TtlExpiry},
       CacheNotice{true, "Cache full miss: TtlExpiry"},
       CacheNotice{true, "Cache full miss: TtlExpiry"}},
      {"tool list gained a tool",
       {10000, 9000, 0},
       false,
       true,
       {10000, 0, 0},
       {Kind::FullMiss, 0, Reason::ToolsChanged},
       CacheNotice{true, "Cache full miss: ToolsChanged"},
       CacheNotice{true, "Cache full miss: ToolsChanged"}},
      {"prompt and tools changed",
       {10000, 9000, 0},
       true,
       true,
       {10000, 0, 0},
       {Kind::FullMiss, 0, Reason::SystemPromptChanged},
       CacheNotice{true, "Cache full miss: SystemPromptChanged"},
       CacheNotice{true, "Cache full miss: SystemPromptChanged"}},
      {"previous reply only wrote the cache",
       {10000, 0, 5000},
       false,
       false,
       {10000, 0, 0},
       {Kind::FullMiss, 0, Reason::TtlExpiry},
       CacheNotice{true, "Cache full miss: TtlExpiry"},
       CacheNotice{true, "Cache full miss: TtlExpiry"}},
      {"reply without usage figures after a cached one",
       {10000, 9000, 0},
       false,
       false,
       {0, 0, 0},
       {Kind::FullMiss, 0, Reason::TtlExpiry},
       CacheNotice{true, "Cache full miss: TtlExpiry"},
       CacheNotice{true, "Cache full miss: TtlExpiry"}},
      {"small drop of 4%",
       {10000, 10000, 0},
       false,
       false,
       {12000, 9600, 0},
       normal(0.8),
       std::nullopt,
       CacheNotice{false, "Cache: 80% hit rate"}},
      {"drop of 10%",
       {10000, 10000, 0},
       false,
       false,
       {12000, 9000, 0},
       {Kind::PartialBreak, 0.75, Reason::TtlExpiry},
       std::nullopt,
       CacheNotice{false, "Cache: 75% hit rate (cause: TtlExpiry)"}},
      {"drop of 10% with a new prompt",
       {10000, 10000, 0},
       true,
       false,
       {12000, 9000, 0},
       {Kind::PartialBreak, 0.75, Reason::SystemPromptChanged},
       std::nullopt,
       CacheNotice{false, "Cache: 75% hit rate (cause: SystemPromptChanged)"}},
      {"provider without caching",
       {10000, 0, 0},
       true,
       true,
       {12000, 0, 0},
       normal(0),
       std::nullopt,
       CacheNotice{false, "Cache: 0% hit rate"}},
      {"cache starts to be read",
       {10000, 0, 5000},
       false,
       false,
       {8000, 4000, 0},
       normal(0.5),
       std::nullopt,
       CacheNotice{false, "Cache: 50% hit rate"}},
      {"more read than before",
       {10000, 4000, 0},
       false,
       false,
       {10000, 8000, 0},
       normal(0.8),
       std::nullopt,
       CacheNotice{false, "Cache: 80% hit rate"}},
      {"cache read without input tokens",
       {10000, 100, 0},
       false,
       false,
       {0, 100, 0},
       normal(0),
       std::nullopt,
       CacheNotice{false, "Cache: 0% hit rate"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CacheBreakDetector detector;
    detector.record_request("sys", cache_test_tools());
    ASSERT_EQ(detector.check_response(row.previous.input, row.previous.read, row.previous.created),
              normal(0));
    auto tools = cache_test_tools();
    if (row.tool_added) tools.push_back({"Glob", "Finds files", base::Json::object(), false});
    detector.record_request(row.system_changed ? "sys, edited" : "sys", tools);
    auto status = detector.check_response(row.current.input, row.current.read, row.current.created);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->kind, row.expected.kind);
    EXPECT_DOUBLE_EQ(status->hit_ratio, row.expected.hit_ratio);
    EXPECT_EQ(status->reason, row.expected.reason);
    EXPECT_EQ(cache_notice(*status, false), row.shown_off);
    EXPECT_EQ(cache_notice(*status, true), row.shown_on);
  }
}

TEST(CacheBreakDetector, FirstReplyIsNormalWhateverItsFigures) {
  for (const CacheFigures figures :
       {CacheFigures{10000, 9000, 500}, CacheFigures{10000, 0, 0}, CacheFigures{0, 0, 7000}}) {
    CacheBreakDetector detector;
    detector.record_request("sys", cache_test_tools());
    auto status = detector.check_response(figures.input, figures.read, figures.created);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, normal(0));
    EXPECT_EQ(cache_notice(*status, false), std::nullopt);
    EXPECT_EQ(cache_notice(*status, true), (CacheNotice{false, "Cache: 0% hit rate"}));
  }
}

TEST(CacheBreakDetector, ComparesWithTheRequestJustBefore) {
  CacheBreakDetector detector;
  // Two replies checked against one request: nothing to compare with.
  detector.record_request("sys", cache_test_tools());
  (void)detector.check_response(10000, 9000, 0);
  EXPECT_EQ(detector.check_response(10000, 0, 0),
            (CacheStatus{Kind::FullMiss, 0, Reason::FirstRequest}));

  // A prompt change two requests back is no longer the cause.
  detector.record_request("other", cache_test_tools());
  (void)detector.check_response(10000, 9000, 0);
  detector.record_request("other", cache_test_tools());
  EXPECT_EQ(detector.check_response(10000, 0, 0),
            (CacheStatus{Kind::FullMiss, 0, Reason::TtlExpiry}));
}

// Every part of a tool definition belongs to the fingerprint; equal content
// built anew is the same list.
TEST(CacheBreakDetector, ToolFingerprintCoversEveryPartOfADefinition) {
  struct Row {
    const char* name;
    void (*change)(std::vector<types::ToolDef>&);
    Reason expected;
  };
  const Row rows[] = {
      {"rebuilt unchanged", [](std::vector<types::ToolDef>&) {}, Reason::TtlExpiry},
      {"name", [](std::vector<types::ToolDef>& t) { t[0].name = "ReadFile"; },
       Reason::ToolsChanged},
      {"description", [](std::vector<types::ToolDef>& t) { t[1].description += "."; },
       Reason::ToolsChanged},
      {"schema", [](std::vector<types::ToolDef>& t) { t[1].input_schema["additional"] = false; },
       Reason::ToolsChanged},
      {"deferred flag", [](std::vector<types::ToolDef>& t) { t[1].deferred = true; },
       Reason::ToolsChanged},
      {"order", [](std::vector<types::ToolDef>& t) { std::swap(t[0], t[1]); },
       Reason::ToolsChanged},
      // Text moved from one field to the next is still a different list.
      {"boundary between name and description",
       [](std::vector<types::ToolDef>& t) {
         t[0].name = "Rea";
         t[0].description = "dReads a file";
       },
       Reason::ToolsChanged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CacheBreakDetector detector;
    detector.record_request("sys", cache_test_tools());
    (void)detector.check_response(10000, 9000, 0);
    auto tools = cache_test_tools();
    row.change(tools);
    detector.record_request("sys", tools);
    auto status = detector.check_response(10000, 0, 0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->reason, row.expected);
  }
}

TEST(CacheBreakDetector, HitRatePercentRoundsHalvesAwayFromZero) {
  struct Row {
    double ratio;
    std::int64_t percent;
  };
  const Row rows[] = {{0.0, 0}, {0.125, 13}, {0.375, 38}, {0.004, 0}, {0.8, 80}, {1.0, 100}};
  for (const auto& row : rows) EXPECT_EQ(hit_rate_percent(row.ratio), row.percent) << row.ratio;
}

}  // namespace
}  // namespace quro::agent
