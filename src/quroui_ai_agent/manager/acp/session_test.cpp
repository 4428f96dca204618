#include "quroui_ai_agent/manager/acp/session.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "quroui_ai_agent/manager/acp/session_test_support.h"

namespace quroui::ai_agent {
namespace {

using Event = AcpSessionEvent;
using SeedResult = PendingStartupConfigSeedResult;
using session_testing::mode_state;
using session_testing::model_state;
using session_testing::select_option;

TEST(AcpSession, SessionIdAndOpenedLifecycle) {
  AcpSession s;
  s.set_session_id("first");
  s.set_session_id("second");
  s.mark_opened();
  s.mark_opened();
  EXPECT_EQ(s.session_id, "first");
  EXPECT_TRUE(s.opened);
  EXPECT_EQ(s.pending_events(),
            (std::vector<Event>{Event::session_id_assigned("first"), Event::opened()}));

  s.last_close_reason = CloseReason::cancelled();
  (void)s.take_pending_events();
  s.clear_session_id();
  EXPECT_FALSE(s.session_id);
  EXPECT_FALSE(s.opened);
  EXPECT_FALSE(s.last_close_reason);
  EXPECT_TRUE(s.pending_events().empty());

  // After a clear, a new id is stored and reported again.
  s.set_session_id("fresh");
  EXPECT_EQ(s.pending_events(), (std::vector<Event>{Event::session_id_assigned("fresh")}));

  // A session the agent just opened is reported once a turn of it
  // completed, and only once.
  (void)s.take_pending_events();
  s.clear_session_id();
  s.set_fresh_session_id("opened");
  s.set_fresh_session_id("ignored");
  EXPECT_EQ(s.session_id, "opened");
  EXPECT_TRUE(s.pending_events().empty());
  s.mark_turn_completed();
  s.mark_turn_completed();
  EXPECT_EQ(s.pending_events(), (std::vector<Event>{Event::session_id_assigned("opened")}));
  // A cleared fresh id is never reported.
  (void)s.take_pending_events();
  s.clear_session_id();
  s.set_fresh_session_id("dropped");
  s.clear_session_id();
  s.mark_turn_completed();
  EXPECT_TRUE(s.pending_events().empty());
}

TEST(AcpSession, PreloadPersistedQueuesNothing) {
  AcpSession s;
  s.advertised.modes = mode_state("old", {"old", "other"});
  s.observed.config = {{"stale", "1"}};
  PersistedSessionState saved;
  saved.current_mode_id = "plan";
  saved.current_model_id = "m1";
  saved.config_selections = {{"effort", "high"}};
  saved.context_usage = acp::UsageUpdate{.used = 5, .size = 10, .cost = {}, .meta = {}};
  s.preload_persisted(saved);

  EXPECT_EQ(s.advertised.modes, mode_state("plan", {}));
  EXPECT_EQ(s.advertised.models, model_state("m1", {}));
  EXPECT_EQ(s.observed.mode, "plan");
  EXPECT_EQ(s.observed.model, "m1");
  EXPECT_EQ(s.observed.config, (ConfigSelections{{"effort", "high"}}));
  EXPECT_EQ(s.advertised.context_usage, saved.context_usage);
  EXPECT_TRUE(s.pending_events().empty());

  // Empty selections leave the observed map alone.
  s.preload_persisted(PersistedSessionState{});
  EXPECT_EQ(s.observed.config, (ConfigSelections{{"effort", "high"}}));
}

TEST(AcpSession, AdvertisedModesAndModelsReportOnlyChanges) {
  AcpSession s;
  s.apply_advertised_modes(mode_state("plan", {"plan"}));
  s.apply_advertised_modes(mode_state("plan", {"plan", "code"}));  // replaced, same current
  s.apply_advertised_models(model_state("m1", {"m1"}));
  s.apply_advertised_models(model_state("m2", {"m1", "m2"}));
  EXPECT_EQ(s.advertised.modes, mode_state("plan", {"plan", "code"}));
  EXPECT_EQ(s.observed.model, "m2");
  EXPECT_EQ(s.pending_events(), (std::vector<Event>{Event::observed_mode_changed("plan"),
                                                    Event::observed_model_changed("m1"),
                                                    Event::observed_model_changed("m2")}));
}

TEST(AcpSession, ObservedModeKeepsTheListAndCreatesAMissingState) {
  AcpSession bare;
  bare.apply_observed_mode("code");
  EXPECT_EQ(bare.advertised.modes, mode_state("code", {}));
  EXPECT_EQ(bare.pending_events(), (std::vector<Event>{Event::observed_mode_changed("code")}));

  AcpSession listed;
  auto state = mode_state("plan", {"plan", "code"});
  state.meta = base::Json{{"k", 1}};
  listed.apply_advertised_modes(state);
  (void)listed.take_pending_events();
  listed.apply_observed_mode("code");
  listed.apply_observed_mode("code");
  EXPECT_EQ(listed.advertised.modes, mode_state("code", {"plan", "code"}));  // _meta not kept
  EXPECT_EQ(listed.pending_events(), (std::vector<Event>{Event::observed_mode_changed("code")}));

  listed.confirm_mode("plan");
  EXPECT_EQ(listed.desired.mode, "plan");
  EXPECT_EQ(listed.observed.mode, "plan");
  listed.confirm_mode("plan");  // desired set again, nothing queued
  EXPECT_EQ(listed.pending_events().size(), 2u);
}

TEST(AcpSession, CanSelectMode) {
  AcpSession s;
  struct Case {
    std::optional<acp::SessionModeState> modes;
    std::string id;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, "", false},
      {std::nullopt, "anything", true},
      {mode_state("x", {}), "anything", true},
      {mode_state("plan", {"plan", "code"}), "code", true},
      {mode_state("plan", {"plan", "code"}), "Code", false},
      {mode_state("plan", {"plan", "code"}), "", false},
  };
  for (const auto& c : cases) {
    s.advertised.modes = c.modes;
    EXPECT_EQ(s.can_select_mode(c.id), c.want) << c.id;
  }
}

TEST(AcpSession, ContextUsageChangesAreExact) {
  using acp::Cost;
  using acp::UsageUpdate;
  const UsageUpdate base_usage{.used = 1, .size = 100, .cost = Cost{0.5, "USD", {}}, .meta = {}};
  struct Case {
    const char* name;
    UsageUpdate next;
    bool queued;
  };
  auto with = [&](auto change) {
    UsageUpdate u = base_usage;
    change(u);
    return u;
  };
  const Case cases[] = {
      {"same", base_usage, false},
      {"cost meta only", with([](UsageUpdate& u) {
         u.cost->meta = base::Json{{"x", 1}};
       }),
       false},
      {"used", with([](UsageUpdate& u) { u.used = 2; }), true},
      {"size", with([](UsageUpdate& u) { u.size = 99; }), true},
      {"amount", with([](UsageUpdate& u) { u.cost->amount = 0.5000001; }), true},
      {"currency", with([](UsageUpdate& u) { u.cost->currency = "EUR"; }), true},
      {"cost gone", with([](UsageUpdate& u) { u.cost.reset(); }), true},
      {"meta", with([](UsageUpdate& u) { u.meta = base::Json::object(); }), true},
  };
  for (const auto& c : cases) {
    AcpSession s;
    s.apply_context_usage(base_usage);
    ASSERT_EQ(s.take_pending_events(),
              (std::vector<Event>{Event::context_usage_changed(base::write_json(base_usage))}));
    s.apply_context_usage(c.next);
    EXPECT_EQ(s.pending_events().size(), c.queued ? 1u : 0u) << c.name;
    EXPECT_EQ(s.advertised.context_usage, c.next) << c.name;  // stored either way
  }
}

TEST(AcpSession, ConfigOptionsMergeDeriveAndObserve) {
  AcpSession s;
  s.apply_advertised_config_options({select_option("mode", "mode", "plan", {"plan", "code"}),
                                     select_option("gone", std::nullopt, "1", {"1"})});
  EXPECT_EQ(s.observed.mode, "plan");
  EXPECT_EQ(
      s.take_pending_events(),
      (std::vector<Event>{Event::observed_mode_changed("plan"),
                          Event::observed_config_changed({{"gone", "1"}, {"mode", "plan"}})}));

  // An update that repeats what is known changes nothing.
  s.apply_advertised_config_options({select_option("mode", "mode", "plan", {"plan", "code"})});
  EXPECT_TRUE(s.pending_events().empty());

  // A later update that no longer names "gone": its observed value stays,
  // and so does the advertised option (merge keeps unmentioned options).
  s.apply_advertised_config_options({select_option("mode", "mode", "code", {"plan", "code"})});
  EXPECT_EQ(s.observed.config, (ConfigSelections{{"gone", "1"}, {"mode", "code"}}));
  ASSERT_TRUE(s.advertised.config_options);
  EXPECT_EQ(s.advertised.config_options->size(), 2u);
  EXPECT_EQ(
      s.take_pending_events(),
      (std::vector<Event>{Event::observed_mode_changed("code"),
                          Event::observed_config_changed({{"gone", "1"}, {"mode", "code"}})}));
}

TEST(AcpSession, DesiredModelOfferedByOptionsStaysCurrent) {
  struct Case {
    std::optional<std::string> desired;
    std::string want_current;
  };
  const Case cases[] = {
      {"m2", "m2"},  // offered but not current: shown as current
      {"m9", "m1"},  // not offered: the agent's current one
      {std::nullopt, "m1"},
  };
  for (const auto& c : cases) {
    AcpSession s;
    s.desired.model = c.desired;
    s.apply_advertised_config_options({select_option("model", "model", "m1", {"m1", "m2"})});
    ASSERT_TRUE(s.advertised.models);
    EXPECT_EQ(s.advertised.models->current_model_id, c.want_current);
    EXPECT_EQ(s.observed.model, c.want_current);
    EXPECT_EQ(s.advertised.models->available_models.items.size(), 2u);
    EXPECT_EQ(s.observed.config.at("model"), "m1");  // the option itself reports the agent's value
  }
}

TEST(AcpSession, DesiredConfigAndSeeds) {
  AcpSession s;
  s.set_desired_config("effort", "high");
  s.set_desired_config("effort", "high");
  s.set_desired_config("effort", "low");
  EXPECT_EQ(s.pending_events(),
            (std::vector<Event>{Event::desired_config_changed({{"effort", "high"}}),
                                Event::desired_config_changed({{"effort", "low"}})}));

  s.seed_pending_startup_config("thought_level", "");
  s.seed_pending_startup_config("thought_level", "high");
  s.seed_pending_startup_config("thought_level", "high");
  s.seed_pending_startup_config("mode", "high");
  EXPECT_EQ(s.desired.pending_startup_seeds,
            (std::vector<PendingStartupConfigSeed>{{"thought_level", "high"}, {"mode", "high"}}));
}

TEST(AcpSession, SeedsWithoutAdvertisedOptions) {
  AcpSession s;
  s.desired.mode = "plan";
  s.seed_pending_startup_config("thought_level", "high");
  s.seed_pending_startup_config("mode", "code");
  EXPECT_EQ(s.resolve_pending_startup_config_seeds(),
            (std::vector<SeedResult>{{SeedResult::Kind::OptionNotAdvertised, "thought_level", ""},
                                     {SeedResult::Kind::OptionNotAdvertised, "mode", ""}}));
  // Only the thought level waits; the desired mode is untouched.
  EXPECT_EQ(s.desired.pending_startup_seeds,
            (std::vector<PendingStartupConfigSeed>{{"thought_level", "high"}}));
  EXPECT_EQ(s.desired.mode, "plan");
}

TEST(AcpSession, SeedsAgainstAdvertisedOptions) {
  using K = SeedResult::Kind;
  struct Case {
    const char* name;
    std::vector<acp::SessionConfigOption> options;
    PendingStartupConfigSeed seed;
    SeedResult want;
    ConfigSelections want_desired;
    bool still_pending;
  };
  const Case cases[] = {
      {"fallback id for thought level",
       {select_option("reasoning_effort", std::nullopt, "low", {"low", "high"})},
       {"thought_level", "high"},
       {K::Applied, "thought_level", "reasoning_effort"},
       {{"reasoning_effort", "high"}},
       false},
      {"category beats an earlier fallback id",
       {select_option("effort", std::nullopt, "low", {"low", "high"}),
        select_option("think", "thought_level", "low", {"low", "high"})},
       {"thought_level", "high"},
       {K::Applied, "thought_level", "think"},
       {{"think", "high"}},
       false},
      {"thought level with no option waits",
       {select_option("other", std::nullopt, "x", {"x"})},
       {"thought_level", "high"},
       {K::OptionNotAdvertised, "thought_level", ""},
       {},
       true},
      {"value not offered",
       {select_option("mode", "mode", "ask", {"ask", "code"})},
       {"mode", "plan"},
       {K::ValueNotSelectable, "mode", ""},
       {},
       false},
      {"full access takes the option's own full-access value (codex-acp)",
       {select_option("mode", "mode", "read-only", {"read-only", "auto", "full-access"})},
       {"mode", "yolo"},
       {K::Applied, "mode", "mode"},
       {{"mode", "full-access"}},
       false},
      {"full access with no such value",
       {select_option("mode", "mode", "ask", {"ask", "code"})},
       {"mode", "yolo"},
       {K::ValueNotSelectable, "mode", ""},
       {},
       false},
      {"values in groups count",
       session_testing::options_from_json(
           R"([{"id":"model","name":"M","type":"select","currentValue":"a",
                "options":[{"group":"g","name":"G","options":[{"value":"b","name":"B"}]}]}])"),
       {"model", "b"},
       {K::Applied, "model", "model"},
       {{"model", "b"}},
       false},
      {"other category needs its own category",
       {select_option("custom", std::nullopt, "x", {"x"})},
       {"custom", "x"},
       {K::OptionNotAdvertised, "custom", ""},
       {},
       false},
  };
  for (const auto& c : cases) {
    AcpSession s;
    s.desired.mode = "wanted-mode";
    s.desired.model = "wanted-model";
    s.advertised.config_options = c.options;
    s.seed_pending_startup_config(c.seed.category, c.seed.value);
    EXPECT_EQ(s.resolve_pending_startup_config_seeds(), std::vector<SeedResult>{c.want}) << c.name;
    EXPECT_EQ(s.desired.config, c.want_desired) << c.name;
    EXPECT_EQ(!s.desired.pending_startup_seeds.empty(), c.still_pending) << c.name;
    // A mode or model seed that found its option replaces the separate wish.
    const bool found = c.want.kind != K::OptionNotAdvertised;
    EXPECT_EQ(s.desired.mode.has_value(), !(found && c.seed.category == "mode")) << c.name;
    EXPECT_EQ(s.desired.model.has_value(), !(found && c.seed.category == "model")) << c.name;
  }
}

