// The slash commands and their registry.
#include "quro_agent/commands/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quro_agent/compact/prompt.h"
#include "quro_agent/engine.h"
#include "quro_agent/fakes/recording_sink.h"
#include "quro_agent/fakes/scripted_provider.h"

namespace quro::agent {
namespace {

using fakes::ScriptedReply;
using types::Message;
using types::Role;

// A user message of one text block, without timestamp.
Message command_test_user(std::string text) { return {Role::User, {types::TextBlock{text}}, {}}; }

std::vector<Message> command_test_history(std::size_t n) {
  std::vector<Message> history;
  for (std::size_t i = 0; i < n; ++i) {
    history.push_back({i % 2 == 0 ? Role::User : Role::Assistant,
                       {types::TextBlock{"m" + std::to_string(i)}},
                       {}});
  }
  return history;
}

// What the engine lends a command, owned by the test.
struct CommandTestBench {
  std::vector<Message> messages;
  CompactState state;
  config::CompactConfig config;
  std::shared_ptr<fakes::ScriptedProvider> provider = std::make_shared<fakes::ScriptedProvider>();
  fakes::RecordingSink sink;
  CommandRegistry registry = default_registry();

  // Finds `word` in the registry and runs it with `args`.
  std::expected<bool, CommandError> run(std::string_view word, std::string args = "") {
    SlashCommand* command = registry.find(word);
    EXPECT_NE(command, nullptr) << word;
    if (command == nullptr) return std::unexpected(CommandError{"no such command"});
    CommandContext context{messages, state, config, provider, "cmd-model", sink, registry};
    return base::testing::run_task(command->execute(context, std::move(args)));
  }
};

TEST(CommandRegistry, DefaultCommandsInOrder) {
  const CommandRegistry registry = default_registry();
  struct Row {
    std::string name;
    std::vector<std::string> aliases;
    std::string description;
  };
  const std::vector<Row> expected = {
      {"compact", {}, "Compress conversation context"},
      {"clear", {}, "Clear conversation history"},
      {"help", {}, "List available commands"},
      {"quit", {"exit"}, "Exit the REPL"},
  };
  ASSERT_EQ(registry.commands().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(registry.commands()[i]->name(), expected[i].name);
    EXPECT_EQ(registry.commands()[i]->aliases(), expected[i].aliases);
    EXPECT_EQ(registry.commands()[i]->description(), expected[i].description);
  }
}

TEST(CommandRegistry, FindByExactNameOrAlias) {
  const CommandRegistry registry = default_registry();
  struct Row {
    std::string word;
    const char* found;  // null: none
  };
  const Row rows[] = {
      {"compact", "compact"}, {"clear", "clear"}, {"help", "help"},    {"quit", "quit"},
      {"exit", "quit"},       {"Quit", nullptr},  {"EXIT", nullptr},   {"", nullptr},
      {"/help", nullptr},     {"help ", nullptr}, {"compac", nullptr},
  };
  for (const auto& row : rows) {
    SlashCommand* command = registry.find(row.word);
    if (row.found == nullptr) {
      EXPECT_EQ(command, nullptr) << row.word;
    } else {
      ASSERT_NE(command, nullptr) << row.word;
      EXPECT_EQ(command->name(), row.found);
    }
  }
}

class CommandTestNamed final : public SlashCommand {
 public:
  CommandTestNamed(std::string name, std::vector<std::string> aliases)
      : name_(std::move(name)), aliases_(std::move(aliases)) {}
  std::string name() const override { return name_; }
  std::vector<std::string> aliases() const override { return aliases_; }
  std::string description() const override { return "d-" + name_; }
  base::Task<std::expected<bool, CommandError>> execute(CommandContext&, std::string) override {
    co_return false;
  }

