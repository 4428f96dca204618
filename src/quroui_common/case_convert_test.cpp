#include "quroui_common/case_convert.h"

#include <gtest/gtest.h>

namespace quroui::common {
namespace {

TEST(CamelToSnake, ConvertsOnlyAsciiCapitals) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"camelCase", "camel_case"},
      {"userID", "user_id"},
      {"XMLParser", "xml_parser"},
      {"getURLValue", "get_url_value"},
      {"mcp2Server", "mcp2_server"},
      {"ABC", "abc"},
      {"Foo", "foo"},
      {"already_snake", "already_snake"},
      {"_Private", "_private"},
      {"a-B", "a-b"},
      {"a B", "a b"},
      {"a_B", "a_b"},
      {"", ""},
      {"A", "a"},
      {"aB", "a_b"},
      {"ABc", "a_bc"},  // capital before capital+lowercase starts a word
      {"AB1", "ab1"},   // capital followed by a digit: no break
      {"sessionIdV2", "session_id_v2"},
      {"\xC3\x89"
       "a",
       "\xC3\x89"
       "a"},                       // Éa: non-ASCII capital untouched
      {"a\xC3\x89", "a\xC3\x89"},  // aÉ
      {"\xC3\xA9"
       "B",
       "\xC3\xA9"
       "b"},                       // éB: non-ASCII before gives no underscore
      {"A\xC3\xA9", "a\xC3\xA9"},  // Aé
      {"\xC3\x89"
       "Ab",
       "\xC3\x89"
       "ab"},
      {"\xFF"
       "Ab",
       "\xFF"
       "ab"},  // stray byte passes through
  };
  for (const auto& c : cases) {
    EXPECT_EQ(camel_to_snake(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(NormalizeKeys, ConvertsKeysAtEveryDepthButNotValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"sessionId":"s","_meta":{"clientName":"x","innerKey":{"deepKey":1}}})",
       R"({"_meta":{"clientName":"x","innerKey":{"deepKey":1}},"session_id":"s"})"},
      {R"({"userId":1,"user_id":2})", R"({"user_id":2})"},
      {R"({"user_id":2,"userId":1})", R"({"user_id":2})"},  // written order does not matter
      {R"({"aB":1,"a_b":2,"a_B":3})", R"({"a_b":2})"},      // "a_b" sorts last of the three
      {R"([{"fooBar":1},{"bazQux":[{"innerKey":"camelValue"}]}])",
       R"([{"foo_bar":1},{"baz_qux":[{"inner_key":"camelValue"}]}])"},
      {R"({"outerKey":{"middleKey":{"innerKey":null}}})",
       R"({"outer_key":{"middle_key":{"inner_key":null}}})"},
      {R"({"_Meta":{"aB":1},"_meta":{"cD":2}})", R"({"_meta":{"cD":2}})"},
      {R"({"items":[1,"camelCase",true,null]})", R"({"items":[1,"camelCase",true,null]})"},
      // Objects whose own keys need no change still have their children's
      // converted, and a "_meta" among them is left alone.
      {R"({"tool_call":{"callId":"c","_meta":{"keepMe":1}},"data":[{"innerKey":1}]})",
       R"({"data":[{"inner_key":1}],"tool_call":{"_meta":{"keepMe":1},"call_id":"c"}})"},
      {R"({"plain":{"_meta":{"keepMe":1},"deep":{"lastKey":2}}})",
       R"({"plain":{"_meta":{"keepMe":1},"deep":{"last_key":2}}})"},
      {R"("camelCase")", R"("camelCase")"},
      {"42", "42"},
      {"null", "null"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    base::Json value = base::Json::parse(c.in);
    normalize_keys_to_snake_case(value);
    EXPECT_EQ(value, base::Json::parse(c.out)) << c.in << " gave " << value.dump();
  }
}

TEST(NormalizeKeys, MetaNestedInsideConvertedObjectIsKept) {
  base::Json value = base::Json::parse(R"({"outerKey":{"_meta":{"keepMe":1},"dropCase":2}})");
  normalize_keys_to_snake_case(value);
  EXPECT_EQ(value, base::Json::parse(R"({"outer_key":{"_meta":{"keepMe":1},"drop_case":2}})"));
}

}  // namespace
}  // namespace quroui::common
