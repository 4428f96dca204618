#include "quroui_ai_agent/factory/qurors.h"

#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "quroui_ai_agent/capability/team_guide_prompt.h"
#include "quroui_ai_agent/factory/qurors_engine_config.h"
#include "quroui_ai_agent/factory/qurors_mcp.h"
#include "quroui_ai_agent/manager/qurors/agent.h"
#include "quroui_ai_agent/manager/qurors/history_sanitize.h"

namespace quroui::ai_agent::qurors {
namespace qurors_build_impl {

std::string joined_prompt(const std::optional<std::string>& first, const std::string& second) {
  if (!first) return second;
  return *first + "\n\n" + second;
}

// Backends whose agents are told about team mode in their system prompt.
bool takes_team_guide_text(std::string_view backend) {
  return backend == "claude" || backend == "gemini" || backend == "codex" || backend == "codebuddy";
}

// `session` from `directory`, cleaned and logged with `message`; nothing
// (and the reason in `error`) when it cannot be loaded.
std::optional<SavedSession> load_from(const std::filesystem::path& directory,
                                      const std::string& conversation_id, bool legacy,
                                      std::string& error) {
  const quro::agent::SessionManager sessions(directory, kSessionLimit);
  auto loaded = sessions.load(conversation_id);
  if (!loaded) {
    error = std::move(loaded.error().message);
    return std::nullopt;
  }
  SavedSession saved{.session = std::move(*loaded), .legacy = legacy};
  saved.dropped = sanitize_session_messages(saved.session.messages);
  base::log::info(kFactoryLogTarget,
                  legacy ? "Loaded legacy qurors session from workspace"
                         : "Loaded existing qurors session for resume",
                  {{"conversation_id", conversation_id},
                   {"session_id", saved.session.id},
                   {"message_count", saved.session.messages.size()},
                   {"sanitized_dropped", saved.dropped}});
  return saved;
}

}  // namespace qurors_build_impl

std::optional<std::string> compose_system_prompt(const api_types::QurorsBuildExtra& extra) {
  if (!extra.preset_rules) return extra.system_prompt;
  return qurors_build_impl::joined_prompt(extra.system_prompt, *extra.preset_rules);
}

void apply_guide_default(api_types::QurorsBuildExtra& extra, bool has_team_binding,
                         const std::optional<api_types::GuideMcpConfig>& guide) {
  if (extra.team_mcp_stdio_config || extra.guide_mcp_config || has_team_binding || !guide) return;
  extra.guide_mcp_config = guide;
  if (!extra.backend) extra.backend = "qurors";
}

std::optional<std::string> append_team_guide(std::optional<std::string> prompt,
                                             const api_types::QurorsBuildExtra& extra) {
  if (extra.team_mcp_stdio_config || !extra.guide_mcp_config) return prompt;
  const std::string backend = extra.backend.value_or("qurors");
  if (!qurors_build_impl::takes_team_guide_text(backend)) return prompt;
  return qurors_build_impl::joined_prompt(prompt, build_solo_team_guide_prompt(backend));
}

std::optional<SavedSession> load_saved_session(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& workspace,
                                               const std::string& conversation_id) {
  namespace impl = qurors_build_impl;
  std::string error;
  if (auto saved = impl::load_from(data_dir / kSessionDirName, conversation_id, false, error)) {
    return saved;
  }
  if (auto saved =
          impl::load_from(workspace / ".qurors" / "sessions", conversation_id, true, error)) {
    return saved;
  }
  base::log::debug(kFactoryLogTarget, "No existing qurors session found, starting fresh",
                   {{"conversation_id", conversation_id}, {"error", error}});
  return std::nullopt;
}

base::Task<std::expected<AgentInstance, AgentError>> build(
    QurorsSessionBuildContext context, common::ProviderWithModel model, std::string conversation_id,
    std::string workspace, std::shared_ptr<const AgentFactoryDeps> deps) {
  api_types::QurorsBuildExtra& extra = context.extra;
  std::optional<std::string> system_prompt = compose_system_prompt(extra);
  apply_guide_default(extra, context.team.has_value(), deps->guide_mcp);

  auto assembling = assemble_mcp_servers(extra, conversation_id, deps);
  McpServerMap mcp_servers = co_await std::move(assembling);
  system_prompt = append_team_guide(std::move(system_prompt), extra);

  auto finding = find_qurors_provider(deps->provider_repo, model.provider_id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::string model_name =
      model.use_model && !model.use_model->empty() ? *model.use_model : model.model;
  auto settings = resolve_qurors_provider_settings(*found, model_name, deps->secret_key);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  const std::filesystem::path data_dir(deps->data_dir);
  auto load_job = [data_dir, workspace, conversation_id] {
    return load_saved_session(data_dir, workspace, conversation_id);
  };
  auto loading = base::run_blocking_for(std::move(load_job));
  std::optional<SavedSession> saved = co_await std::move(loading);

  QurorsAgentManager::Params params;
  params.conversation_id = conversation_id;
  params.workspace = workspace;
  params.cli.provider = std::move(settings->provider_kind);
  params.cli.api_key = std::move(settings->api_key);
  params.cli.base_url = std::move(settings->base_url);
  params.cli.model = model_name;
  params.cli.system_prompt = std::move(system_prompt);
  params.cli.project_dir = std::filesystem::path(workspace);
  params.cli.max_tokens = extra.max_tokens;
  if (extra.max_turns) params.cli.max_turns = static_cast<std::uint64_t>(*extra.max_turns);
  params.cli.auto_approve = extra.session_mode == "yolo";
  params.bedrock = std::move(settings->bedrock);
  params.session_dir = data_dir / kSessionDirName;
  params.compat = std::move(settings->compat);
  params.mcp_servers = std::move(mcp_servers);
  if (saved) params.resume = std::move(saved->session);
  params.session_mode = extra.session_mode;

  auto creating = QurorsAgentManager::create(std::move(params));
  auto made = co_await std::move(creating);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return AgentInstance(std::shared_ptr<IEngineAgent>(std::move(*made)));
}

base::Task<std::expected<AgentInstance, AgentError>> QurorsAgentBuilder::build(
    QurorsSessionBuildContext context, common::ProviderWithModel model, std::string conversation_id,
    std::string workspace, std::shared_ptr<const AgentFactoryDeps> deps) {
  auto building = qurors::build(std::move(context), std::move(model), std::move(conversation_id),
                                std::move(workspace), std::move(deps));
  co_return co_await std::move(building);
}

}  // namespace quroui::ai_agent::qurors
