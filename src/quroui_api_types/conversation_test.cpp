#include "quroui_api_types/conversation.h"

#include <gtest/gtest.h>

#include "quroui_api_types/confirmation.h"
#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_outcome;
using testing::value_text;

// ---------------------------------------------------------------------------
// Request bodies.

TEST(ConversationRequests, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      // Create: only `type` and `extra` are required.
      {read_outcome<CreateConversationRequest>, R"({"type":"acp","extra":{}})", "<ok>"},
      {read_outcome<CreateConversationRequest>, R"({"type":"acp"})", "missing field `extra`"},
      {read_outcome<CreateConversationRequest>, R"({"extra":{}})", "missing field `type`"},
      {read_outcome<CreateConversationRequest>, R"({"type":"ACP","extra":{}})",
       "unknown variant `ACP`, expected one of `acp`, `openclaw-gateway`, `nanobot`, `remote`, "
       "`qurors`, `gemini`, `codex`"},
      {read_outcome<CreateConversationRequest>, R"({"type":"acp","type":"codex","extra":{}})",
       "duplicate field `type`"},
      {read_outcome<CreateConversationRequest>, R"({"type":{"codex":null},"extra":{},"x":[1]})",
       "<ok>"},
      {read_outcome<CreateConversationRequest>, R"({"type":"acp","extra":{},"assistant":"a"})",
       "invalid type: string \"a\", expected struct AssistantConversationRequest"},
      {read_outcome<CreateConversationRequest>, R"({"type":"acp","extra":{},"model":{}})",
       "missing field `provider_id`"},
      {read_outcome<CreateConversationRequest>, R"({"type":"acp","extra":{},"source":"slack"})",
       "unknown variant `slack`, expected one of `quroui`, `telegram`, `lark`, `dingtalk`, "
       "`weixin`"},
      // Array form: the optional fields are not defaulted, so all seven are needed.
      {read_outcome<CreateConversationRequest>, R"(["acp",null,null,null,null,null,{}])", "<ok>"},
      {read_outcome<CreateConversationRequest>, R"(["acp"])",
       "invalid length 1, expected struct CreateConversationRequest with 7 elements"},
      {read_outcome<CreateConversationRequest>, R"(["acp",null,null,null,null,null,{},1])",
       "invalid length 8, expected fewer elements in array"},
      {read_outcome<CloneConversationRequest>, R"({"conversation":{"type":"acp"}})",
       "missing field `extra`"},
      // Send: `content` only is complete; lists and flags refuse null.
      {read_outcome<SendMessageRequest>, R"({"content":"hi"})", "<ok>"},
      {read_outcome<SendMessageRequest>, R"({"content":"hi","files":null})",
       "invalid type: null, expected a sequence"},
      {read_outcome<SendMessageRequest>, R"({"content":"hi","hidden":null})",
       "invalid type: null, expected a boolean"},
      {read_outcome<SendMessageRequest>, R"({})", "missing field `content`"},
      {read_outcome<SendMessageRequest>, R"(["hi"])", "<ok>"},
      {read_outcome<UpdateConversationRequest>, R"([])",
       "invalid length 0, expected struct UpdateConversationRequest with 4 elements"},
      {read_outcome<CancelConversationRequest>, R"([])",
       "invalid length 0, expected struct CancelConversationRequest with 1 element"},
      {read_outcome<CancelConversationRequest>, R"({"turn_id":null})",
       "invalid type: null, expected a string"},
      {read_outcome<ConfirmRequest>, R"({"msg_id":"m"})", "missing field `data`"},
      {read_outcome<ConfirmRequest>, R"({"msg_id":"m","data":null,"always_allow":null})",
       "invalid type: null, expected a boolean"},
      // Artifact statuses are case-sensitive; the one-key form is accepted.
      {read_outcome<UpdateConversationArtifactRequest>, R"({"status":"Saved"})",
       "unknown variant `Saved`, expected one of `active`, `pending`, `dismissed`, `saved`"},
      {read_outcome<UpdateConversationArtifactRequest>, R"({"status":{"saved":null}})", "<ok>"},
      {read_outcome<UpdateConversationArtifactRequest>, R"({"status":3})",
       "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(ConversationRequests, CreateKeepsNullExtraAndAbsentOptionals) {
  auto r = base::read_json<CreateConversationRequest>(
      R"({"type":"acp","extra":null,"source":null,"name":null})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->extra.is_null());
  EXPECT_FALSE(r->source.has_value());
  EXPECT_FALSE(r->name.has_value());

  auto arr = base::read_json<CreateConversationRequest>(
      R"(["qurors","n",null,null,"telegram","chat-1",{"k":1}])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->type, common::AgentType::Qurors);
  EXPECT_EQ(arr->name, "n");
  EXPECT_EQ(arr->source, common::ConversationSource::Telegram);
  EXPECT_EQ(arr->channel_chat_id, "chat-1");
  EXPECT_EQ(arr->extra, base::Json::parse(R"({"k":1})"));
}

TEST(ConversationRequests, AssistantOverridesKeepEmptyApartFromAbsent) {
  auto r = base::read_json<CreateConversationRequest>(
      R"({"type":"acp","extra":{},"assistant":{"id":"writer",)"
      R"("conversation_overrides":{"skill_ids":[],"model":null}}})");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->assistant.has_value());
  EXPECT_EQ(r->assistant->id, "writer");
  EXPECT_FALSE(r->assistant->locale.has_value());
  ASSERT_TRUE(r->assistant->conversation_overrides.has_value());
  const auto& o = *r->assistant->conversation_overrides;
  EXPECT_EQ(o.skill_ids, std::vector<std::string>{});
  EXPECT_FALSE(o.mcp_ids.has_value());
  EXPECT_FALSE(o.model.has_value());

  // Defaulted fields may be missing at the end of the array form.
  auto short_array = base::read_json<AssistantConversationRequest>(R"(["writer"])");
  ASSERT_TRUE(short_array) << short_array.error().message;
  EXPECT_FALSE(short_array->conversation_overrides.has_value());
  auto empty_overrides = base::read_json<AssistantConversationOverridesRequest>("[]");
  ASSERT_TRUE(empty_overrides);
  EXPECT_FALSE(empty_overrides->skill_ids.has_value());
}

TEST(ConversationRequests, DefaultsOfSendConfirmAndUpdate) {
  auto send = base::read_json<SendMessageRequest>(R"({"content":"hi"})");
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->files.empty());
  EXPECT_TRUE(send->inject_skills.empty());
  EXPECT_FALSE(send->hidden);

  auto confirm = base::read_json<ConfirmRequest>(R"({"msg_id":"m","data":null})");
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(confirm->data.is_null());
  EXPECT_FALSE(confirm->always_allow);

  auto pin = base::read_json<UpdateConversationRequest>(R"({"pinned":false})");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->pinned, false);
  EXPECT_FALSE(pin->name || pin->model || pin->extra);
  // A null extra is "unchanged", not "set to null".
  auto null_extra = base::read_json<UpdateConversationRequest>(R"({"extra":null})");
  ASSERT_TRUE(null_extra);
  EXPECT_FALSE(null_extra->extra.has_value());
}

