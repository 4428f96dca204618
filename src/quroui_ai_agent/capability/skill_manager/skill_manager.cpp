#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"

#include <set>
#include <utility>

#include "base/logging.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kSkillManagerTarget = "quroui_ai_agent::capability::skill_manager";

void join_lines(std::string& out, const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
}

}  // namespace

AcpSkillManager::AcpSkillManager(std::shared_ptr<SkillLister> lister)
    : lister_(std::move(lister)) {}

std::shared_ptr<AcpSkillManager> AcpSkillManager::make(std::shared_ptr<SkillLister> lister) {
  return std::make_shared<AcpSkillManager>(std::move(lister));
}

base::Task<std::vector<SkillIndexEntry>> AcpSkillManager::discover_by_names(
    std::vector<std::string> names) {
  std::set<std::string, std::less<>> wanted(std::make_move_iterator(names.begin()),
                                            std::make_move_iterator(names.end()));

  // The listing may be slow (it may scan the disk); it runs before any lock
  // so that concurrent lookups only serialise on the short cache swap.
  std::vector<SkillDefinition> found;
  if (!wanted.empty() && lister_) {
    auto listing = co_await lister_->find_skills(std::move(wanted));
    if (listing) {
      found = std::move(*listing);
    } else {
      base::log::warn(kSkillManagerTarget, "discover_by_names: list_available_skills failed",
                      {{"error", listing.error()}});
    }
  }

  // Held until the entries are collected, so that a lookup never returns
  // what a concurrent one put into the cache.
  auto cache = co_await cache_.write();
  cache->clear();
  for (auto& skill : found) {
    std::string key = skill.name;
    (*cache)[std::move(key)] = std::move(skill);
  }
  {
    auto loaded = co_await loaded_.write();
    *loaded = true;
  }
  std::vector<SkillIndexEntry> entries;
  entries.reserve(cache->size());
  for (const auto& [name, skill] : *cache) entries.push_back({name, skill.description});
  co_return entries;
}

base::Task<std::map<std::string, SkillDefinition>> AcpSkillManager::cached_skills() {
  auto cache = co_await cache_.read();
  co_return *cache;
}

base::Task<bool> AcpSkillManager::loaded() {
  auto loaded = co_await loaded_.read();
  co_return *loaded;
}

std::string build_skills_index_text(const std::vector<SkillIndexEntry>& entries) {
  if (entries.empty()) return {};
  std::string out =
      "## Available Skills\n"
      "To load a skill, include `[LOAD_SKILL: skill-name]` in your response.\n";
  for (const auto& entry : entries) {
    out += "\n- **";
    out += entry.name;
    out += "**: ";
    out += entry.description;
  }
  return out;
}

std::string prepare_first_message_with_skills_index(std::string_view message,
                                                    const std::vector<SkillIndexEntry>& entries,
                                                    const std::optional<std::string>& rules) {
  const std::string index = build_skills_index_text(entries);
  std::vector<std::string_view> parts;
  if (rules.has_value() || !index.empty()) {
    parts.push_back("[Assistant Rules]");
    if (rules && !rules->empty()) parts.push_back(*rules);
    if (!index.empty()) parts.push_back(index);
    parts.push_back("[/Assistant Rules]");
    parts.push_back("");
  }
  parts.push_back(message);
  std::string out;
  join_lines(out, parts);
  return out;
}

}  // namespace quroui::ai_agent
