// The parts of the release check that do no I/O: reading a page of the
// release list and choosing the release and its download. Kept apart from
// the requests so that the fuzz target reads with exactly this code.
#include <fmt/format.h>

#include <array>
#include <span>

#include "base/json.h"
#include "base/utf8.h"
#include "quroui_system/version.h"

namespace quroui::system {
namespace {

using runtime::node_runtime::SemanticVersion;

std::span<const std::string_view> release_platform_words(std::string_view platform) {
  static constexpr std::array<std::string_view, 4> kDarwin = {"darwin", "macos", "mac", "osx"};
  static constexpr std::array<std::string_view, 2> kWindows = {"win", "windows"};
  static constexpr std::array<std::string_view, 1> kLinux = {"linux"};
  if (platform == "darwin") return kDarwin;
  if (platform == "win32") return kWindows;
  if (platform == "linux") return kLinux;
  return {};
}

std::span<const std::string_view> release_arch_words(std::string_view arch) {
  static constexpr std::array<std::string_view, 2> kArm64 = {"arm64", "aarch64"};
  static constexpr std::array<std::string_view, 3> kX64 = {"x64", "x86_64", "amd64"};
  if (arch == "arm64") return kArm64;
  if (arch == "x64") return kX64;
  return {};
}

bool release_name_has_word(std::string_view text, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

api_types::GitHubReleaseAsset reported_release_asset(const GitHubAsset& asset) {
  return {asset.name, asset.browser_download_url, asset.size, asset.content_type};
}

}  // namespace

bool link_has_next_page(std::string_view link) {
  for (char c : link) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return link.find(R"(rel="next")") != std::string_view::npos;
}

std::expected<std::vector<GitHubRelease>, std::string> read_releases_page(std::string_view body) {
  auto page = base::read_json<std::vector<GitHubRelease>>(body);
  if (!page) {
    if (page.error().path.empty()) return std::unexpected(std::move(page.error().message));
    return std::unexpected(fmt::format("{} at {}", page.error().message, page.error().path));
  }
  return std::move(*page);
}

std::expected<SemanticVersion, std::string> version_of_tag(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  return runtime::node_runtime::parse_semantic_version(tag);
}

std::optional<api_types::UpdateReleaseInfo> find_best_release(
    const std::vector<GitHubRelease>& releases, const SemanticVersion& current,
    bool include_prerelease, std::string_view platform, std::string_view arch) {
  const GitHubRelease* best = nullptr;
  SemanticVersion best_version;
  for (const GitHubRelease& release : releases) {
    if (release.draft) continue;
    if (release.prerelease && !include_prerelease) continue;
    auto version = version_of_tag(release.tag_name);
    if (!version || *version <= current) continue;
    // Strictly greater only: of equal versions the earlier release stays.
    if (best == nullptr || *version > best_version) {
      best = &release;
      best_version = std::move(*version);
    }
  }
  if (best == nullptr) return std::nullopt;

  api_types::UpdateReleaseInfo info;
  info.tag_name = best->tag_name;
  info.version = runtime::node_runtime::to_string(best_version);
  info.name = best->name;
  info.body = best->body;
  info.html_url = best->html_url;
  info.published_at = best->published_at;
  info.prerelease = best->prerelease;
  info.draft = best->draft;
  info.assets.reserve(best->assets.size());
  const auto os_words = release_platform_words(platform);
  const auto cpu_words = release_arch_words(arch);
  for (const GitHubAsset& asset : best->assets) {
    info.assets.push_back(reported_release_asset(asset));
    if (info.recommended_asset) continue;
    const std::string name = base::utf8_to_lower(asset.name);
    if (release_name_has_word(name, os_words) && release_name_has_word(name, cpu_words)) {
      info.recommended_asset = reported_release_asset(asset);
    }
  }
  return info;
}

}  // namespace quroui::system