// ---------------------------------------------------------------------------
// Answers.

ConversationResponse minimal_conversation() {
  ConversationResponse c;
  c.id = "c1";
  c.name = "Chat";
  c.type = common::AgentType::Gemini;
  c.status = common::ConversationStatus::Finished;
  c.created_at = 1;
  c.modified_at = 2;
  return c;  // extra stays null
}

ConversationRuntimeSummary idle_summary() {
  ConversationRuntimeSummary s;
  s.state = ConversationRuntimeStateKind::Idle;
  s.can_send_message = true;
  return s;
}

TEST(ConversationAnswers, WrittenInDeclaredOrderWithOmitOrNullPerField) {
  ConversationResponse full = minimal_conversation();
  full.model = common::ProviderWithModel{"p", "m", std::nullopt};
  full.runtime = idle_summary();
  full.source = common::ConversationSource::Lark;
  full.pinned = true;
  full.pinned_at = 9;
  full.channel_chat_id = "oc_1";
  full.extra = base::Json::parse(R"({"z":1,"a":2})");

  MessageResponse message;
  message.id = "row";
  message.conversation_id = "c1";
  message.type = common::MessageType::ToolCall;
  message.content = base::Json::parse(R"({"text":"x"})");
  message.created_at = 3;

  ConversationArtifactResponse artifact;
  artifact.id = "a1";
  artifact.conversation_id = "c1";
  artifact.kind = ConversationArtifactKind::SkillSuggest;
  artifact.status = ConversationArtifactStatus::Saved;
  artifact.payload = base::Json::object();

  struct Case {
    std::string written;
    const char* expected;
  };
  const Case cases[] = {
      {base::write_json(minimal_conversation()),
       R"({"id":"c1","name":"Chat","type":"gemini","status":"finished","pinned":false,)"
       R"("created_at":1,"modified_at":2,"extra":null})"},
      {base::write_json(full),
       R"({"id":"c1","name":"Chat","type":"gemini",)"
       R"("model":{"provider_id":"p","model":"m","use_model":null},"status":"finished",)"
       R"("runtime":{"state":"idle","can_send_message":true,"has_task":false,"task_status":null,)"
       R"("is_processing":false,"pending_confirmations":0,"turn_id":null},"source":"lark",)"
       R"("pinned":true,"pinned_at":9,"channel_chat_id":"oc_1","created_at":1,"modified_at":2,)"
       R"("extra":{"a":2,"z":1}})"},
      {base::write_json(message),
       R"({"id":"row","conversation_id":"c1","msg_id":null,"type":"tool_call",)"
       R"("content":{"text":"x"},"position":null,"status":null,"hidden":false,"created_at":3})"},
      {base::write_json(artifact),
       R"({"id":"a1","conversation_id":"c1","cron_job_id":null,"kind":"skill_suggest",)"
       R"("status":"saved","payload":{},"created_at":0,"updated_at":0})"},
      {base::write_json(
           ConversationMcpStatus{"fs", "Files", ConversationMcpStatusKind::Loaded, {}}),
       R"({"id":"fs","name":"Files","status":"loaded"})"},
      {base::write_json(SendMessageResponse{"m1", "t1", idle_summary()}),
       R"({"msg_id":"m1","turn_id":"t1","runtime":{"state":"idle","can_send_message":true,)"
       R"("has_task":false,"task_status":null,"is_processing":false,"pending_confirmations":0,)"
       R"("turn_id":null}})"},
      {base::write_json(MessageSearchItem{"row", "text", 4, "pre", minimal_conversation()}),
       R"({"message_id":"row","message_type":"text","message_created_at":4,"preview_text":"pre",)"
       R"("conversation":{"id":"c1","name":"Chat","type":"gemini","status":"finished",)"
       R"("pinned":false,"created_at":1,"modified_at":2,"extra":null}})"},
      {base::write_json(ActiveConversationCountResponse{2}), R"({"count":2})"},
      {base::write_json(ApprovalCheckResponse{true}), R"({"approved":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);

  // A message with every optional value keeps the same key set.
  message.msg_id = "mid";
  message.position = common::MessagePosition::Left;
  message.status = common::MessageStatus::Finish;
  EXPECT_EQ(base::write_json(message),
            R"({"id":"row","conversation_id":"c1","msg_id":"mid","type":"tool_call",)"
            R"("content":{"text":"x"},"position":"left","status":"finish","hidden":false,)"
            R"("created_at":3})");
}

TEST(ConversationAnswers, ValuesForStorageAndEventsHaveSortedKeys) {
  ConversationRuntimeSummary busy;
  busy.state = ConversationRuntimeStateKind::WaitingConfirmation;
  busy.has_task = true;
  busy.task_status = common::ConversationStatus::Running;
  busy.is_processing = true;
  busy.pending_confirmations = 2;
  busy.turn_id = "t9";
  EXPECT_EQ(value_text(busy),
            R"({"can_send_message":false,"has_task":true,"is_processing":true,)"
            R"("pending_confirmations":2,"state":"waiting_confirmation","task_status":"running",)"
            R"("turn_id":"t9"})");

  // The MCP statuses stored in `extra` read back to the same values.
  std::vector<ConversationMcpStatus> statuses = {
      {"fs", "Files", ConversationMcpStatusKind::Loaded, {}},
      {"web", "Web", ConversationMcpStatusKind::Unsupported, "sse not supported"}};
  base::Json stored = base::to_value(statuses);
  EXPECT_EQ(base::dump_compact(stored),
            R"([{"id":"fs","name":"Files","status":"loaded"},)"
            R"({"id":"web","name":"Web","reason":"sse not supported","status":"unsupported"}])");
  auto back = base::read_value<std::vector<ConversationMcpStatus>>(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, statuses);
}

}  // namespace
}  // namespace quroui::api_types
