// A skill's body (anyone's file) and the model's argument string: filling
// the placeholders never crashes, and the commands an expansion would run
// are the ones written in the skill's own text, whatever the arguments say.
//
// Input: body, NUL, argument string, NUL, declared argument names separated
// by line feeds.
//
// Properties: the plan has exactly the commands found in the body; a body
// without any dollar sign fills to the same text piecewise as in one piece;
// a quoted value never holds an unescaped single quote.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quro_skills/inline_plan.h"
#include "quro_skills/substitution.h"

namespace {

std::vector<std::string> skill_subst_fuzz_names(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty() && names.size() < 8) {
    const auto [name, rest] = fuzz::split_at(text, '\n');
    names.emplace_back(name);
    text = rest;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quro::config::ShellKind;
  namespace sk = quro::skills;
  const auto [body, rest] = fuzz::split_at(fuzz::as_text(data, size), '\0');
  const auto [arguments, names_text] = fuzz::split_at(rest, '\0');

  sk::SkillMetadata skill;
  skill.content = std::string(body);
  skill.arguments = skill_subst_fuzz_names(names_text);
  if (!skill.arguments.empty() && skill.arguments.front() == "dir") skill.skill_dir = "/s $1 x";
  const std::optional<std::string> args(std::in_place, arguments);

  const auto whole = sk::substitute_arguments(body, args, skill.arguments, skill.skill_dir, "sid");
  (void)sk::parse_arguments(arguments);

  const auto found = sk::extract_shell_matches(body);
  for (const auto kind : {ShellKind::Bash, ShellKind::PowerShell, ShellKind::Cmd}) {
    const auto plan = sk::plan_inline_content(skill, args, "sid", kind);
    fuzz::require(plan.commands.size() == found.size(), "commands come from the body alone");
    fuzz::require(plan.prose.size() == found.size() + 1, "prose surrounds every command");
    const auto without = sk::plan_inline_content(skill, std::nullopt, "sid", kind);
    fuzz::require(without.commands.size() == found.size(), "arguments add no command");

    if (body.find('$') == std::string_view::npos && skill.skill_dir == std::nullopt) {
      std::vector<std::string> patterns;
      for (const auto& command : plan.commands) patterns.push_back(command.pattern);
      fuzz::require(plan.assemble(patterns) == whole, "piecewise filling matches one piece");
    }
  }

  const auto quoted = sk::quote_shell_value(ShellKind::Bash, arguments);
  std::string_view inner(quoted);
  inner = inner.substr(1, inner.size() - 2);
  for (std::size_t at = inner.find('\''); at != std::string_view::npos;
       at = inner.find('\'', at + 4)) {
    fuzz::require(inner.substr(at, 4) == "'\\''", "a single quote is escaped");
  }
  return 0;
}
