// A home of the test's own for code that runs the built-in engine: HOME and
// XDG_CONFIG_HOME point into `home` (so no user configuration file, skill,
// AGENTS.md or memory of the machine is read), the memory directory
// override is unset, and so are the API key variables the engine's
// configuration falls back to.
#pragma once

#include <filesystem>
#include <optional>

#include "support/scoped_env.h"

namespace quroui::testkit {

struct EngineHomeEnv {
  explicit EngineHomeEnv(const std::filesystem::path& home)
      : home_env("HOME", home.string()),
        xdg_env("XDG_CONFIG_HOME", (home / ".config").string()),
        memory_env("QURORS_MEMORY_DIR", std::nullopt),
        openai_env("OPENAI_API_KEY", std::nullopt),
        anthropic_env("ANTHROPIC_API_KEY", std::nullopt),
        api_key_env("API_KEY", std::nullopt) {}

  ScopedEnv home_env;
  ScopedEnv xdg_env;
  ScopedEnv memory_env;
  ScopedEnv openai_env;
  ScopedEnv anthropic_env;
  ScopedEnv api_key_env;
};

}  // namespace quroui::testkit
