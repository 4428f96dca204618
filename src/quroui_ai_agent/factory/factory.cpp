#include "quroui_ai_agent/factory/factory.h"

#include <utility>
#include <variant>

#include "quroui_ai_agent/factory/acp_build.h"

namespace quroui::ai_agent {
namespace {

base::Task<std::expected<AgentInstance, AgentError>> build_agent(
    std::shared_ptr<const AgentFactoryDeps> deps, BuildTaskOptions options) {
  std::string conversation_id = options.conversation.id;
  std::string workspace = options.workspace.workspace;
  const bool custom_workspace = options.workspace.is_custom;
  if (auto* acp = std::get_if<AcpSessionBuildContext>(&options.kind)) {
    // The model choice stays with the options: an ACP agent takes its model
    // from the conversation's ACP settings.
    auto building = build_acp_agent(std::move(*acp), std::move(conversation_id),
                                    std::move(workspace), custom_workspace, deps);
    co_return co_await std::move(building);
  }
  auto& engine = std::get<QurorsSessionBuildContext>(options.kind);
  if (!deps->engine_builder) {
    co_return std::unexpected(
        AgentError::internal("Built-in engine agents are not available in this build"));
  }
  auto building = deps->engine_builder->build(std::move(engine), options.model,
                                              std::move(conversation_id), std::move(workspace),
                                              deps);
  co_return co_await std::move(building);
}

}  // namespace

AgentFactory build_agent_factory(AgentFactoryDeps deps) {
  auto shared = std::make_shared<const AgentFactoryDeps>(std::move(deps));
  return [shared](BuildTaskOptions options) { return build_agent(shared, std::move(options)); };
}

}  // namespace quroui::ai_agent