TEST(AcpSession, AFullAccessRequestTakesTheModeThatGrantsIt) {
  // Modes with names, as the agents advertise them.
  const auto named = [](std::vector<std::pair<std::string, std::string>> modes) {
    acp::SessionModeState state;
    state.current_mode_id = modes.front().first;
    for (auto& [id, name] : modes) state.available_modes.items.push_back({id, name, {}, {}});
    return state;
  };
  const auto codex =
      named({{"read-only", "Read Only"}, {"auto", "Default"}, {"full-access", "Full Access"}});
  const auto claude = named({{"default", "Default"},
                             {"acceptEdits", "Accept Edits"},
                             {"plan", "Plan Mode"},
                             {"bypassPermissions", "Bypass Permissions"}});
  const auto by_name = named({{"ask", "Ask"}, {"m2", "YOLO"}});
  const auto none = named({{"default", "Default"}, {"plan", "Plan"}});
  struct Case {
    const char* name;
    acp::SessionModeState modes;
    std::string requested;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"codex", codex, "yolo", "full-access"},
      {"claude code", claude, "yoloNoSandbox", "bypassPermissions"},
      {"by the mode's name", by_name, "yolo", "m2"},
      {"an offered id is itself", codex, "auto", "auto"},
      {"another unoffered mode", codex, "plan", std::nullopt},
      {"no full-access mode", none, "yolo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcpSession s;
    s.advertised.modes = c.modes;
    EXPECT_EQ(s.selectable_mode(c.requested), c.sent);
    // The desired mode of a new session goes the same way; one with no such
    // mode is left for the drop of unoffered modes.
    s.desired.mode = c.requested;
    const auto mapped = s.map_desired_full_access_mode();
    const bool maps = c.sent && *c.sent != c.requested;
    EXPECT_EQ(mapped.has_value(), maps);
    EXPECT_EQ(s.desired.mode, maps ? c.sent : std::optional<std::string>(c.requested));
    EXPECT_EQ(s.clear_invalid_desired_mode().has_value(), !c.sent);
  }
}

