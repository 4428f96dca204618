#include "quroui_system/version.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/utf8.h"
#include "quroui_system/system_info.h"

namespace quroui::system {
namespace {

std::optional<std::string> version_check_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

SystemError github_request_failed(const base::http::ClientError& error) {
  return SystemError::BadGateway(fmt::format("GitHub API request failed: {}", error.message));
}

// `text` as one path segment. A bare "." or ".." would be a dot segment,
// which the URL parser removes, stepping out of /repos/: its dots are
// encoded too.
std::string releases_path_segment(std::string_view text) {
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return boost::urls::encode(text, boost::urls::pchars);
}

}  // namespace

std::string resolve_repo(const std::optional<std::string>& requested) {
  if (requested && !requested->empty()) return *requested;
  if (auto configured = version_check_env(kGitHubRepoEnv)) return std::move(*configured);
  return std::string(kDefaultGitHubRepo);
}

std::string releases_page_target(std::string_view repo, int page) {
  const std::size_t slash = repo.find('/');
  const std::string_view owner = repo.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? std::string_view() : repo.substr(slash + 1);
  return fmt::format("/repos/{}/{}/releases?per_page={}&page={}", releases_path_segment(owner),
                     releases_path_segment(name), kReleasesPerPage, page);
}

VersionCheckSettings VersionCheckSettings::from_environment() {
  VersionCheckSettings settings;
  if (auto url = version_check_env(kGitHubApiUrlEnv)) settings.api_base = std::move(*url);
  if (auto limit = version_check_env(kGitHubTimeoutEnv)) {
    long long ms = 0;
    const char* end = limit->data() + limit->size();
    auto [at, error] = std::from_chars(limit->data(), end, ms);
    if (error == std::errc() && at == end && ms > 0) {
      settings.request_timeout = std::chrono::milliseconds(ms);
    }
  }
  return settings;
}

VersionCheckService::VersionCheckService(base::http::Client client, std::string current_version,
                                         VersionCheckSettings settings)
    : client_(std::move(client)),
      current_version_(std::move(current_version)),
      settings_(std::move(settings)) {}

base::Task<SystemResult<std::vector<GitHubRelease>>> VersionCheckService::fetch_releases(
    std::string repo) const {
  std::vector<GitHubRelease> releases;
  for (int page = 1;; ++page) {
    base::http::ClientRequest request{
        .url = settings_.api_base + releases_page_target(repo, page),
        .headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "qurocore"}},
        .timeout = settings_.request_timeout,
    };
    auto response = co_await client_.send(std::move(request));
    if (!response) co_return std::unexpected(github_request_failed(response.error()));

    auto body = co_await response->text();
    // The time limit covers the body too; running out there is the
    // request's failure, not the page's.
    if (!body && body.error().kind == base::http::ClientError::Kind::Timeout) {
      co_return std::unexpected(github_request_failed(body.error()));
    }
    const int status = response->status();
    if (status < 200 || status > 299) {
      co_return std::unexpected(SystemError::BadGateway(
          fmt::format("GitHub API returned {}: {}", base::http::status_display(status),
                      body ? base::utf8_lossy(*body) : std::string())));
    }
    if (!body) {
      co_return std::unexpected(SystemError::BadGateway(
          fmt::format("Failed to parse GitHub releases: {}", body.error().message)));
    }
    const auto link = response->header("link");
    const bool has_next = link && link_has_next_page(*link);

    auto page_releases = read_releases_page(*body);
    if (!page_releases) {
      co_return std::unexpected(SystemError::BadGateway(
          fmt::format("Failed to parse GitHub releases: {}", page_releases.error())));
    }
    const std::size_t count = page_releases->size();
    releases.insert(releases.end(), std::make_move_iterator(page_releases->begin()),
                    std::make_move_iterator(page_releases->end()));
    if (page >= kMaxReleasePages || count < kReleasesPerPage || !has_next) break;
  }
  co_return std::move(releases);
}

base::Task<SystemResult<api_types::UpdateCheckResult>> VersionCheckService::check_update(
    api_types::UpdateCheckRequest request) const {
  auto releases = co_await fetch_releases(resolve_repo(request.repo));
  if (!releases) co_return std::unexpected(std::move(releases.error()));
  auto current = version_of_tag(current_version_);
  if (!current) {
    co_return std::unexpected(
        SystemError::Internal(fmt::format("invalid current version: {}", current_version_)));
  }
  const auto info = get_system_info();
  api_types::UpdateCheckResult result;
  result.current_version = current_version_;
  result.latest =
      find_best_release(*releases, *current, request.include_prerelease, info.platform, info.arch);
  result.update_available = result.latest.has_value();
  co_return result;
}

}  // namespace quroui::system
