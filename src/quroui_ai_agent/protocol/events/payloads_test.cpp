#include "quroui_ai_agent/protocol/events/payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::ai_agent::events {
namespace {

base::Json payload_json(std::string_view text) { return base::parse_json(text).value().value; }

struct TextCase {
  const char* name;
  std::string written;
  const char* expected;
};

// The text form keeps the declared order and the presence rule of each field
// (left out or written as null); the exact text shows both.
TEST(EventPayloads, TextFormFollowsFieldOrderAndPresence) {
  AcpToolCallUpdateData only_id;
  only_id.tool_call_id = "t1";

  AcpToolCallUpdateData full_update;
  full_update.session_update = AcpToolCallSessionUpdateKind::ToolCallUpdate;
  full_update.tool_call_id = "t2";
  full_update.status = AcpToolCallStatus::InProgress;
  full_update.title = "Edit a.txt";
  full_update.kind = AcpToolCallKind::Edit;
  full_update.raw_input = payload_json(R"({"path":"a.txt"})");
  full_update.raw_output = payload_json(R"({"ok":true})");
  full_update.content = std::vector<AcpToolCallContentItem>{
      AcpToolCallTextContent{{AcpToolCallTextBlockType::Text, "hi"}},
      AcpToolCallDiff{"a.txt", "old", "new"}};
  full_update.locations = std::vector<AcpToolCallLocationItem>{{"a.txt"}};

  AcpPermissionToolCall permission_tool_call;
  permission_tool_call.tool_call_id = "t3";
  permission_tool_call.raw_input = payload_json(R"({"command":"ls"})");
  permission_tool_call.raw_output = payload_json("[1]");

  common::Confirmation confirmation{"c1",
                                    "c1",
                                    std::nullopt,
                                    std::nullopt,
                                    "run ls",
                                    std::nullopt,
                                    {{"Allow", base::Json("o1"), std::nullopt}}};

  AcpPermissionRequestData request;
  request.session_id = "s1";
  request.tool_call.tool_call_id = "t4";
  request.options = {
      {"o1", "Allow", AcpPermissionOptionKind::AllowAlways, std::nullopt},
      {"o2", "Reject", AcpPermissionOptionKind::RejectOnce, payload_json(R"({"x":1})")}};
  request.meta = payload_json(R"({"k":"v"})");

  const TextCase cases[] = {
      {"tool call without optional fields",
       base::write_json(ToolCallEventData{"c", "read", payload_json(R"({"b":1,"a":2})"),
                                          ToolCallStatus::Running}),
       R"({"call_id":"c","name":"read","args":{"a":2,"b":1},"status":"running"})"},
      {"tool call with every field",
       base::write_json(ToolCallEventData{"c", "read", base::Json::object(), ToolCallStatus::Error,
                                          payload_json("[1]"), "out", "desc"}),
       R"({"call_id":"c","name":"read","args":{},"status":"error","input":[1],"output":"out","description":"desc"})"},
      {"empty tool group", base::write_json(std::vector<ToolGroupEntry>{}), "[]"},
      {"tool group entries",
       base::write_json(
           std::vector<ToolGroupEntry>{{"a", "ls", ToolCallStatus::Completed, std::nullopt},
                                       {"b", "cat", ToolCallStatus::Running, "reading"}}),
       R"([{"call_id":"a","name":"ls","status":"completed","description":null},)"
       R"({"call_id":"b","name":"cat","status":"running","description":"reading"}])"},
      {"tips without code and params", base::write_json(TipsEventData{"hello", TipType::Warning}),
       R"({"content":"hello","type":"warning"})"},
      {"tips with code and params",
       base::write_json(TipsEventData{"x", TipType::Error, "E1", payload_json(R"({"n":1})")}),
       R"({"content":"x","type":"error","code":"E1","params":{"n":1}})"},
      {"thinking with unknown subject, duration and status",
       base::write_json(ThinkingEventData{"hmm"}),
       R"({"content":"hmm","subject":null,"duration":null,"status":null})"},
      {"thinking with every field",
       base::write_json(ThinkingEventData{"hmm", "topic", 18446744073709551615ull, "done"}),
       R"({"content":"hmm","subject":"topic","duration":18446744073709551615,"status":"done"})"},
      {"plan without session",
       base::write_json(PlanEventData{std::nullopt, {payload_json("{}"), {}}}),
       R"({"session_id":null,"entries":[{},null]})"},
      {"agent status", base::write_json(AgentStatusEventData{"codex", "connected"}),
       R"({"backend":"codex","status":"connected","agent_name":null,"session_id":null})"},
      {"cron trigger", base::write_json(CronTriggerEventData{"j", "daily", -5}),
       R"({"cron_job_id":"j","cron_job_name":"daily","triggered_at":-5})"},
      {"skill suggest", base::write_json(SkillSuggestEventData{std::nullopt, "n", "d"}),
       R"({"cron_job_id":null,"name":"n","description":"d","skill_content":null})"},
      {"update with only an id", base::write_json(only_id),
       R"({"sessionUpdate":"tool_call","tool_call_id":"t1"})"},
      {"update with every field", base::write_json(full_update),
       R"({"sessionUpdate":"tool_call_update","tool_call_id":"t2","status":"in_progress",)"
       R"("title":"Edit a.txt","kind":"edit","rawInput":{"path":"a.txt"},"rawOutput":{"ok":true},)"
       R"("content":[{"type":"content","content":{"type":"text","text":"hi"}},)"
       R"({"type":"diff","path":"a.txt","old_text":"old","new_text":"new"}],)"
       R"("locations":[{"path":"a.txt"}]})"},
      {"diff without old text",
       base::write_json(AcpToolCallContentItem(AcpToolCallDiff{"p", std::nullopt, "n"})),
       R"({"type":"diff","path":"p","new_text":"n"})"},
      {"tool call event without meta", base::write_json(AcpToolCallEventData{"s", only_id}),
       R"({"session_id":"s","update":{"sessionUpdate":"tool_call","tool_call_id":"t1"}})"},
      {"tool call event with meta",
       base::write_json(AcpToolCallEventData{"s", only_id, payload_json(R"({"m":[]})")}),
       R"({"session_id":"s","update":{"sessionUpdate":"tool_call","tool_call_id":"t1"},"_meta":{"m":[]}})"},
      {"permission tool call uses snake_case raw keys", base::write_json(permission_tool_call),
       R"({"tool_call_id":"t3","raw_input":{"command":"ls"},"raw_output":[1]})"},
      {"permission request form", base::write_json(AcpPermissionEventData(request)),
       R"({"session_id":"s1","tool_call":{"tool_call_id":"t4"},"options":[)"
       R"({"option_id":"o1","name":"Allow","kind":"allow_always"},)"
       R"({"option_id":"o2","name":"Reject","kind":"reject_once","_meta":{"x":1}}],"_meta":{"k":"v"}})"},
      {"permission confirmation form is a bare confirmation",
       base::write_json(AcpPermissionEventData(confirmation)),
       R"({"id":"c1","call_id":"c1","title":null,"action":null,"description":"run ls",)"
       R"("command_type":null,"options":[{"label":"Allow","value":"o1","params":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

// The value form has the same keys as the text form; only the key order
// differs (ascending).
TEST(EventPayloads, ValueFormMatchesTextForm) {
  AcpPermissionRequestData request;
  request.session_id = "s";
  request.tool_call.tool_call_id = "t";
  request.tool_call.kind = AcpToolCallKind::Read;
  request.tool_call.content =
      std::vector<AcpToolCallContentItem>{AcpToolCallDiff{"b", std::nullopt, "x"}};
  const AcpPermissionEventData data(request);
  EXPECT_EQ(base::to_value(data), payload_json(base::write_json(data)));

  const ThinkingEventData thinking{"t"};
  const base::Json value = base::to_value(thinking);
  EXPECT_TRUE(value.at("subject").is_null());
  EXPECT_EQ(value, payload_json(base::write_json(thinking)));
}

TEST(EventPayloads, EnumerationWireNames) {
  EXPECT_EQ(base::wire_name(TipType::Success), "success");
  EXPECT_EQ(base::wire_name(ToolCallStatus::Error), "error");
  EXPECT_EQ(debug_name(ToolCallStatus::Completed), "Completed");
  EXPECT_EQ(base::wire_name(AcpToolCallStatus::InProgress), "in_progress");
  EXPECT_EQ(base::wire_name(AcpToolCallKind::Execute), "execute");
  EXPECT_EQ(base::wire_name(AcpToolCallSessionUpdateKind::ToolCallUpdate), "tool_call_update");
  EXPECT_EQ(base::wire_name(AcpPermissionOptionKind::RejectAlways), "reject_always");
}

TEST(PermissionRequestConfirmation, DescriptionComesFromTheRawInput) {
  struct Case {
    const char* name;
    std::optional<base::Json> raw_input;
    const char* description;
  };
  const Case cases[] = {
      {"no raw input", std::nullopt, ""},
      {"object with a description text", payload_json(R"({"command":"ls","description":"List"})"),
       "List"},
      {"empty description stays empty", payload_json(R"({"description":""})"), ""},
      {"object without description is written whole",
       payload_json(R"({"command":"rm -rf /tmp/x","cwd":"/"})"),
       R"({"command":"rm -rf /tmp/x","cwd":"/"})"},
      {"description that is not text", payload_json(R"({"description":5})"),
       R"({"description":5})"},
      {"bare string keeps its quotes", base::Json("ls -la"), R"("ls -la")"},
      {"array", payload_json(R"([1, "a"])"), R"([1,"a"])"},
      {"null raw input", base::Json(nullptr), "null"},
  };
  for (const auto& c : cases) {
    AcpPermissionRequestData request;
    request.tool_call.tool_call_id = "t";
    request.tool_call.raw_input = c.raw_input;
    EXPECT_EQ(request.to_confirmation().description, c.description) << c.name;
  }
}

TEST(PermissionRequestConfirmation, CarriesIdsTitleKindAndOptions) {
  AcpPermissionRequestData request;
  request.session_id = "s";
  request.tool_call.tool_call_id = "call-7";
  request.tool_call.title = "Run ls";
  request.tool_call.kind = AcpToolCallKind::Execute;
  request.tool_call.status = AcpToolCallStatus::Pending;
  request.options = {{"allow", "Allow once", AcpPermissionOptionKind::AllowOnce, std::nullopt},
                     {"deny", "Deny", AcpPermissionOptionKind::RejectAlways, payload_json("{}")}};

  const common::Confirmation expected{"call-7",
                                      "call-7",
                                      "Run ls",
                                      std::nullopt,
                                      "",
                                      "execute",
                                      {{"Allow once", base::Json("allow"), std::nullopt},
                                       {"Deny", base::Json("deny"), std::nullopt}}};
  EXPECT_EQ(request.to_confirmation(), expected);

  request.tool_call.title.reset();
  request.tool_call.kind.reset();
  request.options.clear();
  const common::Confirmation bare = request.to_confirmation();
  EXPECT_EQ(bare.title, std::nullopt);
  EXPECT_EQ(bare.command_type, std::nullopt);
  EXPECT_TRUE(bare.options.empty());
  EXPECT_EQ(base::write_json(bare),
            R"({"id":"call-7","call_id":"call-7","title":null,"action":null,"description":"",)"
            R"("command_type":null,"options":[]})");
}

}  // namespace
}  // namespace quroui::ai_agent::events
