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

// Peer x headers x named proxies -> the address the limits count.
TEST(Extract, ClientAddressBelievesForwardingOnlyFromNamedProxies) {
  using namespace std::string_literals;
  using Proxies = std::vector<std::string>;
  const Proxies loopback_proxy = {"127.0.0.1"};
  // A chain: the nearest proxy on loopback, the one in front of it at
  // 192.0.2.4.
  const Proxies chain = {"127.0.0.1", "192.0.2.4"};
  struct Case {
    const char* peer;
    std::vector<std::pair<const char*, std::string>> h;
    Proxies proxies;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      // No proxy named: every peer, loopback included, is its own client
      // whatever it claims (a local program, or a page reached through DNS
      // rebinding, writes these headers at will).
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}, {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "203.0.113.7"}}, {}, "127.0.0.1"},
      {"::1", {{"X-Forwarded-For", "10.2.2.1, 203.0.113.7"}}, {}, "::1"},
      {"192.0.2.10", {{"X-Forwarded-For", "203.0.113.7"}}, {}, "192.0.2.10"},
      {"192.0.2.10", {}, {}, "192.0.2.10"},
      // A peer that is not a named proxy, even beside one on loopback, and
      // even when its headers name only proxies.
      {"127.0.0.2", {{"X-Forwarded-For", "203.0.113.7"}}, loopback_proxy, "127.0.0.2"},
      {"::1", {{"X-Forwarded-For", "203.0.113.7"}}, loopback_proxy, "::1"},
      {"192.0.2.10", {{"X-Real-IP", "203.0.113.7"}}, loopback_proxy, "192.0.2.10"},
      {"192.0.2.10", {{"X-Forwarded-For", "198.51.100.2, 192.0.2.4"}}, chain, "192.0.2.10"},
      // Behind one named proxy the address it appended counts (the last
      // entry; the ones before it are the client's own words), in its
      // canonical form.
      {"127.0.0.1", {{"X-Forwarded-For", "10.2.2.1, 203.0.113.7"}}, loopback_proxy, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "10.2.2.1,203.0.113.7 "}}, loopback_proxy, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", " , \t203.0.113.7"}}, loopback_proxy, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "2001:DB8::0001"}}, loopback_proxy, "2001:db8::1"},
      // Bytes outside ASCII in the client's entry leave the appended one
      // usable; in the entry that counts they leave only the proxy.
      {"127.0.0.1",
       {{"X-Forwarded-For", "caf\xc3\xa9, 203.0.113.7"}},
       loopback_proxy,
       "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "\xff\x01, 203.0.113.7"}}, loopback_proxy, "203.0.113.7"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "10.2.2.1, 203.0.113.7\xc3\xa9"}, {"X-Real-IP", "10.3.3.1"}},
       loopback_proxy,
       "127.0.0.1"},
      // An entry that is no address, where the walk reaches it, counts as
      // the nearest named proxy: never as X-Real-IP or an entry further
      // left, which the client chose.
      {"127.0.0.1",
       {{"X-Forwarded-For", "junk"}, {"X-Real-IP", "198.51.100.2"}},
       loopback_proxy,
       "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, junk"}}, loopback_proxy, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, "}}, loopback_proxy, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7:4711"}}, loopback_proxy, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "[2001:db8::1]"}}, loopback_proxy, "127.0.0.1"},
      {"127.0.0.1", {{"X-Forwarded-For", "fe80::1%1"}}, loopback_proxy, "127.0.0.1"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "10.0.0.1, 203.0.113.7\0junk"s}},
       loopback_proxy,
       "127.0.0.1"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "10.0.0.1, 203.0.113.7 junk"}},
       loopback_proxy,
       "127.0.0.1"},
      // Two named proxies in a chain: the nearest appended the address of
      // the one in front of it, which appended its client's.
      {"127.0.0.1",
       {{"X-Forwarded-For", "10.2.2.1, 203.0.113.7, 192.0.2.4"}},
       chain,
       "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.8, 192.0.2.4"}}, chain, "203.0.113.8"},
      // ... the nearest proxy named alone: the other one is its client.
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 192.0.2.4"}}, loopback_proxy, "192.0.2.4"},
      // ... an entry that is no address past a named proxy counts as that
      // proxy, the nearest one reached.
      {"127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7, caf\xc3\xa9, 192.0.2.4"}},
       chain,
       "192.0.2.4"},
      // Entries that are all named proxies: the last one reached.
      {"127.0.0.1", {{"X-Forwarded-For", "192.0.2.4"}}, chain, "192.0.2.4"},
      {"127.0.0.1", {{"X-Forwarded-For", "192.0.2.4, 127.0.0.1"}}, chain, "192.0.2.4"},
      {"127.0.0.1", {{"X-Forwarded-For", "127.0.0.1"}}, loopback_proxy, "127.0.0.1"},
      // Several fields are one list in their order, the last field's last
      // entry first.
      {"127.0.0.1",
       {{"X-Forwarded-For", "10.2.2.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       loopback_proxy,
       "203.0.113.7"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "10.2.2.1, 203.0.113.7"}, {"X-Forwarded-For", "192.0.2.4"}},
       chain,
       "203.0.113.7"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "caf\xc3\xa9"}, {"X-Forwarded-For", "203.0.113.7"}},
       loopback_proxy,
       "203.0.113.7"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Forwarded-For", ""}},
       loopback_proxy,
       "127.0.0.1"},
      // X-Real-IP only without any X-Forwarded-For: then the proxy set it.
      {"127.0.0.1", {{"X-Real-IP", " 198.51.100.2 "}}, loopback_proxy, "198.51.100.2"},
      {"127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-IP", "198.51.100.2"}},
       loopback_proxy,
       "203.0.113.7"},
      {"127.0.0.1", {{"X-Real-IP", "not-an-ip"}}, loopback_proxy, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "198.51.100.2\xc3\xa9"}}, loopback_proxy, "127.0.0.1"},
      // Two of them: the proxy passed the client's on as well as its own.
      {"127.0.0.1",
       {{"X-Real-IP", "198.51.100.2"}, {"X-Real-IP", "198.51.100.3"}},
       loopback_proxy,
       "127.0.0.1"},
      {"127.0.0.1", {}, loopback_proxy, "127.0.0.1"},
      // IPv6 and IPv4-mapped forms: an entry in either form is the address
      // a peer of that kind has, and a named proxy is known in both.
      {"127.0.0.1", {{"X-Forwarded-For", "::ffff:203.0.113.7"}}, loopback_proxy, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "::FFFF:cb00:7107"}}, loopback_proxy, "203.0.113.7"},
      {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, ::ffff:192.0.2.4"}}, chain, "203.0.113.7"},
      {"2001:db8::5",
       {{"X-Forwarded-For", "203.0.113.7, 2001:DB8:0:0::4"}},
       {"2001:db8::5", "2001:db8::4"},
       "203.0.113.7"},
      // A proxy elsewhere on the network, one of several named.
      {"2001:db8::5",
       {{"X-Forwarded-For", "203.0.113.7"}},
       {"127.0.0.1", "2001:db8::5"},
       "203.0.113.7"},
      {"", {{"X-Forwarded-For", "203.0.113.7"}}, loopback_proxy, std::nullopt},
  };
  for (const auto& c : cases) {
    auto req = test_support::make_request("GET", "/", {}, c.peer);
    for (auto [n, v] : c.h) req.headers.add(n, v);
    EXPECT_EQ(client_address(req, c.proxies), c.key)
        << c.peer << " " << testing::PrintToString(req.headers.fields()) << " "
        << testing::PrintToString(c.proxies);
  }
}

// The named proxies are compared with peers as the server writes them.
TEST(Extract, TrustedProxyAddressesInThePeersForm) {
  struct Case {
    const char* text;
    std::optional<std::string> address;  // nullopt: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:DB8:0:0::5", "2001:db8::5"},
      // A dual-stack socket's IPv4 peer is written in its IPv4 form.
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"localhost", std::nullopt},
      {"127.0.0.0/8", std::nullopt},
      {"127.0.0.1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = trusted_proxy_address(c.text);
    if (c.address) {
      EXPECT_EQ(address, *c.address) << c.text;
    } else {
      EXPECT_FALSE(address.has_value()) << c.text;
      if (!address) EXPECT_FALSE(address.error().empty()) << c.text;
    }
  }
}

}  // namespace
}  // namespace quroui::auth
