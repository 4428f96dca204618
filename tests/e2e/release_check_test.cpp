// The release update check through the real binary, against a loopback
// stand-in for the GitHub releases API (QUROUI_GITHUB_API_URL points the
// server at it): how many pages it reads, what each request looks like, and
// how a refusing or silent GitHub reaches the client and the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;

constexpr std::string_view kCheckUpdate = "/api/system/check-update";
constexpr std::string_view kUpstreamUnavailable =
    R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})";
// Each request to the stand-in may take this long (QUROUI_GITHUB_TIMEOUT_MS).
constexpr std::chrono::milliseconds kGitHubLimit{1500};

// `count` releases below the server's own version 1.0.0 ("0.<first+i>.0"),
// and `newest`, when given, as the last one.
Json release_page(int count, int first, std::optional<std::string> newest = std::nullopt) {
  Json page = Json::array();
  for (int i = 0; i < count; ++i) {
    const bool last = newest && i == count - 1;
    const std::string tag = last ? *newest : "v0." + std::to_string(first + i) + ".0";
    page.push_back({{"tag_name", tag},
                    {"name", nullptr},
                    {"body", "notes of " + tag},
                    {"html_url", "https://github.example/releases/" + tag},
                    {"published_at", "2026-01-01T00:00:00Z"},
                    {"prerelease", false},
                    {"draft", false},
                    {"id", i},
                    {"assets",
                     {{{"name", "pellix-" + tag + "-darwin-arm64.dmg"},
                       {"browser_download_url", "https://dl.example/" + tag + "/mac"},
                       {"size", 10}},
                      {{"name", "Pellix-" + tag + "-Linux-x86_64.AppImage"},
                       {"browser_download_url", "https://dl.example/" + tag + "/linux"},
                       {"size", 20},
                       {"content_type", "application/octet-stream"}}}}});
  }
  return page;
}

// One page the stand-in serves: its releases and whether its Link header
// announces a next page.
struct Page {
  Json releases;
  bool next = true;
};

// The "page=N" of a request target (0 when there is none).
int page_of(const std::string& target) {
  const auto at = target.find("&page=");
  return at == std::string::npos ? 0 : std::stoi(target.substr(at + 6));
}

// The repository part of a request target: "/repos/<this>/releases?...".
std::string repo_of(const std::string& target) {
  const std::string prefix = "/repos/";
  const auto end = target.find("/releases?");
  if (!target.starts_with(prefix) || end == std::string::npos) return {};
  return target.substr(prefix.size(), end - prefix.size());
}

// The header lines of a request head, without the request line.
std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const auto next = head.find("\r\n", at + 2);
    lines.push_back(head.substr(at + 2, next == std::string::npos ? next : next - at - 2));
    at = next;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

