#include "quroui_auth/extract.h"

#include <gtest/gtest.h>

#include "quroui_auth/test_support.h"

namespace quroui::auth {
namespace {

base::http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  base::http::Headers h;
  for (auto [n, v] : list) h.add(n, v);
  return h;
}

TEST(Extract, TokensFromHeadersAndCookies) {
  struct Case {
    base::http::Headers h;
    std::optional<std::string> http;  // extract_token_from_headers
    std::optional<std::string> ws;    // extract_token_from_ws_headers
  };
  const Case cases[] = {
      {headers({{"Authorization", "Bearer abc"}}), "abc", "abc"},
      {headers({{"Authorization", "bearer abc"}, {"Cookie", "quroui-session=c1"}}), "c1", "c1"},
      {headers({{"Authorization", "Bearer "}, {"Cookie", "quroui-session=c1"}}), "c1", "c1"},
      // The bearer token alone decides, even a bad one.
      {headers({{"Authorization", "Bearer bad"}, {"Cookie", "quroui-session=good"}}), "bad", "bad"},
      {headers({{"Cookie", " a=1 ;  quroui-session = tok=en ; b=2"}}), "tok=en", "tok=en"},
      {headers({{"Cookie", "quroui-session=; quroui-session=second"}}), "second", "second"},
      {headers({{"Cookie", "Quroui-Session=x; quroui-sessionx=y; novalue"}}), std::nullopt,
       std::nullopt},
      {headers({{"Sec-WebSocket-Protocol", " tok , chat"}}), std::nullopt, "tok"},
      {headers({{"Sec-WebSocket-Protocol", " , chat"}}), std::nullopt, std::nullopt},
      // Only the first of repeated headers counts; bytes outside printable
      // ASCII make a header unusable.
      {headers({{"Authorization", "Basic x"}, {"Authorization", "Bearer second"}}), std::nullopt,
       std::nullopt},
      {headers({{"Authorization", "Bearer t\x01k"}}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_token_from_headers(c.h), c.http) << base::Json(c.h.fields()).dump();
    EXPECT_EQ(extract_token_from_ws_headers(c.h), c.ws) << base::Json(c.h.fields()).dump();
  }
}

// A page of a sibling port or host may set a cookie of our name with a more
// specific path, which the browser then sends first: every value is a
// candidate, in the order sent.
TEST(Extract, EverySessionCookieIsACandidate) {
  using V = std::vector<std::string>;
  struct Case {
    base::http::Headers h;
    V http;  // extract_tokens_from_headers
    V ws;    // extract_tokens_from_ws_headers
  };
  const Case cases[] = {
      {headers({{"Cookie", "quroui-session=tossed; quroui-session=real"}}), V{"tossed", "real"},
       V{"tossed", "real"}},
      {headers({{"Cookie", "quroui-session=; a=1; quroui-session = x ; quroui-session=y"}}),
       V{"x", "y"}, V{"x", "y"}},
      // A bearer token is the only candidate, as before.
      {headers({{"Authorization", "Bearer b"}, {"Cookie", "quroui-session=c"}}), V{"b"}, V{"b"}},
      // The subprotocol is the socket's last resort, never an extra try.
      {headers({{"Cookie", "quroui-session=c"}, {"Sec-WebSocket-Protocol", "p"}}), V{"c"}, V{"c"}},
      {headers({{"Sec-WebSocket-Protocol", "p, chat"}}), V{}, V{"p"}},
      {headers({{"Cookie", "other=1"}}), V{}, V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_tokens_from_headers(c.h), c.http) << base::Json(c.h.fields()).dump();
    EXPECT_EQ(extract_tokens_from_ws_headers(c.h), c.ws) << base::Json(c.h.fields()).dump();
    EXPECT_EQ(extract_cookie_values(c.h, "quroui-session").empty(),
              !extract_cookie_value(c.h, "quroui-session").has_value());
  }
}

TEST(Extract, ClaimedAddress) {
  struct Case {
    base::http::Headers h;
    const char* ip;
  };
  const Case cases[] = {
      {headers({{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}), "203.0.113.7"},
      {headers({{"X-Forwarded-For", " , 10.0.0.1"}, {"X-Real-IP", " 198.51.100.2 "}}),
       "198.51.100.2"},
      {headers({{"X-Forwarded-For", ""}, {"X-Real-IP", ""}}), "unknown"},
      {headers({}), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_client_ip_from_headers(c.h), c.ip);
}

TEST(Extract, ClientAddressBelievesForwardingOnlyFromALocalProxy) {
  struct Case {
    const char* peer;
    std::vector<std::pair<const char*, const char*>> h;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      // A remote client cannot choose its own bucket.
      {"192.0.2.10", {{"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.10"},
      {"192.0.2.10", {}, "192.0.2.10"},
      {"192.0.2.10", {{"X-Forwarded-For", "10.2.2.1, 203.0.113.7"}}, "192.0.2.10"},
      // Behind a local reverse proxy the address the proxy appended counts
      // (the last entry; the ones before it are the client's own words),
      // once it reads as an address (canonical form).
      {"127.0.0.1", {{"X-Forwarded-For", "10.2.2.1, 203.0.113.7"}}, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.2.2.1,203.0.113.7 "}}, "203.0.113.7"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "10.2.2.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "2001:DB8::0001"}}, "2001:db8::1"},
      {"127.0.0.1", {{"X-Forwarded-For", "junk"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, junk"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "not-an-ip"}}, "127.0.0.1"},
      {"::1", {}, "::1"},
      {"", {{"X-Forwarded-For", "203.0.113.7"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto req = test_support::make_request("GET", "/", {}, c.peer);
    for (auto [n, v] : c.h) req.headers.add(n, v);
    EXPECT_EQ(client_address(req), c.key) << c.peer;
  }
}

}  // namespace
}  // namespace quroui::auth
