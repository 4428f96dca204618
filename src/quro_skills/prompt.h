// The skills listing of the system prompt: one line per skill, "- name:
// description" (or "- name"), fitted to a budget of display columns that
// grows with the model's context window (1% of it at four columns per
// token; 8000 without a window). When over budget, descriptions of skills
// that are not compiled in are cut evenly, and dropped when fewer than 20
// columns would remain each; compiled-in skills keep their lines whole.
//
// Widths are terminal columns by East Asian width (ICU): wide and
// fullwidth characters 2, combining marks and other zero-width characters 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quro_skills/types.h"

namespace quro::skills {

// Display width of a whole text: characters up to U+00A0 count 1 (control
// characters too; "\r\n" counts 1), later ones by their East Asian width;
// an emoji followed by U+FE0F counts 2.
std::size_t display_width(std::string_view text);

// Width of one character while cutting: 0 for control characters, 1 for
// printable ASCII, East Asian width from U+00A0 on.
std::size_t char_display_width(char32_t cp);

// "description - when_to_use" (or the description alone), cut to at most 250
// columns with "…".
std::string format_skill_description(const SkillMetadata& skill);

std::string format_skills_within_budget(const std::vector<SkillMetadata>& skills,
                                        std::optional<std::uint64_t> context_window_tokens);

}  // namespace quro::skills