class ReleaseCheckApi : public testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(ServerProcess::local(dir_.path(), {"--app-version", "1.0.0"}));
  }

  // Serves `pages` (page 1 first) for requests naming `repo`.
  void serve(const std::string& repo, std::vector<Page> pages) {
    std::lock_guard lock(mu_);
    scripts_[repo] = std::move(pages);
  }

  // The request targets the stand-in received for `repo`, in order.
  std::vector<std::string> targets_for(const std::string& repo) {
    std::lock_guard lock(mu_);
    return targets_[repo];
  }

  HttpResult check(const std::string& body) {
    return server_->call("POST", std::string(kCheckUpdate), body);
  }

  // Whether the server's output holds `text` within a few seconds.
  bool logged(const std::string& text) {
    return server_->wait_for_output(
        [&](const std::string& out) { return out.find(text) != std::string::npos; },
        std::chrono::seconds(5));
  }

  void answer(int fd, const LoopbackHttpServer::Request& request) {
    const std::string repo = repo_of(request.target);
    std::optional<Page> page;
    {
      std::lock_guard lock(mu_);
      targets_[repo].push_back(request.target);
      auto it = scripts_.find(repo);
      const int n = page_of(request.target);
      if (it != scripts_.end() && n >= 1 && n <= static_cast<int>(it->second.size())) {
        page = it->second[static_cast<std::size_t>(n - 1)];
      }
    }
    if (repo == "quiet/github") {
      // Silent until the server gives up; a server without a limit would
      // see the connection close after 10 s instead, and be too late.
      LoopbackHttpServer::wait_for_close(fd, std::chrono::seconds(10));
      return;
    }
    if (repo == "limited/github") {
      const std::string text = R"({"message":"API rate limit exceeded for 127.0.0.1."})";
      LoopbackHttpServer::send_all(fd,
                                   "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n"
                                   "Content-Type: application/json\r\nContent-Length: " +
                                       std::to_string(text.size()) + "\r\n\r\n" + text);
      return;
    }
    if (!page) {
      const std::string text = R"({"message":"Not Found"})";
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(404, {}, text.size()) + text);
      return;
    }
    const std::string body = page->releases.dump();
    std::vector<std::string> extra = {"Content-Type: application/json; charset=utf-8"};
    const int n = page_of(request.target);
    const std::string base = "<http://127.0.0.1/repositories/1/releases?per_page=100&page=";
    extra.push_back("Link: " + base +
                    (page->next ? std::to_string(n + 1) + ">; rel=\"next\", " : std::string()) +
                    base + "1>; rel=\"first\"");
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, extra, body.size()) + body);
  }

  std::mutex mu_;
  std::map<std::string, std::vector<Page>> scripts_;
  std::map<std::string, std::vector<std::string>> targets_;
  LoopbackHttpServer github_{
      [this](int fd, const LoopbackHttpServer::Request& r) { answer(fd, r); }};
  ScopedEnv api_{"QUROUI_GITHUB_API_URL", github_.url("")};
  ScopedEnv timeout_{"QUROUI_GITHUB_TIMEOUT_MS", std::to_string(kGitHubLimit.count())};
  ScopedEnv repo_{"QUROUI_GITHUB_REPO", "env-owner/env-repo"};
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  TempDir dir_{"e2e-release-check"};
  std::optional<ServerProcess> server_;
};

// The next page is read only after a page of at least 100 releases whose
// Link header names a next one, and never past page 5; the newest release
// counts wherever it stands.
TEST_F(ReleaseCheckApi, PagesAreReadWhileFullAndAnnouncedUpToFive) {
  struct Case {
    std::string repo;
    std::vector<Page> pages;
    std::size_t requests;
    std::optional<std::string> latest;
  };
  std::vector<Page> six_full;
  for (int i = 0; i < 6; ++i) {
    six_full.push_back(
        {release_page(100, i * 100, i == 4 ? std::optional<std::string>("v1.4.0") : std::nullopt)});
  }
  six_full[5].releases = release_page(100, 500, "v9.0.0");  // page 6: never read
  const std::vector<Case> cases = {
      {"paging/full-then-newer",
       {{release_page(100, 0)}, {release_page(3, 100, "v2.0.0")}},
       2,
       "v2.0.0"},
      {"paging/ninety-nine",
       {{release_page(99, 0)}, {release_page(1, 99, "v2.0.0")}},
       1,
       std::nullopt},
      {"paging/full-without-next",
       {{release_page(100, 0), false}, {release_page(1, 100, "v2.0.0")}},
       1,
       std::nullopt},
      {"paging/five-full-pages", six_full, 5, "v1.4.0"},
      {"paging/empty", {{Json::array()}}, 1, std::nullopt},
  };
  for (const auto& c : cases) serve(c.repo, c.pages);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    const auto r = check(Json{{"repo", c.repo}}.dump());
    Json data = success_data(r, true);
    const auto targets = targets_for(c.repo);
    EXPECT_EQ(targets.size(), c.requests);
    if (targets.size() != c.requests) continue;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i],
                "/repos/" + c.repo + "/releases?per_page=100&page=" + std::to_string(i + 1));
    }
    EXPECT_EQ(data["current_version"], "1.0.0");
    EXPECT_EQ(data["update_available"], c.latest.has_value());
    EXPECT_EQ(data.contains("latest"), c.latest.has_value()) << data.dump();
    if (!c.latest) continue;
    Json latest = data["latest"];
    EXPECT_EQ(latest["tag_name"], *c.latest);
    EXPECT_EQ(latest["version"], c.latest->substr(1));
    EXPECT_FALSE(latest.contains("name")) << latest.dump();
    EXPECT_EQ(latest["assets"].size(), 2u);
    // This machine is linux on x64 (the only build the runtime supports).
    EXPECT_EQ(latest["recommended_asset"],
              Json({{"name", "Pellix-" + *c.latest + "-Linux-x86_64.AppImage"},
                    {"url", "https://dl.example/" + *c.latest + "/linux"},
                    {"size", 20},
                    {"content_type", "application/octet-stream"}}));
  }
}

