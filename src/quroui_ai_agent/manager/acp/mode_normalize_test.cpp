#include "quroui_ai_agent/manager/acp/mode_normalize.h"

#include <gtest/gtest.h>

namespace quroui::ai_agent {
namespace {

api_types::AgentMetadata agent_row(std::optional<std::string> backend,
                                   std::optional<std::string> yolo_id) {
  api_types::AgentMetadata agent;
  agent.backend = std::move(backend);
  agent.yolo_id = std::move(yolo_id);
  return agent;
}

TEST(NormalizeRequestedMode, Table) {
  struct Case {
    std::optional<std::string> backend, yolo_id;
    std::string requested, want;
  };
  const Case cases[] = {
      {"claude", "bypassPermissions", "  yolo \xC2\xA0", "bypassPermissions"},  // NBSP trimmed too
      {"claude", "bypassPermissions", "yoloNoSandbox", "bypassPermissions"},
      {"claude", std::nullopt, " yolo ", "yolo"},
      {"claude", "", "yolo", ""},  // an empty yolo id is still taken
      {"claude", "x", "YOLO", "YOLO"},
      {"codex", std::nullopt, "autoEdit", "auto"},
      {"codex", std::nullopt, "default", "auto"},
      {"codex", "full", "yolo", "full"},  // yolo wins over the codex mapping
      {"gemini", std::nullopt, "autoEdit", "autoEdit"},
      {std::nullopt, std::nullopt, "plan", "plan"},
      {"codex", std::nullopt, " \t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_requested_mode(agent_row(c.backend, c.yolo_id), c.requested), c.want)
        << c.requested << " backend=" << c.backend.value_or("-");
  }
}

}  // namespace
}  // namespace quroui::ai_agent
