#include "quroui_ai_agent/manager/acp/codex_sandbox.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/lines.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/file_io.h"

namespace quroui::ai_agent::codex_sandbox {

namespace fs = std::filesystem;

namespace {

std::string join_config_lines(const std::vector<std::string_view>& lines, std::string_view nl,
                              bool final_line_end) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += nl;
    out += lines[i];
  }
  if (final_line_end) out += nl;
  return out;
}

// Whether `line` assigns `key`: the key after leading white space, then
// optional white space and "=". A longer key that merely starts with `key`
// ("sandbox_mode_x = 1") and a commented-out line do not.
bool assigns_key(std::string_view line, std::string_view key) {
  std::string_view rest = base::trim_start_unicode(line);
  if (!rest.starts_with(key)) return false;
  return base::trim_start_unicode(rest.substr(key.size())).starts_with('=');
}

bool is_table_header(std::string_view line) {
  return base::trim_start_unicode(line).starts_with('[');
}

std::string with_sandbox_mode_line(std::string_view text, std::string_view line,
                                   std::string_view nl) {
  std::vector<std::string_view> lines = base::split_lines(text);
  bool replaced = false;
  for (std::string_view& l : lines) {
    if (assigns_key(l, "sandbox_mode")) {
      l = line;
      replaced = true;
    }
  }
  if (replaced) return join_config_lines(lines, nl, text.ends_with('\n'));

  // A new key belongs to the top level, which ends at the first table
  // header: written below it, it would land inside that table.
  if (base::trim_start_unicode(text).starts_with('[')) {
    return fmt::format("{}{}{}{}", line, nl, nl, text);
  }
  if (const std::size_t header = text.find("\n["); header != std::string_view::npos) {
    const std::string_view head = base::trim_end_unicode(text.substr(0, header + 1));
    const std::string_view tail = text.substr(header + 1);
    if (head.empty()) return fmt::format("{}{}{}{}", line, nl, nl, tail);
    return fmt::format("{}{}{}{}{}{}", head, nl, line, nl, nl, tail);
  }
  if (!base::trim_unicode(text).empty()) {
    return fmt::format("{}{}{}{}", base::trim_end_unicode(text), nl, line, nl);
  }
  return fmt::format("{}{}", line, nl);
}

// Codex on Windows sandboxes full access too unless told otherwise.
std::string with_unelevated_windows_sandbox(std::string_view text, std::string_view nl) {
  constexpr std::string_view kLine = "sandbox = \"unelevated\"";
  std::vector<std::string_view> lines = base::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (base::trim_unicode(lines[i]) != "[windows]") continue;
    std::size_t j = i + 1;
    for (; j < lines.size() && !is_table_header(lines[j]); ++j) {
      if (assigns_key(lines[j], "sandbox")) break;
    }
    if (j < lines.size() && !is_table_header(lines[j])) {
      lines[j] = kLine;
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, kLine);
    }
    return join_config_lines(lines, nl, text.ends_with('\n'));
  }
  std::string out(base::trim_end_unicode(text));
  if (!out.empty()) fmt::format_to(std::back_inserter(out), "{}{}", nl, nl);
  fmt::format_to(std::back_inserter(out), "[windows]{}{}{}", nl, kLine, nl);
  return out;
}

