#include "quroui_ai_agent/protocol/events/translate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quroui::ai_agent::events {
namespace {

base::Json acp_json(std::string_view text) { return base::parse_json(text).value().value; }

acp::SessionNotification notification(std::string_view update_json) {
  auto read = base::read_json<acp::SessionNotification>(R"({"sessionId":"sess-1","update":)" +
                                                        std::string(update_json) + "}");
  EXPECT_TRUE(read.has_value()) << update_json << ": " << read.error().message;
  return read.value_or(acp::SessionNotification{});
}

acp::SessionNotification notification_of(const base::Json& update) {
  return notification(std::string_view(update.dump()));
}

struct UpdateCase {
  const char* name;
  const char* update;
  const char* event;  // nullptr: no event
};

TEST(SessionNotificationToEvents, EveryUpdateKind) {
  const UpdateCase cases[] = {
      {"user message chunk",
       R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})", nullptr},
      {"agent message text",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}})",
       R"({"type":"content","data":{"content":"Hello"}})"},
      {"agent message image",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})",
       nullptr},
      {"agent message resource link",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","uri":"file:///a","name":"a"}})",
       nullptr},
      {"agent thought text",
       R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Let me think"}})",
       R"({"type":"thinking","data":{"content":"Let me think","subject":null,"duration":null,"status":"in_progress"}})"},
      {"agent thought audio",
       R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"audio","data":"AA==","mimeType":"audio/wav"}})",
       nullptr},
      {"announced tool call with every member",
       R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"Search files","kind":"search",)"
       R"("status":"in_progress","rawInput":{"q":"x"},"rawOutput":{"dropped":true},"_meta":{"m":1},)"
       R"("content":[{"type":"content","content":{"type":"text","text":"found"}},)"
       R"({"type":"content","content":{"type":"image","data":"AA==","mimeType":"image/png"}},)"
       R"({"type":"diff","path":"/a.txt","newText":"new"},)"
       R"({"type":"terminal","terminalId":"term-1"},)"
       R"({"type":"diff","path":"/b.txt","oldText":"old","newText":"new"}],)"
       R"("locations":[{"path":"/a.txt","line":3},{"path":"/b.txt"}]})",
       R"({"type":"acp_tool_call","data":{"session_id":"sess-1","_meta":{"m":1},"update":{)"
       R"("sessionUpdate":"tool_call","tool_call_id":"call-1","title":"Search files","kind":"read",)"
       R"("status":"in_progress","rawInput":{"q":"x"},)"
       R"("content":[{"type":"content","content":{"type":"text","text":"found"}},)"
       R"({"type":"diff","path":"/a.txt","new_text":"new"},)"
       R"({"type":"diff","path":"/b.txt","old_text":"old","new_text":"new"}],)"
       R"("locations":[{"path":"/a.txt"},{"path":"/b.txt"}]}}})"},
      {"announced tool call with only a terminal and no locations",
       R"({"sessionUpdate":"tool_call","toolCallId":"call-2","title":"Fetch","kind":"fetch",)"
       R"("content":[{"type":"terminal","terminalId":"t"}]})",
       R"({"type":"acp_tool_call","data":{"session_id":"sess-1","update":{"sessionUpdate":"tool_call",)"
       R"("tool_call_id":"call-2","title":"Fetch","kind":"execute","status":"pending"}}})"},
      {"announced tool call of a kind this client does not know",
       R"({"sessionUpdate":"tool_call","toolCallId":"call-3","title":"T","kind":"teleport","status":"failed"})",
       R"({"type":"acp_tool_call","data":{"session_id":"sess-1","update":{"sessionUpdate":"tool_call",)"
       R"("tool_call_id":"call-3","title":"T","kind":"execute","status":"failed"}}})"},
      {"tool call update with only an id",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1"})",
       R"({"type":"acp_tool_call","data":{"session_id":"sess-1","update":)"
       R"({"sessionUpdate":"tool_call_update","tool_call_id":"call-1"}}})"},
      {"tool call update with every member",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","title":"Move","kind":"move",)"
       R"("status":"completed","rawInput":[1],"rawOutput":"done","_meta":{"k":"v"},)"
       R"("content":[{"type":"content","content":{"type":"text","text":"ok"}}],)"
       R"("locations":[{"path":"/x"}]})",
       R"({"type":"acp_tool_call","data":{"session_id":"sess-1","_meta":{"k":"v"},"update":{)"
       R"("sessionUpdate":"tool_call_update","tool_call_id":"call-1","title":"Move","kind":"edit",)"
       R"("status":"completed","rawInput":[1],"rawOutput":"done",)"
       R"("content":[{"type":"content","content":{"type":"text","text":"ok"}}],)"
       R"("locations":[{"path":"/x"}]}}})"},
      {"tool call update whose lists hold nothing that is carried",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1",)"
       R"("content":[{"type":"terminal","terminalId":"t"}],"locations":[]})",
       R"({"type":"acp_tool_call","data":{"session_id":"sess-1","update":)"
       R"({"sessionUpdate":"tool_call_update","tool_call_id":"call-1"}}})"},
      {"plan",
       R"({"sessionUpdate":"plan","entries":[{"content":"Read","priority":"high","status":"completed"},)"
       R"({"content":"Write","priority":"low","status":"pending","_meta":{"a":1}}]})",
       R"({"type":"plan","data":{"session_id":"sess-1","entries":[)"
       R"({"content":"Read","priority":"high","status":"completed"},)"
       R"({"content":"Write","priority":"low","status":"pending","_meta":{"a":1}}]}})"},
      {"available commands",
       R"({"sessionUpdate":"available_commands_update","availableCommands":[)"
       R"({"name":"init","description":"Set up"},)"
       R"({"name":"review","description":"Review","input":{"hint":"file"},"_meta":{"x":true}}]})",
       R"({"type":"available_commands","data":{"commands":[{"name":"init","description":"Set up"},)"
       R"({"name":"review","description":"Review","input":{"hint":"file"},"_meta":{"x":true}}]}})"},
      {"current mode",
       R"({"sessionUpdate":"current_mode_update","currentModeId":"plan","_meta":{"z":0}})",
       R"({"type":"acp_mode_info","data":{"currentModeId":"plan","_meta":{"z":0}}})"},
      {"config options",
       R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","name":"Model",)"
       R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]})",
       R"({"type":"acp_config_option","data":{"configOptions":[{"id":"model","name":"Model",)"
       R"("type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]}]}})"},
      {"session info",
       R"({"sessionUpdate":"session_info_update","title":"Refactor","updatedAt":"2025-01-01T00:00:00Z"})",
       R"({"type":"acp_session_info","data":{"title":"Refactor","updatedAt":"2025-01-01T00:00:00Z"}})"},
      {"usage", R"({"sessionUpdate":"usage_update","used":120,"size":2000})",
       R"({"type":"acp_context_usage","data":{"used":120,"size":2000}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = session_notification_to_events(notification(c.update));
    if (c.event == nullptr) {
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(session_notification_to_event(notification(c.update)).has_value());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].to_value(), acp_json(c.event));
  }
}

