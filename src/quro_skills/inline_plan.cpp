#include "quro_skills/inline_plan.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "quro_skills/substitution.h"

namespace quro::skills {

namespace {

// Unicode white space; RE2's \s is ASCII.
#define PLAN_SPACE_CLASS R"([\t\n\x{0B}\f\r \x{85}\p{Z}])"

const RE2& plan_block_pattern() {
  static const RE2 re("(?s)```!" PLAN_SPACE_CLASS "*\\n(.*?)\\n?```");
  return re;
}

const RE2& plan_line_start_pattern() {
  static const RE2 re("(?m)^(!`([^`]+)`)");
  return re;
}

const RE2& plan_after_blank_pattern() {
  static const RE2 re("([ \\t])(!`([^`]+)`)");
  return re;
}

#undef PLAN_SPACE_CLASS

std::size_t plan_offset(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

// Every non-overlapping match of `re`, left to right, turned into a
// ShellMatch from the groups `whole` (the pattern) and `command`.
void plan_collect(std::string_view text, const RE2& re, int whole, int command, bool trim,
                  std::vector<ShellMatch>& out) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups));
  const re2::StringPiece subject(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(subject, pos, text.size(), RE2::UNANCHORED, found.data(), groups)) {
    const auto& pattern = found[static_cast<std::size_t>(whole)];
    const auto& cmd = found[static_cast<std::size_t>(command)];
    ShellMatch match;
    match.pattern.assign(pattern.data(), pattern.size());
    const std::string_view raw(cmd.data(), cmd.size());
    match.command = std::string(trim ? base::trim_unicode(raw) : raw);
    match.start = plan_offset(text, pattern);
    match.end = match.start + pattern.size();
    out.push_back(std::move(match));
    const std::size_t match_end = plan_offset(text, found[0]) + found[0].size();
    pos = match_end > pos ? match_end : pos + 1;
  }
}

// A character that `text` does not hold, to mark inserted values while the
// placeholder passes run (private-use planes, so real text rarely has one).
std::optional<std::string> plan_free_marker(std::string_view text) {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}};
  for (const auto& [first, last] : ranges) {
    for (char32_t cp = first; cp <= last; ++cp) {
      std::string marker;
      base::utf8_append(marker, cp);
      if (text.find(marker) == std::string_view::npos) return marker;
    }
  }
  return std::nullopt;
}

// Fills the placeholders of a command text with quoted values. Each value is
// first inserted as a numbered marker, so later passes cannot read a value
// (or its quotes) as a placeholder; the markers become the quoted values at
// the end. Without a free marker the text stays unfilled.
std::string plan_fill_command(std::string_view text, const PlaceholderFiller& filler,
                              config::ShellKind kind, bool& changed) {
  changed = false;
  const auto marker = plan_free_marker(text);
  if (!marker) return std::string(text);
  std::vector<std::string> inserted;
  const std::string marked = filler.fill(
      text,
      [&](const std::string& value) {
        inserted.push_back(value);
        return *marker + std::to_string(inserted.size() - 1) + *marker;
      },
      changed);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = marked.find(*marker, pos);
    if (open == std::string::npos) break;
    const auto digits = open + marker->size();
    const auto close = marked.find(*marker, digits);
    std::size_t index = 0;
    std::from_chars(marked.data() + digits, marked.data() + close, index);
    out.append(marked, pos, open - pos);
    out += quote_shell_value(kind, inserted.at(index));
    pos = close + marker->size();
  }
  out.append(marked, pos, std::string::npos);
  return out;
}

std::string plan_fill_prose(std::string_view text, const PlaceholderFiller& filler, bool& changed) {
  return filler.fill(
      text, [](const std::string& value) { return value; }, changed);
}

}  // namespace