// Exactly the request the check sends: the path with owner and name each encoded
// as one segment, the two headers, nothing that could carry credentials;
// an empty or missing repo means the configured one.
TEST_F(ReleaseCheckApi, RequestsNameTheRepositoryAndCarryOnlyTheTwoHeaders) {
  serve("env-owner/env-repo", {{release_page(1, 0)}});
  serve("my%20org/re%2Fpo%3F", {{release_page(1, 0)}});
  for (const std::string body : {R"({"repo":""})", "{}", R"({"repo":null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(success_data(check(body))["update_available"], false);
  }
  EXPECT_EQ(targets_for("env-owner/env-repo").size(), 3u);
  EXPECT_EQ(success_data(check(R"({"repo":"my org/re/po?"})"))["update_available"], false);
  ASSERT_EQ(targets_for("my%20org/re%2Fpo%3F").size(), 1u);

  const auto heads = github_.heads();
  ASSERT_EQ(heads.size(), 4u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(github_.port());
  for (const auto& head : heads) {
    EXPECT_TRUE(head.starts_with("GET /repos/")) << head;
    const std::vector<std::string> expected = {"Accept: application/vnd.github+json", host,
                                               "User-Agent: qurocore"};
    EXPECT_EQ(header_lines(head), expected) << head;
  }
  EXPECT_TRUE(heads[3].starts_with(
      "GET /repos/my%20org/re%2Fpo%3F/releases?per_page=100&page=1 HTTP/1.1\r\n"))
      << heads[3];

  // A body that does not fit the request record never reaches GitHub.
  const auto refused = check(R"({"include_prerelease":"yes"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(github_.heads().size(), 4u);
}

// GitHub refusing, GitHub silent, GitHub answering nonsense, and a
// configured version that is none: the client gets the fixed text of the
// status, the log keeps the reason.
TEST_F(ReleaseCheckApi, FailuresAnswerTheFixedTextAndLogTheReason) {
  const auto refused = check(R"({"repo":"limited/github"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, kUpstreamUnavailable);
  EXPECT_TRUE(logged(R"(GitHub API returned 403 Forbidden: {\"message\":\"API rate limit )"
                     R"(exceeded for 127.0.0.1.\"})"))
      << server_->out();

  const auto start = std::chrono::steady_clock::now();
  const auto silent = check(R"({"repo":"quiet/github"})");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(silent.status, 502);
  EXPECT_EQ(silent.body, kUpstreamUnavailable);
  EXPECT_GE(waited, kGitHubLimit);
  EXPECT_LT(waited, kGitHubLimit + std::chrono::seconds(30));
  EXPECT_TRUE(logged("GitHub API request failed: ")) << server_->out();

  Json broken = release_page(2, 0);
  broken[1].erase("html_url");
  serve("broken/page", {{broken}});
  const auto unreadable = check(R"({"repo":"broken/page"})");
  EXPECT_EQ(unreadable.status, 502);
  EXPECT_EQ(unreadable.body, kUpstreamUnavailable);
  EXPECT_TRUE(logged("Failed to parse GitHub releases: missing field `html_url` at /1"))
      << server_->out();
}

TEST(ReleaseCheckVersion, AConfiguredVersionThatIsNoneIsAnInternalError) {
  LoopbackHttpServer github([](int fd, const LoopbackHttpServer::Request&) {
    const std::string body = release_page(1, 0).dump();
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, body.size()) + body);
  });
  ScopedEnv api("QUROUI_GITHUB_API_URL", github.url(""));
  ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
  ScopedEnv no_proxy_upper("NO_PROXY", "127.0.0.1,localhost");
  TempDir dir("e2e-release-version");
  auto server = ServerProcess::local(dir.path(), {"--app-version", "V1.0"});
  const auto r = server.call("POST", std::string(kCheckUpdate), "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})");
  // The releases are read first; the version is looked at afterwards.
  EXPECT_EQ(github.heads().size(), 1u);
  EXPECT_TRUE(server.wait_for_output(
      [](const std::string& out) {
        return out.find("invalid current version: V1.0") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << server.out();
}

}  // namespace
}  // namespace e2e
