// The release update check behind POST /api/system/check-update: reads a
// repository's releases from the GitHub REST API, picks the highest one
// newer than the backend's own version, and recommends the download that
// fits this machine. Nothing is cached and nothing is downloaded.
//
//   VersionCheckService service(client, "0.1.31");
//   auto result = co_await service.check_update({.include_prerelease = false});
//   // result->update_available, result->latest->recommended_asset, ...
//
// Reading a page and choosing a release do no I/O (version_select.cpp);
// the service adds the requests (version.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/record.h"
#include "base/task.h"
#include "quroui_api_types/lifecycle.h"
#include "quroui_runtime/node_runtime/semver.h"
#include "quroui_system/error.h"

namespace quroui::system {

// One downloadable file of a release, as the releases API lists it (other
// keys ignored). `size` must be a non-negative integer.
struct GitHubAsset {
  std::string name;
  std::string browser_download_url;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
};
constexpr auto json_record(base::Tag<GitHubAsset>) {
  using R = GitHubAsset;
  return base::record<R>("GitHubAsset", base::field("name", &R::name),
                         base::field("browser_download_url", &R::browser_download_url),
                         base::field("size", &R::size),
                         base::optional("content_type", &R::content_type));
}

// One release of the releases API's list answer (other keys ignored; null
// counts as absent for the optional ones).
struct GitHubRelease {
  std::string tag_name;
  std::optional<std::string> name;
  std::optional<std::string> body;
  std::string html_url;
  std::optional<std::string> published_at;
  bool prerelease = false;
  bool draft = false;
  std::vector<GitHubAsset> assets;
};
constexpr auto json_record(base::Tag<GitHubRelease>) {
  using R = GitHubRelease;
  return base::record<R>(
      "GitHubRelease", base::field("tag_name", &R::tag_name), base::optional("name", &R::name),
      base::optional("body", &R::body), base::field("html_url", &R::html_url),
      base::optional("published_at", &R::published_at), base::field("prerelease", &R::prerelease),
      base::field("draft", &R::draft), base::field("assets", &R::assets));
}

// The repository read when the request names none: this variable when set
// and not empty, else kDefaultGitHubRepo.
inline constexpr std::string_view kGitHubRepoEnv = "QUROUI_GITHUB_REPO";
inline constexpr std::string_view kDefaultGitHubRepo = "pellix/pellixcore";
// The base URL of the REST API (tests and mirrors), read when the service
// is built; else kDefaultGitHubApiUrl.
inline constexpr std::string_view kGitHubApiUrlEnv = "QUROUI_GITHUB_API_URL";
inline constexpr std::string_view kDefaultGitHubApiUrl = "https://api.github.com";
// The time limit of each request in milliseconds (tests), read when the
// service is built; else kGitHubRequestTimeout. Only a positive decimal
// number counts.
inline constexpr std::string_view kGitHubTimeoutEnv = "QUROUI_GITHUB_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kGitHubRequestTimeout{30'000};

// Pages of the release list: this many releases a page, at most this many
// pages a check.
inline constexpr std::size_t kReleasesPerPage = 100;
inline constexpr int kMaxReleasePages = 5;

// The repository to read, "owner/name": `requested` when given and not
// empty, else QUROUI_GITHUB_REPO when set and not empty, else the built-in
// repository. The text is not checked here.
std::string resolve_repo(const std::optional<std::string>& requested);

// The path and query of one page of `repo`'s releases:
// "/repos/<owner>/<name>/releases?per_page=100&page=<page>", the owner being
// the text before the first "/" and the name the text after it (empty when
// there is no "/"), each percent-encoded as a path segment.
std::string releases_page_target(std::string_view repo, int page);

// Whether a `Link` header value announces a next page: printable ASCII
// (tab and space included) containing `rel="next"`.
bool link_has_next_page(std::string_view link);

// One page of the list: a JSON array of releases. Any release or asset that
// lacks a required key, a key given twice, a negative size or a wrong type
// makes the whole page unreadable; the error is the reader's text
// ("missing field `tag_name`"), followed by " at <JSON pointer>" when the
// fault is inside the array.
std::expected<std::vector<GitHubRelease>, std::string> read_releases_page(std::string_view body);

// The version a release tag or the configured version stands for: one
// leading lower-case "v" dropped, then the strict semantic-version parser.
std::expected<runtime::node_runtime::SemanticVersion, std::string> version_of_tag(
    std::string_view tag);

// The release to recommend among `releases` (in the API's order), or none:
// drafts are skipped, and releases marked prerelease unless
// `include_prerelease` (a release not so marked counts whatever its
// version says); a tag that version_of_tag refuses is skipped; the version
// must rank strictly above `current`, and the highest wins, the earliest of
// equals. The answer carries every asset of that release and, as the
// recommended one, the first asset whose lower-cased name holds a word of
// `platform` ("darwin": darwin, macos, mac, osx; "win32": win, windows;
// "linux": linux) and a word of `arch` ("arm64": arm64, aarch64; "x64":
// x64, x86_64, amd64); other platforms and processors get none.
std::optional<api_types::UpdateReleaseInfo> find_best_release(
    const std::vector<GitHubRelease>& releases,
    const runtime::node_runtime::SemanticVersion& current, bool include_prerelease,
    std::string_view platform, std::string_view arch);

// Where the service sends its requests and how long each may take.
struct VersionCheckSettings {
  std::string api_base{kDefaultGitHubApiUrl};
  std::chrono::milliseconds request_timeout = kGitHubRequestTimeout;

  // QUROUI_GITHUB_API_URL and QUROUI_GITHUB_TIMEOUT_MS where set (the URL
  // when not empty), the defaults otherwise.
  static VersionCheckSettings from_environment();
};

// Copied into every request's state: the client is a shared handle, the
// rest two short strings and a number.
class VersionCheckService {
 public:
  // `current_version` is the backend's own version, "1.2.3" or "v1.2.3";
  // it is checked only when a check runs.
  VersionCheckService(base::http::Client client, std::string current_version,
                      VersionCheckSettings settings = VersionCheckSettings::from_environment());

  // Every release of `repo`, in page order. Each page is a GET of
  // api_base + releases_page_target(repo, page) with Accept
  // "application/vnd.github+json" and User-Agent "qurocore" and no
  // credentials, within the request time limit. The next page is asked for
  // only when this one was below page 5, held at least 100 releases and its
  // first Link header announces a next page. Any failure ends the read and
  // drops what was read, as BadGateway: "GitHub API request failed: <why>"
  // (no answer, or the time limit ran out), "GitHub API returned <status
  // and reason>: <body as text>" (a status outside 2xx), "Failed to parse
  // GitHub releases: <why>" (a page that cannot be read).
  base::Task<SystemResult<std::vector<GitHubRelease>>> fetch_releases(std::string repo) const;

  // Reads the releases of the resolved repository, then parses the
  // configured version (Internal "invalid current version: <text>" when it
  // does not parse) and answers with the best release for this machine's
  // platform and processor. `current_version` is the configured text as it
  // is.
  base::Task<SystemResult<api_types::UpdateCheckResult>> check_update(
      api_types::UpdateCheckRequest request) const;

  const std::string& current_version() const { return current_version_; }
  const VersionCheckSettings& settings() const { return settings_; }

 private:
  base::http::Client client_;
  std::string current_version_;
  VersionCheckSettings settings_;
};

}  // namespace quroui::system
