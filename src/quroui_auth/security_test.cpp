// Cookies, the CSRF double-submit check and the security headers.
#include "quroui_auth/security.h"

#include <gtest/gtest.h>

#include "quroui_auth/cookie.h"
#include "quroui_auth/csrf.h"
#include "quroui_auth/test_support.h"

namespace quroui::auth {
namespace {

using test_support::body_of;
using test_support::make_request;
using test_support::send;

std::vector<std::string_view> headers_named(const base::HttpResponse& res, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : res.headers) {
    if (base::http::iequals(n, name)) out.push_back(v);
  }
  return out;
}

TEST(CookieConfig, FromTheHttpsFlag) {
  struct Case {
    const char* value;
    const char* same_site;
    bool secure;
  };
  for (const auto& c :
       {Case{"TRUE", "Strict", true}, Case{"true", "Strict", true}, Case{"1", "Lax", false},
        Case{nullptr, "Lax", false}, Case{"yes", "Lax", false}}) {
    auto config = CookieConfig::from_https_flag(c.value);
    EXPECT_EQ(config.same_site, c.same_site);
    EXPECT_EQ(config.secure, c.secure);
  }
  const CookieConfig secure{"Strict", true};
  const CookieConfig plain{"Lax", false};
  EXPECT_EQ(secure.build_csrf_cookie("t"),
            "quroui-csrf-token=t; Path=/; SameSite=Strict; Secure; Max-Age=2592000");
  EXPECT_EQ(plain.build_session_cookie("jwt"),
            "quroui-session=jwt; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  EXPECT_EQ(secure.build_session_cookie("jwt"),
            "quroui-session=jwt; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=2592000");
  EXPECT_EQ(secure.clear_session_cookie(),
            "quroui-session=; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=0");
}

class CsrfTest : public testing::Test {
 protected:
  CsrfTest() {
    auto ok = [](base::http::Request&) -> base::Task<base::HttpResponse> {
      base::HttpResponse res;
      res.headers.emplace_back("set-cookie", "quroui-session=abc");
      co_return res;
    };
    for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
      router_.route(m, "/api/things", ok);
    }
    router_.post("/login", ok);
    router_.post("/api/auth/qr-login", ok);
    router_.layer(csrf_middleware(std::make_shared<const CookieConfig>()));
  }
  base::HttpResponse call(const char* method, const char* path, const char* cookie,
                          const char* header) {
    auto req = make_request(method, path);
    if (cookie) req.headers.add("Cookie", std::string("quroui-csrf-token=") + cookie);
    if (header) req.headers.add("X-CSRF-Token", header);
    return send(router_, std::move(req));
  }
  base::http::Router router_;
};

TEST_F(CsrfTest, DoubleSubmitTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* cookie;
    const char* header;
    unsigned status;
    bool issues_cookie;
  };
  const Case cases[] = {
      {"POST", "/api/things", "tok", "tok", 200, false},
      {"PUT", "/api/things", "tok", "tok", 200, false},
      {"POST", "/api/things", nullptr, "tok", 403, false},
      {"DELETE", "/api/things", "tok", "other", 403, false},
      {"PATCH", "/api/things", "tok", nullptr, 403, false},
      // A second cookie of our name that another page set: the header may
      // match either, and matching neither is still refused.
      {"POST", "/api/things", "tossed; quroui-csrf-token=tok", "tok", 200, false},
      {"POST", "/api/things", "tok; quroui-csrf-token=tossed", "tok", 200, false},
      {"POST", "/api/things", "tossed; quroui-csrf-token=tok", "other", 403, false},
      {"POST", "/api/things", "tok", "tok\x01", 403, false},
      {"GET", "/api/things", nullptr, nullptr, 200, true},
      {"GET", "/api/things", "tok", nullptr, 200, false},
      {"OPTIONS", "/api/things", nullptr, nullptr, 200, true},
      {"POST", "/login", nullptr, nullptr, 200, true},
      {"POST", "/api/auth/qr-login?x=1", nullptr, nullptr, 200, true},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.cookie, c.header);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    const auto cookies = headers_named(res, "set-cookie");
    if (c.status == 403) {
      EXPECT_EQ(body_of(res)["code"], "CSRF_INVALID");
      EXPECT_EQ(body_of(res)["error"], "CSRF token validation failed");
      EXPECT_TRUE(cookies.empty());
      continue;
    }
    // The handler's own cookie stays; a CSRF cookie is added when missing.
    ASSERT_EQ(cookies.size(), c.issues_cookie ? 2u : 1u) << c.method << " " << c.path;
    EXPECT_EQ(cookies[0], "quroui-session=abc");
    if (c.issues_cookie) {
      EXPECT_TRUE(cookies[1].starts_with("quroui-csrf-token=")) << cookies[1];
      EXPECT_EQ(cookies[1].substr(18, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_TRUE(cookies[1].ends_with("; Path=/; SameSite=Lax; Max-Age=2592000")) << cookies[1];
    }
  }
}

TEST(SecurityHeaders, FramingByPath) {
  base::http::Router router;
  auto handler = [](base::http::Request&) -> base::Task<base::HttpResponse> {
    base::HttpResponse res;
    res.headers.emplace_back("X-Frame-Options", "ALLOWALL");
    res.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
    co_return res;
  };
  router.get("/{*rest}", handler);
  router.layer(security_headers_middleware());

  struct Case {
    const char* path;
    const char* frame;  // nullptr: no framing header of ours
    bool frame_ancestors;
  };
  const Case cases[] = {
      {"/api/ppt-proxy/doc/1", "SAMEORIGIN", true},
      {"/api/office-watch-proxy/x", "SAMEORIGIN", true},
      {"/api/ppt-proxy", "DENY", false},
      {"/api/extensions/ext-a/assets/icon.svg", nullptr, false},
      {"//api/extensions/ext-a/assets/x/y", nullptr, false},
      {"/api/extensions//assets", nullptr, false},
      {"/api/extensions/ext-a/other/x", "DENY", false},
      {"/api/conversations", "DENY", false},
  };
  for (const auto& c : cases) {
    auto res = send(router, make_request("GET", c.path));
    auto frames = headers_named(res, "x-frame-options");
    if (c.frame) {
      ASSERT_EQ(frames.size(), 1u) << c.path;  // replaced, not added
      EXPECT_EQ(frames[0], c.frame) << c.path;
    } else {
      EXPECT_EQ(frames, std::vector<std::string_view>{"ALLOWALL"}) << c.path;
    }
    auto csp = headers_named(res, "content-security-policy");
    EXPECT_EQ(csp.size(), c.frame_ancestors ? 2u : 1u) << c.path;
    EXPECT_EQ(headers_named(res, "x-content-type-options"),
              std::vector<std::string_view>{"nosniff"});
    EXPECT_EQ(headers_named(res, "x-xss-protection"),
              std::vector<std::string_view>{"1; mode=block"});
    EXPECT_EQ(headers_named(res, "referrer-policy"),
              std::vector<std::string_view>{"strict-origin-when-cross-origin"});
  }
  // The router's own 404 gets them too.
  base::http::Router empty;
  empty.layer(security_headers_middleware());
  auto missing = send(empty, make_request("GET", "/nothing"));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(headers_named(missing, "x-frame-options"), std::vector<std::string_view>{"DENY"});
}

}  // namespace
}  // namespace quroui::auth
