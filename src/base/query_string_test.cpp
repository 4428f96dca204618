#include "base/query_string.h"

#include <gtest/gtest.h>

#include "base/http_response.h"

namespace fixture_query {

enum class Order { Asc, Desc };
constexpr auto json_enum(base::Tag<Order>) {
  return base::enumeration<Order>("Order", {{Order::Asc, "asc"}, {Order::Desc, "desc"}});
}

struct Query {
  std::string keyword;
  std::optional<std::uint32_t> page;
  std::optional<bool> pinned;
  std::optional<std::string> cursor;
  std::optional<Order> order;
  std::int32_t offset = -1;
};
constexpr auto json_record(base::Tag<Query>) {
  using R = Query;
  return base::record<R>("Query", base::field("keyword", &R::keyword),
                         base::optional("page", &R::page), base::optional("pinned", &R::pinned),
                         base::optional("cursor", &R::cursor), base::optional("order", &R::order),
                         base::with_default("offset", &R::offset));
}

}  // namespace fixture_query

namespace base {
namespace {

using fixture_query::Query;

TEST(QueryString, FailuresCarryTheReaderTexts) {
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      {"", "missing field `keyword`"},
      {"page=1", "missing field `keyword`"},
      {"keyword=a&page=", "cannot parse integer from empty string"},
      {"keyword=a&page=-1", "invalid digit found in string"},
      {"keyword=a&page=1.5", "invalid digit found in string"},
      {"keyword=a&page=+", "invalid digit found in string"},
      {"keyword=a&page=4294967296", "number too large to fit in target type"},
      {"keyword=a&offset=-2147483649", "number too small to fit in target type"},
      {"keyword=a&pinned=1", "provided string was not `true` or `false`"},
      {"keyword=a&pinned=TRUE", "provided string was not `true` or `false`"},
      {"keyword=a&page=1&page=2", "duplicate field `page`"},
      {"keyword=a&order=DESC", "unknown variant `DESC`, expected `asc` or `desc`"},
      // The first failure in the text wins.
      {"page=x&page=1", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = read_query<Query>(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message, c.message) << c.query;
  }
}

TEST(QueryString, ValuesAreDecodedAndTyped) {
  auto r = read_query<Query>("keyword=a+b%20c%2B&page=%2B7&pinned=true&cursor=&x=1&x=2&offset=-3");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->keyword, "a b c+");
  EXPECT_EQ(r->page, 7u);
  EXPECT_EQ(r->pinned, true);
  EXPECT_EQ(r->cursor, "");  // present and empty is a value, not absent
  EXPECT_EQ(r->offset, -3);
  EXPECT_FALSE(r->order.has_value());

  auto zero = read_query<Query>("keyword=%20&page=0&&order=desc");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->keyword, " ");
  EXPECT_EQ(zero->page, 0u);
  EXPECT_EQ(zero->order, fixture_query::Order::Desc);
  EXPECT_EQ(zero->offset, -1);
}

TEST(QueryString, DecodingKeepsStrayPercentAndReplacesBadUtf8) {
  EXPECT_EQ(form_decode("100%"), "100%");
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(form_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");
  auto pairs = parse_form("a&b=1=2&&=v");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", ""}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "1=2"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"", "v"}));
}

TEST(QueryString, RejectionIsPlainText400) {
  auto r = read_query<Query>("");
  ASSERT_FALSE(r);
  HttpResponse resp = query_rejection(r.error());
  EXPECT_EQ(resp.status, 400u);
  EXPECT_EQ(resp.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.body, "Failed to deserialize query string: missing field `keyword`");
}

}  // namespace
}  // namespace base