// The current text of the file; a missing file is the empty text. Bytes
// that are not UTF-8 cannot be edited line by line without risk, so they
// count as unreadable, like a file without read permission.
std::expected<std::string, AgentError> read_config_text(const fs::path& path) {
  auto text = runtime::read_text_file(path);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(
        AgentError::internal(fmt::format("Failed to read Codex config: {}", text.error().message)));
  }
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(
        AgentError::internal("Failed to read Codex config: stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

std::string requested_mode_text(std::optional<std::string_view> requested_mode) {
  return std::string(requested_mode.value_or(""));
}

}  // namespace

std::expected<fs::path, AgentError> codex_config_path_from(const char* codex_home,
                                                           const std::optional<fs::path>& home) {
  if (codex_home != nullptr && *codex_home != '\0') return fs::path(codex_home) / "config.toml";
  if (!home) {
    return std::unexpected(
        AgentError::internal("Failed to resolve home directory for Codex config"));
  }
  return *home / ".codex" / "config.toml";
}

std::expected<fs::path, AgentError> codex_config_path() {
  const char* codex_home = std::getenv("CODEX_HOME");
  // The home directory is only looked up when it is needed.
  if (codex_home != nullptr && *codex_home != '\0') return codex_config_path_from(codex_home, {});
  return codex_config_path_from(nullptr, runtime::user_home_dir());
}

std::string_view sandbox_mode_for_requested_mode(std::optional<std::string_view> requested_mode) {
  if (!requested_mode) return kWorkspaceWrite;
  const std::string_view mode = base::trim_unicode(*requested_mode);
  return mode == "yoloNoSandbox" || mode == "full-access" ? kDangerFullAccess : kWorkspaceWrite;
}

std::string render_config_with_sandbox_mode(std::string_view text, std::string_view sandbox_mode) {
  const std::string_view nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string line = fmt::format("sandbox_mode = \"{}\"", sandbox_mode);
  std::string rendered = with_sandbox_mode_line(text, line, nl);
  if (sandbox_mode != kDangerFullAccess) return rendered;
  return with_unelevated_windows_sandbox(rendered, nl);
}

std::expected<void, AgentError> write_codex_sandbox_mode_to_path(const fs::path& path,
                                                                 std::string_view sandbox_mode) {
  auto current = read_config_text(path);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::string rendered = render_config_with_sandbox_mode(*current, sandbox_mode);

  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(AgentError::internal(
          fmt::format("Failed to create Codex config directory: {}", common::os_error_text(ec))));
    }
  }
  if (auto written = runtime::replace_file_atomically(path, rendered); !written) {
    return std::unexpected(AgentError::internal(
        fmt::format("Failed to write Codex sandbox config: {}", written.error().message)));
  }
  return {};
}

base::Task<void> sync_for_agent_at_path(fs::path path,
                                        std::optional<std::string_view> requested_mode,
                                        std::string_view sandbox_mode) {
  std::expected<void, AgentError> outcome;
  std::function<void()> job = [&] {
    outcome = write_codex_sandbox_mode_to_path(path, sandbox_mode);
  };
  try {
    co_await base::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    outcome = std::unexpected(
        AgentError::internal(fmt::format("Codex sandbox config task failed: {}", e.what())));
  }
  if (outcome) {
    base::log::info(
        kLogTarget, "Codex sandbox config synced",
        {{"requested_mode", requested_mode_text(requested_mode)}, {"sandbox_mode", sandbox_mode}});
  } else {
    base::log::warn(kLogTarget,
                    "Codex sandbox config sync failed; continuing with existing Codex config",
                    {{"requested_mode", requested_mode_text(requested_mode)},
                     {"sandbox_mode", sandbox_mode},
                     {"error", outcome.error().to_string()}});
  }
}

base::Task<void> sync_for_agent(const api_types::AgentMetadata& agent,
                                std::optional<std::string_view> requested_mode) {
  if (agent.backend != "codex") co_return;
  const std::string_view sandbox_mode = sandbox_mode_for_requested_mode(requested_mode);
  auto path = codex_config_path();
  if (!path) {
    base::log::warn(
        kLogTarget,
        "Codex sandbox config path resolution failed; continuing with existing Codex config",
        {{"requested_mode", requested_mode_text(requested_mode)},
         {"sandbox_mode", sandbox_mode},
         {"error", path.error().to_string()}});
    co_return;
  }
  co_await sync_for_agent_at_path(std::move(*path), requested_mode, sandbox_mode);
}

}  // namespace quroui::ai_agent::codex_sandbox