// The session id travels only in the events that name it.
TEST(SessionNotificationToEvents, SessionIdOnlyInPlanAndToolCalls) {
  const auto mode = session_notification_to_event(
      notification(R"({"sessionUpdate":"current_mode_update","currentModeId":"m"})"));
  ASSERT_TRUE(mode.has_value());
  EXPECT_FALSE(mode->data_value().contains("session_id"));
  const auto content = session_notification_to_event(notification(
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})"));
  ASSERT_TRUE(content.has_value());
  EXPECT_FALSE(content->data_value().contains("session_id"));
}

TEST(SessionNotificationToEvents, PathsThatAreNotUtf8AreRepaired) {
  acp::ToolCall call;
  call.tool_call_id = "c";
  call.title = "t";
  call.content.items.push_back(acp::Diff{"/tmp/a\xff.txt", std::nullopt, "x", std::nullopt});
  call.locations.items.push_back(acp::ToolCallLocation{"/tmp/\xc3", 4, std::nullopt});
  acp::SessionNotification note;
  note.session_id = "s";
  note.update = acp::ToolCallStarted{call};
  const auto event = session_notification_to_event(note);
  ASSERT_TRUE(event.has_value());
  const auto* data = event->get_if<EventType::AcpToolCall>();
  ASSERT_NE(data, nullptr);
  const auto& diff = std::get<AcpToolCallDiff>(data->update.content.value().at(0));
  EXPECT_EQ(diff.path, "/tmp/a\xef\xbf\xbd.txt");
  EXPECT_EQ(data->update.locations.value().at(0).path, "/tmp/\xef\xbf\xbd");
}

