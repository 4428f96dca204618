#include "quroui_skill/listing.h"

#include <algorithm>
#include <map>

#include "base/blocking.h"
#include "base/utf8.h"
#include "quroui_skill/catalog_sync.h"
#include "quroui_skill/skill_files.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;

// A scan that fails contributes nothing.
base::Task<std::vector<extension::ScannedSkill>> scan_or_nothing(fs::path dir) {
  auto scan = extension::scan_skill_dirs(std::move(dir));
  auto scanned = co_await std::move(scan);
  if (!scanned) co_return std::vector<extension::ScannedSkill>{};
  co_return std::move(*scanned);
}

// The directory's own name when it is UTF-8, else the skill's name.
std::string listed_dir_name(const extension::ScannedSkill& skill) {
  const std::string raw = fs::path(skill.path).filename().native();
  return base::is_valid_utf8(raw) ? raw : skill.name;
}

}  // namespace

std::string vantrel_relative_skill_location(std::string_view name) {
  return "vantrel/" + std::string(name) + "/SKILL.md";
}

base::Task<std::vector<SkillListItem>> list_available_skills(extension::SkillPaths paths) {
  auto gate = sync_vantrel_catalog_if_configured(paths);
  co_await std::move(gate);
  auto listing = list_available_skills_ungated(std::move(paths));
  co_return co_await std::move(listing);
}

base::Task<std::vector<SkillListItem>> list_available_skills_ungated(extension::SkillPaths paths) {
  std::vector<SkillListItem> builtin;
  auto builtin_scan = scan_or_nothing(paths.builtin_skills_dir);
  for (auto& skill : co_await std::move(builtin_scan)) {
    if (skill.name == "auto-inject") continue;
    const std::string dir = listed_dir_name(skill);
    if (dir == "vantrel") continue;
    builtin.push_back({skill.name, std::move(skill.description),
                       skill_path_text(paths.builtin_skills_dir / dir / "SKILL.md"),
                       dir + "/SKILL.md", false, SkillSource::Builtin});
  }
  const fs::path cache = paths.builtin_skills_dir / "vantrel";
  auto cache_scan = scan_or_nothing(cache);
  for (auto& skill : co_await std::move(cache_scan)) {
    const std::string dir = listed_dir_name(skill);
    if (!extension::validate_filename(dir)) continue;
    builtin.push_back({skill.name, std::move(skill.description),
                       skill_path_text(cache / dir / "SKILL.md"),
                       vantrel_relative_skill_location(dir), false, SkillSource::Builtin});
  }
  const fs::path injected = paths.builtin_skills_dir / "auto-inject";
  auto injected_scan = scan_or_nothing(injected);
  for (auto& skill : co_await std::move(injected_scan)) {
    const std::string dir = listed_dir_name(skill);
    builtin.push_back({skill.name, std::move(skill.description),
                       skill_path_text(injected / dir / "SKILL.md"),
                       "auto-inject/" + dir + "/SKILL.md", false, SkillSource::Builtin});
  }
  std::map<std::string, SkillListItem> by_name;
  for (auto& item : builtin) by_name.insert_or_assign(item.name, std::move(item));

  auto user_scan = scan_or_nothing(paths.user_skills_dir);
  auto custom_scanned = co_await std::move(user_scan);
  // The directories' own times, read once each on the blocking pool.
  auto times_job = [custom_scanned] {
    std::vector<std::chrono::system_clock::time_point> times;
    times.reserve(custom_scanned.size());
    for (const auto& skill : custom_scanned) times.push_back(skill_modified_time(skill.path));
    return times;
  };
  auto times_task = base::run_blocking_for(std::move(times_job));
  const auto times = co_await std::move(times_task);

  struct TimedItem {
    std::chrono::system_clock::time_point time;
    SkillListItem item;
  };
  std::vector<TimedItem> custom;
  custom.reserve(custom_scanned.size());
  for (std::size_t i = 0; i < custom_scanned.size(); ++i) {
    auto& skill = custom_scanned[i];
    by_name.erase(skill.name);
    custom.push_back({times[i],
                      {std::move(skill.name), std::move(skill.description), std::move(skill.path),
                       std::nullopt, true, SkillSource::Custom}});
  }
  std::stable_sort(custom.begin(), custom.end(), [](const TimedItem& a, const TimedItem& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.item.name < b.item.name;
  });

  std::vector<SkillListItem> listed;
  listed.reserve(custom.size() + by_name.size());
  for (auto& timed : custom) listed.push_back(std::move(timed.item));
  for (auto& [name, item] : by_name) listed.push_back(std::move(item));
  co_return listed;
}

base::Task<std::vector<extension::BuiltinAutoSkillItem>> list_builtin_auto_skills_synced(
    extension::SkillPaths paths) {
  auto gate = sync_vantrel_catalog_if_configured(paths);
  co_await std::move(gate);
  auto listing = extension::list_builtin_auto_skills(std::move(paths));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::vector<extension::BuiltinAutoSkillItem>{};
  co_return std::move(*listed);
}

}  // namespace quroui::skill
