#include "quro_skills/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro::skills {
namespace {

SkillMetadata listed(std::string name, std::string description,
                     SkillSource source = SkillSource::Project) {
  SkillMetadata skill;
  skill.name = std::move(name);
  skill.description = std::move(description);
  skill.source = source;
  return skill;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SkillPromptTest, DisplayWidths) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"abc", 3},        {"漢字", 4},         {"ｱ", 1},  // halfwidth katakana
      {"Ａ", 2},                                         // fullwidth A
      {"e\u0301", 1},                                    // combining acute
      {"a\tb\x01", 4},                         // control characters count 1 in a whole text
      {"a\r\nb", 3},                           // CR before LF counts 0
      {"a\rb", 3},       {"\u2764\uFE0F", 2},  // heavy heart in emoji presentation
      {"\U0001F600", 2}, {"a\u200Bb", 2},      // zero-width space
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
  EXPECT_EQ(char_display_width(U'\t'), 0u);
  EXPECT_EQ(char_display_width(0x85), 0u);
  EXPECT_EQ(char_display_width(0xA0), 1u);
  EXPECT_EQ(char_display_width(U'漢'), 2u);
}

TEST(SkillPromptTest, DescriptionIsCutAt250Columns) {
  auto skill = listed("s", std::string(250, 'x'));
  EXPECT_EQ(format_skill_description(skill), std::string(250, 'x'));
  skill.description = std::string(251, 'x');
  EXPECT_EQ(format_skill_description(skill), std::string(249, 'x') + "…");
  skill.description = repeat("漢", 200);
  EXPECT_EQ(format_skill_description(skill), repeat("漢", 124) + "…");

  skill.description = "Does it";
  skill.when_to_use = "";
  EXPECT_EQ(format_skill_description(skill), "Does it");
  skill.when_to_use = "when asked";
  EXPECT_EQ(format_skill_description(skill), "Does it - when asked");
}

TEST(SkillPromptTest, Budgets) {
  EXPECT_EQ(format_skills_within_budget({}, std::nullopt), "");
  EXPECT_EQ(format_skills_within_budget({}, 1), "");

  // Two entries of 1000 columns each plus the newline: 2001.
  const std::vector<SkillMetadata> two = {listed("aa", std::string(246, 'x')),
                                          listed("bb", std::string(246, 'y'))};
  // 4 × 250 + newline = 1001 with descriptions of 246 ("- aa: " is 6).
  const std::size_t whole = display_width(format_skills_within_budget(two, std::nullopt));
  ASSERT_EQ(whole, 2 * (6 + 246) + 1);
  // Budget of a window: 1% at four columns per token; exactly enough keeps
  // both whole.
  EXPECT_EQ(format_skills_within_budget(two, 50525).size(), whole);  // 50525*0.04 = 2021
  EXPECT_EQ(format_skills_within_budget(two, 12625),                 // budget 505 = whole
            "- aa: " + std::string(246, 'x') + "\n- bb: " + std::string(246, 'y'));
  // One column short: cut evenly. Remaining 504, fixed 2*(2+4)+1 = 13,
  // allowance (504-13)/2 = 245, cut to 244 columns including "…".
  EXPECT_EQ(format_skills_within_budget(two, 12600),  // budget 504
            "- aa: " + std::string(243, 'x') + "…\n- bb: " + std::string(243, 'y') + "…");
}

TEST(SkillPromptTest, AllowanceFloorAndCompiledInSkills) {
  const SkillMetadata bundled = listed("builtin", std::string(100, 'b'), SkillSource::Bundled);
  const SkillMetadata a = listed("a", std::string(100, 'x'));
  const SkillMetadata c = listed("c", "short");
  // Budget 100 (window 2500): bundled entry 111 + 1 leaves nothing: names only.
  EXPECT_EQ(format_skills_within_budget({a, bundled, c}, 2500),
            "- a\n- builtin: " + std::string(100, 'b') + "\n- c");
  // Allowance exactly 20 (budget 51: fixed 5+5+1 = 11, (51-11)/2 = 20).
  EXPECT_EQ(format_skills_within_budget({a, c}, 1275),
            "- a: " + std::string(18, 'x') + "…\n- c: short");
  // Allowance 19 (budget 49): names only.
  EXPECT_EQ(format_skills_within_budget({a, c}, 1225), "- a\n- c");
  // Only compiled-in skills: listed whole over budget.
  EXPECT_EQ(format_skills_within_budget({bundled}, 1), "- builtin: " + std::string(100, 'b'));
}

TEST(SkillPromptTest, DefaultBudgetIs8000) {
  // 40 skills of 202 columns (+ newlines 39) = 8119 > 8000; 39 fit.
  std::vector<SkillMetadata> skills;
  for (int i = 0; i < 39; ++i)
    skills.push_back(listed("s" + std::to_string(i % 10), std::string(196, 'x')));
  const std::string fits = format_skills_within_budget(skills, std::nullopt);
  EXPECT_EQ(fits.find("…"), std::string::npos);
  EXPECT_EQ(format_skills_within_budget(skills, 200000), fits);
  skills.push_back(listed("s0", std::string(196, 'x')));
  EXPECT_NE(format_skills_within_budget(skills, std::nullopt).find("…"), std::string::npos);
  EXPECT_NE(format_skills_within_budget(skills, 100000),
            format_skills_within_budget(skills, 200000));
}

}  // namespace
}  // namespace quro::skills
