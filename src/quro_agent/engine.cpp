#include "quro_agent/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/blocking.h"
#include "base/logging.h"
#include "quro_protocol/approval.h"
#include "quro_protocol/events.h"

namespace quro::agent {
namespace {

constexpr std::string_view kEngineTarget = "quro_agent::engine";

// Fills the fields that both constructors take from the configuration.
AgentEngine& fill_from_config(AgentEngine& engine,
                              std::shared_ptr<const providers::LlmProvider> provider,
                              config::Config config, tools::ToolRegistry tools,
                              std::shared_ptr<OutputSink> output, std::filesystem::path cwd) {
  engine.max_turns = config.max_turns;
  engine.tools = std::move(tools);
  engine.system_prompt = config.system_prompt.value_or(std::string());
  engine.model = std::move(config.model);
  engine.allowed_tools = config.tools.allow_list;
  engine.toon = config.compact.toon;
  engine.compaction_level = config.compact.compaction;
  engine.compact_config = std::move(config.compact);
  engine.commands = default_registry();
  engine.compat = std::move(config.compat);
  engine.hooks.emplace(std::move(config.hooks), std::move(cwd));
  if (config.session.enabled) {
    engine.session_manager.emplace(std::filesystem::path(config.session.directory),
                                   static_cast<std::uint64_t>(config.session.max_sessions));
  }
  engine.thinking = std::move(config.thinking);
  engine.provider = std::move(provider);
  engine.confirmer = std::make_shared<ToolConfirmer>(config.tools.auto_approve,
                                                     std::move(config.tools.allow_list));
  engine.output = std::move(output);
  engine.max_tokens = config.max_tokens;
  return engine;
}

}  // namespace

// Lines joined by single line feeds, no final one.
const std::string_view kPlanModeInstructions =
    "# Plan Mode\n"
    "\n"
    "Plan mode is active. You MUST NOT make any edits, run any non-read-only tools, or otherwise "
    "make any changes to the system.\n"
    "\n"
    "## Allowed actions\n"
    "- Read files, search code, and explore the codebase using read-only tools (Read, Grep, "
    "Glob)\n"
    "- Compose your implementation plan in your response text\n"
    "- Ask clarifying questions\n"
    "\n"
    "## Forbidden actions\n"
    "- Editing, creating, or deleting files\n"
    "- Running shell commands that modify state\n"
    "- Making commits or pushing changes\n"
    "\n"
    "## Planning workflow\n"
    "\n"
    "### Phase 1: Understand\n"
    "Explore the codebase to understand the current architecture, relevant files, and existing "
    "patterns. Read key files and search for related code.\n"
    "\n"
    "### Phase 2: Design\n"
    "Based on your understanding, design the implementation approach:\n"
    "- Identify which files need to be created or modified\n"
    "- Reference existing functions and utilities that should be reused\n"
    "- Consider edge cases and error handling\n"
    "\n"
    "### Phase 3: Write the plan\n"
    "Compose a clear, actionable implementation plan in your response including:\n"
    "- **Context**: brief explanation of why this change is needed\n"
    "- **Files to modify**: list each file and what changes are needed\n"
    "- **Existing code to reuse**: reference functions and utilities with file paths\n"
    "- **Verification**: how to test the changes end-to-end\n"
    "\n"
    "### Phase 4: Submit for review\n"
    "When your plan is complete, call ExitPlanMode to submit it for user review. Do not ask \"Is "
    "this plan okay?\" \xE2\x80\x94 calling ExitPlanMode is the way to request approval.";

AgentEngine AgentEngine::new_with_provider(std::shared_ptr<const providers::LlmProvider> provider,
                                           config::Config config, tools::ToolRegistry tools,
                                           std::shared_ptr<OutputSink> output,
                                           std::filesystem::path cwd) {
  AgentEngine engine;
  fill_from_config(engine, std::move(provider), std::move(config), std::move(tools),
                   std::move(output), std::move(cwd));
  return engine;
}

AgentEngine AgentEngine::resume_with_provider(
    std::shared_ptr<const providers::LlmProvider> provider, config::Config config,
    tools::ToolRegistry tools, std::shared_ptr<OutputSink> output, Session session,
    std::filesystem::path cwd) {
  AgentEngine engine;
  fill_from_config(engine, std::move(provider), std::move(config), std::move(tools),
                   std::move(output), std::move(cwd));
  engine.messages = session.messages;
  engine.total_usage = session.total_usage;
  engine.session = std::move(session);
  return engine;
}

base::Task<std::expected<void, SessionError>> AgentEngine::init_session(
    std::string provider_name, std::string cwd, std::optional<std::string> id) {
  if (!session_manager) co_return std::expected<void, SessionError>();
  SessionManager manager = *session_manager;
  std::string model_name = model;
  // Named: GCC 12 destroys owning temporaries inside co_await twice.
  auto create = [manager, provider_name, model_name, cwd, id]() {
    return manager.create(provider_name, model_name, cwd, id);
  };
  auto created = co_await base::run_blocking_for(std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  base::log::info(kEngineTarget, "session started",
                  {{"session_id", created->id}, {"provider", provider_name}, {"model", model}});
  session = std::move(*created);
  co_return std::expected<void, SessionError>();
}

base::Task<void> AgentEngine::save_session() {
  if (!session_manager || !session) co_return;
  session->messages = messages;
  session->total_usage = total_usage;
  session->updated_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The blocking job works on its own copy, so that nothing it reads can
  // change under it, even when the turn is dropped while it runs.
  auto snapshot = std::make_shared<const Session>(*session);
  SessionManager manager = *session_manager;
  struct Outcome {
    std::optional<std::string> save_error;
    std::optional<std::string> index_error;
  };
  auto write = [manager, snapshot]() {
    Outcome o;
    if (auto saved = manager.save(*snapshot); !saved) o.save_error = saved.error().message;
    if (auto indexed = SessionManager::update_index(manager.directory(), *snapshot); !indexed)
      o.index_error = indexed.error().message;
    return o;
  };
  Outcome outcome = co_await base::run_blocking_for(std::move(write));
  if (outcome.save_error) {
    std::string text = fmt::format("Failed to save session: {}", *outcome.save_error);
    co_await output->emit_error(text);
  }
  if (outcome.index_error) {
    std::string text = fmt::format("Failed to update session index: {}", *outcome.index_error);
    co_await output->emit_error(text);
  }
}

base::Task<void> AgentEngine::abort_current_turn(std::string text) {
  if (messages.empty() || messages.back().role != types::Role::Assistant) co_return;
  std::vector<types::ToolUseBlock> calls;
  for (const auto& block : messages.back().content)
    if (const auto* use = std::get_if<types::ToolUseBlock>(&block)) calls.push_back(*use);
  if (calls.empty()) co_return;
  std::vector<types::ContentBlock> results;
  results.reserve(calls.size());
  for (const auto& call : calls) {
    base::log::info(kEngineTarget, "closing pending tool_use after abort",
                    {{"tool_use_id", call.id}, {"tool", call.name}});
    co_await output->emit_tool_result(call.id, call.name, true, text);
    results.push_back(types::ToolResultBlock{call.id, text, true});
  }
  messages.push_back(types::Message::now(types::Role::User, std::move(results)));
  co_await save_session();
}

std::vector<std::pair<std::string, std::string>> AgentEngine::slash_command_list() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& command : commands.commands())
    out.emplace_back(command->name(), command->description());
  return out;
}

