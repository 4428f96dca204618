#include "quroui_ai_agent/manager/qurors/history_sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::ai_agent {
namespace {

using namespace quro::types;

Message sanitize_test_message(Role role, std::vector<ContentBlock> blocks) {
  return Message{role, std::move(blocks), std::nullopt};
}
Message sanitize_test_user(std::string text) {
  return sanitize_test_message(Role::User, {TextBlock{std::move(text)}});
}
ToolUseBlock sanitize_test_call(std::string id) {
  return ToolUseBlock{std::move(id), "ExecCommand", {{"command", "ls"}}, std::nullopt};
}
ToolResultBlock sanitize_test_result(std::string id) {
  return ToolResultBlock{std::move(id), "ok", false};
}

TEST(HistorySanitizeTest, RemovesOnlyAssistantMessagesWithUnansweredCallsAndNoText) {
  struct Row {
    const char* name;
    std::vector<Message> messages;
    // Indexes (into `messages`) of what is left, in order.
    std::vector<std::size_t> kept;
  };
  const std::vector<Row> rows = {
      {"empty list", {}, {}},
      {"orphaned call without text",
       {sanitize_test_user("run it"),
        sanitize_test_message(Role::Assistant, {sanitize_test_call("c1")})},
       {0}},
      {"orphaned call with a short sentence",
       {sanitize_test_user("run it"),
        sanitize_test_message(Role::Assistant, {TextBlock{"Ok."}, sanitize_test_call("c1")})},
       {0, 1}},
      {"orphaned call with blank text",
       {sanitize_test_user("run it"),
        sanitize_test_message(Role::Assistant, {TextBlock{"   "}, sanitize_test_call("c1")})},
       {0}},
      {"orphaned call with Unicode white space only",
       {sanitize_test_message(Role::Assistant,
                              {TextBlock{"\u00a0\u3000\n"}, sanitize_test_call("c1")})},
       {}},
      {"thinking is not text",
       {sanitize_test_message(
           Role::Assistant, {ThinkingBlock{"let me see", std::nullopt}, sanitize_test_call("c1")})},
       {}},
      {"every call answered",
       {sanitize_test_message(Role::Assistant,
                              {sanitize_test_call("c1"), sanitize_test_call("c2")}),
        sanitize_test_message(Role::User,
                              {sanitize_test_result("c1"), sanitize_test_result("c2")})},
       {0, 1}},
      {"one of two calls unanswered; the answer's message stays",
       {sanitize_test_message(Role::Assistant,
                              {sanitize_test_call("c1"), sanitize_test_call("c2")}),
        sanitize_test_message(Role::User, {sanitize_test_result("c1")})},
       {1}},
      {"an answer counts whatever its message's role",
       {sanitize_test_message(Role::Assistant, {sanitize_test_call("c1")}),
        sanitize_test_message(Role::Assistant, {sanitize_test_result("c1")})},
       {0, 1}},
      {"a message without blocks", {sanitize_test_message(Role::Assistant, {})}, {0}},
      {"a user message holding a call",
       {sanitize_test_message(Role::User, {sanitize_test_call("c1")})},
       {0}},
      {"order of the rest kept",
       {sanitize_test_user("a"), sanitize_test_message(Role::Assistant, {sanitize_test_call("x")}),
        sanitize_test_user("b"), sanitize_test_message(Role::Assistant, {TextBlock{"hi"}}),
        sanitize_test_message(Role::Assistant, {sanitize_test_call("y")})},
       {0, 2, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Message> messages = row.messages;
    std::vector<Message> expected;
    for (std::size_t i : row.kept) expected.push_back(row.messages[i]);

    const std::size_t removed = sanitize_session_messages(messages);

    EXPECT_EQ(removed, row.messages.size() - row.kept.size());
    EXPECT_EQ(messages, expected);
  }
}

}  // namespace
}  // namespace quroui::ai_agent
