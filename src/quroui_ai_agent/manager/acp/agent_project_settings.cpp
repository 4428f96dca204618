// Claude Code's project settings: whether a session of this agent runs with
// the folder's own settings, decided at the process's first opening (see
// claude_project_settings.h and folder_trust.h).

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "base/blocking.h"
#include "base/logging.h"
#include "quroui_ai_agent/factory/claude_project_scan.h"
#include "quroui_ai_agent/factory/claude_project_settings.h"
#include "quroui_ai_agent/factory/gemini_env.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_internal.h"
#include "quroui_ai_agent/manager/acp/folder_starts.h"
#include "quroui_ai_agent/manager/acp/folder_trust.h"

namespace quroui::ai_agent {
namespace {

// The options of the question.
constexpr std::string_view kTrustOption = "trust-folder";
constexpr std::string_view kRefuseOption = "use-own-settings";

// How many effects the notice of an unattended start names.
constexpr std::size_t kNoticeEffects = 3;

// Every effect is listed whole, however long: what is cut off could be the
// part that matters.
acp::RequestPermissionRequest trust_question(const std::string& folder,
                                             const std::vector<std::string>& effects,
                                             const std::vector<std::string>& above) {
  std::string text =
      above.empty()
          ? fmt::format(
                "This folder's Claude Code settings would, as soon as Claude Code starts in {}:\n",
                folder)
          : fmt::format(
                "Claude Code reads project settings from every folder above its own too. These "
                "files would, as soon as Claude Code starts in {}:\n",
                folder);
  for (const auto& effect : effects) text += "- " + effect + "\n";
  text +=
      "Trust the folder only if you know where it comes from. Otherwise Claude Code runs "
      "here with your own settings only. The answer is kept for this folder.";

  acp::RequestPermissionRequest request;
  request.tool_call.tool_call_id = std::string(kProjectSettingsCallId);
  request.tool_call.title = fmt::format("Use the Claude Code settings of {}?", folder);
  request.tool_call.raw_input = base::Json{{"folder", folder}, {"settings", effects}};
  if (!above.empty()) (*request.tool_call.raw_input)["folders_above"] = above;
  acp::TextContent block;
  block.text = std::move(text);
  base::ItemList<acp::ToolCallContent> content;
  content.items.emplace_back(acp::ToolCallContentBlock{acp::ContentBlock(std::move(block)), {}});
  request.tool_call.content = std::move(content);
  request.options = {
      {std::string(kTrustOption), "Trust this folder", acp::PermissionOptionKind::AllowAlways, {}},
      {std::string(kRefuseOption),
       "Don't trust it: use my own settings only",
       acp::PermissionOptionKind::RejectAlways,
       {}},
  };
  return request;
}

// The first few effects, for a notice that cannot list them all.
std::string first_effects(const std::vector<std::string>& effects) {
  std::string named;
  for (std::size_t i = 0; i < effects.size() && i < kNoticeEffects; ++i) {
    named += (i == 0 ? "" : "; ") + effects[i];
  }
  if (effects.size() > kNoticeEffects)
    named += fmt::format("; and {} more", effects.size() - kNoticeEffects);
  return named;
}

std::string unattended_notice(const std::string& folder, const std::vector<std::string>& effects) {
  return fmt::format(
      "Claude Code ran without the settings of {} ({}): nobody was there to say whether the "
      "folder is trusted, so only your own settings were used. To trust the folder, start a "
      "Claude Code conversation in it from the app and answer its question.",
      folder, first_effects(effects));
}

std::string shared_folder_notice(const std::string& shared,
                                 const std::vector<std::string>& effects) {
  return fmt::format(
      "Claude Code ran with your own settings only, without any project settings ({}): it reads "
      "them from every folder above its own too, and other users of this machine may put files "
      "into {}. Move the project into a folder of your own to use its settings.",
      first_effects(effects), shared);
}

std::string look_alike_notice(const std::string& read_as, const std::vector<std::string>& effects) {
  return fmt::format(
      "Claude Code ran with your own settings only, without any project settings ({}): it takes "
      "its folder's name as UTF-8 in the composed Unicode form (NFC), and this folder's name is "
      "written otherwise, so it would read them from {}, a folder that only looks like this one. "
      "Rename the folder so that its name is in the composed form (NFC), for example by typing "
      "the name anew, to use its settings.",
      first_effects(effects), shown_text(read_as));
}

}  // namespace

bool AcpAgentManager::runs_claude_code() const {
  std::optional<std::string> name;
  if (auto init = protocol_->initialize_response(); init && init->agent_info) {
    name = init->agent_info->name;
  }
  const auto& row = params_->agent;
  const bool builtin_claude =
      row.agent_source == api_types::AgentSource::Builtin && row.backend == "claude";
  return is_claude_code_acp(builtin_claude, params_->command.program, params_->command.args, name);
}

base::Task<std::expected<bool, AgentError>> AcpAgentManager::settle_project_settings(
    bool may_ask, bool unattended) {
  if (project_settings_ != ProjectSettings::kUndecided) co_return true;
  if (!runs_claude_code()) {
    if (runs_gemini_cli()) {
      auto checking = refuse_shared_gemini_env();
      if (auto refused = co_await std::move(checking); !refused) {
        co_return std::unexpected(std::move(refused.error()));
      }
    }
    project_settings_ = ProjectSettings::kKept;
    co_return true;
  }

  const std::string folder = folder_key(params_->workspace);
  const FolderTrustStore store(folder_trust_file(params_->data_dir));
  ClaudeProjectScan scan;
  FolderTrust answer = FolderTrust::kUnknown;
  // The folders above this one whose files it would read, and whether the
  // user accepted all of them already.
  std::vector<std::string> above;
  bool above_accepted = true;
  auto reading = base::run_blocking([&] {
    scan = scan_claude_project(folder, claude_home(params_->command.env), params_->own_skill_dirs);
    if (!scan.reads_anything() || scan.shared_folder || scan.read_as) return;
    answer = store.lookup(folder);
    for (const auto& found : scan.folders) {
      if (found.path == folder) continue;
      above.push_back(found.path);
      if (!store.trusted_above(found.path)) above_accepted = false;
    }
  });
  co_await std::move(reading);
  const std::vector<std::string> effects = scan.effects();

  if (scan.read_as) {
    // Never asked, whatever either folder holds now: the answer would be
    // about the folder the user sees, and Claude Code reads the other one.
    project_settings_ = ProjectSettings::kUserOnly;
    if (effects.empty()) co_return true;
    base::log::warn(kAcpAgentTarget,
                    "Claude Code starts without project settings: it would read them from a "
                    "folder whose name only looks like the workspace's",
                    {{"conversation_id", params_->conversation_id},
                     {"folder", folder},
                     {"read_as", *scan.read_as}});
    auto session = co_await core_->session.write();
    session->project_settings_notice = look_alike_notice(*scan.read_as, effects);
    co_return true;
  }
  if (effects.empty()) {
    project_settings_ = ProjectSettings::kKept;
    co_return true;
  }
  if (scan.shared_folder) {
    // Never asked: whatever the answer, a file planted there later would be
    // read along with the ones the user saw.
    base::log::warn(kAcpAgentTarget,
                    "Claude Code starts without project settings: a folder it reads them from "
                    "may be written by other users",
                    {{"conversation_id", params_->conversation_id},
                     {"folder", folder},
                     {"shared_folder", *scan.shared_folder}});
    project_settings_ = ProjectSettings::kUserOnly;
    auto session = co_await core_->session.write();
    session->project_settings_notice = shared_folder_notice(*scan.shared_folder, effects);
    co_return true;
  }
  if (answer == FolderTrust::kTrusted && above_accepted) {
    project_settings_ = ProjectSettings::kKept;
    co_return true;
  }
  if (answer == FolderTrust::kRefused) {
    base::log::info(kAcpAgentTarget, "Claude Code starts without the refused folder's settings",
                    {{"conversation_id", params_->conversation_id}, {"folder", folder}});
    project_settings_ = ProjectSettings::kUserOnly;
    co_return true;
  }
  if (unattended) {
    base::log::warn(kAcpAgentTarget,
                    "Claude Code starts without the folder's settings: nobody can answer whether "
                    "the folder is trusted",
                    {{"conversation_id", params_->conversation_id}, {"folder", folder}});
    project_settings_ = ProjectSettings::kUserOnly;
    auto session = co_await core_->session.write();
    session->project_settings_notice = unattended_notice(folder, effects);
    co_return true;
  }
  if (!may_ask) co_return false;

  base::log::info(kAcpAgentTarget, "Asking whether the folder's Claude Code settings may be used",
                  {{"conversation_id", params_->conversation_id}, {"folder", folder}});
  auto asking = PermissionRouter::ask(router_, runtime_, trust_question(folder, effects, above));
  const acp::PermissionDecision decision = co_await std::move(asking);
  if (decision.kind == acp::PermissionDecision::Kind::Cancelled) {
    co_return std::unexpected(AgentError::conflict(
        "The question whether this folder's Claude Code settings may be used was withdrawn "
        "before it was answered"));
  }
  const bool trusted = decision.option_id == kTrustOption;
  project_settings_ = trusted ? ProjectSettings::kKept : ProjectSettings::kUserOnly;
  // Only the two answers offered are kept; any other option id counts as
  // not trusted, for this process only.
  if (trusted || decision.option_id == kRefuseOption) {
    std::expected<void, std::string> recorded;
    auto recording = base::run_blocking([&] {
      recorded =
          store.record(folder, trusted ? FolderTrust::kTrusted : FolderTrust::kRefused, above);
    });
    co_await std::move(recording);
    if (!recorded) {
      base::log::error(kAcpAgentTarget, "The answer about the folder's settings was not kept",
                       {{"conversation_id", params_->conversation_id},
                        {"folder", folder},
                        {"error", recorded.error()}});
    }
  }
  base::log::info(kAcpAgentTarget,
                  trusted ? "Folder trusted: Claude Code starts with its settings"
                          : "Folder not trusted: Claude Code starts with the user's settings only",
                  {{"conversation_id", params_->conversation_id}, {"folder", folder}});
  co_return true;
}

bool AcpAgentManager::runs_gemini_cli() const {
  std::optional<std::string> name;
  if (protocol_) {
    if (auto init = protocol_->initialize_response(); init && init->agent_info) {
      name = init->agent_info->name;
    }
  }
  return is_gemini_cli(params_->agent.backend.value_or(""), params_->command.program,
                       params_->command.args, name);
}

base::Task<std::expected<void, AgentError>> AcpAgentManager::refuse_shared_gemini_env() const {
  // Gemini CLI reads the first .env of the workspace or a folder above it,
  // and Gemini 0.72 can be started with no option that keeps it to the
  // user's own. One in a folder that other users may change would hand them
  // the session's API key and project: the session is not opened on it.
  std::optional<std::filesystem::path> planted;
  auto looking = base::run_blocking([&] {
    const auto file =
        gemini_env_file(folder_key(params_->workspace), claude_home(params_->command.env));
    if (!file) return;
    if (file_others_may_change(*file) || folder_others_may_write(file->parent_path()))
      planted = *file;
  });
  co_await std::move(looking);
  if (!planted) co_return std::expected<void, AgentError>{};
  base::log::warn(kAcpAgentTarget,
                  "Gemini CLI not started on an environment file other users may change",
                  {{"conversation_id", params_->conversation_id}, {"file", planted->string()}});
  co_return std::unexpected(AgentError::forbidden(fmt::format(
      "Gemini CLI would read {}, which other users of this machine may change: its API key and "
      "project would replace yours. Remove the file, or move the project into a folder of your "
      "own.",
      planted->string())));
}

base::Task<void> AcpAgentManager::settle_project_settings_unattended() {
  // Held: a session is being opened right now, by a turn that may be
  // asking; that turn keeps the conversation busy, which the caller learns
  // from its own send.
  auto guard = session_open_lock_.try_lock();
  if (!guard) co_return;
  auto settling = settle_project_settings(false, true);
  (void)co_await std::move(settling);
}

acp::Meta AcpAgentManager::opening_meta(acp::Meta meta) const {
  if (project_settings_ != ProjectSettings::kUserOnly) return meta;
  return with_user_settings_only(std::move(meta));
}

}  // namespace quroui::ai_agent
