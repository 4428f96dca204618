#include "quroui_system/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace quroui::system {
namespace {

using quroui::testkit::ScopedEnv;
using runtime::node_runtime::SemanticVersion;

struct ReleaseRow {
  std::string tag;
  bool prerelease = false;
  bool draft = false;
  std::vector<std::string> assets;
};

std::vector<GitHubRelease> releases_of(const std::vector<ReleaseRow>& rows) {
  std::vector<GitHubRelease> out;
  for (const auto& row : rows) {
    GitHubRelease r;
    r.tag_name = row.tag;
    r.html_url = "https://example.test/releases/" + row.tag;
    r.prerelease = row.prerelease;
    r.draft = row.draft;
    for (const auto& name : row.assets) {
      r.assets.push_back({name, "https://example.test/download/" + name, 1, std::nullopt});
    }
    out.push_back(std::move(r));
  }
  return out;
}

SemanticVersion version(std::string_view text) {
  auto parsed = runtime::node_runtime::parse_semantic_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemanticVersion{});
}

TEST(ReleaseCheck, FindBestReleaseTable) {
  struct Case {
    std::string what;
    std::vector<ReleaseRow> releases;
    std::string current = "1.2.2";
    bool include_prerelease = false;
    std::string platform = "linux";
    std::string arch = "x64";
    std::optional<std::string> tag;          // the chosen release; nullopt: none
    std::optional<std::string> version;      // its canonical version
    std::optional<std::string> recommended;  // the recommended asset's name
  };
  const std::vector<Case> cases = {
      {.what = "no releases", .releases = {}},
      {.what = "plain tag", .releases = {{"1.2.3"}}, .tag = "1.2.3", .version = "1.2.3"},
      {.what = "one lower-case v dropped",
       .releases = {{"v1.2.3"}},
       .tag = "v1.2.3",
       .version = "1.2.3"},
      {.what = "upper-case V, a word before the numbers, two numbers, two v's",
       .releases = {{"V1.2.3"}, {"release-1.2.3"}, {"1.2"}, {"vv1.2.3"}, {" 1.2.3"}}},
      {.what = "the current version is no update", .releases = {{"v1.2.2"}, {"1.2.1"}}},
      {.what = "the current version's own pre-release is older",
       .releases = {{"1.2.3-beta.1"}},
       .current = "1.2.3"},
      {.what = "the next patch's beta not marked prerelease",
       .releases = {{"1.2.4-beta.1"}},
       .current = "1.2.3",
       .tag = "1.2.4-beta.1",
       .version = "1.2.4-beta.1"},
      {.what = "marked prerelease without include_prerelease",
       .releases = {{"1.2.4-beta.1", true}},
       .current = "1.2.3"},
      {.what = "marked prerelease with include_prerelease",
       .releases = {{"1.2.4-beta.1", true}},
       .current = "1.2.3",
       .include_prerelease = true,
       .tag = "1.2.4-beta.1",
       .version = "1.2.4-beta.1"},
      {.what = "a draft never, whatever its version",
       .releases = {{"9.0.0", false, true}, {"1.3.0"}},
       .include_prerelease = true,
       .tag = "1.3.0",
       .version = "1.3.0"},
      {.what = "the highest wins wherever it stands",
       .releases = {{"1.3.0"}, {"v2.0.0"}, {"1.9.9"}, {"2.0.0-rc.1"}},
       .tag = "v2.0.0",
       .version = "2.0.0"},
      {.what = "of two equal versions the earlier",
       .releases = {{"1.2.3"}, {"v1.2.3"}},
       .tag = "1.2.3",
       .version = "1.2.3"},
      {.what = "of two equal versions the earlier, the other way round",
       .releases = {{"v1.2.3"}, {"1.2.3"}},
       .tag = "v1.2.3",
       .version = "1.2.3"},
      {.what = "a release ranks above the current version's own pre-release",
       .releases = {{"1.2.4"}},
       .current = "v1.2.4-beta.1",
       .tag = "1.2.4",
       .version = "1.2.4"},
      {.what = "canonical version drops the v and keeps build metadata",
       .releases = {{"v1.3.0+build.7"}},
       .tag = "v1.3.0+build.7",
       .version = "1.3.0+build.7"},
      {.what = "darwin/arm64: mac and arm64 before darwin and aarch64",
       .releases = {{"1.3.0",
                     false,
                     false,
                     {"app-x64.dmg", "app-mac-arm64.dmg", "app-darwin-aarch64.dmg"}}},
       .platform = "darwin",
       .arch = "arm64",
       .tag = "1.3.0",
       .version = "1.3.0",
       .recommended = "app-mac-arm64.dmg"},
      {.what = "linux/x64 skips the mac download",
       .releases = {{"1.3.0", false, false, {"app-darwin-arm64.dmg", "App-Linux-x86_64.AppImage"}}},
       .tag = "1.3.0",
       .version = "1.3.0",
       .recommended = "App-Linux-x86_64.AppImage"},
      {.what = "capitals match",
       .releases = {{"1.3.0", false, false, {"APP-MACOS-ARM64.ZIP"}}},
       .platform = "darwin",
       .arch = "arm64",
       .tag = "1.3.0",
       .version = "1.3.0",
       .recommended = "APP-MACOS-ARM64.ZIP"},
      {.what = "win32/x64",
       .releases = {{"1.3.0", false, false, {"app-linux-amd64.deb", "app-windows-amd64.exe"}}},
       .platform = "win32",
       .tag = "1.3.0",
       .version = "1.3.0",
       .recommended = "app-windows-amd64.exe"},
      {.what = "a platform word alone is not enough",
       .releases = {{"1.3.0", false, false, {"app-linux.tar.gz", "app-x86_64.tar.gz"}}},
       .tag = "1.3.0",
       .version = "1.3.0"},
      {.what = "an unknown platform gets no recommendation",
       .releases = {{"1.3.0", false, false, {"app-freebsd-x64.tar.gz", "app-linux-x64.tar.gz"}}},
       .platform = "freebsd",
       .tag = "1.3.0",
       .version = "1.3.0"},
      {.what = "an unknown processor gets no recommendation",
       .releases = {{"1.3.0", false, false, {"app-linux-ia32.tar.gz", "app-linux-x64.tar.gz"}}},
       .arch = "ia32",
       .tag = "1.3.0",
       .version = "1.3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto releases = releases_of(c.releases);
    auto current = version_of_tag(c.current);
    ASSERT_TRUE(current.has_value()) << current.error();
    const auto best =
        find_best_release(releases, *current, c.include_prerelease, c.platform, c.arch);
    EXPECT_EQ(best.has_value(), c.tag.has_value());
    if (!best || !c.tag) continue;
    EXPECT_EQ(best->tag_name, *c.tag);
    EXPECT_EQ(best->version, c.version);
    EXPECT_FALSE(best->draft);
    EXPECT_EQ(best->recommended_asset.has_value(), c.recommended.has_value());
    if (c.recommended && best->recommended_asset) {
      EXPECT_EQ(best->recommended_asset->name, *c.recommended);
    }
    const auto chosen = std::find_if(c.releases.begin(), c.releases.end(),
                                     [&](const ReleaseRow& r) { return r.tag == *c.tag; });
    ASSERT_NE(chosen, c.releases.end());
    EXPECT_EQ(best->assets.size(), chosen->assets.size());
  }
}

// A whole release as the API sends it, through the reader and the choice:
// the answer keeps every asset in order, with the download URL as `url`,
// and leaves out what the API gave as null or not at all.
TEST(ReleaseCheck, ReleaseInfoCarriesTheReleaseAsPublished) {
  const std::string page = R"([
    {"tag_name":"v0.2.0","name":null,"body":null,"html_url":"https://h/0.2.0",
     "published_at":null,"prerelease":false,"draft":false,"assets":[],"id":1},
    {"tag_name":"v0.3.0","name":"Spring","body":"Notes","html_url":"https://h/0.3.0",
     "published_at":"2026-03-01T10:00:00Z","prerelease":false,"draft":false,"author":{},
     "assets":[
       {"name":"pellix-linux-x64.tar.gz","browser_download_url":"https://d/l","size":12,
        "content_type":"application/gzip","label":null},
       {"name":"pellix-darwin-arm64.dmg","browser_download_url":"https://d/m","size":0}]}])";
  auto releases = read_releases_page(page);
  ASSERT_TRUE(releases.has_value()) << releases.error();
  ASSERT_EQ(releases->size(), 2u);
  EXPECT_FALSE((*releases)[0].name.has_value());
  auto best = find_best_release(*releases, version("0.1.31"), false, "linux", "x64");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(
      base::write_json(*best),
      R"({"tag_name":"v0.3.0","version":"0.3.0","name":"Spring","body":"Notes",)"
      R"("html_url":"https://h/0.3.0","published_at":"2026-03-01T10:00:00Z","prerelease":false,)"
      R"("draft":false,"assets":[{"name":"pellix-linux-x64.tar.gz","url":"https://d/l",)"
      R"("size":12,"content_type":"application/gzip"},{"name":"pellix-darwin-arm64.dmg",)"
      R"("url":"https://d/m","size":0}],"recommended_asset":{"name":"pellix-linux-x64.tar.gz",)"
      R"("url":"https://d/l","size":12,"content_type":"application/gzip"}})");
}

