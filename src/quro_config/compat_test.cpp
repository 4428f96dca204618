#include "quro_config/compat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro::config {
namespace {

using base::Json;
using Strings = std::vector<std::string>;

TEST(ProviderCompatTest, OpenAiDefaults) {
  const ProviderCompat c = ProviderCompat::openai_defaults();
  EXPECT_EQ(c.max_tokens_field, "max_tokens");
  EXPECT_EQ(c.merge_assistant_messages, true);
  EXPECT_EQ(c.clean_orphan_tool_calls, true);
  EXPECT_EQ(c.dedup_tool_results, true);
  EXPECT_FALSE(c.ensure_alternation);
  EXPECT_FALSE(c.merge_same_role);
  EXPECT_FALSE(c.sanitize_schema);
  EXPECT_FALSE(c.strip_patterns);
  EXPECT_EQ(c.auto_tool_id, true);
  EXPECT_FALSE(c.api_path);
  EXPECT_EQ(c.supports_thinking, false);
  EXPECT_EQ(c.supports_effort, true);
  EXPECT_EQ(c.effort_levels, (Strings{"low", "medium", "high"}));
}

TEST(ProviderCompatTest, MergeLetsEverySetOverlayFieldWin) {
  const ProviderCompat base = ProviderCompat::openai_defaults();

  ProviderCompat thinking;
  thinking.supports_thinking = true;
  ProviderCompat expected = base;
  expected.supports_thinking = true;
  EXPECT_EQ(ProviderCompat::merge(base, thinking), expected);

  // A set list replaces the base list whole; an off flag beats an on one.
  ProviderCompat overlay;
  overlay.effort_levels = Strings{"high"};
  overlay.dedup_tool_results = false;
  overlay.strip_patterns = Strings{};
  overlay.api_path = "/chat";
  const ProviderCompat merged = ProviderCompat::merge(base, overlay);
  EXPECT_EQ(merged.effort_levels, Strings{"high"});
  EXPECT_EQ(merged.dedup_tool_results, false);
  EXPECT_EQ(merged.strip_patterns, Strings{});
  EXPECT_EQ(merged.api_path, "/chat");
  EXPECT_EQ(merged.max_tokens_field, "max_tokens");
  // Unset in both stays unset.
  EXPECT_FALSE(merged.ensure_alternation);
  EXPECT_FALSE(merged.sanitize_schema);

  // Every one of the thirteen fields is carried by the overlay.
  ProviderCompat all;
  all.max_tokens_field = "max_completion_tokens";
  all.merge_assistant_messages = false;
  all.clean_orphan_tool_calls = false;
  all.dedup_tool_results = false;
  all.ensure_alternation = false;
  all.merge_same_role = false;
  all.sanitize_schema = false;
  all.strip_patterns = Strings{"x"};
  all.auto_tool_id = false;
  all.api_path = "/p";
  all.supports_thinking = true;
  all.supports_effort = false;
  all.effort_levels = Strings{};
  EXPECT_EQ(ProviderCompat::merge(base, all), all);
  EXPECT_EQ(ProviderCompat::merge(all, ProviderCompat{}), all);
}

TEST(SanitizeJsonSchemaTest, Cases) {
  struct Case {
    const char* name;
    const char* schema;
    const char* want;
  };
  for (
      const Case& t : std::vector<Case>{
          {"object schema keeps its shape, additionalProperties gone at every depth",
           R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"object",
               "additionalProperties":true},"b":{"anyOf":[{"type":"object","additionalProperties":false},
               {"type":"string"}]}}})",
           R"({"type":"object","properties":{"a":{"type":"object"},"b":{"anyOf":[{"type":"object"},
               {"type":"string"}]}}})"},
          {"string schema is wrapped", R"({"type":"string"})",
           R"({"type":"object","properties":{"value":{"type":"string"}},"required":["value"]})"},
          {"schema without type is wrapped", R"({"description":"d"})",
           R"({"type":"object","properties":{"value":{"description":"d"}},"required":["value"]})"},
          {"true is wrapped", "true",
           R"({"type":"object","properties":{"value":true},"required":["value"]})"},
          {"non-string type is wrapped", R"({"type":1})",
           R"({"type":"object","properties":{"value":{"type":1}},"required":["value"]})"},
          {"nullable object is wrapped, then its type normalised", R"({"type":["object","null"]})",
           R"({"type":"object","properties":{"value":{"type":"object"}},"required":["value"]})"},
          {"type arrays", R"({"type":"object","properties":{
               "a":{"type":["string","null"]},"b":{"type":["null"]},
               "c":{"type":["string","integer"]},"d":{"type":["integer","null","null"]},
               "e":{"type":[]}}})",
           R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":["null"]},
               "c":{"type":["string","integer"]},"d":{"type":"integer"},"e":{"type":[]}}})"},
          {"a property named additionalProperties goes too",
           R"({"type":"object","properties":{"additionalProperties":{"type":"string"},"x":{"type":"string"}}})",
           R"({"type":"object","properties":{"x":{"type":"string"}}})"},
      }) {
    const Json schema = Json::parse(t.schema);
    const Json before = schema;
    EXPECT_EQ(sanitize_json_schema(schema), Json::parse(t.want)) << t.name;
    EXPECT_EQ(schema, before) << t.name;
  }
}

TEST(SanitizeJsonSchemaTest, WrapperIsWrittenInKeyOrder) {
  EXPECT_EQ(base::dump_compact(sanitize_json_schema(Json::parse(R"({"type":"string"})"))),
            R"({"properties":{"value":{"type":"string"}},"required":["value"],"type":"object"})");
}

}  // namespace
}  // namespace quro::config
