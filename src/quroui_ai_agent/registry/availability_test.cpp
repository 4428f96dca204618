#include "quroui_ai_agent/registry/availability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "quroui_ai_agent/registry/registry_test_support.h"
#include "support/scoped_env.h"

namespace quroui::ai_agent::registry_test {
namespace {

using api_types::AgentMetadata;
using api_types::AgentSource;

// A machine whose answers the test chooses, recording the PATH lookups.
struct FakeMachine {
  bool node_supported = true;
  bool tools_supported = true;
  std::set<std::string> on_path;
  std::vector<std::string> looked_up;

  AvailabilityProbes probes() {
    return {
        .node_runtime =
            [this] {
              return ProbeSupport{node_supported, "node says no"};
            },
        .managed_tool =
            [this](std::string_view tool) {
              return ProbeSupport{tools_supported, std::string(tool) + " has no root"};
            },
        .find_command = [this](std::string_view name) -> std::optional<std::filesystem::path> {
          looked_up.emplace_back(name);
          if (!on_path.contains(std::string(name))) return std::nullopt;
          return std::filesystem::path("/bin-of-test") / name;
        },
    };
  }
};

AgentMetadata entry_with(AgentSource source, std::optional<std::string> backend,
                         std::optional<std::string> command) {
  AgentMetadata e;
  e.id = "x";
  e.name = "X";
  e.enabled = true;
  e.agent_source = source;
  e.backend = std::move(backend);
  e.command = std::move(command);
  return e;
}

struct ProbeCase {
  const char* name;
  AgentMetadata entry;
  FakeMachine machine;
  std::string expected;  // the resolved command, or the reason's text
  bool ok;
  std::vector<std::string> lookups;  // the PATH lookups expected, in order
};

TEST(ProbeResolvedCommand, FirstMatchingRuleDecides) {
  testkit::TempDir dir("quroui_availability");
  const std::string present = (dir / "agent-bin").string();
  std::ofstream(present) << "#!/bin/sh\n";
  const std::string absent = (dir / "missing-bin").string();

  auto disabled = entry_with(AgentSource::Custom, "x", "nowhere");
  disabled.enabled = false;
  auto claude = entry_with(AgentSource::Builtin, "claude", std::nullopt);
  claude.agent_source_info.binary_name = "claude";
  auto codex = entry_with(AgentSource::Builtin, "codex", std::nullopt);
  auto custom_claude = entry_with(AgentSource::Custom, "claude", std::nullopt);
  auto bridged = entry_with(AgentSource::Builtin, "codebuddy", "npx");
  bridged.agent_source_info = {.binary_name = "codebuddy", .bridge_binary = "npx"};
  auto other_bridge = entry_with(AgentSource::Builtin, "b", "run");
  other_bridge.agent_source_info = {.binary_name = "tool", .bridge_binary = "tool"};
  auto same_as_command = entry_with(AgentSource::Builtin, "b", "tool");
  same_as_command.agent_source_info = {.binary_name = "tool", .bridge_binary = "tool"};

  FakeMachine plain;
  FakeMachine no_node{.node_supported = false};
  FakeMachine no_tools{.tools_supported = false};
  FakeMachine has_claude{.on_path = {"claude"}};
  FakeMachine has_codebuddy{.on_path = {"codebuddy"}};
  FakeMachine has_tool{.on_path = {"tool", "run"}};

  std::vector<ProbeCase> cases = {
      {"disabled wins over a missing command", disabled, plain, "row disabled by user", false, {}},
      {"managed: node unsupported",
       claude,
       no_node,
       "managed `node` unavailable: node says no",
       false,
       {}},
      {"managed: tool unsupported",
       codex,
       no_tools,
       "managed `codex-acp` unavailable: codex-acp has no root",
       false,
       {}},
      {"managed: primary missing",
       claude,
       plain,
       "primary binary `claude` not on $PATH",
       false,
       {"claude"}},
      {"managed: success is the tool", claude, has_claude, "claude-agent-acp", true, {"claude"}},
      {"managed without a binary name", codex, plain, "codex-acp", true, {}},
      {"a custom claude is not managed",
       custom_claude,
       plain,
       "no spawn command configured",
       false,
       {}},
      {"empty command",
       entry_with(AgentSource::Custom, "x", ""),
       plain,
       "no spawn command configured",
       false,
       {}},
      {"bridge equal to the command is not probed; primary missing",
       bridged,
       plain,
       "primary binary `codebuddy` not on $PATH",
       false,
       {"codebuddy"}},
      {"bridge via the managed npx", bridged, has_codebuddy, "npx", true, {"codebuddy"}},
      {"bridge missing", other_bridge, plain, "bridge binary `tool` not on $PATH", false, {"tool"}},
      {"primary equal to the bridge is probed once",
       other_bridge,
       has_tool,
       "/bin-of-test/run",
       true,
       {"tool", "run"}},
      {"programs equal to the command are probed once",
       same_as_command,
       has_tool,
       "/bin-of-test/tool",
       true,
       {"tool"}},
      {"explicit path missing",
       entry_with(AgentSource::Custom, "x", absent),
       plain,
       "spawn command `" + absent + "` not on $PATH",
       false,
       {}},
      {"explicit path present",
       entry_with(AgentSource::Custom, "x", present),
       plain,
       present,
       true,
       {}},
      {"path lookup missing",
       entry_with(AgentSource::Custom, "x", "nowhere"),
       plain,
       "spawn command `nowhere` not on $PATH",
       false,
       {"nowhere"}},
      {"node without a managed runtime",
       entry_with(AgentSource::Custom, "x", "node"),
       no_node,
       "spawn command `node` not on $PATH",
       false,
       {}},
      {"npx with a managed runtime",
       entry_with(AgentSource::Custom, "x", " npx "),
       plain,
       "npx",
       true,
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probes = c.machine.probes();
    auto result = probe_resolved_command(c.entry, probes);
    ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error().to_string());
    EXPECT_EQ(result ? *result : result.error().to_string(), c.expected);
    EXPECT_EQ(c.machine.looked_up, c.lookups);
  }
}

TEST(ApplyAvailability, OnlyAnEnabledInternalEntryWithoutCommandIsAvailableWithoutAProbe) {
  FakeMachine machine{.on_path = {"agent"}};
  auto probes = machine.probes();
  struct Case {
    AgentMetadata entry;
    bool enabled;
    bool available;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {entry_with(AgentSource::Internal, std::nullopt, std::nullopt), true, true, std::nullopt},
      {entry_with(AgentSource::Internal, std::nullopt, std::nullopt), false, false, std::nullopt},
      {entry_with(AgentSource::Internal, std::nullopt, "missing"), true, false, std::nullopt},
      {entry_with(AgentSource::Custom, std::nullopt, std::nullopt), true, false, std::nullopt},
      {entry_with(AgentSource::Custom, std::nullopt, "agent"), true, true, "/bin-of-test/agent"},
  };
  for (const auto& c : cases) {
    auto entry = c.entry;
    entry.enabled = c.enabled;
    entry.resolved_command_path = "stale";
    entry.available = !c.available;
    auto reason = apply_availability(entry, probes);
    EXPECT_EQ(entry.available, c.available) << entry.command.value_or("-");
    EXPECT_EQ(entry.resolved_command_path, c.resolved);
    EXPECT_EQ(reason.has_value(), !c.resolved.has_value());
  }
}

TEST(AvailabilityLog, OneLinePerEntryAndASummaryThatCapsTheIds) {
  base::testing::LogCapture logs;
  auto internal = entry_with(AgentSource::Internal, std::nullopt, std::nullopt);
  internal.available = true;
  log_probe_result(internal, UnavailableReason::no_spawn_command());
  auto disabled = entry_with(AgentSource::Builtin, "goose", "goose");
  log_probe_result(disabled, UnavailableReason::disabled());
  log_probe_result(entry_with(AgentSource::Extension, std::nullopt, std::nullopt), std::nullopt);

  auto events = logs.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, "debug");
  EXPECT_EQ(events[0].message, "agent   available");
  EXPECT_EQ(events[0].fields, base::Json::parse(R"({"id": "x", "name": "X", "backend": "-",
      "source": "Internal", "command": "-", "resolved": "<internal>"})"));
  EXPECT_EQ(events[1].level, "info");
  EXPECT_EQ(events[1].message, "agent unavailable");
  EXPECT_EQ(events[1].fields, base::Json::parse(R"({"id": "x", "name": "X", "backend": "goose",
      "source": "Builtin", "command": "goose", "reason": "row disabled by user"})"));
  EXPECT_EQ(events[2].level, "warning");
  EXPECT_EQ(events[2].message,
            "agent marked unavailable without a probe reason — registry invariant violated");
  EXPECT_EQ(events[2].fields["source"], "Extension");