void AgentEngine::set_protocol_writer(std::shared_ptr<protocol::ProtocolEmitter> writer) {
  protocol_writer = std::move(writer);
}

void AgentEngine::set_approval_manager(std::shared_ptr<protocol::ToolApprovalManager> manager) {
  approval_manager = std::move(manager);
}

void AgentEngine::set_plan_active_flag(std::shared_ptr<std::atomic<bool>> flag) {
  plan_active_flag = std::move(flag);
}

void AgentEngine::apply_context_modifiers(
    const std::vector<std::optional<types::ContextModifier>>& modifiers) {
  for (const auto& entry : modifiers) {
    if (!entry) continue;
    const types::ContextModifier& modifier = *entry;
    if (modifier.model) model = *modifier.model;
    if (modifier.effort) reasoning_effort = std::string(types::effort_to_string(*modifier.effort));
    for (const auto& name : modifier.allowed_tools) {
      if (std::find(allowed_tools.begin(), allowed_tools.end(), name) == allowed_tools.end())
        allowed_tools.push_back(name);
      confirmer->add_always_allowed(name);
    }
    if (modifier.plan_mode == types::PlanModeChange::Enter) {
      plan_state.saved_allowed_tools = allowed_tools;
      plan_state.active = true;
      if (plan_active_flag) plan_active_flag->store(true, std::memory_order_seq_cst);
    } else if (modifier.plan_mode == types::PlanModeChange::Exit) {
      plan_state.active = false;
      allowed_tools = plan_state.saved_allowed_tools;
      if (plan_active_flag) plan_active_flag->store(false, std::memory_order_seq_cst);
    }
  }
}

}  // namespace quro::agent
