#include "quroui_common/origin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

// Counts the plain allocations of the calling thread, for the check that
// the per-request rule never allocates. Every non-aligned form is replaced
// so that each pair stays malloc/free.
namespace {
thread_local std::size_t allocations = 0;
void* counted(std::size_t size) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* counted_or_throw(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_or_throw(size); }
void* operator new[](std::size_t size) { return counted_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quroui::common {
namespace {

TEST(IsLoopbackHost, NamesAddressesAndPorts) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:25808", true},
      {"localhost.", true},  // the absolute form of the name
      {"app.localhost:80", true},
      {"a.b-c.x_y.LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.0.0.1:65535", true},
      {"127.255.1.2:0", true},
      {"[::1]", true},
      {"[::1]:9", true},
      {"localhost:00080", true},

      {"", false},  // an absent Host is the caller's decision
      {":80", false},
      {"localhost:", false},
      {"localhost:65536", false},
      {"localhost:123456", false},
      {"localhost:-1", false},
      {"localhost:8o", false},
      {"127.0.0.1:1:2", false},
      {"localhost..", false},
      {".localhost", false},
      {"a..localhost", false},
      {"evillocalhost", false},
      {"localhost.evil.com", false},
      {"127.0.0.1.evil.com", false},
      {"127.0.0.1.", false},
      {"127.1", false},       // short form
      {"0177.0.0.1", false},  // octal form
      {"2130706433", false},  // the number form
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"evil.example:25808", false},
      {"::1", false},  // unbracketed
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::2]", false},
      {"[::]", false},
      {"[::1%25lo]", false},     // zone identifier
      {"[::127.0.0.1]", false},  // IPv4-compatible, not mapped
      {"[::ffff:10.0.0.1]", false},
      // Other spellings of loopback reach a 127.0.0.1 listener too, but a
      // browser sends no fetch metadata to the IPv4-mapped ones and writes
      // ::1 only as "[::1]".
      {"[::ffff:127.0.0.1]:8080", false},
      {"[::FFFF:7f00:1]", false},
      {"[::ffff:7f00:1]:25808", false},
      {"[0:0:0:0:0:0:0:1]:9", false},
      {"[::0:1]", false},
      {"[0::1]", false},
      {"[]", false},
      {"user@localhost", false},
      {"localhost/", false},
      {" localhost", false},
      {"localhost ", false},
      {"local host", false},
      {"localhost\t:80", false},
      {"xn--lcalhost.localhost", true},
      {"loc\xC3\xA1lhost.localhost", false},
      {std::string_view("localhost\0", 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << '"' << c.host << '"';
  }
}

TEST(IsAllowedOrigin, DesktopLoopbackAndConfiguredOrigins) {
  const std::vector<std::string> configured = {"https://ui.example.com", "http://lan.example:8080"};
  struct Case {
    std::optional<std::string_view> origin;
    bool allowed;
  };
  const Case cases[] = {
      // The desktop host and loopback pages.
      {std::nullopt, true},
      {"app://-", true},
      {"APP://localhost", true},
      {"tauri://localhost", true},
      {"file://", true},
      {"http://localhost:5173", true},
      {"http://LOCALHOST", true},
      {"HTTPS://127.0.0.1", true},
      {"http://127.3.4.5:3000", true},
      {"https://[::1]:8443", true},
      {"http://tauri.localhost", true},
      {"http://localhost.:3000", true},
      // Configured origins, whole and case-insensitive.
      {"https://UI.example.com", true},
      {"http://lan.example:8080", true},
      {"http://lan.example", false},
      {"https://ui.example.com.evil", false},

      // Opaque origins (sandboxed iframes, data: URLs) and browser
      // extensions: any web page or installed extension can be behind them.
      {"null", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", false},
      {"Chrome-Extension://abcdefghijklmnopabcdefghijklmnop", false},
      {"moz-extension://0a1b2c3d-0000-4000-8000-000000000000", false},
      {"safari-web-extension://0A1B2C3D-0000-4000-8000-000000000000", false},
      {"safari-extension://com.example.ext-0000000000", false},
      {"ms-browser-extension://Example_0000", false},
      // Any other scheme: a browser may hand one to content that is not the
      // desktop host's, so only the host's own are trusted.
      {"isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfchwuosuofdjabzqaaic", false},
      {"vscode-webview://abc.def", false},
      {"javascript://localhost", false},
      {"ftp://localhost", false},
      {"ws://localhost", false},
      {"file://localhost", false},
      {"file:///etc", false},
      {"apps://x", false},

      // Foreign pages, under any disguise.
      {"https://evil.example", false},
      {"Http://evil.example", false},
      {"HTTP://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example:80", false},
      {"http://user@localhost", false},
      {"http://localhost@evil.example", false},
      {"http://evil.example#.localhost", false},
      {"http://evil.example/.localhost", false},
      {"http://localhost/", false},
      {"http://localhost:3000/path", false},
      {"http://localhost?x", false},
      {"http://localhost:99999", false},
      {"http://localhost:", false},
      {"http://", false},
      {"http://0.0.0.0:3000", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::ffff:7f00:1]:3000", false},
      {" http://localhost", false},
      {"http://localhost ", false},
      {"http ://localhost", false},
      // Not an origin at all.
      {"", false},
      {"NULL", false},
      {"garbage", false},
      {"localhost", false},
      {"http:localhost", false},
      {"://localhost", false},
      {"1app://x", false},
      {"app://a b", false},
      {"app://\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_origin(c.origin, configured), c.allowed)
        << '"' << c.origin.value_or("<absent>") << '"';
  }
  // Without configured origins only the built-in rule remains.
  EXPECT_FALSE(is_allowed_origin("https://ui.example.com", {}));
  EXPECT_TRUE(is_allowed_origin("http://localhost", {}));
  // A host that needs them configures them, like any other origin.
  const std::vector<std::string> opened = {"null", "chrome-extension://abcdefghijklmnop"};
  EXPECT_TRUE(is_allowed_origin("null", opened));
  EXPECT_TRUE(is_allowed_origin("chrome-extension://abcdefghijklmnop", opened));
  EXPECT_FALSE(is_allowed_origin("chrome-extension://ponmlkjihgfedcba", opened));
}

TEST(NormalizeConfiguredOrigin, GivesTheFormABrowserSendsOrSaysWhyNot) {
  struct Case {
    std::string_view text;
    std::string_view normalized;  // empty: refused
    std::string_view why = {};
  };
  const Case cases[] = {
      {"null", "null"},
      {"https://ui.example.com", "https://ui.example.com"},
      {"https://ui.example/", "https://ui.example"},
      {"HTTPS://UI.Example:443/", "https://ui.example"},
      {"http://lan.example:8080", "http://lan.example:8080"},
      {"http://lan.example:80", "http://lan.example"},
      {"https://lan.example:80", "https://lan.example:80"},
      {"http://lan.example:0080", "http://lan.example"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"chrome-extension://abcdefghijklmnop", "chrome-extension://abcdefghijklmnop"},
      {"chrome-extension://abcdefghijklmnop/", "chrome-extension://abcdefghijklmnop"},
      {"file://", "file://"},
      {"*", "", "not an origin"},
      {"", "", "not an origin"},
      {"NULL", "", "not an origin"},
      {"ui.example.com", "", "not an origin"},
      {"https:/ui.example.com", "", "not an origin"},
      {"1app://x", "", "not an origin"},
      {"https://ui.example.com extra", "", "blank"},
      {"https://ui.example/app", "", "no path"},
      {"https://ui.example//", "", "no path"},
      {"https://ui.example?x", "", "no path"},
      {"https://ui.example#x", "", "no path"},
      {"https://user@ui.example", "", "no user name"},
      {"https://ui.example:99999", "", "port"},
      {"https://ui.example:", "", "port"},
      {"https://", "", "names a host"},
      {"https:///", "", "names a host"},
  };
  for (const auto& c : cases) {
    const auto got = normalize_configured_origin(c.text);
    if (c.normalized.empty()) {
      ASSERT_FALSE(got) << '"' << c.text << "\" gave " << *got;
      EXPECT_NE(got.error().find(c.why), std::string::npos) << c.text << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << '"' << c.text << "\": " << got.error();
      EXPECT_EQ(*got, c.normalized) << '"' << c.text << '"';
    }
  }
  // The normalised form is what a browser sends, so the rule admits it.
  const std::vector<std::string> configured = {*normalize_configured_origin("https://ui.example/")};
  EXPECT_TRUE(is_allowed_origin("https://ui.example", configured));
}

// Remote mode trusts only the server's own pages and configured ones: a page
// of another port or name of the same host is another origin.
TEST(IsAllowedRemoteOrigin, OwnOriginConfiguredOnesOrNone) {
  const std::vector<std::string> configured = {"https://ui.example"};
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    std::string_view scheme;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:8080", "http", true},
      {std::nullopt, std::nullopt, "http", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "http", true},
      {"http://lan.example", "LAN.example:80", "http", true},
      {"https://lan.example", "lan.example", "https", true},
      {"http://[::1]:8080", "[::1]:8080", "http", true},
      {"https://ui.example", "backend.example:9000", "http", true},
      // Another port, scheme or name of the same machine.
      {"http://127.0.0.1:8081", "127.0.0.1:8080", "http", false},
      {"http://lan.example", "lan.example", "https", false},
      {"http://localhost:8080", "127.0.0.1:8080", "http", false},
      {"http://127.0.0.1:8080", std::nullopt, "http", false},
      {"http://127.0.0.1:8080", "", "http", false},
      {"null", "127.0.0.1:8080", "http", false},
      {"http://127.0.0.1:8080", "127.0.0.1:8080/path", "http", false},
      {"http://u@127.0.0.1:8080", "u@127.0.0.1:8080", "http", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_remote_origin(c.origin, c.host, c.scheme, configured), c.allowed)
        << c.origin.value_or("<none>") << " for Host " << c.host.value_or("<none>") << " over "
        << c.scheme;
  }
}

TEST(OriginRule, ChecksWithoutAllocating) {
  // Longer than any short-string buffer, so a copy would show.
  const std::string host = "a-rather-long-development-name.LOCALHOST:25808";
  const std::string origin = "HTTP://a-rather-long-development-name.localhost:5173";
  const std::string foreign = "https://a-rather-long-foreign-name.example:443";
  const std::vector<std::string> configured = {"https://another-long-configured.example.com"};
  const std::size_t before = allocations;
  const bool results[] = {
      is_loopback_host(host),
      is_loopback_host("[::1]:25808"),
      is_loopback_host("127.0.0.1:25808"),
      is_allowed_origin(origin, configured),
      !is_allowed_origin(foreign, configured),
  };
  const std::size_t during = allocations - before;
  EXPECT_EQ(during, 0u);
  for (bool r : results) EXPECT_TRUE(r);

  // The counter does see a copy such as a lowered Host would be.
  const std::size_t before_copy = allocations;
  const std::string lowered(host);
  EXPECT_GT(allocations, before_copy);
  EXPECT_EQ(lowered.size(), host.size());
}

}  // namespace
}  // namespace quroui::common
