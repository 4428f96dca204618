#include "quroui_team/agent_icons.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_team/team_db_test_fixture.h"

namespace quroui::team {
namespace {

class AgentIconsTest : public testing::TeamDbTest {
 protected:
  // The catalogue as the list reads it: the repository's list order.
  AgentIcons icons() {
    db::SqliteAgentMetadataRepository catalogue(db());
    auto rows = run(catalogue.list_all());
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? AgentIcons(*rows) : AgentIcons();
  }
};

TEST_F(AgentIconsTest, EachSlotGetsTheIconItsFirstMatchingCatalogueRowHas) {
  exec(R"(
    DELETE FROM agent_metadata;
    INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, icon, sort_order,
                                created_at, updated_at) VALUES
      ('b-alpha', 'Alpha', 'alpha', 'acp', 'builtin', 'alpha.svg', 10, 1, 1),
      ('b-alpha-late', 'Alpha Late', 'alpha', 'acp', 'builtin', 'late.svg', 20, 1, 1),
      ('b-bare', 'Bare', 'bare', 'acp', 'builtin', NULL, 5, 1, 1),
      ('b-bare-late', 'Bare Late', 'bare', 'acp', 'builtin', 'bare.svg', 6, 1, 1),
      ('b-tie-z', 'Z', 'tie', 'acp', 'builtin', 'z.svg', 1, 1, 1),
      ('b-tie-a', 'A', 'tie', 'acp', 'builtin', 'a.svg', 1, 1, 1),
      ('b-gamma', 'Gamma', 'gamma', 'acp', 'builtin', 'gamma.svg', 30, 1, 1),
      ('mine', 'Mine', 'alpha', 'acp', 'custom', 'mine.png', 40, 1, 1),
      ('plain', 'Plain', 'gamma', 'acp', 'custom', NULL, 41, 1, 1),
      ('x-ext', 'Ext', 'ext', 'acp', 'extension', 'ext.svg', 50, 1, 1),
      ('x-cust', 'Cust', 'cust', 'acp', 'custom', 'cust.svg', 51, 1, 1);
  )");
  struct Case {
    const char* name;
    std::string backend;
    std::string model;
    std::optional<std::string> custom_agent_id;
    std::optional<std::string> icon;
  };
  const Case cases[] = {
      {"the backend's built-in row", "alpha", "", std::nullopt, "alpha.svg"},
      {"the custom agent's own icon", "alpha", "", "mine", "mine.png"},
      {"a custom agent without an icon falls back to its backend", "gamma", "", "plain",
       "gamma.svg"},
      {"a custom agent that is gone falls back to its backend", "alpha", "", "gone", "alpha.svg"},
      {"an extension row answers by its id", "zzz", "", "x-ext", "ext.svg"},
      {"the first built-in row has no icon: none", "bare", "", std::nullopt, std::nullopt},
      {"equal sort orders go by name", "tie", "", std::nullopt, "a.svg"},
      {"extension rows never answer a backend", "ext", "", std::nullopt, std::nullopt},
      {"custom rows never answer a backend", "cust", "", std::nullopt, std::nullopt},
      {"the generic backend asks for its model's row", "acp", "gamma", std::nullopt, "gamma.svg"},
      {"the generic backend with an unknown model", "acp", "nobody", std::nullopt, std::nullopt},
      {"only the generic backend asks for its model", "other", "gamma", std::nullopt,
       std::nullopt},
  };
  const AgentIcons catalogue = icons();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeamAgent agent{};
    agent.backend = c.backend;
    agent.model = c.model;
    agent.custom_agent_id = c.custom_agent_id;
    EXPECT_EQ(catalogue.icon_for(agent), c.icon);
  }
  TeamAgent agent{};
  agent.backend = "alpha";
  EXPECT_EQ(AgentIcons().icon_for(agent), std::nullopt) << "no catalogue, no icon";
}

}  // namespace
}  // namespace quroui::team
