#include "base/json_extent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace base {
namespace {

constexpr JsonStep kExtraOfCreate[] = {{"extra", 6}};
constexpr JsonStep kExtraOfClone[] = {{"conversation", 0}, {"extra", 6}};

// The compact text of a value, as it would be stored.
std::size_t stored_size(std::string_view json) { return dump_compact(Json::parse(json)).size(); }

TEST(CompactSizeAt, CountsTheStoredTextOfTheValueAtThePath) {
  struct Case {
    const char* name;
    std::string text;
    std::span<const JsonStep> path;
    std::size_t expected;
  };
  const std::string nested = R"({"a": [1, -2, 3.5, true, null, "x\ny"], "b": {"c": {}}, "d": []})";
  const Case cases[] = {
      {"object member, white space dropped", R"({"type":"acp", "extra" : )" + nested + "}",
       kExtraOfCreate, stored_size(nested)},
      {"array form", R"(["acp",null,null,null,null,null,)" + nested + "]", kExtraOfCreate,
       stored_size(nested)},
      {"nested record", R"({"conversation":{"extra":"\u00e9\"q"}})", kExtraOfClone,
       stored_size(R"("\u00e9\"q")")},
      {"nested array form", R"([["acp",1,2,3,4,5,{"k":[]}]])", kExtraOfClone, 8},
      {"scalar value", R"({"extra":12345})", kExtraOfCreate, 5},
      {"escaped key names the member", R"({"\u0065xtra":[1,2]})", kExtraOfCreate, 5},
      {"repeated key counts twice", R"({"extra":[1],"extra":[22]})", kExtraOfCreate, 3 + 4},
      {"same name deeper is not the member", R"({"name":{"extra":[1,2,3]},"extra":0})",
       kExtraOfCreate, 1},
      {"other index of the array form", R"(["acp",{"extra":[1]},[2]])", kExtraOfCreate, 0},
      {"missing member", R"({"type":"acp"})", kExtraOfCreate, 0},
      {"not JSON before the member", R"({"type":)", kExtraOfCreate, 0},
      {"root is the value", R"( [ 1 , {"a" : "b"} ] )", {}, 13},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_size_at(c.text, c.path, 1u << 20), c.expected) << c.name;
  }
}

// A member over the limit is seen as such without reading the rest, which
// may even be broken.
TEST(CompactSizeAt, StopsOncePastTheLimit) {
  std::string body = R"({"extra":{)";
  for (int i = 0; i < 10000; ++i) body += "\"k" + std::to_string(i) + "\":0,";
  body += "oops";
  const std::size_t limit = 4096;
  const std::size_t counted = compact_size_at(body, kExtraOfCreate, limit);
  EXPECT_GT(counted, limit);
  EXPECT_LT(counted, limit + 64);

  std::string fits = R"({"extra":"abc"})";
  EXPECT_EQ(compact_size_at(fits, kExtraOfCreate, 5), 5u);
  EXPECT_EQ(compact_size_at(fits, kExtraOfCreate, 4), 5u);
}

TEST(CompactSizeAt, RefusesNestingBeyondTheParserLimit) {
  const std::string deep = R"({"extra":)" + std::string(100000, '[');
  EXPECT_LE(compact_size_at(deep, kExtraOfCreate, 1u << 20),
            static_cast<std::size_t>(kMaxJsonDepth));
}

}  // namespace
}  // namespace base
