// Keeps the Codex agent's sandbox in step with the session mode the user
// asked for. Codex reads its sandbox policy from its own config.toml, not
// from the ACP session, so before the agent starts with a mode, before a
// mode switch and before a mode option changes, the `sandbox_mode` key of
// that file is rewritten. The rewrite works on lines of text, never parses
// TOML, and leaves every other line of the user's file (comments included)
// as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent::codex_sandbox {

inline constexpr std::string_view kLogTarget = "quroui_ai_agent::manager::acp::codex_sandbox";

// The sandbox values written into the file.
inline constexpr std::string_view kWorkspaceWrite = "workspace-write";
inline constexpr std::string_view kDangerFullAccess = "danger-full-access";

// Where Codex keeps its configuration: "$CODEX_HOME/config.toml" when
// CODEX_HOME is set and not empty, else "<home>/.codex/config.toml" (HOME,
// or the account database when HOME is unset or empty). Without a home
// directory: Internal "Failed to resolve home directory for Codex config".
std::expected<std::filesystem::path, AgentError> codex_config_path();

// The same rule over given values (`codex_home` null: unset; `home`
// nullopt: none found), so that it can be checked without the process
// environment.
std::expected<std::filesystem::path, AgentError> codex_config_path_from(
    const char* codex_home, const std::optional<std::filesystem::path>& home);

// "danger-full-access" when `requested_mode`, without surrounding Unicode
// white space, is exactly "yoloNoSandbox" or "full-access"; otherwise, and
// for no mode, "workspace-write".
std::string_view sandbox_mode_for_requested_mode(std::optional<std::string_view> requested_mode);

// `text` (possibly empty) with its sandbox set to `sandbox_mode`:
// - every line that, after leading white space, is the key `sandbox_mode`
//   followed (after optional white space) by "=" becomes exactly
//   `sandbox_mode = "<value>"`, in tables too; when there is none the line
//   is added at the top level, ahead of the first table header (a "[" at
//   the start of a line) or at the end;
// - for "danger-full-access" the first `[windows]` table also holds
//   `sandbox = "unelevated"` (its first `sandbox =` line replaced, else the
//   line added under the header); the table is appended when missing.
// Lines written or re-joined end with "\r\n" when `text` contains "\r\n"
// anywhere, else with "\n"; every other line keeps its text. Never fails.
std::string render_config_with_sandbox_mode(std::string_view text, std::string_view sandbox_mode);

// Reads the file at `path`, renders it with `sandbox_mode`, creates the
// missing directories above it and replaces it (see
// quroui::runtime::replace_file_atomically: the mode bits and any link
// stay). Blocking. Only a missing file counts as empty: a file that exists
// but cannot be read, or is not UTF-8 text, is left untouched and its read
// error returned. The file is written even when its text did not change.
std::expected<void, AgentError> write_codex_sandbox_mode_to_path(const std::filesystem::path& path,
                                                                 std::string_view sandbox_mode);

// The sync for a known file: the work of write_codex_sandbox_mode_to_path
// on the blocking pool, then the "synced" INFO line or the "sync failed"
// WARN line. Never fails. `requested_mode` is only logged.
base::Task<void> sync_for_agent_at_path(std::filesystem::path path,
                                        std::optional<std::string_view> requested_mode,
                                        std::string_view sandbox_mode);

// Brings the Codex configuration in line with `requested_mode` when
// `agent` is the Codex agent (backend exactly "codex"); does nothing for
// any other agent. Every failure is logged as a warning and swallowed: the
// caller goes on with whatever the file holds. Holds no lock; of two syncs
// of one file at once the later write wins. The texts behind the
// arguments must outlive the await (call it as `co_await
// sync_for_agent(agent, mode)`).
base::Task<void> sync_for_agent(const api_types::AgentMetadata& agent,
                                std::optional<std::string_view> requested_mode);

}  // namespace quroui::ai_agent::codex_sandbox
