#include "quroui_common/constants.h"

#include <gtest/gtest.h>

namespace quroui::common {
namespace {

std::optional<base::Json> caps(const char* text) { return base::Json::parse(text); }

TEST(HasMcpCapability, LooksOnlyForTheKeysOfAnObject) {
  struct Case {
    const char* name;
    std::optional<base::Json> capabilities;
    bool expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"snake key", caps(R"({"mcp_capabilities":{}})"), true},
      {"camel key", caps(R"({"mcpCapabilities":{"http":true}})"), true},
      {"short key false", caps(R"({"mcp":false})"), true},
      {"short key null", caps(R"({"mcp":null})"), true},
      {"other keys", caps(R"({"tools":true,"MCP":true,"mcp_caps":1})"), false},
      {"empty object", caps("{}"), false},
      {"array", caps(R"(["mcp"])"), false},
      {"string", caps(R"("mcp")"), false},
      {"json null", caps("null"), false},
      {"nested only", caps(R"({"inner":{"mcp":true}})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_mcp_capability(c.capabilities), c.expected) << c.name;
  }
}

TEST(IsTeamCapable, KnownBackendsOrMcpCapability) {
  struct Case {
    const char* backend;
    std::optional<base::Json> capabilities;
    bool expected;
  };
  const Case cases[] = {
      {"claude", std::nullopt, true},
      {"codex", caps("[]"), true},  // named backends ignore the capabilities
      {"codebuddy", std::nullopt, true},
      {"gemini", caps("{}"), true},
      {"Claude", std::nullopt, false},
      {"claude ", std::nullopt, false},
      {"", std::nullopt, false},
      {"goose", std::nullopt, false},
      {"goose", caps(R"({"mcpCapabilities":{}})"), true},
      {"goose", caps(R"({"loadSession":true})"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_team_capable(c.backend, c.capabilities), c.expected) << "'" << c.backend << "'";
  }
}

}  // namespace
}  // namespace quroui::common