TEST(AcpSession, ClearInvalidDesiredValues) {
  AcpSession s;
  s.desired.mode = "yolo";
  s.desired.model = "m9";
  EXPECT_EQ(s.clear_invalid_desired_mode(), std::nullopt);  // nothing advertised
  s.advertised.modes = mode_state("plan", {});
  s.advertised.models = model_state("m1", {});
  EXPECT_EQ(s.clear_invalid_desired_mode(), std::nullopt);  // empty lists
  EXPECT_EQ(s.clear_invalid_desired_model(), std::nullopt);
  s.advertised.modes = mode_state("plan", {"plan", "yolo"});
  EXPECT_EQ(s.clear_invalid_desired_mode(), std::nullopt);  // offered
  s.advertised.modes = mode_state("plan", {"plan"});
  s.advertised.models = model_state("m1", {"m1"});
  EXPECT_EQ(s.clear_invalid_desired_mode(), "yolo");
  EXPECT_EQ(s.clear_invalid_desired_model(), "m9");
  EXPECT_FALSE(s.desired.mode);
  EXPECT_FALSE(s.desired.model);
  EXPECT_TRUE(s.pending_events().empty());
}

TEST(AcpSession, PlanReconcile) {
  AcpSession s;
  EXPECT_TRUE(s.plan_reconcile().empty());

  s.desired.mode = "plan";
  s.observed.mode = "plan";
  s.desired.config = {{"effort", "high"}};
  s.observed.config = {{"effort", "high"}};
  EXPECT_TRUE(s.plan_reconcile().empty());

  s.observed.mode.reset();
  s.desired.model = "m2";
  s.observed.model = "m1";
  s.desired.config = {{"b", "2"}, {"a", "1"}, {"effort", "high"}};
  s.observed.config = {{"a", "0"}, {"effort", "high"}};
  EXPECT_EQ(s.plan_reconcile(),
            (std::vector<ReconcileAction>{SetModeAction{"plan"}, SetModelAction{"m2"},
                                          SetConfigOptionAction{"a", "1"},
                                          SetConfigOptionAction{"b", "2"}}));
  EXPECT_TRUE(s.pending_events().empty());
}

TEST(CategoryDebugName, Table) {
  EXPECT_EQ(category_debug_name("mode"), "Mode");
  EXPECT_EQ(category_debug_name("model"), "Model");
  EXPECT_EQ(category_debug_name("thought_level"), "ThoughtLevel");
  EXPECT_EQ(category_debug_name("model_config"), "Other(\"model_config\")");
  EXPECT_EQ(category_debug_name("a\"b\\"), "Other(\"a\\\"b\\\\\")");
}

}  // namespace
}  // namespace quroui::ai_agent
