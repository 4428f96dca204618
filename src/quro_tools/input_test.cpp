#include "quro_tools/input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quro::tools {
namespace {

// One member value and what each reader makes of it.
struct InputReaderCase {
  const char* name;
  base::Json value;
  std::optional<std::string> text;
  std::optional<std::int64_t> integer;
  std::optional<std::uint64_t> unsigned_value;
  std::optional<bool> boolean;
};

TEST(ToolInputTest, EachReaderTakesOnlyItsOwnJsonType) {
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  const InputReaderCase cases[] = {
      {"string", "5", "5", std::nullopt, std::nullopt, std::nullopt},
      {"empty string", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"positive integer", 5, std::nullopt, 5, 5u, std::nullopt},
      {"zero", 0, std::nullopt, 0, 0u, std::nullopt},
      {"negative integer", -5, std::nullopt, -5, std::nullopt, std::nullopt},
      // An integer written with a fraction or exponent part is a float.
      {"float", 5.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"u64 max", kU64Max, std::nullopt, std::nullopt, kU64Max, std::nullopt},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), std::nullopt,
       std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt},
      {"true", true, std::nullopt, std::nullopt, std::nullopt, true},
      {"false", false, std::nullopt, std::nullopt, std::nullopt, false},
      {"null", nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"array", {1, 2}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Json input = {{"k", c.value}};
    const std::string* text = input_text(input, "k");
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text);
    EXPECT_EQ(input_integer(input, "k"), c.integer);
    EXPECT_EQ(input_unsigned(input, "k"), c.unsigned_value);
    EXPECT_EQ(input_bool(input, "k"), c.boolean);
  }
}

TEST(ToolInputTest, MissingKeysAndNonObjectInputsReadAsAbsent) {
  const base::Json inputs[] = {
      base::Json::object(), nullptr, "k", base::Json::array({"k"}), {{"K", "upper"}}};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(input_text(input, "k"), nullptr);
    EXPECT_EQ(input_integer(input, "k"), std::nullopt);
    EXPECT_EQ(input_unsigned(input, "k"), std::nullopt);
    EXPECT_EQ(input_bool(input, "k"), std::nullopt);
  }
}

TEST(ToolInputTest, MissingParameterAndSchemaShape) {
  EXPECT_EQ(missing_parameter("file_path"), "Missing required parameter: file_path");
  const base::Json schema =
      tool_schema({{"zeta", "boolean", "Z"}, {"alpha", "string", "A"}}, {"zeta", "alpha"});
  // Keys in byte order at every level; "required" keeps the given order.
  EXPECT_EQ(base::dump_compact(schema),
            R"({"properties":{"alpha":{"description":"A","type":"string"},)"
            R"("zeta":{"description":"Z","type":"boolean"}},"required":["zeta","alpha"],)"
            R"("type":"object"})");
  EXPECT_EQ(base::dump_compact(tool_schema({}, {})),
            R"({"properties":{},"required":[],"type":"object"})");
}

TEST(TruncateUtf8Test, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string want;
  };
  const std::string a_e = "a\xC3\xA9";      // "a" and a two-byte "é"
  const std::string euro = "\xE2\x82\xAC";  // a three-byte "€"
  const std::string face =
      "x\xF0\x9F\x98\x80"
      "y";  // a four-byte emoji inside
  const Case cases[] = {
      {a_e, 2, "a"},    {a_e, 3, a_e},         {a_e, 0, ""},   {a_e, 1, "a"},
      {a_e, 100, a_e},  {"abc", 3, "abc"},  // exactly max_bytes: whole
      {"abc", 2, "ab"}, {euro, 1, ""},      // stepping back to position 0 gives nothing
      {euro, 2, ""},    {euro + "z", 3, euro}, {face, 3, "x"}, {face, 5, "x\xF0\x9F\x98\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_utf8(c.text, c.max_bytes), c.want) << c.text << " at " << c.max_bytes;
  }
}

}  // namespace
}  // namespace quro::tools
