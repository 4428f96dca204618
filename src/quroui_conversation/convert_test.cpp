#include "quroui_conversation/convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "base/record.h"

namespace quroui::conversation {
namespace {
namespace convert_test {

using Kind = ConversationError::Kind;

const std::filesystem::path kRoot = "/root";

db::models::ConversationRow conversation_row() {
  db::models::ConversationRow row;
  row.id = "c1";
  row.user_id = "u1";
  row.name = "Chat";
  row.type = "acp";
  row.extra = "{}";
  row.status = "running";
  row.created_at = 10;
  row.updated_at = 20;
  return row;
}

db::models::MessageRow message_row(std::string type, std::string content) {
  db::models::MessageRow row;
  row.id = "m1";
  row.conversation_id = "c1";
  row.type = std::move(type);
  row.content = std::move(content);
  row.created_at = 30;
  return row;
}

db::models::ConversationArtifactRow artifact_row() {
  db::models::ConversationArtifactRow row;
  row.id = "a1";
  row.conversation_id = "c1";
  row.kind = "cron_trigger";
  row.status = "active";
  row.payload = R"({"job":"j1"})";
  row.created_at = 40;
  row.updated_at = 50;
  return row;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// `{"<key>":"<value>","n":1}` padded with blanks after the value up to
// exactly `size` bytes.
std::string padded_object(std::string_view key, std::string_view value, std::size_t size) {
  std::string text = "{\"" + std::string(key) + "\":\"" + std::string(value) + "\",\"n\":1}";
  EXPECT_LE(text.size(), size);
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

std::string padded_array(std::string_view value, std::size_t size) {
  std::string text = "[\"" + std::string(value) + "\"]";
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

TEST(ConvertConversation, CopiesTheRowAndWritesTheRecordInDeclaredOrder) {
  auto row = conversation_row();
  row.source = "telegram";
  row.channel_chat_id = "chat-9";
  row.pinned = true;
  row.pinned_at = 15;
  row.model = R"({"provider_id":"p","model":"m"})";
  row.extra = R"({"workspace":"/elsewhere","k":[1]})";
  auto response = row_to_response(row, kRoot);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_FALSE(response->runtime.has_value());
  EXPECT_EQ(base::write_json(*response),
            R"({"id":"c1","name":"Chat","type":"acp","model":{"provider_id":"p","model":"m",)"
            R"("use_model":null},"status":"running","source":"telegram","pinned":true,)"
            R"("pinned_at":15,"channel_chat_id":"chat-9","created_at":10,"modified_at":20,)"
            R"("extra":{"is_temporary_workspace":false,"k":[1],"workspace":"/elsewhere"}})");
}

TEST(ConvertConversation, MissingOrEmptyStatusReadsAsFinished) {
  struct Case {
    std::optional<std::string> status;
    common::ConversationStatus expected;
  };
  const Case cases[] = {
      {std::nullopt, common::ConversationStatus::Finished},
      {"", common::ConversationStatus::Finished},
      {"pending", common::ConversationStatus::Pending},
      {"running", common::ConversationStatus::Running},
      {"finished", common::ConversationStatus::Finished},
  };
  for (const auto& c : cases) {
    auto row = conversation_row();
    row.status = c.status;
    auto response = row_to_response(row, kRoot);
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, c.expected) << c.status.value_or("<absent>");
  }
}

TEST(ConvertConversation, StoredEnumerationsThatDoNotReadFailAsInternal) {
  struct Case {
    std::string type;
    std::optional<std::string> status;
    std::optional<std::string> source;
    std::string reason;
  };
  const Case cases[] = {
      // The type is reported first when several columns are bad.
      {"robot", "sleeping", "fax",
       "Invalid enum value 'robot': unknown variant `robot`, expected one of `acp`, "
       "`openclaw-gateway`, `nanobot`, `remote`, `qurors`, `gemini`, `codex`"},
      {"acp", "sleeping", "fax",
       "Invalid enum value 'sleeping': unknown variant `sleeping`, expected one of `pending`, "
       "`running`, `finished`"},
      {"acp", std::nullopt, "fax",
       "Invalid enum value 'fax': unknown variant `fax`, expected one of `quroui`, `telegram`, "
       "`lark`, `dingtalk`, `weixin`"},
      {"ACP", std::nullopt, std::nullopt,
       "Invalid enum value 'ACP': unknown variant `ACP`, expected one of `acp`, "
       "`openclaw-gateway`, `nanobot`, `remote`, `qurors`, `gemini`, `codex`"},
  };
  for (const auto& c : cases) {
    auto row = conversation_row();
    row.type = c.type;
    row.status = c.status;
    row.source = c.source;
    auto response = row_to_response(row, kRoot);
    ASSERT_FALSE(response) << c.type;
    EXPECT_EQ(response.error().kind(), Kind::Internal);
    EXPECT_EQ(response.error().reason(), c.reason);
  }
}

TEST(ConvertConversation, ExtraThatIsNotJsonFails) {
  for (const char* extra : {"", "{", "{\"a\":1} x", "{'a':1}"}) {
    auto row = conversation_row();
    row.extra = extra;
    auto response = row_to_response(row, kRoot);
    ASSERT_FALSE(response) << extra;
    EXPECT_EQ(response.error().kind(), Kind::Internal);
    EXPECT_TRUE(response.error().reason().starts_with("Invalid extra JSON: "))
        << response.error().reason();
  }
}

TEST(ConvertConversation, ModelTextReadsInEitherStoredForm) {
  struct Case {
    std::string text;
    common::ProviderWithModel expected;
  };
  const Case cases[] = {
      {R"({"provider_id":"p","model":"m","use_model":"u"})", {"p", "m", "u"}},
      {R"({"providerId":"p","model":"m","useModel":"u"})", {"p", "m", "u"}},
      {R"({"provider_id":"p"})", {"p", "", std::nullopt}},
      {R"({"provider_id":"p","providerId":"q","id":"x"})", {"p", "", std::nullopt}},
      {R"({"id":"x","use_model":"u"})", {"x", "u", "u"}},
      {R"({"id":"x","model":"ignored"})", {"x", "", std::nullopt}},
      {R"({"id":"x"})", {"x", "", std::nullopt}},
      // A member of another type counts as missing.
      {R"({"provider_id":5,"id":"x","model":"m"})", {"x", "", std::nullopt}},
      {R"({"provider_id":"p","model":7,"use_model":null,"useModel":"v"})", {"p", "", "v"}},
  };
  for (const auto& c : cases) {
    auto row = conversation_row();
    row.model = c.text;
    auto response = row_to_response(row, kRoot);
    ASSERT_TRUE(response) << c.text << ": " << response.error().to_string();
    EXPECT_EQ(response->model, c.expected) << c.text;
  }
  auto row = conversation_row();
  row.model.reset();
  auto response = row_to_response(row, kRoot);
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->model.has_value());
}

TEST(ConvertConversation, ModelWithoutAnIdFailsTheWholeConversion) {
  const std::string missing = "Model JSON missing both 'provider_id'/'providerId' and 'id': ";
  for (const char* text : {R"({"model":"m","use_model":"u"})", R"({"id":5,"providerId":null})",
                           "[\"p\"]", "\"p\"", "{}"}) {
    auto row = conversation_row();
    row.model = text;
    auto response = row_to_response(row, kRoot);
    ASSERT_FALSE(response) << text;
    EXPECT_EQ(response.error().kind(), Kind::Internal);
    EXPECT_EQ(response.error().reason(), missing + text);
  }
  for (const char* text : {"", "{\"provider_id\":", "gpt-4"}) {
    auto row = conversation_row();
    row.model = text;
    auto response = row_to_response(row, kRoot);
    ASSERT_FALSE(response) << text;
    EXPECT_TRUE(response.error().reason().starts_with("Invalid model JSON: "))
        << response.error().reason();
  }
}

TEST(ConvertConversation, TemporaryWorkspaceComparesWholeComponents) {
  struct Case {
    std::string root;
    std::string extra;
    std::string expected;  // the answer's extra
  };
  const Case cases[] = {
      {"/root", R"({})", R"({"is_temporary_workspace":false})"},
      {"/root", R"({"workspace":"/root/ws"})",
       R"({"is_temporary_workspace":true,"workspace":"/root/ws"})"},
      {"/root", R"({"workspace":"/root"})",
       R"({"is_temporary_workspace":true,"workspace":"/root"})"},
      {"/root/", R"({"workspace":"//root//ws/./a/"})",
       R"({"is_temporary_workspace":true,"workspace":"//root//ws/./a/"})"},
      // A sibling whose name merely begins with the root's name.
      {"/root", R"({"workspace":"/rootx/a"})",
       R"({"is_temporary_workspace":false,"workspace":"/rootx/a"})"},
      {"/root/ws", R"({"workspace":"/root"})",
       R"({"is_temporary_workspace":false,"workspace":"/root"})"},
      {"/root", R"({"workspace":"root/ws"})",
       R"({"is_temporary_workspace":false,"workspace":"root/ws"})"},
      {"/root", R"({"workspace":""})", R"({"is_temporary_workspace":false,"workspace":""})"},
      {"/root", R"({"workspace":["/root/ws"]})",
       R"({"is_temporary_workspace":false,"workspace":["/root/ws"]})"},
      // A stored flag is replaced, not trusted.
      {"/root", R"({"is_temporary_workspace":true,"workspace":"/tmp"})",
       R"({"is_temporary_workspace":false,"workspace":"/tmp"})"},
      // Any other extra stays as it is.
      {"/root", "null", "null"},
      {"/root", R"(["/root/ws"])", R"(["/root/ws"])"},
      {"/root", R"("/root/ws")", R"("/root/ws")"},
  };
  for (const auto& c : cases) {
    auto row = conversation_row();
    row.extra = c.extra;
    auto response = row_to_response(row, c.root);
    ASSERT_TRUE(response) << c.extra << ": " << response.error().to_string();
    EXPECT_EQ(response->extra.dump(), c.expected) << c.root << " " << c.extra;
  }
}

TEST(ConvertConversation, ToolServerTokensNeverReachTheAnswer) {
  const std::string stored =
      R"({"guide_mcp_config":{"token":"g-secret","url":"http://127.0.0.1:9"},)"
      R"("team_mcp_stdio_config":{"command":"mcp","token":"t-secret"},"token":"own"})";
  auto row = conversation_row();
  row.extra = stored;
  auto response = row_to_response(row, kRoot);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->extra,
            base::Json::parse(R"({"guide_mcp_config":{"url":"http://127.0.0.1:9"},)"
                              R"("is_temporary_workspace":false,)"
                              R"("team_mcp_stdio_config":{"command":"mcp"},"token":"own"})"));
  EXPECT_EQ(base::write_json(*response).find("secret"), std::string::npos);

  // The caller's parsed document (what it may write back) keeps the tokens.
  auto extra = base::Json::parse(stored);
  const auto before = extra;
  auto with_extra = row_to_response_with_extra(conversation_row(), extra, kRoot);
  ASSERT_TRUE(with_extra);
  EXPECT_EQ(extra, before);
  EXPECT_FALSE(with_extra->extra["team_mcp_stdio_config"].contains("token"));

  // Values that are not objects are left alone.
  row = conversation_row();
  row.extra = R"({"guide_mcp_config":"token","team_mcp_stdio_config":["token"]})";
  response = row_to_response(row, kRoot);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->extra["guide_mcp_config"], "token");
  EXPECT_EQ(response->extra["team_mcp_stdio_config"], base::Json::array({"token"}));
}

TEST(ConvertMessage, ReadsEveryStoredColumn) {
  auto row = message_row("tool_call", R"({"b":[1,"x"],"a":null})");
  row.msg_id = "msg-1";
  row.position = "left";
  row.status = "work";
  row.hidden = true;
  auto message = row_to_message_response(row);
  ASSERT_TRUE(message) << message.error().to_string();
  EXPECT_EQ(base::write_json(*message),
            R"({"id":"m1","conversation_id":"c1","msg_id":"msg-1","type":"tool_call",)"
            R"("content":{"a":null,"b":[1,"x"]},"position":"left","status":"work",)"
            R"("hidden":true,"created_at":30})");

  auto bare = row_to_message_response(message_row("text", "\"hi\""));
  ASSERT_TRUE(bare);
  EXPECT_EQ(base::write_json(*bare),
            R"({"id":"m1","conversation_id":"c1","msg_id":null,"type":"text","content":"hi",)"
            R"("position":null,"status":null,"hidden":false,"created_at":30})");
}

TEST(ConvertMessage, BadColumnsFailInOrder) {
  struct Case {
    std::string type;
    std::optional<std::string> position;
    std::optional<std::string> status;
    std::string content;
    std::string reason_prefix;
  };
  const Case cases[] = {
      {"note", "up", "done", "{",
       "Invalid enum value 'note': unknown variant `note`, expected one of `text`, `tips`, "
       "`tool_call`, `tool_group`, `agent_status`, `permission`, `acp_tool_call`, `plan`, "
       "`thinking`, `available_commands`, `skill_suggest`, `cron_trigger`"},
      {"text", "up", "done", "{",
       "Invalid enum value 'up': unknown variant `up`, expected one of `right`, `left`, "
       "`center`, `pop`"},
      {"text", "", std::nullopt, "{",
       "Invalid enum value '': unknown variant ``, expected one of `right`, `left`, `center`, "
       "`pop`"},
      {"text", "left", "done", "{",
       "Invalid enum value 'done': unknown variant `done`, expected one of `finish`, `pending`, "
       "`error`, `work`"},
      {"text", std::nullopt, std::nullopt, "{", "Invalid message content JSON: "},
      {"text", std::nullopt, std::nullopt, "", "Invalid message content JSON: "},
  };
  for (const auto& c : cases) {
    auto row = message_row(c.type, c.content);
    row.position = c.position;
    row.status = c.status;
    auto message = row_to_message_response(row);
    ASSERT_FALSE(message) << c.reason_prefix;
    EXPECT_EQ(message.error().kind(), Kind::Internal);
    EXPECT_TRUE(message.error().reason().starts_with(c.reason_prefix)) << message.error().reason();
    if (c.reason_prefix.starts_with("Invalid enum")) {
      EXPECT_EQ(message.error().reason(), c.reason_prefix);
    }
  }
}

TEST(ConvertCompact, OnlyLargeToolMessagesAreShortened) {
  // 5000 two-byte characters: cut after 4096 characters, 8192 bytes.
  const std::string long_text = repeat("\xC3\xA9", 5000);
  const std::string cut = repeat("\xC3\xA9", 4096) + "\n...[truncated]";
  const std::string short_text = repeat("\xC3\xA9", 4096);
  struct Case {
    std::string type;
    std::string content;
    bool compacted;
  };
  const Case cases[] = {
      {"tool_call", padded_object("out", long_text, 65536), false},
      {"tool_call", padded_object("out", long_text, 65537), true},
      {"tool_group", padded_object("out", long_text, 70000), true},
      {"acp_tool_call", padded_object("out", long_text, 70000), true},
      {"text", padded_object("out", long_text, 70000), false},
      {"thinking", padded_object("out", long_text, 70000), false},
      {"tips", padded_object("out", long_text, 70000), false},
      {"tool_call", padded_object("out", short_text, 70000), false},
  };
  for (const auto& c : cases) {
    auto full = row_to_message_response(message_row(c.type, c.content));
    auto compact = row_to_message_response_compact(message_row(c.type, c.content));
    ASSERT_TRUE(full && compact) << c.type;
    if (!c.compacted) {
      EXPECT_EQ(base::write_json(*compact), base::write_json(*full))
          << c.type << " " << c.content.size();
      continue;
    }
    EXPECT_EQ(compact->content["out"], cut) << c.type;
    EXPECT_EQ(compact->content["n"], 1);
    EXPECT_EQ(compact->content["_compact"], (base::Json{{"truncated", true},
                                                        {"original_size", c.content.size()},
                                                        {"preview_chars", 4096}}))
        << c.type;
  }
}

TEST(ConvertCompact, ArrayContentIsShortenedWithoutMarker) {
  const std::string content = padded_array(repeat("x", 5000), 65537);
  auto compact = row_to_message_response_compact(message_row("tool_call", content));
  ASSERT_TRUE(compact);
  EXPECT_EQ(compact->content, base::Json::array({repeat("x", 4096) + "\n...[truncated]"}));
}

TEST(ConvertCompact, ErrorsAreThoseOfTheFullConversion) {
  auto compact = row_to_message_response_compact(
      message_row("tool_call", padded_object("a", "b", 70000) + "}"));
  ASSERT_FALSE(compact);
  EXPECT_TRUE(compact.error().reason().starts_with("Invalid message content JSON: "));
}

TEST(ConvertCompact, TruncationWalksEveryStringAndKeepsWholeCharacters) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  auto value = base::Json::parse(R"({"a":[1,true,null,{"deep":""}],"b":"short","c":2.5})");
  value["a"][3]["deep"] = repeat(emoji, 4097);
  value["a"].push_back(repeat("y", 4096));
  value["c2"] = repeat("z", 4097);
  bool truncated = false;
  truncate_large_strings(value, truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(value["a"][3]["deep"], repeat(emoji, 4096) + "\n...[truncated]");
  EXPECT_EQ(value["a"][4], repeat("y", 4096));
  EXPECT_EQ(value["c2"], repeat("z", 4096) + "\n...[truncated]");
  EXPECT_EQ(value["b"], "short");
  EXPECT_EQ(value["c"], 2.5);
  EXPECT_EQ(value["a"][0], 1);

  auto untouched = base::Json::parse(R"({"a":["x",1],"b":{"c":"y"}})");
  const auto before = untouched;
  bool flag = false;
  truncate_large_strings(untouched, flag);
  EXPECT_FALSE(flag);
  EXPECT_EQ(untouched, before);
}

TEST(ConvertSearch, PreviewJoinsTrimmedStringsInKeyOrder) {
  struct Case {
    std::string content;
    std::string preview;
  };
  const Case cases[] = {
      {R"({"b":"second","a":"first"})", "first second"},
      {R"({"text":"  hello \n\n world  "})", "hello world"},
      {R"([" x ",{"k":["y"],"a":"  "},5,null,true,"z"])", "x y z"},
      {R"({"a":"x\u00a0\u00a0y\u3000"})", "x y"},
      {R"("  quoted   text ")", "quoted text"},
      // No non-blank string: the raw text, white space collapsed.
      {"{ \"n\": 1,\n  \"m\": [ 2 ] }", "{ \"n\": 1, \"m\": [ 2 ] }"},
      {"{\"a\":\"  \",\t\"b\":\"\\u3000\"}", "{\"a\":\" \", \"b\":\"\\u3000\"}"},
      {"  plain   text\n here ", "plain text here"},
      {"{not json \xC2\xA0 at all", "{not json at all"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_preview_text(c.content), c.preview) << c.content;
  }
}

TEST(ConvertSearch, HitCarriesItsConversation) {
  db::MessageSearchRow row;
  row.message_id = "m7";
  row.type = "not_a_known_type";
  row.content = R"({"text":"found  it"})";
  row.created_at = 77;
  row.conversation_id = "c7";
  row.conversation_name = "Named";
  row.conversation_type = "gemini";
  row.conversation_extra = R"({"workspace":"/root/tmp1"})";
  row.conversation_model = R"({"id":"prov"})";
  row.conversation_status = "";
  row.conversation_source = "lark";
  row.conversation_channel_chat_id = "ch";
  row.conversation_pinned = true;
  row.conversation_pinned_at = 5;
  row.conversation_created_at = 6;
  row.conversation_updated_at = 8;
  auto item = search_row_to_item(row, kRoot);
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(base::write_json(*item),
            R"({"message_id":"m7","message_type":"not_a_known_type","message_created_at":77,)"
            R"("preview_text":"found it","conversation":{"id":"c7","name":"Named",)"
            R"("type":"gemini","model":{"provider_id":"prov","model":"","use_model":null},)"
            R"("status":"finished","source":"lark","pinned":true,"pinned_at":5,)"
            R"("channel_chat_id":"ch","created_at":6,"modified_at":8,)"
            R"("extra":{"is_temporary_workspace":true,"workspace":"/root/tmp1"}}})");

  row.conversation_extra = "{";
  item = search_row_to_item(row, kRoot);
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().reason().starts_with("Invalid extra JSON: "));
}

TEST(ConvertArtifact, ReadsKindStatusAndPayload) {
  auto row = artifact_row();
  row.cron_job_id = "job-1";
  auto artifact = row_to_artifact_response(row);
  ASSERT_TRUE(artifact) << artifact.error().to_string();
  EXPECT_EQ(base::write_json(*artifact),
            R"({"id":"a1","conversation_id":"c1","cron_job_id":"job-1","kind":"cron_trigger",)"
            R"("status":"active","payload":{"job":"j1"},"created_at":40,"updated_at":50})");
}

TEST(ConvertArtifact, BadColumnsFailWithTheirText) {
  struct Case {
    std::string kind;
    std::string status;
    std::string payload;
    std::string reason_prefix;
  };
  const Case cases[] = {
      {"reminder", "gone", "{",
       "Invalid enum value 'reminder': unknown variant `reminder`, expected `cron_trigger` or "
       "`skill_suggest`"},
      {"skill_suggest", "gone", "{",
       "Invalid enum value 'gone': unknown variant `gone`, expected one of `active`, `pending`, "
       "`dismissed`, `saved`"},
      {"skill_suggest", "saved", "{", "Invalid artifact payload JSON: "},
  };
  for (const auto& c : cases) {
    auto row = artifact_row();
    row.kind = c.kind;
    row.status = c.status;
    row.payload = c.payload;
    auto artifact = row_to_artifact_response(row);
    ASSERT_FALSE(artifact) << c.kind;
    EXPECT_EQ(artifact.error().kind(), Kind::Internal);
    EXPECT_TRUE(artifact.error().reason().starts_with(c.reason_prefix))
        << artifact.error().reason();
    if (c.reason_prefix.starts_with("Invalid enum")) {
      EXPECT_EQ(artifact.error().reason(), c.reason_prefix);
    }
  }
}

}  // namespace convert_test
}  // namespace
}  // namespace quroui::conversation
