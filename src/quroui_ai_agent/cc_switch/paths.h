// Where the cc-switch tool keeps its files below a user's home directory.
// cc-switch is another program; this backend only ever reads these files.
#pragma once

#include <filesystem>

namespace quroui::ai_agent::cc_switch {

struct CcSwitchPaths {
  // <home>/.cc-switch/settings.json: names the current provider per app.
  std::filesystem::path settings_path;
  // <home>/.cc-switch/cc-switch.db: the SQLite database of provider profiles.
  std::filesystem::path db_path;
  // <home>/.claude/settings.json: Claude's own settings (not read here).
  std::filesystem::path claude_settings_path;

  // The three paths below `home`; touches nothing on disk.
  static CcSwitchPaths from_home(const std::filesystem::path& home) {
    const std::filesystem::path tool_dir = home / ".cc-switch";
    return CcSwitchPaths{
        .settings_path = tool_dir / "settings.json",
        .db_path = tool_dir / "cc-switch.db",
        .claude_settings_path = home / ".claude" / "settings.json",
    };
  }
};

}  // namespace quroui::ai_agent::cc_switch
