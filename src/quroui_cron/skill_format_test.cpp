#include "quroui_cron/skill_format.h"

#include <gtest/gtest.h>

namespace quroui::cron {
namespace {

TEST(CronSkillFormat, NamesAndHashes) {
  EXPECT_EQ(cron_skill_name("abc").value(), "cron-abc");
  EXPECT_EQ(cron_skill_name(".a.b").value(), "cron-.a.b");
  for (const char* bad : {"", "a/b", "a\\b", "a..b"}) {
    ASSERT_FALSE(cron_skill_name(bad).has_value()) << bad;
    EXPECT_EQ(cron_skill_name(bad).error(), std::string("invalid cron job id: ") + bad);
  }
  EXPECT_EQ(content_hash("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(content_hash(" abc\r\n"), "ef09e0f4895a251d");
  EXPECT_EQ(content_hash("a\rb"), content_hash("a\nb"));
  EXPECT_EQ(content_hash("a\r\nb"), content_hash("a\nb"));
}

TEST(CronSkillFormat, ParseAndValidateRefuseWithTheirTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "skill file must start with YAML frontmatter"},
      {"\n---\nname: a\n", "skill file must start with YAML frontmatter"},
      {"--- \nname: a\n---\nb", "skill file must start with YAML frontmatter"},
      {"\xEF\xBB\xBF---\nname: a\n---\nb", "skill file must start with YAML frontmatter"},
      {"---\nname: a\ndescription: d\n", "skill file is missing the closing frontmatter delimiter"},
      {"---\nName: a\n name: b\ndescription: d\n---\nbody", "missing skill name"},
      {"---\nname:\nname: b\ndescription: d\n---\nbody", "missing skill name"},
      {"---\nname: a\n---\nbody", "missing skill description"},
      {"---\nname: skill-name\ndescription: d\n---\n \n", "skill file body cannot be empty"},
      {"---\nname: Your Skill Name here\ndescription: d\n---\nbody",
       "skill name looks like a template placeholder"},
      {"---\nname: a\ndescription: Description of it\n---\nbody",
       "skill description looks like a template placeholder"},
      {"---\nname: a\ndescription: d\n---\n(Full SKILL.md body goes here)",
       "skill body looks like a template placeholder"},
  };
  for (const auto& [text, message] : cases) {
    auto r = validate_skill_content(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  auto parsed = parse_frontmatter("---\r\nname: \"q\"\rdescription:  d \n---\n\n\n  \ntext\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, (ParsedSkillContent{"\"q\"", "d", "  \ntext"}));
  auto valid = validate_skill_content("---\nname: n\ndescription: d\n---\n\n\ntext\n");
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(valid->body, "text");
}

TEST(CronSkillFormat, GeneratesTheFileAroundPlainText) {
  EXPECT_EQ(build_skill_content("n", "  one\n\n two  ", "Say hello", "daily"),
            "---\nname: n\ndescription: one two\n---\n\nThis is a scheduled task: **n**\n"
            "Schedule: daily\n\n## Instructions\n\nYou are executing a scheduled task. Follow the "
            "instructions below directly.\nDo NOT ask clarifying questions \u2014 just execute "
            "the task and produce the result.\n\nSay hello");
  const std::string no_schedule = build_skill_content("n", "d", "b", std::nullopt);
  EXPECT_EQ(no_schedule.find("Schedule:"), std::string::npos);
  EXPECT_TRUE(validate_skill_content(no_schedule).has_value());
}

TEST(CronSkillFormat, PostedTextMustNotBeAPlaceholder) {
  const std::pair<const char*, const char*> cases[] = {
      {" \n\t", "content must not be empty"},
      {"TODO: x", "content appears to be placeholder text"},
      {"\n\n  todo later", "content appears to be placeholder text"},
      {"Your task", "content appears to be placeholder text"},
      {"fill in the blanks", "content appears to be placeholder text"},
      {"todos are fine", nullptr},
      {"yours truly", nullptr},
      {"Say hello", nullptr},
  };
  for (const auto& [text, message] : cases) {
    auto r = validate_skill_body_content(text);
    if (message == nullptr) {
      EXPECT_TRUE(r.has_value()) << text;
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error(), message) << text;
    }
  }
}

}  // namespace
}  // namespace quroui::cron
