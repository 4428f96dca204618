#include "quroui_ai_agent/manager/acp/turn_outcome.h"

#include <gtest/gtest.h>

#include <set>

#include "quroui_ai_agent/factory/acp_session_params.h"

namespace quroui::ai_agent {
namespace turn_outcome_test {

using api_types::SlashCommandCompletionBehavior;
using api_types::SlashCommandItem;
using events::AgentStreamEvent;
using events::EventType;
using events::TipType;

events::TipsEventData tip(TipType type, std::string code,
                          std::optional<base::Json> params = std::nullopt) {
  return events::TipsEventData{"", type, std::move(code), std::move(params)};
}

SlashCommandItem command_item(std::optional<SlashCommandCompletionBehavior> behavior,
                              std::optional<std::string> tip_code,
                              std::optional<base::Json> tip_params) {
  return SlashCommandItem{"review", "Review", behavior, std::move(tip_code), std::move(tip_params)};
}

TEST(PromptOutcomeFromStopReason, Table) {
  using acp::StopReason;
  using Kind = PromptOutcome::Kind;
  const base::Json params = {{"files", 3}};
  const auto own_tip = command_item(std::nullopt, "REVIEW_NOTHING_TO_DO", params);
  const auto own_code_only = command_item(std::nullopt, "REVIEW_NOTHING_TO_DO", std::nullopt);
  const auto neutral =
      command_item(SlashCommandCompletionBehavior::NeutralTipOnEmpty, std::nullopt, std::nullopt);
  const auto normal =
      command_item(SlashCommandCompletionBehavior::Normal, std::nullopt, std::nullopt);
  // Params without a code do not make a tip of their own.
  const auto params_only = command_item(std::nullopt, std::nullopt, params);
  struct Case {
    const char* name;
    StopReason stop;
    bool empty;
    const SlashCommandItem* matched;
    Kind want_kind;
    events::TipsEventData want_tip;
  };
  const Case cases[] = {
      {"cancelled empty", StopReason::Cancelled, true, nullptr, Kind::Cancelled, {}},
      {"cancelled visible", StopReason::Cancelled, false, nullptr, Kind::Cancelled, {}},
      {"cancelled own tip", StopReason::Cancelled, true, &own_tip, Kind::Cancelled, {}},
      {"end_turn visible", StopReason::EndTurn, false, nullptr, Kind::Completed, {}},
      {"refusal visible", StopReason::Refusal, false, nullptr, Kind::Completed, {}},
      {"own tip visible", StopReason::EndTurn, false, &own_tip, Kind::Completed, {}},
      {"end_turn empty", StopReason::EndTurn, true, nullptr, Kind::EmptyResponse,
       tip(TipType::Info, "ACP_EMPTY_TURN")},
      {"max_tokens empty", StopReason::MaxTokens, true, nullptr, Kind::EmptyResponse,
       tip(TipType::Warning, "ACP_EMPTY_TURN_MAX_TOKENS")},
      {"max_turn_requests empty", StopReason::MaxTurnRequests, true, nullptr, Kind::EmptyResponse,
       tip(TipType::Warning, "ACP_EMPTY_TURN_MAX_TURN_REQUESTS")},
      {"refusal empty", StopReason::Refusal, true, nullptr, Kind::EmptyResponse,
       tip(TipType::Warning, "ACP_EMPTY_TURN_REFUSAL")},
      {"own tip", StopReason::EndTurn, true, &own_tip, Kind::EmptyResponse,
       tip(TipType::Info, "REVIEW_NOTHING_TO_DO", params)},
      {"own tip over a warning", StopReason::Refusal, true, &own_tip, Kind::EmptyResponse,
       tip(TipType::Info, "REVIEW_NOTHING_TO_DO", params)},
      {"own code only", StopReason::MaxTokens, true, &own_code_only, Kind::EmptyResponse,
       tip(TipType::Info, "REVIEW_NOTHING_TO_DO")},
      {"neutral", StopReason::MaxTokens, true, &neutral, Kind::EmptyResponse,
       tip(TipType::Info, "ACP_EMPTY_TURN_MAX_TOKENS")},
      {"normal behaviour", StopReason::MaxTokens, true, &normal, Kind::EmptyResponse,
       tip(TipType::Warning, "ACP_EMPTY_TURN_MAX_TOKENS")},
      {"params without code", StopReason::Refusal, true, &params_only, Kind::EmptyResponse,
       tip(TipType::Warning, "ACP_EMPTY_TURN_REFUSAL")},
  };
  for (const auto& c : cases) {
    const auto outcome = prompt_outcome_from_stop_reason("sess-1", c.stop, c.empty, c.matched);
    EXPECT_EQ(outcome.kind, c.want_kind) << c.name;
    EXPECT_EQ(outcome.session_id, "sess-1") << c.name;
    EXPECT_EQ(outcome.tip, c.want_tip) << c.name;
  }
}

TEST(IsVisibleTurnEvent, OnlyOutputAndQuestionsCount) {
  const std::set<std::string_view> visible = {"content",    "tool_call",     "acp_tool_call",
                                              "tool_group", "thinking",      "plan",
                                              "permission", "acp_permission"};
  for (std::size_t i = 0; i < events::kEventTypeCount; ++i) {
    const auto type = static_cast<EventType>(i);
    EXPECT_EQ(is_visible_turn_event(type), visible.contains(events::type_name(type)))
        << events::type_name(type);
  }
}

AgentStreamEvent status_event() {
  return AgentStreamEvent::make<EventType::AgentStatus>({"claude", "session_active", {}, {}});
}

TEST(IsEmptyTurn, InvisibleEventsOnlyThenDry) {
  AgentRuntime runtime("conv", "/ws", 16);
  auto events = runtime.subscribe();
  runtime.try_send(AgentStreamEvent::start("s"));
  runtime.try_send(status_event());
  runtime.try_send(AgentStreamEvent::make<EventType::Tips>(tip(TipType::Info, "X")));
  EXPECT_TRUE(is_empty_turn(events));
}

TEST(IsEmptyTurn, VisibleEventAfterInvisibleOnes) {
  AgentRuntime runtime("conv", "/ws", 16);
  auto events = runtime.subscribe();
  runtime.try_send(AgentStreamEvent::start("s"));
  runtime.try_send(status_event());
  runtime.try_send(AgentStreamEvent::make<EventType::Thinking>({"hmm", {}, {}, {}}));
  EXPECT_FALSE(is_empty_turn(events));
}

TEST(IsEmptyTurn, LaggedReceiverCountsAsNotEmpty) {
  AgentRuntime runtime("conv", "/ws", 4);
  auto events = runtime.subscribe(base::Delivery::Lossy);
  for (int i = 0; i < 10; ++i) runtime.try_send(status_event());
  EXPECT_FALSE(is_empty_turn(events));
}

TEST(IsEmptyTurn, ClosedChannelAfterInvisibleEventsIsEmpty) {
  std::optional<AgentRuntime> runtime(std::in_place, "conv", "/ws", 16);
  auto events = runtime->subscribe();
  runtime->try_send(status_event());
  runtime.reset();  // the last copy closes the channel
  EXPECT_TRUE(is_empty_turn(events));

  AgentRuntime::EventReceiver detached;
  EXPECT_TRUE(is_empty_turn(detached));
}

TEST(ClassifyEmptyTurnStderrError, IsTheBadGatewayRecordOfTheMessage) {
  const auto data = classify_empty_turn_stderr_error("rate limit reached for model");
  EXPECT_EQ(data.code, api_types::AgentErrorCode::UserLlmProviderRateLimited);
  EXPECT_EQ(data.message, "The model provider rate limited the request");
  EXPECT_EQ(data.detail, "rate limit reached for model");
}

TEST(AcpSendFailure, EachSideIsClassifiedByItsOwnRules) {
  // The agent's own words in a protocol error follow its code in the
  // detail.
  const auto acp = AcpError::agent_internal("backend pool drained", -32050, std::nullopt);
  const AcpSendFailure prompt_failure{acp};
  EXPECT_EQ(prompt_failure.to_agent_send_error().stream_error.detail,
            "Agent internal error (code -32050): backend pool drained");
  EXPECT_EQ(prompt_failure.to_agent_send_error().stream_error,
            AgentSendError::from_acp_error_ref(acp).stream_error);
  EXPECT_EQ(prompt_failure.as_agent_error(), AgentError::acp(acp));

  const auto opening = AgentError::bad_gateway("connection refused");
  const AcpSendFailure open_failure{opening};
  EXPECT_EQ(open_failure.to_agent_send_error().stream_error,
            AgentSendError::from_agent_error_ref(opening).stream_error);
  EXPECT_EQ(open_failure.as_agent_error(), opening);
}

TEST(UserFacingMessage, TextAfterTheFirstSeparator) {
  struct Case {
    AgentError error;
    std::string want;
  };
  const Case cases[] = {
      {AgentError::bad_gateway("upstream: 502"), "upstream: 502"},
      {AgentError::internal("boom"), "boom"},
      {AgentError::rate_limited(), "Rate limited"},
      {AgentError::acp(AcpError::session_not_found("s-9")), "s-9"},
      {AgentError::acp(AcpError::agent_internal("Internal error", -32603, std::nullopt)),
       "Agent internal error (code -32603)"},
      {AgentError::bad_request(""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_facing_message(c.error), c.want) << c.error.to_string();
  }
}

TEST(CloseReasonForFailure, Table) {
  using Kind = CloseReason::Kind;
  const std::string quota_stderr = "debug: retrying\nError: quota exceeded for model\n";
  // What the connection makes of an agent that answers with the bare
  // JSON-RPC internal error, as the turn sees it and as the conversation
  // layer re-wraps it.
  const AcpError generic = AcpError::from_sdk(
      JsonRpcErrorObject{-32603, "Internal error", std::nullopt}, "session/prompt");
  ASSERT_EQ(generic.to_string(), "Agent internal error (code -32603)");
  const AgentError generic_acp = AgentError::acp(generic);
  const AgentError generic_gateway = AgentError::bad_gateway(generic.to_string());
  const AgentError generic_with_data =
      AgentError::acp(AcpError::agent_internal("", -32603, base::Json{{"reason", "x"}}));
  const AgentError own_words =
      AgentError::acp(AcpError::agent_internal("model overloaded", -32603, std::nullopt));
  const AgentError lookalike = AgentError::bad_request("Agent internal error (code 7)");

  struct Case {
    const char* name;
    AgentError error;
    std::optional<runtime::ExitStatus> exit;
    std::string stderr_tail;
    Kind want_kind;
    std::string want_message;
  };
  const Case cases[] = {
      {"exit code with stderr", generic_acp, runtime::ExitStatus{1, std::nullopt}, quota_stderr,
       Kind::ProcessExited, "Agent process exited (exit code 1): quota exceeded for model"},
      {"exit code, quiet stderr", AgentError::acp(AcpError::not_connected()),
       runtime::ExitStatus{1, std::nullopt}, "", Kind::ProcessExited,
       "Agent process exited (exit code 1)"},
      {"killed by signal", own_words, runtime::ExitStatus{std::nullopt, 9}, "", Kind::ProcessExited,
       "Agent process exited (signal:9)"},
      {"generic acp, stderr names it", generic_acp, std::nullopt, quota_stderr, Kind::Other,
       "quota exceeded for model"},
      {"generic gateway, stderr names it", generic_gateway, std::nullopt, quota_stderr, Kind::Other,
       "quota exceeded for model"},
      {"generic with data", generic_with_data, std::nullopt, quota_stderr, Kind::Other,
       "quota exceeded for model"},
      {"generic acp, quiet stderr", generic_acp, std::nullopt, "starting up\n", Kind::Other,
       "Agent internal error (code -32603)"},
      {"generic gateway, quiet stderr", generic_gateway, std::nullopt, "", Kind::Other,
       "Agent internal error (code -32603)"},
      {"agent's own words win over stderr", own_words, std::nullopt, quota_stderr, Kind::Other,
       "model overloaded"},
      {"same sentence, other kind", lookalike, std::nullopt, quota_stderr, Kind::Other,
       "Agent internal error (code 7)"},
      {"session not found", AgentError::acp(AcpError::session_not_found("s-1")), std::nullopt,
       quota_stderr, Kind::Other, "s-1"},
  };
  for (const auto& c : cases) {
    const auto reason = close_reason_for_failure(c.error, c.exit, c.stderr_tail);
    EXPECT_EQ(reason.kind(), c.want_kind) << c.name;
    EXPECT_EQ(reason.user_facing_message(), c.want_message) << c.name;
  }
}

TEST(DecodeExitStatus, Table) {
  struct Case {
    std::optional<runtime::ExitStatus> status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {runtime::ExitStatus{0, std::nullopt}, 0, std::nullopt},
      {runtime::ExitStatus{255, std::nullopt}, 255, std::nullopt},
      {runtime::ExitStatus{std::nullopt, 9}, std::nullopt, "signal:9"},
      {runtime::ExitStatus{std::nullopt, 15}, std::nullopt, "signal:15"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_exit_status(c.status);
    EXPECT_EQ(decoded.exit_code, c.exit_code);
    EXPECT_EQ(decoded.signal, c.signal);
  }
}

acp::AvailableCommand advertised(std::string name, std::optional<base::Json> meta = std::nullopt) {
  std::string description = "about " + name;
  return acp::AvailableCommand{std::move(name), std::move(description), std::nullopt,
                               std::move(meta)};
}

TEST(SlashCommandItems, CarryTheMetadataInAdvertisedOrder) {
  const base::Json meta = {{"completion_behavior", "neutral_tip_on_empty"},
                           {"empty_turn_tip_code", "NOTHING"},
                           {"empty_turn_tip_params", {{"n", 1}}}};
  const std::vector<acp::AvailableCommand> commands = {
      advertised("zeta", meta), advertised("alpha"),
      advertised("odd", base::Json{{"completion_behavior", "loud"},
                                   {"empty_turn_tip_code", 5},
                                   {"empty_turn_tip_params", "x"}})};
  const auto items = slash_command_items(commands);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (SlashCommandItem{"zeta", "about zeta",
                                        SlashCommandCompletionBehavior::NeutralTipOnEmpty,
                                        "NOTHING", base::Json{{"n", 1}}}));
  EXPECT_EQ(items[1], (SlashCommandItem{"alpha", "about alpha", {}, {}, {}}));
  EXPECT_EQ(items[2], (SlashCommandItem{"odd", "about odd", {}, {}, {}}));
  EXPECT_TRUE(slash_command_items({}).empty());
}

TEST(MatchedSlashCommand, Table) {
  const std::vector<acp::AvailableCommand> commands = {
      advertised("review", base::Json{{"empty_turn_tip_code", "FIRST"}}),
      advertised("compact"),
      advertised("review", base::Json{{"empty_turn_tip_code", "SECOND"}}),
  };
  struct Case {
    std::string message;
    std::optional<std::string> want_command;
  };
  const Case cases[] = {
      {"/review", "review"},
      {"  \t/review the last commit", "review"},
      {"\u3000\u00A0/compact", "compact"},  // ideographic space and NBSP before
      {"/compact\u2003now", "compact"},     // an em space ends the word
      {"\n/compact\nplease", "compact"},
      {"/", std::nullopt},
      {"  / review", std::nullopt},
      {"/Review", std::nullopt},
      {"review", std::nullopt},
      {"/rev", std::nullopt},
      {"/review-all", std::nullopt},
      {"//review", std::nullopt},
      {"please /review", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto matched = matched_slash_command(c.message, commands);
    ASSERT_EQ(matched.has_value(), c.want_command.has_value()) << c.message;
    if (matched) {
      EXPECT_EQ(matched->command, *c.want_command) << c.message;
    }
  }
  // The first of two same-named commands, with its own metadata.
  EXPECT_EQ(matched_slash_command("/review", commands)->empty_turn_tip_code, "FIRST");
  EXPECT_FALSE(matched_slash_command("/review", {}));
}

TEST(InitialModeFromParams, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> backend, yolo_id;
    std::optional<PersistedSessionState> persisted;
    std::optional<std::string> session_mode;
    std::optional<std::string> want;
  };
  const auto saved = [](std::optional<std::string> mode) {
    return PersistedSessionState{std::move(mode), std::nullopt, {}, std::nullopt};
  };
  const Case cases[] = {
      {"saved mode wins", "claude", std::nullopt, saved("plan"), "default", "plan"},
      {"saved mode normalised", "claude", "bypassPermissions", saved(" yolo "), "plan",
       "bypassPermissions"},
      {"saved state without mode", "claude", std::nullopt, saved(std::nullopt), " plan ", "plan"},
      {"conversation mode for codex", "codex", std::nullopt, std::nullopt, "autoEdit", "auto"},
      {"blank saved mode, no fall-back", "claude", std::nullopt, saved("  "), "plan", std::nullopt},
      {"blank conversation mode", "claude", std::nullopt, std::nullopt, "\u00A0", std::nullopt},
      {"empty yolo id", "claude", "", std::nullopt, "yolo", std::nullopt},
      {"nothing asked", "claude", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AcpSessionParams params;
    params.agent.backend = c.backend;
    params.agent.yolo_id = c.yolo_id;
    params.persisted_state = c.persisted;
    params.extra.session_mode = c.session_mode;
    EXPECT_EQ(initial_mode_from_params(params), c.want) << c.name;
  }
}

std::vector<PendingStartupConfigSeed> seeds_of(std::optional<std::string> mode,
                                               std::optional<std::string> model,
                                               std::optional<std::string> thought_level,
                                               const ConfigSelections& recorded) {
  AcpSessionParams params;
  params.extra.session_mode = std::move(mode);
  params.extra.current_model_id = std::move(model);
  params.extra.thought_level = std::move(thought_level);
  AcpSession session;
  seed_startup_config_preferences(session, params, recorded);
  return session.desired.pending_startup_seeds;
}

TEST(SeedStartupConfigPreferences, TrimmedNonBlankPreferencesInOrder) {
  using Seed = PendingStartupConfigSeed;
  EXPECT_EQ(seeds_of(" plan ", "\u3000sonnet", "high\t", {}),
            (std::vector<Seed>{{"mode", "plan"}, {"model", "sonnet"}, {"thought_level", "high"}}));
  EXPECT_EQ(seeds_of("  ", std::nullopt, "low", {}), (std::vector<Seed>{{"thought_level", "low"}}));
}

TEST(SeedStartupConfigPreferences, RecordedSelectionsWin) {
  using Seed = PendingStartupConfigSeed;
  const Seed mode{"mode", "plan"}, model{"model", "sonnet"}, level{"thought_level", "high"};
  struct Case {
    std::string recorded_key;
    std::vector<Seed> want;
  };
  const Case cases[] = {
      {"mode", {model, level}},
      {"model", {mode, level}},
      {"effort", {mode, model}},
      {"thinking", {mode, model}},
      {"thought_level", {mode, model}},
      {"thinking_budget", {mode, model}},
      {"reasoning_effort", {mode, model}},
      {"modes", {mode, model, level}},  // only the exact keys count
      {"reasoning", {mode, model, level}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seeds_of("plan", "sonnet", "high", {{c.recorded_key, "saved"}}), c.want)
        << c.recorded_key;
  }
}

}  // namespace turn_outcome_test
}  // namespace quroui::ai_agent
