#include "quroui_conversation/response_middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/testing.h"

namespace quroui::conversation {

// Readable failures: commands print in their debug form, bodies field by
// field (an absent field shows as <absent>).
void PrintTo(const CronCommand& command, std::ostream* os) { *os << debug_string(command); }

void PrintTo(const CronCommandBody& body, std::ostream* os) {
  auto field = [&](const char* name, const std::optional<std::string>& value) {
    *os << name << "=" << (value ? "\"" + *value + "\"" : std::string("<absent>")) << " ";
  };
  field("name", body.name);
  field("schedule", body.schedule);
  field("schedule_description", body.schedule_description);
  field("message", body.message);
}

namespace {

// U+00A0 (no-break space) and U+3000 (ideographic space): Unicode white
// space that RE2's \s does not know.
constexpr const char* kNbsp = "\xC2\xA0";
constexpr const char* kIdeographic = "\xE3\x80\x80";

std::string cron_mw_text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

// --- think blocks -----------------------------------------------------------------

struct ThinkCase {
  const char* name;
  std::string input;
  std::string expected;
};

class StripThinkTagsTest : public ::testing::TestWithParam<ThinkCase> {};

TEST_P(StripThinkTagsTest, RemovesEveryClosedBlockAndNothingElse) {
  EXPECT_EQ(strip_think_tags(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripThinkTagsTest,
    ::testing::Values(
        ThinkCase{"BetweenWordsKeepsBothSpaces", "Hello <think>plan it</think> world",
                  "Hello  world"},
        ThinkCase{"ShortAndLongTagsCloseEachOther",
                  "<thinking>a</think>b<think>c</thinking>d<thinking>e</thinking>", "bd"},
        ThinkCase{"NearestClosingTagEndsTheBlock", "<think>a</think>keep<think>b</think>", "keep"},
        ThinkCase{"NestedOpeningLeavesTheOuterClose", "<think>a<think>b</think>c</think>",
                  "c</think>"},
        ThinkCase{"AcrossLines", "a\n<think>\nline 1\n\nline 2\n</think>\nb", "a\n\nb"},
        ThinkCase{"UnclosedStays", "before <think>never closed", "before <think>never closed"},
        ThinkCase{"UnclosedAfterAClosedOneStays", "<think>x</think>y<thinking>z", "y<thinking>z"},
        ThinkCase{"TagNamesAreCaseSensitive", "<THINK>x</THINK><Think>y</think>",
                  "<THINK>x</THINK><Think>y</think>"},
        ThinkCase{"OtherTagsAreNotThinkTags", "<thinker>x</thinker><think >y</think>",
                  "<thinker>x</thinker><think >y</think>"},
        ThinkCase{"NoTrimming", "  \n<think>x</think>\n  ", "  \n\n  "},
        ThinkCase{"IllFormedUtf8InsideIsRemovedToo", "a<think>\xFF\x80</think>b", "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- command block bodies ---------------------------------------------------------

struct BodyCase {
  const char* name;
  std::string body;
  CronCommandBody expected;
};

class ParseCronCommandBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ParseCronCommandBodyTest, ReadsKeyLines) {
  EXPECT_EQ(parse_cron_command_body(GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCronCommandBodyTest,
    ::testing::Values(
        BodyCase{"AllFourKeysTrimmed",
                 "  name:  Daily report \nschedule: 0 9 * * *\n"
                 "schedule_description:every morning\nmessage: Send the report",
                 {"Daily report", "0 9 * * *", "every morning", "Send the report"}},
        BodyCase{"ScheduleDescriptionIsNotSchedule",
                 "schedule_description: every day",
                 {std::nullopt, std::nullopt, "every day", std::nullopt}},
        BodyCase{
            "EmptyValuesArePresent", "name:\nschedule:   \nmessage:", {"", "", std::nullopt, ""}},
        BodyCase{"KeysAreLowerCaseWithTheColonRightAfter",
                 "Name: a\nSCHEDULE: b\nname : c\nschedule :d\nmessage x",
                 {}},
        BodyCase{"LaterKeyWins",
                 "name: first\nschedule: a\nname: second",
                 {"second", "a", std::nullopt, std::nullopt}},
        BodyCase{"LinesBeforeAnyKeyAreIgnored",
                 "Here is the job:\nname: n",
                 {"n", std::nullopt, std::nullopt, std::nullopt}},
        BodyCase{"MessageGoesOnOverFollowingLines",
                 "message: First line\n   second line  \nthird\nschedule: s\nafter the schedule",
                 {std::nullopt, "s", std::nullopt, "First line\nsecond line\nthird"}},
        BodyCase{"MessageContinuationMayLookLikeAKey",
                 "message: Remind me\nName: not a key\nname : neither",
                 {std::nullopt, std::nullopt, std::nullopt,
                  "Remind me\nName: not a key\nname : neither"}},
        BodyCase{"MessageKeepsInnerBlankLinesDropsEdgeOnes",
                 "message:\n\nFirst paragraph\n\n\nSecond paragraph\n\n  \nname: n",
                 {"n", std::nullopt, std::nullopt, "First paragraph\n\n\nSecond paragraph"}},
        BodyCase{"LaterMessageReplacesEarlierOne",
                 "message: old\nold continued\nname: n\nmessage: new\nnew continued",
                 {"n", std::nullopt, std::nullopt, "new\nnew continued"}},
        BodyCase{"CarriageReturnsDropped",
                 "name: a\r\nmessage: m1\r\nm2\r\n\r\n",
                 {"a", std::nullopt, std::nullopt, "m1\nm2"}},
        BodyCase{"UnicodeWhiteSpaceTrimmed",
                 cron_mw_text({kNbsp, "name:", kIdeographic, "x", kNbsp, "\nmessage: a\n",
                               kIdeographic, "b", kNbsp}),
                 {"x", std::nullopt, std::nullopt, "a\nb"}},
        BodyCase{"EmptyBody", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- detection and stripping ------------------------------------------------------

struct DetectCase {
  const char* name;
  std::string text;
  bool has;
  std::vector<CronCommand> commands;
  std::string stripped;
};

class CronCommandsDetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(CronCommandsDetectTest, FindsRunsAndStrips) {
  const DetectCase& c = GetParam();
  EXPECT_EQ(has_cron_commands(c.text), c.has);
  EXPECT_EQ(detect_cron_commands(c.text), c.commands);
  EXPECT_EQ(strip_cron_commands(c.text), c.stripped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CronCommandsDetectTest,
    ::testing::Values(
        DetectCase{"NoTags", "Just an answer.", false, {}, "Just an answer."},
        DetectCase{
            "CreateBlock",
            "Sure.\n[CRON_CREATE]\nname: Standup\nschedule: 0 9 * * 1-5\n"
            "schedule_description: weekdays at 9\nmessage: Time for standup\n"
            "[/CRON_CREATE]\nDone.",
            true,
            {CronCreateParams{"Standup", "0 9 * * 1-5", "weekdays at 9", "Time for standup"}},
            "Sure.\n\nDone."},
        DetectCase{"CreateFillsAbsentFieldsWithEmptyText",
                   "[CRON_CREATE]schedule: @daily[/CRON_CREATE]",
                   true,
                   {CronCreateParams{"", "@daily", "", ""}},
                   ""},
        DetectCase{"UpdateBlock",
                   "[CRON_UPDATE:  job-7 ]\nname: n\nschedule: s\nschedule_description: d\n"
                   "message: line 1\nline 2\n[/CRON_UPDATE]",
                   true,
                   {CronUpdateParams{"job-7", "n", "s", "d", "line 1\nline 2"}},
                   ""},
        DetectCase{
            "KindsComeInFixedOrderWithOneList",
            "[CRON_DELETE: d1] [CRON_LIST] [CRON_CREATE]name: c1\nschedule: s1[/CRON_CREATE] "
            "[CRON_LIST] [CRON_DELETE:d2] [CRON_CREATE]schedule: s2[/CRON_CREATE]",
            true,
            {CronCreateParams{"c1", "s1", "", ""}, CronCreateParams{"", "s2", "", ""},
             CronListCommand{}, CronDeleteCommand{"d1"}, CronDeleteCommand{"d2"}},
            "     "},
        DetectCase{"MalformedBlocksSkippedButStripped",
                   "a[CRON_CREATE]name: no schedule[/CRON_CREATE]"
                   "b[CRON_UPDATE: j1]name: n\nschedule: s\nschedule_description: d[/CRON_UPDATE]"
                   "c[CRON_UPDATE:   ]name: n\nschedule: s\nschedule_description: d\nmessage: "
                   "m[/CRON_UPDATE]"
                   "d[CRON_DELETE:   ]e",
                   true,
                   {},
                   "abcde"},
        DetectCase{"LowerCaseTagsUntouched",
                   "[cron_list] [Cron_Delete: x] [cron_create]schedule: s[/cron_create]",
                   false,
                   {},
                   "[cron_list] [Cron_Delete: x] [cron_create]schedule: s[/cron_create]"},
        DetectCase{"UnclosedBlocksAndEmptyIdsAreNoTags",
                   "[CRON_CREATE]schedule: s\n[CRON_UPDATE: j]name: n [CRON_DELETE:]",
                   false,
                   {},
                   "[CRON_CREATE]schedule: s\n[CRON_UPDATE: j]name: n [CRON_DELETE:]"},
        DetectCase{"UnicodeWhiteSpaceAroundIdsAndBodies",
                   cron_mw_text({"[CRON_DELETE:", kNbsp, "job-1", kIdeographic, "]",
                                 "[CRON_UPDATE:", kIdeographic, "job-2", kNbsp, "]", kNbsp,
                                 "name: n\nschedule: s\nschedule_description: d\nmessage: m",
                                 kIdeographic, "[/CRON_UPDATE]", "[CRON_CREATE]", kIdeographic,
                                 "schedule: s", kNbsp, "[/CRON_CREATE]"}),
                   true,
                   {CronCreateParams{"", "s", "", ""},
                    CronUpdateParams{"job-2", "n", "s", "d", "m"}, CronDeleteCommand{"job-1"}},
                   ""},
        DetectCase{"IdOfOnlyUnicodeWhiteSpaceIsSkipped",
                   cron_mw_text({"x[CRON_DELETE:", kNbsp, kIdeographic, "]y"}),
                   true,
                   {},
                   "xy"},
        DetectCase{"NoTrimmingAroundStrippedTags",
                   "  [CRON_LIST]  \n",
                   true,
                   {CronListCommand{}},
                   "    \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each kind of tag on its own is enough.
TEST(CronCommandsDetect, EachKindAloneCounts) {
  for (const char* text : {"[CRON_CREATE][/CRON_CREATE]", "[CRON_UPDATE: j][/CRON_UPDATE]",
                           "[CRON_LIST]", "[CRON_DELETE: j]"}) {
    EXPECT_TRUE(has_cron_commands(text)) << text;
    EXPECT_EQ(strip_cron_commands(text), "") << text;
  }
}

// Long runs of opening tags without a close: linear-time matching, and the
// answers a backtracking matcher would also give.
TEST(CronCommandsDetect, LongRunsOfOpeningTags) {
  std::string creates;
  for (int i = 0; i < 20000; ++i) creates += "[CRON_CREATE]";
  EXPECT_FALSE(has_cron_commands(creates));
  EXPECT_EQ(strip_cron_commands(creates), creates);

  const std::string closed = creates + "schedule: s[/CRON_CREATE]";
  EXPECT_EQ(detect_cron_commands(closed),
            std::vector<CronCommand>{});  // the body holds no key line
  EXPECT_EQ(strip_cron_commands(closed), "");

  std::string thinks;
  for (int i = 0; i < 20000; ++i) thinks += "<think>";
  EXPECT_EQ(strip_think_tags(thinks), thinks);
  EXPECT_EQ(strip_think_tags(thinks + "</thinking>!"), "!");
}

// --- debug form -------------------------------------------------------------------

TEST(CronCommandDebugString, NamesEveryFieldAndEscapes) {
  const std::vector<std::pair<CronCommand, std::string>> cases = {
      {CronCreateParams{"n", "0 9 * * *", "", "say \"hi\"\nthen \\ bye\t\x01"},
       R"(Create(CronCreateParams { name: "n", schedule: "0 9 * * *", schedule_description: "", message: "say \"hi\"\nthen \\ bye\t\u{1}" }))"},
      {CronUpdateParams{"j", "n", "s", "d", "m"},
       R"(Update(CronUpdateParams { job_id: "j", name: "n", schedule: "s", schedule_description: "d", message: "m" }))"},
      {CronListCommand{}, "List"},
      {CronDeleteCommand{"job-\xC3\xA9"}, "Delete(\"job-\xC3\xA9\")"},
      {CronDeleteCommand{"bad\xFF"}, R"(Delete("bad\xff"))"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(debug_string(command), expected);
}

// --- running commands -------------------------------------------------------------

// A cron service that records every call and answers success, except for
// the call numbered `fail_call` (from 0).
class RecordingCronService final : public ICronService {
 public:
  struct Call {
    std::string user_id;
    std::string conversation_id;
    CronCommand command;
    friend bool operator==(const Call&, const Call&) = default;
    friend void PrintTo(const Call& c, std::ostream* os) {
      *os << c.user_id << "/" << c.conversation_id << " " << debug_string(c.command);
    }
  };

  std::vector<Call> calls;
  std::optional<std::size_t> fail_call;

  base::Task<CronCommandResult> create_job(std::string user_id, std::string conversation_id,
                                           CronCreateParams params) override {
    co_return record(std::move(user_id), std::move(conversation_id), std::move(params));
  }
  base::Task<CronCommandResult> update_job(std::string user_id, std::string conversation_id,
                                           CronUpdateParams params) override {
    co_return record(std::move(user_id), std::move(conversation_id), std::move(params));
  }
  base::Task<CronCommandResult> list_jobs(std::string user_id,
                                          std::string conversation_id) override {
    co_return record(std::move(user_id), std::move(conversation_id), CronListCommand{});
  }
  base::Task<CronCommandResult> delete_job(std::string user_id, std::string conversation_id,
                                           std::string job_id) override {
    co_return record(std::move(user_id), std::move(conversation_id),
                     CronDeleteCommand{std::move(job_id)});
  }

 private:
  CronCommandResult record(std::string user_id, std::string conversation_id, CronCommand command) {
    const std::size_t index = calls.size();
    calls.push_back({std::move(user_id), std::move(conversation_id), std::move(command)});
    if (fail_call == index) return {"call " + std::to_string(index) + " refused", false};
    return {"call " + std::to_string(index) + " done", true};
  }
};

class MessageMiddlewareTest : public ::testing::Test {
 protected:
  MiddlewareResult process(MessageMiddleware& middleware, std::string text) {
    return base::testing::run_task(middleware.process(text, "user-1", "conv-1"));
  }

  std::shared_ptr<RecordingCronService> cron_ = std::make_shared<RecordingCronService>();
  MessageMiddleware middleware_{std::make_unique<SharedCronService>(cron_)};
  base::testing::LogCapture logs_;
};

TEST_F(MessageMiddlewareTest, RunsEveryCommandInOrderWithTheCallersIds) {
  const auto result = process(middleware_,
                              "<think>plan</think>Done. [CRON_DELETE: old] [CRON_LIST]\n"
                              "[CRON_UPDATE: j1]name: n\nschedule: s\nschedule_description: d\n"
                              "message: m[/CRON_UPDATE][CRON_CREATE]name: c\nschedule: @daily"
                              "[/CRON_CREATE]");
  EXPECT_EQ(result.content, "Done.  \n");
  EXPECT_EQ(result.system_responses,
            (std::vector<std::string>{"[System: call 0 done]", "[System: call 1 done]",
                                      "[System: call 2 done]", "[System: call 3 done]"}));
  using Call = RecordingCronService::Call;
  EXPECT_EQ(cron_->calls, (std::vector<Call>{
                              {"user-1", "conv-1", CronCreateParams{"c", "@daily", "", ""}},
                              {"user-1", "conv-1", CronUpdateParams{"j1", "n", "s", "d", "m"}},
                              {"user-1", "conv-1", CronListCommand{}},
                              {"user-1", "conv-1", CronDeleteCommand{"old"}},
                          }));
  EXPECT_TRUE(logs_.with_message("Cron command execution failed").empty());
}

TEST_F(MessageMiddlewareTest, FailedCommandIsReportedAndTheRestStillRun) {
  cron_->fail_call = 1;
  const auto result = process(middleware_, "[CRON_LIST][CRON_DELETE: j9][CRON_DELETE: j10]");
  EXPECT_EQ(result.system_responses,
            (std::vector<std::string>{"[System: call 0 done]", "[System Error: call 1 refused]",
                                      "[System: call 2 done]"}));
  EXPECT_EQ(cron_->calls.size(), 3u);

  const auto warned = logs_.with_message("Cron command execution failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].target, kResponseMiddlewareTarget);
  EXPECT_EQ(warned[0].fields.value("command", ""), R"(Delete("j9"))");
  EXPECT_EQ(warned[0].fields.value("error", ""), "call 1 refused");
}

TEST_F(MessageMiddlewareTest, ReplyWithoutCommandsOnlyLosesItsThinkBlocks) {
  MessageMiddleware without_service;
  for (MessageMiddleware* middleware : {&middleware_, &without_service}) {
    const auto result = process(*middleware, "<thinking>x</thinking>Plain [cron_list] answer");
    EXPECT_EQ(result.content, "Plain [cron_list] answer");
    EXPECT_TRUE(result.system_responses.empty());
  }
  EXPECT_TRUE(cron_->calls.empty());
  EXPECT_TRUE(logs_.events().empty());
}

// A tag inside a think block was never meant for the service.
TEST_F(MessageMiddlewareTest, TagsInsideThinkBlocksAreNotRun) {
  const auto result = process(middleware_, "<think>maybe [CRON_DELETE: j1]</think>No.");
  EXPECT_EQ(result.content, "No.");
  EXPECT_TRUE(result.system_responses.empty());
  EXPECT_TRUE(cron_->calls.empty());
}

TEST_F(MessageMiddlewareTest, OnlyMalformedCommandsAreStrippedAndRunNothing) {
  const auto result = process(middleware_, "a[CRON_DELETE:  ]b[CRON_CREATE]name: x[/CRON_CREATE]c");
  EXPECT_EQ(result.content, "abc");
  EXPECT_TRUE(result.system_responses.empty());
  EXPECT_TRUE(cron_->calls.empty());
}

TEST_F(MessageMiddlewareTest, WithoutServiceAnswersOneLineWhateverTheCommands) {
  MessageMiddleware without_service;
  const auto result = process(without_service, "Ok [CRON_LIST] [CRON_DELETE: a] [CRON_DELETE: b]");
  EXPECT_EQ(result.content, "Ok   ");
  EXPECT_EQ(result.system_responses,
            std::vector<std::string>{"[System: Cron service is not available]"});

  const auto none = base::testing::run_task(without_service.execute_cron_commands({}, "u", "c"));
  EXPECT_EQ(none, std::vector<std::string>{"[System: Cron service is not available]"});

  const auto noted = logs_.with_message("Cron commands detected but no cron service configured");
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(noted[0].level, "debug");
  EXPECT_EQ(noted[0].target, kResponseMiddlewareTarget);
}

TEST_F(MessageMiddlewareTest, EmptyCommandListWithServiceAnswersNothing) {
  const auto none = base::testing::run_task(middleware_.execute_cron_commands({}, "u", "c"));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(cron_->calls.empty());
}

// The task may start after the caller's text is gone.
TEST_F(MessageMiddlewareTest, TaskDoesNotKeepTheCallersText) {
  auto text = std::make_unique<std::string>("<think>t</think>Hi [CRON_LIST]");
  auto task = middleware_.process(*text, "user-1", "conv-1");
  text->assign(text->size(), '#');
  text.reset();
  const auto result = base::testing::run_task(std::move(task));
  EXPECT_EQ(result.content, "Hi ");
  EXPECT_EQ(result.system_responses, std::vector<std::string>{"[System: call 0 done]"});
}

// A call started through the wrapper keeps the wrapped service alive, even
// when the wrapper and every other handle go before it runs.
TEST(SharedCronServiceTest, CallOutlivesTheWrapperAndOtherHandles) {
  auto cron = std::make_shared<RecordingCronService>();
  std::weak_ptr<RecordingCronService> watch = cron;
  auto wrapper = std::make_unique<SharedCronService>(std::move(cron));
  auto task = wrapper->delete_job("user-1", "conv-1", "job-1");
  wrapper.reset();
  ASSERT_FALSE(watch.expired());
  const auto result = base::testing::run_task(std::move(task));
  EXPECT_EQ(result, (CronCommandResult{"call 0 done", true}));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quroui::conversation
