// The program and arguments of an agent command as a user registers it: a
// command line typed as one text, or a program and a list of arguments.
//
//   auto line = agent_command_line("'/opt/My Agents/agent' --acp", {"--verbose"});
//   // line->program == "/opt/My Agents/agent", line->args == {"--acp", "--verbose"}
//
// The text is split into words as a POSIX shell splits them, and nothing
// else a shell does happens: no variable, tilde, glob or command
// expansion, no redirection or operator; "$HOME", "*" and ";" are plain
// characters of the word they stand in. Words are separated by spaces,
// tabs and line breaks; in a word, a backslash keeps the next character
// as it is (a backslash before a line break removes both); single quotes
// keep everything up to the next single quote; in double quotes a
// backslash escapes only $ ` " \ and a line break, and stays otherwise.
//
// A command that names an existing file as a whole, spaces included, is
// that file, so that a program path picked in a file dialog ("/Users/me/My
// Agents/agent") needs no quoting.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::ai_agent {

struct AgentCommandLine {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const AgentCommandLine&, const AgentCommandLine&) = default;
};

// The words of `text` as described above; an error naming what is wrong
// for an unterminated quote or a text holding no word.
std::expected<std::vector<std::string>, std::string> split_command_words(std::string_view text);

// `command` (trimmed of white space) as program and leading arguments,
// followed by `args` as they are: the command itself when it names an
// existing file, else its words. Errors as split_command_words.
std::expected<AgentCommandLine, std::string> agent_command_line(
    std::string_view command, const std::vector<std::string>& args = {});

}  // namespace quroui::ai_agent