struct RawOutputCase {
  const char* name;
  std::optional<std::string> status;  // the update's status
  base::Json raw_output;
  std::optional<std::string> expected_status;
  base::Json expected_output;
};

std::string image_data(std::string_view prefix, std::size_t size) {
  std::string out(prefix);
  out.resize(size, 'A');
  return out;
}

base::Json image_of(std::string_view path, std::string_view mime_type) {
  return {{"path", path}, {"mime_type", mime_type}, {"source", "codex_image_generation"}};
}

// Raw outputs of tool call updates: large base64 images are replaced, saved
// images are described, and an output naming an image completes the call.
TEST(SessionNotificationToEvents, RawOutputOfToolCallUpdates) {
  const std::string at_limit = image_data("iVBORw0KGgo", kMaxInlineImageResultBytes);
  const std::string over_limit = image_data("iVBORw0KGgo", kMaxInlineImageResultBytes + 1);
  const std::vector<RawOutputCase> cases = {
      {"saved png without status completes the call",
       std::nullopt,
       {{"saved_path", "/tmp/Out.PNG"}},
       "completed",
       {{"saved_path", "/tmp/Out.PNG"},
        {"image", image_of("/tmp/Out.PNG", "image/png")},
        {"status", "completed"}}},
      {"upper-case .JPEG is a jpeg",
       "in_progress",
       {{"saved_path", "/x/shot.JPEG"}},
       "completed",
       {{"saved_path", "/x/shot.JPEG"},
        {"image", image_of("/x/shot.JPEG", "image/jpeg")},
        {"status", "completed"}}},
      {"webp and gif endings",
       "pending",
       {{"saved_path", "a.webp"}, {"other", 1}},
       "completed",
       {{"saved_path", "a.webp"},
        {"other", 1},
        {"image", image_of("a.webp", "image/webp")},
        {"status", "completed"}}},
      {".bmp adds no image",
       std::nullopt,
       {{"saved_path", "/x/a.bmp"}},
       std::nullopt,
       {{"saved_path", "/x/a.bmp"}}},
      {"empty saved path is none",
       std::nullopt,
       {{"saved_path", ""}},
       std::nullopt,
       {{"saved_path", ""}}},
      {"saved path that is not text is none",
       std::nullopt,
       {{"saved_path", 5}},
       std::nullopt,
       {{"saved_path", 5}}},
      {"result of exactly the limit stays",
       std::nullopt,
       {{"result", at_limit}},
       std::nullopt,
       {{"result", at_limit}}},
      {"result over the limit is removed, saved path described",
       "in_progress",
       {{"result", over_limit}, {"saved_path", "/o/img.gif"}},
       "completed",
       {{"result_omitted", true},
        {"result_omitted_reason", "image_base64"},
        {"result_bytes", kMaxInlineImageResultBytes + 1},
        {"saved_path", "/o/img.gif"},
        {"image", image_of("/o/img.gif", "image/gif")},
        {"status", "completed"}}},
      {"result over the limit without saved path adds no image",
       std::nullopt,
       {{"result", image_data("/9j/", 70000)}},
       std::nullopt,
       {{"result_omitted", true},
        {"result_omitted_reason", "image_base64"},
        {"result_bytes", 70000}}},
      {"saved path without an image ending still described after a removed result",
       std::nullopt,
       {{"result", image_data("UklGR", 70000)}, {"saved_path", "/o/blob"}, {"image", "old"}},
       "completed",
       {{"result_omitted", true},
        {"result_omitted_reason", "image_base64"},
        {"result_bytes", 70000},
        {"saved_path", "/o/blob"},
        {"image", image_of("/o/blob", "image/png")},
        {"status", "completed"}}},
      {"data URL over the limit is removed",
       "failed",
       {{"result", image_data("data:image/png;base64,", 70000)}},
       "failed",
       {{"result_omitted", true},
        {"result_omitted_reason", "image_base64"},
        {"result_bytes", 70000}}},
      {"large result that is not an image stays",
       std::nullopt,
       {{"result", image_data("hello", 70000)}},
       std::nullopt,
       {{"result", image_data("hello", 70000)}}},
      {"existing image with a path keeps it and completes",
       std::nullopt,
       {{"image", {{"path", "/keep.jpg"}}}, {"saved_path", "/new.png"}},
       "completed",
       {{"image", {{"path", "/keep.jpg"}}}, {"saved_path", "/new.png"}, {"status", "completed"}}},
      {"existing image without a path does not complete",
       "in_progress",
       {{"image", {{"path", ""}}}},
       "in_progress",
       {{"image", {{"path", ""}}}}},
      {"failed call with an image stays failed",
       "failed",
       {{"saved_path", "/a.png"}},
       "failed",
       {{"saved_path", "/a.png"}, {"image", image_of("/a.png", "image/png")}}},
      {"completed call marks its output",
       "completed",
       {{"status", "running"}, {"n", 1}},
       "completed",
       {{"status", "completed"}, {"n", 1}}},
      {"output that is not an object is unchanged", "completed", base::Json::array({"saved_path"}),
       "completed", base::Json::array({"saved_path"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json update = {
        {"sessionUpdate", "tool_call_update"}, {"toolCallId", "c"}, {"rawOutput", c.raw_output}};
    if (c.status) update["status"] = *c.status;
    const auto event = session_notification_to_event(notification_of(update));
    ASSERT_TRUE(event.has_value());
    const auto* data = event->get_if<EventType::AcpToolCall>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->update.raw_output, c.expected_output);
    std::optional<std::string> status;
    if (data->update.status) status = std::string(base::wire_name(*data->update.status));
    EXPECT_EQ(status, c.expected_status);
  }
}

TEST(SessionNotificationToEvents, AnnouncedCallIgnoresRawOutput) {
  const auto event = session_notification_to_event(notification(
      R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"T","rawOutput":{"saved_path":"/a.png"}})"));
  ASSERT_TRUE(event.has_value());
  const auto* data = event->get_if<EventType::AcpToolCall>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->update.raw_output, std::nullopt);
  EXPECT_EQ(data->update.status, AcpToolCallStatus::Pending);
}

TEST(ToolKindMapping, FoldsIntoThreeKinds) {
  using K = acp::ToolKind;
  const std::pair<K, AcpToolCallKind> cases[] = {
      {K::Read, AcpToolCallKind::Read},          {K::Edit, AcpToolCallKind::Edit},
      {K::Delete, AcpToolCallKind::Edit},        {K::Move, AcpToolCallKind::Edit},
      {K::Search, AcpToolCallKind::Read},        {K::Execute, AcpToolCallKind::Execute},
      {K::Think, AcpToolCallKind::Execute},      {K::Fetch, AcpToolCallKind::Execute},
      {K::SwitchMode, AcpToolCallKind::Execute}, {K::Other, AcpToolCallKind::Execute},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(map_tool_kind(in), out) << base::wire_name(in);
}

TEST(InsertImageOutput, MimeTypeFromTheEnding) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b.png", "image/png"}, {"/a/B.JPG", "image/jpeg"}, {"c.jpeg", "image/jpeg"},
      {"d.WebP", "image/webp"},  {"e.GIF", "image/gif"},     {"f.bmp", "image/png"},
      {"ab", "image/png"},       {"", "image/png"},          {"/dir.gif/x", "image/png"},
  };
  for (const auto& [path, mime] : cases) {
    base::Json output = {{"image", "replaced"}, {"keep", 1}};
    insert_image_output(output, path);
    EXPECT_EQ(output, (base::Json{{"image", image_of(path, mime)}, {"keep", 1}})) << path;
  }
  base::Json not_object = "text";
  insert_image_output(not_object, "a.png");
  EXPECT_EQ(not_object, base::Json("text"));
}

