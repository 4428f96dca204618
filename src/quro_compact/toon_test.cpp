#include "quro_compact/toon.h"

#include <gtest/gtest.h>

#include <string>

#include "quro_compact/compact.h"

namespace quro::compact {
namespace {

using base::Json;

TEST(ToonTest, EncodesUniformRecords) {
  EXPECT_EQ(compact_output_toon(R"([{"a":1,"b":"x"},{"a":2,"b":"y,z"}])"),
            "[2]{a,b}:\n  1,x\n  2,\"y,z\"");
  // Fields follow the keys' byte order, whatever order they were given in.
  EXPECT_EQ(compact_output_toon(R"([{"b":"x","a":null}])"), "[1]{a,b}:\n  null,x");
  EXPECT_EQ(compact_output_toon(R"([{"a":"","b":true},{"b":false,"a":-1.5}])"),
            "[2]{a,b}:\n  ,true\n  -1.5,false");
}

TEST(ToonTest, LeavesWhatDoesNotQualify) {
  const char* unchanged[] = {
      "[1,2,3]",
      R"([{"a":1},{"b":1}])",
      R"([{"a":1},{"a":1,"b":2}])",
      R"([{"a":1,"b":2},{"a":1}])",
      R"([{"a":[1]}])",
      R"([{"a":1},{"a":{"b":2}}])",
      R"([{"a":1},5])",
      "[]",
      "[{}]",
      "not json",
      // The first bracket opens a log prefix: no later bracket is tried.
      R"([INFO] rows: [{"a":1}])",
      // Brackets inside strings are counted: the candidate ends inside one.
      R"(rows [{"a":"]"}] end)",
      R"(rows [{"a":1})",
      "",
  };
  for (const std::string text : unchanged) {
    EXPECT_EQ(try_toon_encode(text), text);
  }
}

TEST(ToonTest, KeepsTheTextAroundTheArray) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"  Found:\n[{\"a\":1},{\"a\":2}]\nDone.  \n", "Found:\n[2]{a}:\n  1\n  2\nDone."},
      {R"(x [{"a":[1]}] [3])", R"(x [{"a":[1]}] [3])"},
      {R"(x [{"a":1},{"a":2}] [3])", "x [2]{a}:\n  1\n  2 [3]"},
      // A text that starts with the array but goes on after it.
      {R"([{"a":1}] and more)", "[1]{a}:\n  1 and more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(try_toon_encode(c.input), c.expected) << c.input;
  }
}

TEST(ToonTest, FormatsValues) {
  struct Case {
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-7, "-7"},
      {2.5, "2.5"},
      {1.0, "1.0"},
      {"", ""},
      {"a:b\\c", "a:b\\c"},
      {"a,b", "\"a,b\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_toon_value(c.value), c.expected) << c.value.dump();
  }
}

TEST(ToonTest, EncodeArrayOnParsedValues) {
  EXPECT_EQ(toon_encode_array(Json::parse(R"([{"id":1,"name":"a b"}])")),
            std::optional<std::string>("[1]{id,name}:\n  1,a b"));
  EXPECT_EQ(toon_encode_array(Json::parse(R"({"id":1})")), std::nullopt);
  EXPECT_EQ(toon_encode_array(Json::parse("[[1]]")), std::nullopt);
}

}  // namespace
}  // namespace quro::compact
