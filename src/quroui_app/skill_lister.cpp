#include "quroui_app/skill_lister.h"

#include <utility>

#include "quroui_file/watch_limit.h"
#include "quroui_skill/listing.h"
#include "quroui_skill/skill_index.h"

namespace quroui::app {
namespace {

// A quarter of the user's inotify watches: the rest stays for the user's
// other programs and for this server's workspace and office watches.
std::size_t skill_watch_share() {
  constexpr std::uint64_t kUsualLimit = 8192;
  return static_cast<std::size_t>(file::current_watch_limit().value.value_or(kUsualLimit) / 4);
}

ai_agent::SkillDefinition definition_of(skill::SkillListItem item) {
  return ai_agent::SkillDefinition{std::move(item.name), std::move(item.description),
                                   std::move(item.location), std::move(item.relative_location),
                                   item.is_custom};
}

class ListingSkillLister final : public ai_agent::SkillLister {
 public:
  explicit ListingSkillLister(extension::SkillPaths paths)
      : paths_(paths), index_(paths, ::inotify_add_watch, skill_watch_share) {}

  base::Task<std::expected<std::vector<ai_agent::SkillDefinition>, std::string>>
  list_available_skills() override {
    auto listing = skill::list_available_skills(paths_);
    auto listed = co_await std::move(listing);
    std::vector<ai_agent::SkillDefinition> skills;
    skills.reserve(listed.size());
    for (auto& item : listed) skills.push_back(definition_of(std::move(item)));
    co_return skills;
  }

  base::Task<std::expected<std::vector<ai_agent::SkillDefinition>, std::string>> find_skills(
      std::set<std::string, std::less<>> names) override {
    auto lookup = index_.find(std::move(names));
    auto found = co_await std::move(lookup);
    std::vector<ai_agent::SkillDefinition> skills;
    skills.reserve(found.size());
    for (auto& item : found) skills.push_back(definition_of(std::move(item)));
    co_return skills;
  }

 private:
  const extension::SkillPaths paths_;
  skill::SkillNameIndex index_;
};

}  // namespace

std::shared_ptr<ai_agent::SkillLister> make_listing_skill_lister(extension::SkillPaths paths) {
  return std::make_shared<ListingSkillLister>(std::move(paths));
}

}  // namespace quroui::app