std::vector<ShellMatch> extract_shell_matches(std::string_view text) {
  std::vector<ShellMatch> blocks;
  plan_collect(text, plan_block_pattern(), 0, 1, true, blocks);
  std::vector<ShellMatch> inline_forms;
  plan_collect(text, plan_line_start_pattern(), 1, 2, false, inline_forms);
  plan_collect(text, plan_after_blank_pattern(), 2, 3, false, inline_forms);

  std::vector<ShellMatch> all = blocks;
  for (auto& form : inline_forms) {
    const bool in_block = std::any_of(blocks.begin(), blocks.end(), [&](const ShellMatch& block) {
      return form.start < block.end && form.end > block.start;
    });
    if (!in_block) all.push_back(std::move(form));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const ShellMatch& a, const ShellMatch& b) { return a.start < b.start; });
  std::vector<ShellMatch> kept;
  for (auto& match : all) {
    if (!kept.empty() && match.start < kept.back().end) continue;
    kept.push_back(std::move(match));
  }
  return kept;
}

std::string quote_shell_value(config::ShellKind kind, std::string_view value) {
  std::string out;
  switch (kind) {
    case config::ShellKind::Bash:
    case config::ShellKind::Zsh:
    case config::ShellKind::Sh:
      out = "'";
      for (const char c : value) {
        if (c == '\0') continue;
        if (c == '\'') {
          out += "'\\''";
        } else {
          out.push_back(c);
        }
      }
      out += "'";
      return out;
    case config::ShellKind::PowerShell: {
      // PowerShell also ends a single-quoted string at the typographic
      // single quotes; doubling any of them keeps it literal.
      static constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
      out = "'";
      std::size_t pos = 0;
      while (pos < value.size()) {
        if (value[pos] == '\0') {
          ++pos;
          continue;
        }
        bool doubled = false;
        for (const auto quote : kQuotes) {
          if (value.substr(pos).starts_with(quote)) {
            out.append(quote).append(quote);
            pos += quote.size();
            doubled = true;
            break;
          }
        }
        if (!doubled) out.push_back(value[pos++]);
      }
      out += "'";
      return out;
    }
    case config::ShellKind::Cmd:
      out = "\"";
      for (const char c : value) {
        if (c == '\0' || c == '"' || c == '%' || c == '\r' || c == '\n') continue;
        out.push_back(c);
      }
      out += "\"";
      return out;
  }
  return out;
}

std::string normalize_path_separators(std::string_view dir) { return std::string(dir); }

std::string InlinePlan::assemble(const std::vector<std::string>& outputs) const {
  std::string text = prose.front();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    text += outputs.at(i);
    text += prose.at(i + 1);
  }
  text += arguments_line;
  return text;
}

InlinePlan plan_inline_content(const SkillMetadata& skill,
                               const std::optional<std::string>& arguments,
                               const std::optional<std::string>& session_id,
                               config::ShellKind kind) {
  const PlaceholderFiller filler({arguments, skill.arguments, skill.skill_dir, session_id});
  std::string header;
  if (skill.skill_dir) {
    header =
        "Base directory for this skill: " + normalize_path_separators(*skill.skill_dir) + "\n\n";
  }
  InlinePlan plan;
  bool any_changed = false;
  bool changed = false;
  if (skill.loaded_from == SkillLoadedFrom::Mcp) {
    plan.prose.push_back(plan_fill_prose(header + skill.content, filler, changed));
    plan.arguments_line = arguments_line(arguments, changed);
    return plan;
  }

  const std::string_view content = skill.content;
  const auto matches = extract_shell_matches(content);
  std::size_t prose_start = 0;
  for (std::size_t i = 0; i <= matches.size(); ++i) {
    const std::size_t prose_end = i < matches.size() ? matches[i].start : content.size();
    std::string piece(content.substr(prose_start, prose_end - prose_start));
    if (i == 0) piece.insert(0, header);
    plan.prose.push_back(plan_fill_prose(piece, filler, changed));
    any_changed = any_changed || changed;
    if (i == matches.size()) break;
    PlannedCommand command;
    command.pattern = plan_fill_command(matches[i].pattern, filler, kind, changed);
    any_changed = any_changed || changed;
    command.command = plan_fill_command(matches[i].command, filler, kind, changed);
    plan.commands.push_back(std::move(command));
    prose_start = matches[i].end;
  }
  plan.arguments_line = arguments_line(arguments, any_changed);
  return plan;
}

}  // namespace quro::skills