// One faulty release or asset makes the whole page unreadable, with the
// reader's reason and where it is.
TEST(ReleaseCheck, AFaultAnywhereMakesThePageUnreadable) {
  const std::string asset_ok = R"({"name":"a","browser_download_url":"u","size":1})";
  auto release = [](const std::string& fields) {
    return R"({"tag_name":"1.0.0","html_url":"h","prerelease":false,"draft":false)" + fields + "}";
  };
  struct Case {
    std::string page;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[" + release(R"(,"assets":[)" + asset_ok + "]") + "," +
           R"({"html_url":"h","prerelease":false,"draft":false,"assets":[]}])",
       "missing field `tag_name` at /1"},
      {"[" + release("") + "]", "missing field `assets` at /0"},
      {"[" + release(R"(,"assets":[{"name":"a","browser_download_url":"u","size":-1}])") + "]",
       "invalid value: integer `-1`, expected u64 at /0/assets/0/size"},
      {"[" + release(R"(,"assets":[{"name":"a","size":1}])") + "]",
       "missing field `browser_download_url` at /0/assets/0"},
      {"[" + release(R"(,"assets":[],"draft":true)") + "]", "duplicate field `draft` at /0"},
      {R"([{"tag_name":"1.0.0","html_url":"h","prerelease":"no","draft":false,"assets":[]}])",
       R"(invalid type: string "no", expected a boolean at /0/prerelease)"},
      {R"({"message":"Not Found"})", "invalid type: map, expected a sequence"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto read = read_releases_page(c.page);
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ReleaseCheck, RequestTargetsAndNextPageLinks) {
  EXPECT_EQ(releases_page_target("pellix/pellixcore", 1),
            "/repos/pellix/pellixcore/releases?per_page=100&page=1");
  // Only the first "/" separates; everything else is one segment's text.
  EXPECT_EQ(releases_page_target("a b/c?d#e/f%", 5),
            "/repos/a%20b/c%3Fd%23e%2Ff%25/releases?per_page=100&page=5");
  // A dot segment would step out of /repos/.
  EXPECT_EQ(releases_page_target("../..", 2), "/repos/%2E%2E/%2E%2E/releases?per_page=100&page=2");
  EXPECT_EQ(releases_page_target("./.x", 2), "/repos/%2E/.x/releases?per_page=100&page=2");
  EXPECT_EQ(releases_page_target("solo", 3), "/repos/solo//releases?per_page=100&page=3");

  struct Case {
    std::string link;
    bool next;
  };
  const std::vector<Case> cases = {
      {R"(<https://api.github.com/x?page=2>; rel="next", <https://api.github.com/x?page=5>; rel="last")",
       true},
      {"<https://api.github.com/x?page=1>; rel=\"prev\"\t", false},
      {"<x>; rel=next", false},
      {"<x>; rel=\"NEXT\"", false},
      {"<x\xc3\xa9>; rel=\"next\"", false},
      {"<x>;\x01 rel=\"next\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_has_next_page(c.link), c.next) << c.link;
  }
}

TEST(ReleaseCheck, RepositoryAndSettingsComeFromTheRequestThenTheEnvironment) {
  {
    ScopedEnv repo(std::string(kGitHubRepoEnv), std::nullopt);
    EXPECT_EQ(resolve_repo(std::nullopt), "pellix/pellixcore");
    EXPECT_EQ(resolve_repo(""), "pellix/pellixcore");
    EXPECT_EQ(resolve_repo("me/mine"), "me/mine");
  }
  {
    ScopedEnv repo(std::string(kGitHubRepoEnv), "");
    EXPECT_EQ(resolve_repo(std::nullopt), "pellix/pellixcore");
  }
  {
    ScopedEnv repo(std::string(kGitHubRepoEnv), "env/repo");
    EXPECT_EQ(resolve_repo(""), "env/repo");
    EXPECT_EQ(resolve_repo("me/mine"), "me/mine");
  }

  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> timeout;
    std::string api_base;
    std::chrono::milliseconds request_timeout;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "https://api.github.com", std::chrono::seconds(30)},
      {"", "", "https://api.github.com", std::chrono::seconds(30)},
      {"http://127.0.0.1:9", "250", "http://127.0.0.1:9", std::chrono::milliseconds(250)},
      {std::nullopt, "0", "https://api.github.com", std::chrono::seconds(30)},
      {std::nullopt, "-5", "https://api.github.com", std::chrono::seconds(30)},
      {std::nullopt, "5s", "https://api.github.com", std::chrono::seconds(30)},
      {std::nullopt, " 5", "https://api.github.com", std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    ScopedEnv url(std::string(kGitHubApiUrlEnv), c.url);
    ScopedEnv timeout(std::string(kGitHubTimeoutEnv), c.timeout);
    const auto settings = VersionCheckSettings::from_environment();
    EXPECT_EQ(settings.api_base, c.api_base) << c.url.value_or("(unset)");
    EXPECT_EQ(settings.request_timeout, c.request_timeout) << c.timeout.value_or("(unset)");
  }
}

}  // namespace
}  // namespace quroui::system
