// The pure half of a skill's inline expansion: finding the shell commands a
// skill body embeds and filling the placeholders around and inside them.
// Running the commands is shell.h's job.
//
// Commands are found in the skill's own text before any argument is filled
// in, so text that arrives as an argument can never become a command, and
// the "ARGUMENTS: ..." line is never searched. A placeholder inside a found
// command is filled with its value quoted for the shell that runs it, and
// inserted values are never read again as placeholders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quro_config/shell.h"
#include "quro_skills/types.h"

namespace quro::skills {

// One embedded command: a fenced block opened by "```!" and a line feed, or
// "!`command`" at a line start or after a blank.
struct ShellMatch {
  // The exact text that is replaced (the whole block, or the exclamation
  // mark and the back-quoted command without the blank before it).
  std::string pattern;
  // What runs: a block's lines trimmed, an inline command untrimmed.
  std::string command;
  // Byte offsets of `pattern` in the searched text, end exclusive.
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const ShellMatch&, const ShellMatch&) = default;
};

// The embedded commands of `text`, sorted by start, without overlaps. An
// inline form that overlaps a block belongs to the block; an inline form in
// the middle of a word is no command.
std::vector<ShellMatch> extract_shell_matches(std::string_view text);

// `value` as one literal word of `kind`'s syntax. POSIX shells and
// PowerShell get a single-quoted string (with every quote character
// escaped), so nothing in it is expanded. cmd has no quoting that stops
// "%VAR%" expansion: its double-quoted form leaves out double quotes,
// percent signs and line breaks of the value. NUL bytes are left out for
// every kind.
std::string quote_shell_value(config::ShellKind kind, std::string_view value);

// The directory text written in the expansion's header (unchanged).
std::string normalize_path_separators(std::string_view dir);

// A found command with its placeholders filled.
struct PlannedCommand {
  // The pattern as it stands in the body, filled (named in error texts).
  std::string pattern;
  // The command that runs, filled.
  std::string command;
};

// An expansion before anything runs: the filled text between the commands,
// the commands, and the ARGUMENTS line that ends the text (often empty).
struct InlinePlan {
  // One more piece than there are commands.
  std::vector<std::string> prose;
  std::vector<PlannedCommand> commands;
  std::string arguments_line;

  // The text with each command replaced by the output of the same index
  // (`outputs` holds one text per command).
  std::string assemble(const std::vector<std::string>& outputs) const;
};

// Builds the plan of `skill`: the header "Base directory for this skill:
// <dir>" when it has a directory, its body, placeholders filled. A skill
// loaded from an MCP resource has no commands: its whole text is filled as
// prose. `kind` is the shell that will run the commands.
InlinePlan plan_inline_content(const SkillMetadata& skill,
                               const std::optional<std::string>& arguments,
                               const std::optional<std::string>& session_id,
                               config::ShellKind kind);

}  // namespace quro::skills
