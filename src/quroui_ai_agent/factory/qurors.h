// The build of a conversation's built-in engine agent: the conversation's
// stored engine settings and model choice become a running
// QurorsAgentManager. It looks up the provider row and decrypts its key,
// maps the platform to an engine provider kind, repairs the base URL,
// gathers the MCP servers, resumes the saved engine session of the
// conversation when there is one, and hands everything to
// QurorsAgentManager::create.
//
//   deps.engine_builder = std::make_shared<qurors::QurorsAgentBuilder>();
//
// Saved sessions live under "<data dir>/qurors-sessions"; the older
// "<workspace>/.qurors/sessions" is still read. Log target
// "quroui_ai_agent::factory::qurors".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quro_agent/session.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/build_task_options.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/factory/factory.h"

namespace quroui::ai_agent::qurors {

inline constexpr std::string_view kFactoryLogTarget = "quroui_ai_agent::factory::qurors";
// The engine's session directory under the data directory, and the limit
// of sessions kept there (and read from the legacy directory).
inline constexpr std::string_view kSessionDirName = "qurors-sessions";
inline constexpr std::uint64_t kSessionLimit = 100;

// The system prompt of the extra: its system_prompt, with its preset_rules
// after an empty line (or the rules alone); none when neither is set.
std::optional<std::string> compose_system_prompt(const api_types::QurorsBuildExtra& extra);

// With no team tool server, no guide server and no team binding, the
// factory's guide settings become the extra's guide_mcp_config, and its
// backend becomes "qurors" when absent. Nothing changes otherwise.
void apply_guide_default(api_types::QurorsBuildExtra& extra, bool has_team_binding,
                         const std::optional<api_types::GuideMcpConfig>& guide);

// `prompt` with the solo team guide text appended after an empty line (or
// the text alone) when the extra has a guide server but no team server and
// its backend (default "qurors") is "claude", "gemini", "codex" or
// "codebuddy"; `prompt` unchanged otherwise.
std::optional<std::string> append_team_guide(std::optional<std::string> prompt,
                                             const api_types::QurorsBuildExtra& extra);

// A saved engine session found for a conversation.
struct SavedSession {
  quro::agent::Session session;
  // Found in "<workspace>/.qurors/sessions" rather than the data directory.
  bool legacy = false;
  // Messages sanitize_session_messages removed.
  std::size_t dropped = 0;
};

// The session whose id is `conversation_id`, from "<data_dir>/qurors-sessions"
// or else "<workspace>/.qurors/sessions" (limit kSessionLimit each),
// cleaned by sanitize_session_messages and logged; none (logged at debug)
// when neither has it. Reads files: call it off the I/O threads.
std::optional<SavedSession> load_saved_session(const std::filesystem::path& data_dir,
                                               const std::filesystem::path& workspace,
                                               const std::string& conversation_id);

// The whole build. Errors: Internal "Failed to load provider config: …",
// BadRequest "Provider '…' not found", Internal with the decryption error,
// and those of QurorsAgentManager::create.
base::Task<std::expected<AgentInstance, AgentError>> build(
    QurorsSessionBuildContext context, common::ProviderWithModel model,
    std::string conversation_id, std::string workspace,
    std::shared_ptr<const AgentFactoryDeps> deps);

// The factory's engine builder: calls `build`.
class QurorsAgentBuilder final : public IEngineAgentBuilder {
 public:
  base::Task<std::expected<AgentInstance, AgentError>> build(
      QurorsSessionBuildContext context, common::ProviderWithModel model,
      std::string conversation_id, std::string workspace,
      std::shared_ptr<const AgentFactoryDeps> deps) override;
};

}  // namespace quroui::ai_agent::qurors
