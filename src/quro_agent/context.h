// The engine's system prompt, assembled from named sections: the
// introduction (model, working directory, date, operating system, shell),
// tool guidance, custom instructions, AGENTS.md instructions, auto memory,
// the TOON format, plan mode and the skills listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quro_config/shell.h"
#include "quro_skills/types.h"

namespace quro::agent {

// The fixed "tool_guidance" and "toon" sections.
extern const std::string_view kToolGuidance;
extern const std::string_view kToonFormat;

// Sections by name ("intro", "tool_guidance", "custom", "agents_md",
// "memory", "toon", "skills") and the last prompt built from them. A
// section, once computed, is reused until it is invalidated, even when its
// inputs change; only a new shell description rebuilds "intro" by itself.
// The plan-mode text is never cached.
class SystemPromptCache {
 public:
  // Drops one section and the assembled prompt.
  void invalidate(std::string_view section);

  std::map<std::string, std::string, std::less<>> sections;
  std::optional<std::string> full;
  // The shell description that "intro" was built with.
  std::optional<std::string> shell;
  // The flags `full` was built with.
  bool plan_mode = false;
  bool toon = false;
};

// The system prompt: sections joined by blank lines, in the order intro,
// tool guidance, custom instructions (when given, even empty), AGENTS.md
// (when any), memory (with a memory directory), TOON (with `toon`), plan
// mode (with `plan_mode`), skills (when any listable skill). A cached
// prompt built with the same flags is returned as it is. Reads instruction
// and memory files; blocks.
std::string build_system_prompt_with_shell(SystemPromptCache& cache,
                                           const std::optional<std::string>& custom,
                                           std::string_view cwd, std::string_view model,
                                           const config::ResolvedShell& shell,
                                           const std::vector<skills::SkillMetadata>& skills,
                                           std::optional<std::uint64_t> context_window_tokens,
                                           const std::optional<std::filesystem::path>& memory_dir,
                                           bool plan_mode, bool toon);

}  // namespace quro::agent
