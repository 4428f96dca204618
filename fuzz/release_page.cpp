// One page of the GitHub releases list as the release check reads it
// (quroui_system/version.h), then the choice of the release and its
// download among what was read. The input is the page's body.
// Checks: a refused page says why; a page that reads holds one release per
// element of its array and, in each, one asset per element of its assets;
// the releases survive the toolkit's round trip; the chosen release (for
// every platform and processor the check knows, with and without
// pre-releases) is an eligible one of the page that ranks above the current
// version and above every other eligible one, carries its assets in order,
// recommends one of them or none, and writes a record that reads back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/record_round_trip.h"
#include "quroui_system/version.h"

namespace {

namespace sys = quroui::system;
using quroui::runtime::node_runtime::SemanticVersion;

// Where a release's assets stand in its JSON: the member, or the eighth
// element of the array form.
const base::Json* assets_of(const base::Json& release) {
  if (release.is_object()) return &release.at("assets");
  if (release.is_array() && release.size() > 7) return &release.at(7);
  return nullptr;
}

bool eligible(const sys::GitHubRelease& r, bool include_prerelease) {
  return !r.draft && (include_prerelease || !r.prerelease);
}

void check_choice(const std::vector<sys::GitHubRelease>& releases, const SemanticVersion& current,
                  bool include_prerelease, std::string_view platform, std::string_view arch) {
  const auto best = sys::find_best_release(releases, current, include_prerelease, platform, arch);
  const sys::GitHubRelease* chosen = nullptr;
  std::optional<SemanticVersion> chosen_version;
  for (const auto& r : releases) {
    if (!eligible(r, include_prerelease)) continue;
    auto v = sys::version_of_tag(r.tag_name);
    if (!v || *v <= current) continue;
    if (!chosen_version || *v > *chosen_version) {
      chosen = &r;
      chosen_version = *v;
    }
  }
  fuzz::require(best.has_value() == (chosen != nullptr),
                "a release is chosen exactly when an eligible one is newer");
  if (!best) return;
  fuzz::require(best->tag_name == chosen->tag_name && best->html_url == chosen->html_url,
                "the chosen release is the first of the highest eligible ones");
  fuzz::require(best->version == quroui::runtime::node_runtime::to_string(*chosen_version),
                "the version is the tag's in canonical form");
  fuzz::require(!best->draft && (include_prerelease || !best->prerelease),
                "a draft or an unwanted pre-release is never chosen");
  fuzz::require(best->assets.size() == chosen->assets.size(), "every asset is reported");
  for (std::size_t i = 0; i < best->assets.size(); ++i) {
    fuzz::require(best->assets[i].name == chosen->assets[i].name &&
                      best->assets[i].url == chosen->assets[i].browser_download_url &&
                      best->assets[i].size == chosen->assets[i].size,
                  "assets are reported in order as published");
  }
  if (best->recommended_asset) {
    bool listed = false;
    for (const auto& a : best->assets) {
      listed = listed ||
               (a.name == best->recommended_asset->name && a.url == best->recommended_asset->url);
    }
    fuzz::require(listed, "the recommended asset is one of the release's");
  }
  const std::string text = base::write_json(*best);
  auto again = base::read_json<quroui::api_types::UpdateReleaseInfo>(text);
  fuzz::require(again.has_value() && base::write_json(*again) == text,
                "the chosen release writes a record that reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto page = sys::read_releases_page(text);
  if (!page) {
    fuzz::require(!page.error().empty(), "a refused page says why");
    return 0;
  }
  auto parsed = base::parse_json(text);
  fuzz::require(parsed.has_value() && parsed->value.is_array(), "a page that reads is an array");
  fuzz::require(parsed->value.size() == page->size(), "one release per element");
  for (std::size_t i = 0; i < page->size(); ++i) {
    const base::Json* assets = assets_of(parsed->value.at(i));
    fuzz::require(
        assets != nullptr && assets->is_array() && assets->size() == (*page)[i].assets.size(),
        "one asset per element of a release's assets");
  }
  fuzz::check_record_round_trips<std::vector<sys::GitHubRelease>>(*parsed);

  for (const std::string_view current : {"0.0.0", "1.2.3", "v2.0.0-rc.1"}) {
    auto version = sys::version_of_tag(current);
    fuzz::require(version.has_value(), "the fixed current versions parse");
    for (const bool include_prerelease : {false, true}) {
      check_choice(*page, *version, include_prerelease, "linux", "x64");
      check_choice(*page, *version, include_prerelease, "darwin", "arm64");
      check_choice(*page, *version, include_prerelease, "win32", "x64");
      check_choice(*page, *version, include_prerelease, "freebsd", "ia32");
    }
  }
  return 0;
}
