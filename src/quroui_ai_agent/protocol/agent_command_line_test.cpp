#include "quroui_ai_agent/protocol/agent_command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandWords, SplitsAsAShellDoesWithoutExpandingAnything) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"my-agent --acp", {"my-agent", "--acp"}},
      {"  npx\t-y  some-agent\n", {"npx", "-y", "some-agent"}},
      {"'/opt/My Agents/agent' --acp", {"/opt/My Agents/agent", "--acp"}},
      {"\"/opt/My Agents/agent\" --acp", {"/opt/My Agents/agent", "--acp"}},
      {"/opt/My\\ Agents/agent", {"/opt/My Agents/agent"}},
      // Quotes join with what touches them; an empty pair is a word.
      {"a'b c'\"d e\"f ''", {"ab cd ef", ""}},
      // Single quotes keep backslashes; double quotes escape only $ ` " \.
      {R"('a\b' "c\d" "e\"f" "g\\h" "\$x")", {R"(a\b)", R"(c\d)", "e\"f", R"(g\h)", "$x"}},
      // A backslash outside quotes keeps any next character; before a line
      // break it joins the lines.
      {"a\\'b c\\\\d e\\\nf", {"a'b", "c\\d", "ef"}},
      // Nothing is expanded or run: variables, tildes, globs, substitutions
      // and operators are characters of their words.
      {"agent $HOME ~ *.js $(id) `id` ; rm -rf / && x | y > out",
       {"agent", "$HOME", "~", "*.js", "$(id)", "`id`", ";", "rm", "-rf", "/", "&&", "x", "|", "y",
        ">", "out"}},
      // A trailing backslash escapes nothing.
      {"agent\\", {"agent\\"}},
      // Only ASCII white space separates words; other spaces are part of a
      // name.
      {"agent\u00a0one two", {"agent\u00a0one", "two"}},
  };
  for (const auto& c : cases) {
    const auto got = split_command_words(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.words) << c.text;
  }
}

TEST(SplitCommandWords, RefusesUnterminatedQuotesAndEmptyCommands) {
  const std::pair<std::string, std::string> cases[] = {
      {"'my agent --acp", "the command has an unterminated single quote"},
      {"\"my agent --acp", "the command has an unterminated double quote"},
      {"\"a\\\"", "the command has an unterminated double quote"},
      {"", "the command holds no program"},
      {" \t\n", "the command holds no program"},
  };
  for (const auto& [text, error] : cases) {
    const auto got = split_command_words(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
}

TEST(AgentCommandLine, AnExistingFileIsTheProgramAsItIsAnythingElseIsSplit) {
  testkit::TempDir dir{"agent_command_line"};
  const auto folder = dir.path() / "My Agents";
  std::filesystem::create_directories(folder);
  const std::string program = (folder / "agent").string();
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);

  struct Case {
    std::string command;
    Words args;
    AgentCommandLine line;
  };
  const Case cases[] = {
      {program, {"--acp"}, {program, {"--acp"}}},
      {"  " + program + "  ", {}, {program, {}}},
      {"'" + program + "' --verbose", {"--acp"}, {program, {"--verbose", "--acp"}}},
      {"npx -y some-agent", {"--acp"}, {"npx", {"-y", "some-agent", "--acp"}}},
      // A folder, or a path that does not exist, is split like any text.
      {folder.string(), {}, {(dir.path() / "My").string(), {"Agents"}}},
      {program + " --acp", {}, {(dir.path() / "My").string(), {"Agents/agent", "--acp"}}},
  };
  for (const auto& c : cases) {
    const auto got = agent_command_line(c.command, c.args);
    ASSERT_TRUE(got) << c.command << ": " << got.error();
    EXPECT_EQ(*got, c.line) << c.command;
  }
  EXPECT_EQ(agent_command_line("'' --acp").error(), "the command's program is an empty word");
  EXPECT_EQ(agent_command_line("'unclosed").error(),
            "the command has an unterminated single quote");
}

}  // namespace
}  // namespace quroui::ai_agent
