// The /api/skills routes: listing and inspecting skills, import and export,
// deletion, scans and the detection of other agent tools' skill folders,
// the custom external paths and the skills market switch, the catalog
// sync, the built-in and assistant rule and skill texts, and the lookup of
// skills for an agent. Mounted behind the authentication layer.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/http.h"
#include "quroui_skill/external_paths.h"
#include "quroui_skill/state.h"

namespace quroui::skill {

// The 24 paths, in their fixed order.
base::http::Router skill_routes(SkillRouterState state);

// One other tool's skill folder, or a custom external path, with its skills.
struct ExternalSkillSource {
  std::string name;
  std::string path;
  std::string source;
  std::vector<extension::ScannedSkill> skills;
};

// The well-known folders below `home` that exist (".claude/skills",
// ".gemini/skills", ".agents"); none without a home.
std::vector<NamedPath> detect_skill_paths(const std::optional<std::filesystem::path>& home);

// The well-known folders that exist and scan, then every custom path that
// scans (source "custom-<path>"); nothing without a home.
base::Task<std::vector<ExternalSkillSource>> detect_and_count_external_skills(
    std::optional<std::filesystem::path> home, std::vector<NamedPath> custom);

// The user's home directory ($HOME, else the password database).
std::optional<std::filesystem::path> user_home_dir();

}  // namespace quroui::skill
