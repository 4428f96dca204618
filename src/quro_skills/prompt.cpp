#include "quro_skills/prompt.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace quro::skills {
namespace {

constexpr std::size_t kDescriptionMaxWidth = 250;
constexpr std::size_t kMinAllowance = 20;
constexpr std::uint64_t kDefaultBudget = 8000;
constexpr std::string_view kEllipsis = "\u2026";

// The East Asian width of a character from U+00A0 on.
std::size_t prompt_wide_width(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (cp == 0xAD) return 1;  // soft hyphen is shown
  const int8_t type = u_charType(c);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  if (cp == 0x200B || (cp >= 0x1160 && cp <= 0x11FF) ||
      u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR)) {
    return 0;
  }
  const int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

// The kept prefix of `text` whose running character width stays below
// `limit`, followed by "…".
std::string prompt_cut(std::string_view text, std::size_t limit) {
  std::size_t sum = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto cp = base::utf8_decode(text, next);
    sum += cp ? char_display_width(*cp) : 1;
    if (sum >= limit) break;
    pos = next;
  }
  std::string out(text.substr(0, pos));
  out += kEllipsis;
  return out;
}

std::string prompt_join(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += entries[i];
  }
  return out;
}

std::string prompt_entry(std::string_view name, std::string_view description) {
  std::string out = "- ";
  out += name;
  out += ": ";
  out += description;
  return out;
}

}  // namespace

std::size_t char_display_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  return prompt_wide_width(cp);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  std::optional<char32_t> previous;
  while (pos < text.size()) {
    const auto cp = base::utf8_decode(text, pos);
    if (!cp) {
      width += 1;
      previous.reset();
      continue;
    }
    if (*cp <= 0xA0) {
      // "\r\n" counts as one column.
      if (!(*cp == '\r' && pos < text.size() && text[pos] == '\n')) width += 1;
    } else if (*cp == 0xFE0F && previous &&
               u_hasBinaryProperty(static_cast<UChar32>(*previous), UCHAR_EMOJI) &&
               prompt_wide_width(*previous) == 1) {
      // Emoji presentation: a text-style emoji followed by VS16 is wide.
      width += 1;
    } else {
      width += prompt_wide_width(*cp);
    }
    previous = cp;
  }
  return width;
}

std::string format_skill_description(const SkillMetadata& skill) {
  std::string text = skill.description;
  if (skill.when_to_use && !skill.when_to_use->empty()) {
    text += " - ";
    text += *skill.when_to_use;
  }
  if (display_width(text) <= kDescriptionMaxWidth) return text;
  return prompt_cut(text, kDescriptionMaxWidth);
}

std::string format_skills_within_budget(const std::vector<SkillMetadata>& skills,
                                        std::optional<std::uint64_t> context_window_tokens) {
  if (skills.empty()) return {};
  std::vector<std::string> descriptions;
  std::vector<std::string> full;
  descriptions.reserve(skills.size());
  full.reserve(skills.size());
  for (const auto& skill : skills) {
    descriptions.push_back(format_skill_description(skill));
    full.push_back(prompt_entry(skill.name, descriptions.back()));
  }

  const std::uint64_t budget =
      context_window_tokens
          ? static_cast<std::uint64_t>(static_cast<double>(*context_window_tokens) * 4.0 * 0.01)
          : kDefaultBudget;
  std::uint64_t needed = skills.size() - 1;
  for (const auto& entry : full) needed += display_width(entry);
  if (needed <= budget) return prompt_join(full);

  std::uint64_t kept_whole = 0;
  std::uint64_t fixed = 0;
  std::uint64_t cut_count = 0;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (skills[i].source == SkillSource::Bundled) {
      kept_whole += display_width(full[i]) + 1;
    } else {
      fixed += display_width(skills[i].name) + 4;
      ++cut_count;
    }
  }
  if (cut_count == 0) return prompt_join(full);
  fixed += cut_count - 1;
  const std::uint64_t remaining = budget > kept_whole ? budget - kept_whole : 0;
  const std::uint64_t allowance = (remaining > fixed ? remaining - fixed : 0) / cut_count;

  std::vector<std::string> entries;
  entries.reserve(skills.size());
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (skills[i].source == SkillSource::Bundled) {
      entries.push_back(full[i]);
    } else if (allowance >= kMinAllowance) {
      const std::string& description = descriptions[i];
      entries.push_back(prompt_entry(skills[i].name, display_width(description) <= allowance
                                                         ? description
                                                         : prompt_cut(description, allowance - 1)));
    } else {
      entries.push_back("- " + skills[i].name);
    }
  }
  return prompt_join(entries);
}

}  // namespace quro::skills