  AgentEntryMap entries;
  for (int i = 0; i < 16; ++i) {
    auto e = entry_with(AgentSource::Custom, std::nullopt, std::nullopt);
    e.id = "id" + std::to_string(i);
    e.available = i == 0;
    entries.emplace(e.id, e);
  }
  logs.clear();
  log_availability_summary(entries, "AgentRegistry hydrated");
  auto summary = logs.with_message("AgentRegistry hydrated");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].level, "info");
  EXPECT_EQ(summary[0].fields["total"], 16);
  EXPECT_EQ(summary[0].fields["available"], 1);
  EXPECT_EQ(summary[0].fields["unavailable"], 15);
  const auto ids = summary[0].fields["unavailable_ids"].get<std::string>();
  EXPECT_TRUE(ids.ends_with(", … (+3 more)")) << ids;
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ','), 12) << ids;
  EXPECT_EQ(ids.find("id0,"), std::string::npos) << ids;
}

using RegistryAvailabilityTest = RegistryFixture;

TEST_F(RegistryAvailabilityTest, AnExecutablePlacedOnPathMakesItsAgentAvailableAfterRefresh) {
  testkit::TempDir bin("quroui_availability_bin");
  testkit::ScopedEnv path("PATH", bin.path().string());
  hydrate();

  auto auggie = get(kAuggieId);
  ASSERT_TRUE(auggie);
  EXPECT_FALSE(auggie->available);
  auto unavailable = logs_.with_message("agent unavailable");
  auto line = std::find_if(unavailable.begin(), unavailable.end(),
                           [](const auto& e) { return e.fields["id"] == kAuggieId; });
  ASSERT_NE(line, unavailable.end());
  EXPECT_EQ(line->fields["reason"], "spawn command `auggie` not on $PATH");

  auto snapshot_reason = [&](const std::string& id) -> std::optional<std::string> {
    for (const auto& a : run(registry_->availability_snapshot())) {
      if (a.entry.id == id) return a.reason ? a.reason->to_string() : "";
    }
    return std::nullopt;
  };
  EXPECT_EQ(snapshot_reason(kAuggieId), "spawn command `auggie` not on $PATH");

  const auto exe = bin / "auggie";
  std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  // The snapshot probes afresh; the entry itself waits for the refresh.
  EXPECT_EQ(snapshot_reason(kAuggieId), "");
  EXPECT_FALSE(get(kAuggieId)->available);

  logs_.clear();
  run(registry_->refresh_availability());
  auggie = get(kAuggieId);
  EXPECT_TRUE(auggie->available);
  EXPECT_EQ(auggie->resolved_command_path, exe.string());
  // CodeBuddy runs through npx, which the managed runtime serves, so its own
  // program is what is missing.
  EXPECT_EQ(snapshot_reason("8b20fd41"), "primary binary `codebuddy` not on $PATH");
  EXPECT_EQ(snapshot_reason("632f31d2"), "row disabled by user");
  auto summary = logs_.with_message("AgentRegistry refresh_availability complete");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].fields["total"], 21);
}

}  // namespace
}  // namespace quroui::ai_agent::registry_test
