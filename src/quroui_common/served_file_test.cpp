#include "quroui_common/served_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quroui::common {
namespace {

std::optional<std::string> header(const base::HttpResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(ServedFileHeaders, OnlyInertTypesGoUnsandboxed) {
  const std::pair<std::string_view, bool> cases[] = {
      {"image/png", true},
      {"IMAGE/JPEG", true},
      {"image/webp; q=1", true},
      {"font/woff2", true},
      {"application/font-woff", true},
      {"audio/mpeg", true},
      {"video/mp4", true},
      {"text/plain; charset=utf-8", true},
      {"text/css", true},
      // A browser runs what these hold, or may.
      {"text/html", false},
      {"text/html; charset=utf-8", false},
      {"image/svg+xml", false},
      {"text/xml", false},
      {"application/xhtml+xml", false},
      {"text/javascript", false},
      {"application/javascript", false},
      {"application/pdf", false},
      {"application/wasm", false},
      {"application/octet-stream", false},
      {"font/", false},
      {"", false},
      {"imagex/png", false},
  };
  for (const auto& [type, inert] : cases) {
    EXPECT_EQ(is_inert_content_type(type), inert) << '"' << type << '"';
  }
}

TEST(ServedFileHeaders, SandboxNeverGrantsTheApisOrigin) {
  base::HttpResponse page;
  page.headers.emplace_back("X-Content-Type-Options", "sniff-please");
  add_served_file_headers(page, "text/html", ServedScripts::Isolated);
  EXPECT_EQ(header(page, "x-content-type-options"), "nosniff");
  EXPECT_FALSE(header(page, "X-Content-Type-Options"));  // replaced, not doubled
  const auto policy = header(page, "content-security-policy");
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->starts_with("sandbox"));
  EXPECT_NE(policy->find("allow-scripts"), std::string::npos);
  EXPECT_EQ(policy->find("allow-same-origin"), std::string::npos);

  base::HttpResponse avatar;
  add_served_file_headers(avatar, "image/svg+xml", ServedScripts::Never);
  EXPECT_EQ(header(avatar, "content-security-policy"), "sandbox");

  base::HttpResponse picture;
  add_served_file_headers(picture, "image/png", ServedScripts::Never);
  EXPECT_EQ(header(picture, "x-content-type-options"), "nosniff");
  EXPECT_FALSE(header(picture, "content-security-policy"));
}

}  // namespace
}  // namespace quroui::common
