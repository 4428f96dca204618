// Bodies of the release check and of the system-information route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::api_types {

// The body of POST /api/system/check-update.
struct UpdateCheckRequest {
  bool include_prerelease = false;
  std::optional<std::string> repo;
};
constexpr auto json_record(base::Tag<UpdateCheckRequest>) {
  using R = UpdateCheckRequest;
  return base::record<R>("UpdateCheckRequest",
                         base::with_default("include_prerelease", &R::include_prerelease),
                         base::optional("repo", &R::repo));
}

// One downloadable file of a release.
struct GitHubReleaseAsset {
  std::string name;
  std::string url;
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
};
constexpr auto json_record(base::Tag<GitHubReleaseAsset>) {
  using R = GitHubReleaseAsset;
  return base::record<R>("GitHubReleaseAsset", base::field("name", &R::name),
                         base::field("url", &R::url), base::field("size", &R::size),
                         base::optional("content_type", &R::content_type));
}

// One release as the release check reports it.
struct UpdateReleaseInfo {
  std::string tag_name;
  std::string version;
  std::optional<std::string> name;
  std::optional<std::string> body;
  std::string html_url;
  std::optional<std::string> published_at;
  bool prerelease = false;
  bool draft = false;
  std::vector<GitHubReleaseAsset> assets;
  std::optional<GitHubReleaseAsset> recommended_asset;
};
constexpr auto json_record(base::Tag<UpdateReleaseInfo>) {
  using R = UpdateReleaseInfo;
  return base::record<R>("UpdateReleaseInfo", base::field("tag_name", &R::tag_name),
                         base::field("version", &R::version), base::optional("name", &R::name),
                         base::optional("body", &R::body), base::field("html_url", &R::html_url),
                         base::optional("published_at", &R::published_at),
                         base::field("prerelease", &R::prerelease), base::field("draft", &R::draft),
                         base::field("assets", &R::assets),
                         base::optional("recommended_asset", &R::recommended_asset));
}

// The answer of the release check.
struct UpdateCheckResult {
  std::string current_version;
  bool update_available = false;
  std::optional<UpdateReleaseInfo> latest;
};
constexpr auto json_record(base::Tag<UpdateCheckResult>) {
  using R = UpdateCheckResult;
  return base::record<R>("UpdateCheckResult", base::field("current_version", &R::current_version),
                         base::field("update_available", &R::update_available),
                         base::optional("latest", &R::latest));
}

// The answer of GET /api/system/info.
struct SystemInfoResponse {
  std::string cache_dir;
  std::string work_dir;
  std::string log_dir;
  std::string platform;
  std::string arch;
};
constexpr auto json_record(base::Tag<SystemInfoResponse>) {
  using R = SystemInfoResponse;
  return base::record<R>("SystemInfoResponse", base::field("cache_dir", &R::cache_dir),
                         base::field("work_dir", &R::work_dir), base::field("log_dir", &R::log_dir),
                         base::field("platform", &R::platform), base::field("arch", &R::arch));
}

}  // namespace quroui::api_types
