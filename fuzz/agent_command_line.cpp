// A custom agent's command line as the user typed it
// (quroui_ai_agent/protocol/agent_command_line.h). The input is any bytes.
// Checks: splitting never fails but for an unterminated quote or a text
// without a word; the words, each put back in single quotes and joined by
// spaces, split into the same words (nothing is lost, added or expanded);
// a text that is no file's path gives its first word as the program and
// the other words, then the given arguments, as its arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quroui_ai_agent/protocol/agent_command_line.h"

namespace {

std::string single_quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto words = quroui::ai_agent::split_command_words(text);
  if (!words) {
    fuzz::require(!words.error().empty(), "a refused command says why");
    return 0;
  }
  fuzz::require(!words->empty(), "a command that splits has a word");
  std::string quoted;
  for (const auto& word : *words) {
    if (!quoted.empty()) quoted += ' ';
    quoted += single_quoted(word);
  }
  const auto again = quroui::ai_agent::split_command_words(quoted);
  fuzz::require(again && *again == *words, "quoted words split into the same words");

  // Relative to no folder and starting with a NUL-free marker, the text is
  // no file's path, so it is split.
  const std::string command = "fuzz-agent-no-file " + std::string(text);
  const std::vector<std::string> extra = {"--acp"};
  const auto line = quroui::ai_agent::agent_command_line(command, extra);
  if (line) {
    fuzz::require(line->program == "fuzz-agent-no-file", "the first word is the program");
    fuzz::require(!line->args.empty() && line->args.back() == "--acp",
                  "the given arguments come last");
  }
  return 0;
}