 private:
  std::string name_;
  std::vector<std::string> aliases_;
};

// Each command is asked for its name and its aliases before the next one.
TEST(CommandRegistry, AnEarlierAliasWinsOverALaterName) {
  CommandRegistry registry;
  registry.add(std::make_unique<CommandTestNamed>("first", std::vector<std::string>{"x"}));
  registry.add(std::make_unique<CommandTestNamed>("x", std::vector<std::string>{}));
  ASSERT_NE(registry.find("x"), nullptr);
  EXPECT_EQ(registry.find("x")->name(), "first");
}

TEST(SlashCommands, HelpListsCommandsSortedByName) {
  CommandTestBench bench;
  auto outcome = bench.run("help", "ignored");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(bench.sink.lines(),
            (std::vector<std::string>{"info:Available commands:\n"
                                      "  /clear — Clear conversation history\n"
                                      "  /compact — Compress conversation context\n"
                                      "  /help — List available commands\n"
                                      "  /quit — Exit the REPL"}));

  // Byte order: upper case before lower case; equal names keep their order.
  bench.registry.add(std::make_unique<CommandTestNamed>("Zed", std::vector<std::string>{}));
  bench.registry.add(std::make_unique<CommandTestNamed>("clear", std::vector<std::string>{}));
  CommandTestBench fresh;
  fresh.registry = std::move(bench.registry);
  ASSERT_TRUE(fresh.run("help").has_value());
  EXPECT_EQ(fresh.sink.lines(),
            (std::vector<std::string>{"info:Available commands:\n"
                                      "  /Zed — d-Zed\n"
                                      "  /clear — Clear conversation history\n"
                                      "  /clear — d-clear\n"
                                      "  /compact — Compress conversation context\n"
                                      "  /help — List available commands\n"
                                      "  /quit — Exit the REPL"}));
}

TEST(SlashCommands, ClearEmptiesHistoryAndCounters) {
  for (std::size_t size : {0u, 5u}) {
    CommandTestBench bench;
    bench.messages = command_test_history(size);
    bench.state = {120000, 2};
    auto outcome = bench.run("clear");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(bench.messages.empty());
    EXPECT_EQ(bench.state.last_input_tokens, 0u);
    EXPECT_EQ(bench.state.consecutive_failures, 0u);
    EXPECT_EQ(bench.sink.lines(), (std::vector<std::string>{"info:Conversation cleared"}));
  }
}

TEST(SlashCommands, QuitAndExitAskToLeave) {
  for (const char* word : {"quit", "exit"}) {
    CommandTestBench bench;
    bench.messages = command_test_history(3);
    auto outcome = bench.run(word);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(bench.messages.size(), 3u);
    EXPECT_TRUE(bench.sink.lines().empty());
  }
}

TEST(SlashCommands, CompactOnAShortHistoryDoesNothing) {
  for (std::size_t size : {0u, 2u}) {
    CommandTestBench bench;
    bench.messages = command_test_history(size);
    const auto before = bench.messages;
    auto outcome = bench.run("compact");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(bench.sink.lines(), (std::vector<std::string>{"info:Context is already compact"}));
    EXPECT_EQ(bench.messages, before);
    EXPECT_EQ(bench.provider->request_count(), 0u);
  }
}

TEST(SlashCommands, CompactRewritesTheMarkerAsManual) {
  CommandTestBench bench;
  bench.messages = command_test_history(4);
  // Tripped breaker: the manual path resets it and still compacts.
  bench.state = {48999, 3};
  bench.provider->push(ScriptedReply::text("<analysis>a</analysis><summary>S</summary>"));

  auto outcome = bench.run("compact", "some arguments");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
  EXPECT_EQ(
      bench.sink.lines(),
      (std::vector<std::string>{"info:Context compacted: 48k → compact (4 messages summarized)"}));
  EXPECT_EQ(bench.state.consecutive_failures, 0u);
  ASSERT_EQ(bench.provider->request_count(), 1u);
  EXPECT_EQ(bench.provider->requests()[0].model, "cmd-model");
  EXPECT_EQ(bench.provider->requests()[0].messages.size(), 5u);

  ASSERT_EQ(bench.messages.size(), 2u);
  EXPECT_EQ(bench.messages[0],
            command_test_user("[Conversation compacted]\n"
                              R"({"trigger":"manual","pre_compact_tokens":48999,)"
                              R"("messages_summarized":4})"));
  EXPECT_EQ(bench.messages[1], command_test_user(build_summary_content("Summary:\nS", true)));
}

TEST(SlashCommands, CompactFailureIsReportedAndKeepsTheHistory) {
  struct Row {
    const char* name;
    std::optional<ScriptedReply> reply;
    std::uint32_t max_failures;
    std::string error;
    std::uint32_t failures_after;
  };
  const std::vector<Row> rows = {
      {"provider error", ScriptedReply::failure(providers::ProviderError::api(529, "overloaded")),
       3, "error:Compact failed: LLM provider error: API error 529: overloaded", 1},
      {"empty answer", ScriptedReply::text("  "), 3,
       "error:Compact failed: Empty response from LLM", 1},
      {"breaker with max_failures 0", std::nullopt, 0,
       "error:Compact failed: Circuit breaker tripped after 0 consecutive failures", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CommandTestBench bench;
    bench.messages = command_test_history(6);
    bench.state = {7000, 2};
    bench.config.max_failures = row.max_failures;
    if (row.reply) bench.provider->push(*row.reply);
    const auto before = bench.messages;

    auto outcome = bench.run("compact");
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(bench.sink.lines(), (std::vector<std::string>{row.error}));
    EXPECT_EQ(bench.messages, before);
    EXPECT_EQ(bench.state.consecutive_failures, row.failures_after);
  }
}

}  // namespace
}  // namespace quro::agent
