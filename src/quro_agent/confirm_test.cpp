#include "quro_agent/confirm.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro::agent {
namespace {

// Answers with the scripted lines in order (none = a failed read) and
// remembers every prompt it was shown.
class ScriptedConfirmPrompter final : public ConfirmPrompter {
 public:
  explicit ScriptedConfirmPrompter(std::deque<std::optional<std::string>> answers)
      : answers_(std::move(answers)) {}
  std::optional<std::string> ask(std::string_view prompt) override {
    prompts.emplace_back(prompt);
    if (answers_.empty()) return std::nullopt;
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::vector<std::string> prompts;

 private:
  std::deque<std::optional<std::string>> answers_;
};

types::ContentBlock confirm_test_call(std::string id, std::string name, base::Json input) {
  return types::ToolUseBlock{std::move(id), std::move(name), std::move(input), std::nullopt};
}

TEST(ToolConfirmerTest, AnswersAreTrimmedLowerCasedAndParsed) {
  using D = ToolConfirmer::Decision;
  struct Row {
    std::optional<std::string> answer;
    D expected;
  };
  const Row rows[] = {
      {"  YES  \n", D::Allow}, {"", D::Allow},          {"y", D::Allow},
      {"Y", D::Allow},         {"n", D::Deny},          {"no", D::Deny},
      {"nope", D::Deny},       {"yes please", D::Deny}, {"q", D::Quit},
      {" QUIT ", D::Quit},     {std::nullopt, D::Deny},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.value_or("<failed read>"));
    auto prompter = std::make_shared<ScriptedConfirmPrompter>(
        std::deque<std::optional<std::string>>{row.answer});
    ToolConfirmer confirmer(false, {}, prompter);
    EXPECT_EQ(confirmer.check("ExecCommand", "{}"), row.expected);
    EXPECT_EQ(prompter->prompts.size(), 1u);
    EXPECT_FALSE(confirmer.is_always_allowed("ExecCommand"));
  }
}

TEST(ToolConfirmerTest, AlwaysRemembersOnlyTheToolName) {
  for (const char* word : {"a", "\tAlways "}) {
    auto prompter = std::make_shared<ScriptedConfirmPrompter>(
        std::deque<std::optional<std::string>>{word, "n"});
    ToolConfirmer confirmer(false, {}, prompter);
    EXPECT_EQ(confirmer.check("Edit", "{}"), ToolConfirmer::Decision::Allow);
    EXPECT_EQ(confirmer.check("Edit", "{\"other\":1}"), ToolConfirmer::Decision::Allow);
    EXPECT_EQ(prompter->prompts.size(), 1u);
    // Another tool of the same kind still asks.
    EXPECT_EQ(confirmer.check("Write", "{}"), ToolConfirmer::Decision::Deny);
    EXPECT_EQ(prompter->prompts.size(), 2u);
  }
}

TEST(ToolConfirmerTest, AutoApproveAndAllowListNeverAsk) {
  auto prompter =
      std::make_shared<ScriptedConfirmPrompter>(std::deque<std::optional<std::string>>{});
  ToolConfirmer auto_all(true, {}, prompter);
  EXPECT_EQ(auto_all.check("ExecCommand", "{}"), ToolConfirmer::Decision::Allow);
  EXPECT_TRUE(auto_all.auto_approve());
  ToolConfirmer listed(false, {"Read", "Grep"}, prompter);
  EXPECT_EQ(listed.check("Grep", "{}"), ToolConfirmer::Decision::Allow);
  EXPECT_TRUE(prompter->prompts.empty());
  // A name is compared exactly.
  EXPECT_EQ(listed.check("grep", "{}"), ToolConfirmer::Decision::Deny);
  EXPECT_EQ(prompter->prompts.size(), 1u);
}

TEST(ToolConfirmerTest, WithoutAPrompterACallThatWouldAskIsDenied) {
  ToolConfirmer confirmer(false, {"Read"});
  EXPECT_EQ(confirmer.check("Read", "{}"), ToolConfirmer::Decision::Allow);
  EXPECT_EQ(confirmer.check("Write", "{}"), ToolConfirmer::Decision::Deny);
  confirmer.add_always_allowed("Write");
  EXPECT_EQ(confirmer.check("Write", "{}"), ToolConfirmer::Decision::Allow);
}

TEST(ConfirmCallTest, PromptShowsNameAndInputCutAt200Bytes) {
  // {"k":"..."} is 8 bytes plus the string.
  struct Row {
    std::string value;
    std::string shown;
  };
  const std::string ascii200(192, 'x');
  const std::string ascii201(193, 'x');
  // 100 two-byte characters: 200 characters of JSON are more than 200 bytes.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  const Row rows[] = {
      {ascii200, R"({"k":")" + ascii200 + "\"}"},
      {ascii201, (R"({"k":")" + ascii201 + "\"}").substr(0, 200) + "..."},
      {wide, R"({"k":")" + wide.substr(0, 2 * 194) + "..."},
  };
  for (const auto& row : rows) {
    auto prompter =
        std::make_shared<ScriptedConfirmPrompter>(std::deque<std::optional<std::string>>{"y"});
    ToolConfirmer confirmer(false, {}, prompter);
    auto outcome = confirm_call(confirmer, confirm_test_call("c1", "Write", {{"k", row.value}}));
    EXPECT_TRUE(std::holds_alternative<ConfirmAllowed>(outcome));
    ASSERT_EQ(prompter->prompts.size(), 1u);
    EXPECT_EQ(prompter->prompts[0],
              "\n[tool] Write(" + row.shown + ")\nAllow? [y]es / [n]o / [a]lways / [q]uit > ");
  }
}

TEST(ConfirmCallTest, OutcomesOfTheThreeAnswers) {
  auto prompter = std::make_shared<ScriptedConfirmPrompter>(
      std::deque<std::optional<std::string>>{"no", "quit"});
  ToolConfirmer confirmer(false, {}, prompter);

  auto denied =
      confirm_call(confirmer, confirm_test_call("call-7", "ExecCommand", {{"command", "ls"}}));
  ASSERT_TRUE(std::holds_alternative<ConfirmDenied>(denied));
  EXPECT_EQ(std::get<ConfirmDenied>(denied).result,
            (types::ToolResultBlock{"call-7", "Tool execution denied by user", true}));

  auto quit = confirm_call(confirmer, confirm_test_call("call-8", "ExecCommand", {}));
  EXPECT_TRUE(std::holds_alternative<ConfirmQuit>(quit));

  // Only tool calls are confirmed.
  auto text = confirm_call(confirmer, types::TextBlock{"hello"});
  EXPECT_TRUE(std::holds_alternative<ConfirmAllowed>(text));
  EXPECT_EQ(prompter->prompts.size(), 2u);
}

}  // namespace
}  // namespace quro::agent
