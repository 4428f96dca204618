#include "quro_skills/frontmatter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing.h"

namespace quro::skills {
namespace {

using Strings = std::vector<std::string>;

SkillMetadata skill_of(const std::string& text) {
  const ParsedMarkdown parsed = parse_frontmatter(text);
  return parse_skill_fields(parsed, parsed.body, "demo", SkillSource::Project,
                            SkillLoadedFrom::Skills, "/skills/demo");
}

// An empty record as a skill without front matter gets it, for comparing
// "all fields absent".
SkillMetadata no_frontmatter(const std::string& body) {
  ParsedMarkdown parsed{{}, body};
  return parse_skill_fields(parsed, body, "demo", SkillSource::Project, SkillLoadedFrom::Skills,
                            "/skills/demo");
}

struct FrontmatterCase {
  const char* label;
  std::string text;
  // Warnings logged: 0 (read at once), 1 (read after repair), 2 (empty).
  std::size_t warnings;
  std::function<void(const SkillMetadata&)> check;
};

TEST(FrontmatterTest, EdgeLines) {
  const std::vector<FrontmatterCase> cases = {
      {"no opening line", "name: x\n---\nbody\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m, no_frontmatter("name: x\n---\nbody\n")); }},
      {"no closing line", "---\nname: x\nbody\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m, no_frontmatter("---\nname: x\nbody\n")); }},
      {"empty front matter fails both passes", "---\n---\nbody text\n", 2,
       [](const SkillMetadata& m) { EXPECT_EQ(m, no_frontmatter("body text\n")); }},
      {"closing line with trailing space does not close", "---\nname: x\n--- \nb\n", 0,
       [](const SkillMetadata& m) { EXPECT_FALSE(m.display_name); }},
      {"four hyphens do not close", "---\nname: x\n----\nb\n", 0,
       [](const SkillMetadata& m) { EXPECT_FALSE(m.display_name); }},
      {"CRLF delimiters", "---\r\nname: x\r\n---\r\nbody\r\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.display_name, "x");
         EXPECT_EQ(m.content, "body\r\n");
       }},
      {"closing line ends the text", "---\nname: x\n---", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.display_name, "x");
         EXPECT_EQ(m.content, "");
       }},
      {"flow sequence then text is repaired", "---\ndescription: [beta] notes\n---\n", 1,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.description, "[beta] notes");
         EXPECT_TRUE(m.description_from_frontmatter);
       }},
      {"bracket inside a plain scalar", "---\ndescription: Fix [beta] notes\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.description, "Fix [beta] notes"); }},
      {"flow list of tools", "---\nallowed-tools: [Read, Grep]\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.allowed_tools, (Strings{"Read", "Grep"}));
       }},
      {"flow list repaired into a string",
       "---\nallowed-tools: [Read, Grep]\ndescription: a: b: [x] y\nname: @me\n---\n", 1,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.allowed_tools, (Strings{"[Read", "Grep]"}));
         EXPECT_EQ(m.display_name, "@me");
       }},
      {"duplicate key", "---\nname: x\nname: y\ndescription: d\n---\n", 2,
       [](const SkillMetadata& m) { EXPECT_EQ(m, no_frontmatter("")); }},
      {"number as StringOrVec", "---\nallowed-tools: 5\n---\n", 2,
       [](const SkillMetadata& m) { EXPECT_TRUE(m.allowed_tools.empty()); }},
      {"user-invocable TRUE", "---\nuser-invocable: TRUE\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_TRUE(m.user_invocable); }},
      {"user-invocable quoted yes", "---\nuser-invocable: 'yes'\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_FALSE(m.user_invocable); }},
      {"user-invocable quoted tRuE",
       "---\nuser-invocable: 'tRuE'\nhide-from-slash-command-tool: true\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_TRUE(m.user_invocable);
         EXPECT_TRUE(m.hide_from_slash_command_tool);
       }},
      {"user-invocable null", "---\nuser-invocable:\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_TRUE(m.user_invocable); }},
      {"user-invocable number", "---\nuser-invocable: 1\n---\n", 2,
       [](const SkillMetadata& m) { EXPECT_TRUE(m.user_invocable); }},
      {"effort High", "---\neffort: High\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, EffortLevel::High); }},
      {"effort full lower-casing", "---\neffort: MAXİMUM\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, std::nullopt); }},
      {"effort normal", "---\neffort: NORMAL\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, EffortLevel::Medium); }},
      {"effort 0", "---\neffort: 0\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, EffortLevel::Low); }},
      {"effort 7", "---\neffort: 7\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, EffortLevel::Max); }},
      {"effort -1", "---\neffort: -1\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, EffortLevel::Max); }},
      {"effort quoted 2", "---\neffort: '2'\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, std::nullopt); }},
      {"effort with spaces", "---\neffort: ' high'\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, std::nullopt); }},
      {"effort float", "---\neffort: 1.5\nname: n\n---\n", 2,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.effort, std::nullopt);
         EXPECT_FALSE(m.display_name);
       }},
      {"effort above i64", "---\neffort: 9223372036854775808\n---\n", 2,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, std::nullopt); }},
      {"effort boolean", "---\neffort: true\n---\n", 2,
       [](const SkillMetadata& m) { EXPECT_EQ(m.effort, std::nullopt); }},
      {"model inherit", "---\nmodel: inherit\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.model, std::nullopt); }},
      {"model Inherit", "---\nmodel: Inherit\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.model, "Inherit"); }},
      {"model empty quoted", "---\nmodel: ''\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_EQ(m.model, ""); }},
      {"context Fork", "---\ncontext: Fork\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_FALSE(m.fork_context); }},
      {"context fork", "---\ncontext: fork\n---\n", 0,
       [](const SkillMetadata& m) { EXPECT_TRUE(m.fork_context); }},
      {"description from body", "---\nname: x\n---\n# Title\n\n  First line.  \nSecond\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.description, "First line.");
         EXPECT_FALSE(m.description_from_frontmatter);
       }},
      {"description of spaces", "---\ndescription: '\u3000 '\n---\n# T\n\u00a0Body\u00a0\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.description, "Body");
         EXPECT_FALSE(m.description_from_frontmatter);
       }},
      {"description trimmed", "---\ndescription: \"\\u00a0 Does it \"\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.description, "Does it");
         EXPECT_TRUE(m.description_from_frontmatter);
       }},
      {"string keys take scalars as written", "---\nversion: 1.10\nmodel: true\nagent: ~\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.version, "1.10");
         EXPECT_EQ(m.model, "true");
         EXPECT_EQ(m.agent, std::nullopt);
       }},
      {"string key with a list", "---\nversion: [1]\n---\n", 1,
       [](const SkillMetadata& m) { EXPECT_EQ(m.version, "[1]"); }},
      {"comma-split tools", "---\nallowed-tools: Read, Grep ,, Bash\narguments: Read Grep\n---\n",
       0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.allowed_tools, (Strings{"Read", "Grep", "Bash"}));
         EXPECT_EQ(m.arguments, (Strings{"Read Grep"}));
       }},
      {"list items as written", "---\narguments:\n  - ' a '\n  - ''\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.arguments, (Strings{" a ", ""}));
       }},
      {"list with a number", "---\narguments:\n  - a\n  - 1\n---\n", 2,
       [](const SkillMetadata& m) { EXPECT_TRUE(m.arguments.empty()); }},
      {"paths string", "---\npaths: src/{a,b}/*.rs, lib/**\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.paths, (Strings{"src/a/*.rs", "src/b/*.rs", "lib/**"}));
       }},
      {"paths quoted", "---\npaths: '{a,b},c'\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.paths, (Strings{"a", "b", "c"}));
       }},
      {"paths list with empty item", "---\npaths:\n  - ''\n  - x{1,2}\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.paths, (Strings{"", "x1", "x2"}));
       }},
      {"unknown keys ignored",
       "---\nName: big\nallowed_tools: 5\nextra:\n  deep: [1, {a: b}]\nname: x\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.display_name, "x");
         EXPECT_TRUE(m.allowed_tools.empty());
       }},
      {"type list repaired", "---\ntype: [a]\nname: x\n---\n", 1,
       [](const SkillMetadata& m) { EXPECT_EQ(m.display_name, "x"); }},
      {"hooks to JSON",
       "---\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      timeout: 5\n      on: true\n      "
       "x: ~\n---\n",
       0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.hooks,
                   base::Json::parse(
                       R"({"PreToolUse":[{"matcher":"Bash","timeout":5,"on":true,"x":null}]})"));
       }},
      {"hooks with a list key dropped", "---\nhooks:\n  ? [a]\n  : 1\nname: x\n---\n", 0,
       [](const SkillMetadata& m) {
         EXPECT_EQ(m.hooks, std::nullopt);
         EXPECT_EQ(m.display_name, "x");
       }},
      {"two documents", "---\nname: x\n...\n---\n", 0,
       [](const SkillMetadata& m) {
         // The second "---" closes the front matter; "name: x\n..." is one document.
         EXPECT_EQ(m.display_name, "x");
       }},
      {"a lone comma ends", "---\nname: x\n,\n---\nb", 2,
       [](const SkillMetadata& m) { EXPECT_EQ(m, no_frontmatter("b")); }},
      {"top-level list", "---\n- a\n---\n", 2,
       [](const SkillMetadata& m) { EXPECT_EQ(m, no_frontmatter("")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::testing::LogCapture logs;
    const SkillMetadata meta = skill_of(c.text);
    const auto first = logs.with_message("frontmatter first-pass parse failed");
    const auto second = logs.with_message("frontmatter second-pass parse failed, returning empty");
    EXPECT_EQ(first.size() + second.size(), c.warnings) << logs.all_text();
    if (c.warnings >= 1 && !first.empty()) {
      EXPECT_TRUE(first[0].fields.contains("error"));
      EXPECT_EQ(first[0].target, "quro_skills::frontmatter");
    }
    c.check(meta);
  }
}

// The messages of the typed keys, as the warnings show them.
TEST(FrontmatterTest, ReaderMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name: x\nname: y\n", "duplicate field `name`"},
      {"allowed-tools: 5\n", "data did not match any variant of untagged enum StringOrVec"},
      {"paths: [a, true]\n", "data did not match any variant of untagged enum StringOrVec"},
      {"user-invocable: [x]\n", "data did not match any variant of untagged enum BoolOrString"},
      {"effort: 1.5\n", "data did not match any variant of untagged enum StringOrNumber"},
      {"effort: False\n", "data did not match any variant of untagged enum StringOrNumber"},
  };
  for (const auto& [yaml, message] : cases) {
    auto read = read_frontmatter_yaml(yaml);
    ASSERT_FALSE(read) << yaml;
    EXPECT_EQ(read.error(), message) << yaml;
  }
  EXPECT_FALSE(read_frontmatter_yaml(""));
  EXPECT_FALSE(read_frontmatter_yaml("# only a comment\n"));
  EXPECT_FALSE(read_frontmatter_yaml("a: 1\n---\nb: 2\n"));
  EXPECT_FALSE(read_frontmatter_yaml("just text\n"));
  EXPECT_FALSE(read_frontmatter_yaml("type:\n  - a\n"));
  // Integers of every core-schema spelling count as numbers.
  EXPECT_EQ(read_frontmatter_yaml("effort: 0x2\n")->effort, StringOrNumber(std::int64_t{2}));
  EXPECT_EQ(read_frontmatter_yaml("effort: \"0x2\"\n")->effort, StringOrNumber("0x2"));
}

TEST(FrontmatterTest, LineRepair) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [x] y", "a: \"[x] y\""},
      {"a: say \"hi\" \\ !", "a: \"say \\\"hi\\\" \\\\ !\""},
      {"  nested: [x]", "  nested: [x]"},
      {"\tnested: @x", "\tnested: @x"},
      {"a: 'quoted @'", "a: 'quoted @'"},
      {"a: plain", "a: plain"},
      {"a:@b", "a:@b"},
      {"a: x\r\nb: %y\r\n", "a: x\nb: \"%y\"\n"},
      {"a: x\n", "a: x\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repair_frontmatter_yaml(in), out) << in;
}

TEST(FrontmatterTest, BodyAndYamlSplit) {
  // The line feed before the closing line is not part of the YAML; a
  // carriage return before it is.
  auto parsed = parse_frontmatter("---\nname: a\r\n---\nrest\n---\nmore");
  EXPECT_EQ(parsed.frontmatter.name, "a");
  EXPECT_EQ(parsed.body, "rest\n---\nmore");
}

TEST(FrontmatterTest, RecordCarriesCallerValues) {
  const ParsedMarkdown parsed = parse_frontmatter("---\nname: Pretty\n---\nhello");
  const SkillMetadata meta = parse_skill_fields(parsed, parsed.body, "ns:skill", SkillSource::Mcp,
                                                SkillLoadedFrom::Mcp, std::nullopt);
  EXPECT_EQ(meta.name, "ns:skill");
  EXPECT_EQ(meta.display_name, "Pretty");
  EXPECT_EQ(meta.source, SkillSource::Mcp);
  EXPECT_EQ(meta.loaded_from, SkillLoadedFrom::Mcp);
  EXPECT_EQ(meta.skill_dir, std::nullopt);
  EXPECT_EQ(meta.content, "hello");
  EXPECT_EQ(meta.content_length, 5u);
  EXPECT_EQ(meta.description, "hello");
}

TEST(FrontmatterTest, ExpandBraces) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"src/{a,b}/*.{ts,tsx}", {"src/a/*.ts", "src/a/*.tsx", "src/b/*.ts", "src/b/*.tsx"}},
      {"a{}b", {"ab"}},
      {"{a,{b,c}}", {"a}", "b", "c}"}},
      {"x{y", {"x{y"}},
      {"x}y{", {"x}y{"}},
      {"{a,}", {"a", ""}},
      {"plain", {"plain"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_braces(in), out) << in;
}

TEST(FrontmatterTest, ExpandBracesStopsAtItsCap) {
  // 2^12 = 4096 patterns would result; the first ones are kept in order.
  std::string pattern;
  for (int i = 0; i < 12; ++i) pattern += "{0,1}";
  const auto out = expand_braces(pattern);
  ASSERT_EQ(out.size(), kMaxBracePatterns);
  EXPECT_EQ(out.front(), "000000000000");
  EXPECT_EQ(out[1], "000000000001");
  EXPECT_EQ(out.back(), "001111111111");

  // A long run of groups stops on the byte budget and still gives a pattern.
  std::string wide(200000, 'x');
  for (int i = 0; i < 5000; ++i) wide += "{}";
  EXPECT_FALSE(expand_braces(wide).empty());

  // The paths of one skill are capped the same way.
  const auto meta = skill_of("---\npaths: " + pattern + ", tail\n---\n");
  EXPECT_EQ(meta.paths.size(), kMaxBracePatterns);
}

}  // namespace
}  // namespace quro::skills