acp::RequestPermissionRequest permission_request(std::string_view json) {
  auto read = base::read_json<acp::RequestPermissionRequest>(json);
  EXPECT_TRUE(read.has_value()) << json << ": " << read.error().message;
  return read.value_or(acp::RequestPermissionRequest{});
}

TEST(PermissionRequestToEventData, CopiesTheRequestWithoutTheUpdateRules) {
  const std::string big = image_data("iVBORw0KGgo", 70000);
  const auto request = permission_request(
      R"({"sessionId":"sess-2","_meta":{"r":1},"toolCall":{"toolCallId":"call-9","title":"Run",)"
      R"("kind":"think","status":"pending","rawInput":{"command":"ls"},)"
      R"("rawOutput":{"saved_path":"/a.png","image":{"path":"/a.png"},"result":")" +
      big +
      R"("},"content":[{"type":"terminal","terminalId":"t"},{"type":"diff","path":"/f","newText":"n"}],)"
      R"("locations":[{"path":"/f","line":1}],"_meta":{"t":2}},)"
      R"("options":[{"optionId":"yes","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"always","name":"Always","kind":"allow_always","_meta":{"o":3}},)"
      R"({"optionId":"no","name":"Reject","kind":"reject_once"},)"
      R"({"optionId":"never","name":"Never","kind":"reject_always"}]})");
  const AcpPermissionRequestData data = permission_request_to_event_data(request);
  const base::Json expected = {
      {"session_id", "sess-2"},
      {"_meta", {{"r", 1}}},
      {"tool_call",
       {{"tool_call_id", "call-9"},
        {"title", "Run"},
        {"kind", "execute"},
        {"status", "pending"},
        {"raw_input", {{"command", "ls"}}},
        {"raw_output",
         {{"saved_path", "/a.png"}, {"image", {{"path", "/a.png"}}}, {"result", big}}},
        {"content", {{{"type", "diff"}, {"path", "/f"}, {"new_text", "n"}}}},
        {"locations", {{{"path", "/f"}}}},
        {"_meta", {{"t", 2}}}}},
      {"options",
       {{{"option_id", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
        {{"option_id", "always"},
         {"name", "Always"},
         {"kind", "allow_always"},
         {"_meta", {{"o", 3}}}},
        {{"option_id", "no"}, {"name", "Reject"}, {"kind", "reject_once"}},
        {{"option_id", "never"}, {"name", "Never"}, {"kind", "reject_always"}}}}};
  EXPECT_EQ(base::to_value(AcpPermissionEventData(data)), expected);

  const common::Confirmation confirmation = data.to_confirmation();
  EXPECT_EQ(confirmation.id, "call-9");
  EXPECT_EQ(confirmation.description, R"({"command":"ls"})");
  EXPECT_EQ(confirmation.command_type, "execute");
  ASSERT_EQ(confirmation.options.size(), 4u);
  EXPECT_EQ(confirmation.options[1].label, "Always");
  EXPECT_EQ(confirmation.options[1].value, base::Json("always"));
}

TEST(PermissionRequestToEventData, MinimalRequest) {
  const auto data = permission_request_to_event_data(permission_request(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","content":[],"locations":[]},"options":[]})"));
  EXPECT_EQ(base::write_json(AcpPermissionEventData(data)),
            R"({"session_id":"s","tool_call":{"tool_call_id":"c"},"options":[]})");
  EXPECT_EQ(base::write_json(data.to_confirmation()),
            R"({"id":"c","call_id":"c","title":null,"action":null,"description":"",)"
            R"("command_type":null,"options":[]})");
}

TEST(MapPermissionOption, CopiesIdNameKindAndMeta) {
  acp::PermissionOption option{"opt-1", "Allow for session", acp::PermissionOptionKind::AllowAlways,
                               acp_json(R"({"scope":"session"})")};
  const AcpPermissionOptionData expected{"opt-1", "Allow for session",
                                         AcpPermissionOptionKind::AllowAlways,
                                         acp_json(R"({"scope":"session"})")};
  EXPECT_EQ(map_permission_option(option), expected);
}

}  // namespace
}  // namespace quroui::ai_agent::events
