#include "quroui_assets/service.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/hex.h"
#include "quroui_assets/logo_assets.h"
#include "quroui_assets/routes.h"

namespace quroui::assets {
namespace {

base::HttpResponse get(std::string path, std::optional<std::string> if_none_match = std::nullopt) {
  static const base::http::Router router = asset_routes();
  base::http::Request req;
  req.method = "GET";
  req.path = req.target = std::move(path);
  if (if_none_match) req.headers.add("If-None-Match", *if_none_match);
  boost::asio::io_context io;
  auto task = [](base::http::Request r) -> base::Task<base::HttpResponse> {
    co_return co_await router.handle(r);
  };
  auto fut = boost::asio::co_spawn(io, task(std::move(req)), boost::asio::use_future);
  io.run();
  return fut.get();
}

std::string sha256_etag(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(bytes.data(), bytes.size(), d.data());
  return "\"" + base::hex_lower(d) + "\"";
}

TEST(LogoAssets, TheFortyFourKeysAreEmbedded) {
  auto keys = LogoAssets::keys();
  EXPECT_EQ(keys.size(), 44u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::size_t png = 0;
  for (auto key : keys) {
    auto bytes = LogoAssets::get(key);
    ASSERT_TRUE(bytes && !bytes->empty()) << key;
    if (key.ends_with(".png")) {
      ++png;
      EXPECT_EQ(bytes->subspan(0, 8).size(), 8u);
      EXPECT_EQ(std::string(bytes->begin() + 1, bytes->begin() + 4), "PNG") << key;
    } else {
      EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "<svg") << key;
    }
  }
  EXPECT_EQ(png, 5u);
  EXPECT_TRUE(LogoAssets::get("tools/pdf-to-ppt.svg"));
  EXPECT_FALSE(LogoAssets::get("TOOLS/pdf-to-ppt.svg"));
}

TEST(LogoRoute, ServesWithEtagAndAnswers304) {
  auto res = get("/api/assets/logos/ai-major/gemini.svg");
  ASSERT_EQ(res.status, 200u);
  ASSERT_EQ(res.headers.size(), 3u);
  EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"content-type", "image/svg+xml"}));
  EXPECT_EQ(res.headers[1].second, "public, max-age=31536000, immutable");
  const std::string etag = res.headers[2].second;
  auto bytes = LogoAssets::get("ai-major/gemini.svg");
  EXPECT_EQ(etag, sha256_etag(*bytes));
  EXPECT_EQ(etag.size(), 66u);
  EXPECT_EQ(res.body, std::string(bytes->begin(), bytes->end()));

  struct Case {
    std::string if_none_match;
    unsigned status;
  };
  const Case cases[] = {
      {etag, 304},        {"\"other\",  " + etag + " , \"third\"", 304},
      {"*", 304},         {"W/" + etag, 200},
      {"\"other\"", 200}, {etag + "\x01", 200},
  };
  for (const auto& c : cases) {
    auto r = get("/api/assets/logos/ai-major/gemini.svg", c.if_none_match);
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.header("etag"), etag);
      EXPECT_EQ(r.header("cache-control"), "public, max-age=31536000, immutable");
      EXPECT_TRUE(r.header("content-type").empty());
    }
  }
  EXPECT_EQ(get("/api/assets/logos/tools/coding/cursor.png").header("content-type"), "image/png");
}

TEST(LogoRoute, PathsAndRefusals) {
  struct Case {
    const char* path;
    unsigned status;
    const char* error;  // the client's "error" for refusals
  };
  const Case cases[] = {
      {"./ai-major/gemini.svg", 200, nullptr},
      {"ai-major//gemini.svg", 200, nullptr},
      {"ai-major/./gemini.svg/", 200, nullptr},
      {"AI-MAJOR/GEMINI.SVG", 404, "Logo asset not found"},
      {"ai-major/unknown.svg", 404, "Logo asset not found"},
      {"../secrets", 403, "Forbidden."},
      {"ai-major/../../etc/passwd", 403, "Forbidden."},
      {"ai-major/%2e%2e/x", 403, "Forbidden."},
      {"c:/x.svg", 403, "Forbidden."},
      {"ai-major%5Cgemini.svg", 403, "Forbidden."},
      {"%2Fetc/passwd", 403, "Forbidden."},
      {".", 403, "Forbidden."},
  };
  for (const auto& c : cases) {
    auto res = get(std::string("/api/assets/logos/") + c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.error) {
      auto body = base::Json::parse(res.body);
      EXPECT_EQ(body["error"], c.error) << c.path;
    }
  }
  AssetService service;
  auto escape = service.get_logo("../x");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "Asset path escapes logos root: ../x");
  EXPECT_EQ(escape.error().to_api_error().code(), "FORBIDDEN");
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("a/b.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("a/b.png"), "image/png");
  EXPECT_EQ(content_type_for("a/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("a.dir/file"), "application/octet-stream");
  EXPECT_EQ(content_type_for("a/b.xyz"), "application/octet-stream");
}

}  // namespace
}  // namespace quroui::assets
