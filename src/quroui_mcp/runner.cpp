#include "quroui_mcp/runner.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "quroui_runtime/exit_status_text.h"
#include "quroui_runtime/spawn.h"

namespace quroui::mcp {
namespace {

std::string joined_command(std::string_view program, const std::vector<std::string>& args) {
  std::string out(program);
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed_text(std::string_view text) { return base::trim_unicode(text); }

// One "✓ name: target (transport) - status" line, or nothing.
std::optional<DetectedServer> read_standard_line(std::string_view raw) {
  std::string_view line = trimmed_text(raw);
  if (line.size() < 3) return std::nullopt;
  constexpr std::string_view kCheck = "\u2713";
  constexpr std::string_view kCross = "\u2717";
  if (line.starts_with(kCheck)) {
    line.remove_prefix(kCheck.size());
  } else if (line.starts_with(kCross)) {
    line.remove_prefix(kCross.size());
  } else {
    return std::nullopt;
  }
  line = trimmed_text(line);
  std::size_t dash = line.rfind(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::string status = clean_status(line.substr(dash + 3));
  std::string_view head = line.substr(0, dash);
  std::size_t colon = head.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = trimmed_text(head.substr(0, colon));
  if (name.empty()) return std::nullopt;
  std::string_view description = trimmed_text(head.substr(colon + 1));
  std::size_t open = description.rfind('(');
  std::size_t close = description.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return std::nullopt;
  }
  std::string_view word = trimmed_text(description.substr(open + 1, close - open - 1));
  std::string target(trimmed_text(description.substr(0, open)));
  api_types::McpTransport transport;
  if (word == "stdio") {
    transport = api_types::McpStdioTransport{.command = std::move(target)};
  } else if (word == "sse") {
    transport = api_types::McpSseTransport{.url = std::move(target)};
  } else if (word == "http" || word == "streamable_http") {
    transport = api_types::McpHttpTransport{.url = std::move(target)};
  } else {
    return std::nullopt;
  }
  DetectedServer server{.name = std::string(name),
                        .status = std::nullopt,
                        .transport = McpServerTransport(std::move(transport)),
                        .enabled = false};
  if (ascii_iequals(status, "connected")) {
    server.enabled = true;
  } else {
    server.status = std::move(status);
  }
  return server;
}

struct CollectedRun {
  runtime::ExitStatus status;
  CliOutput output;
};

base::Task<McpResult<CollectedRun>> collect_cli_run(std::string program,
                                                    std::vector<std::string> args,
                                                    std::chrono::seconds limit) {
  auto builder = runtime::Builder::clean_cli(program);
  builder.args(args);
  // A limit beyond what the clock can add is no limit at all.
  constexpr auto kNoLimitBeyond = std::chrono::hours(24 * 365 * 100);
  if (limit < kNoLimitBeyond) {
    builder.time_limit(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  auto run = builder.output();
  auto out = co_await std::move(run);
  if (!out) {
    if (out.error() == std::make_error_code(std::errc::timed_out)) {
      co_return std::unexpected(McpError::AgentOperationFailed(
          fmt::format("`{}` timed out after {}s", joined_command(program, args), limit.count())));
    }
    co_return std::unexpected(McpError::AgentOperationFailed(
        fmt::format("`{}` failed to start: {}", program, out.error().message())));
  }
  co_return CollectedRun{.status = out->status,
                         .output = CliOutput{.stdout_text = base::utf8_lossy(out->stdout_bytes),
                                             .stderr_text = base::utf8_lossy(out->stderr_bytes)}};
}

}  // namespace

base::Task<McpResult<CliOutput>> run_cli(std::string program, std::vector<std::string> args,
                                         std::chrono::seconds limit) {
  auto run = collect_cli_run(std::move(program), std::move(args), limit);
  auto collected = co_await std::move(run);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  co_return std::move(collected->output);
}

base::Task<McpResult<std::string>> run_cli_strict(std::string program,
                                                  std::vector<std::string> args,
                                                  std::chrono::seconds limit) {
  auto run = collect_cli_run(program, args, limit);
  auto collected = co_await std::move(run);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  if (!collected->status.success()) {
    const CliOutput& out = collected->output;
    co_return std::unexpected(McpError::AgentOperationFailed(
        fmt::format("`{}` exited with {}: {}", joined_command(program, args),
                    runtime::describe_exit_status(collected->status),
                    out.stderr_text.empty() ? out.stdout_text : out.stderr_text)));
  }
  co_return std::move(collected->output.stdout_text);
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size()) {
        char f = text[j];
        bool final_char = (f >= 'A' && f <= 'Z') || (f >= 'a' && f <= 'z') || f == '@' || f == '~';
        ++j;
        if (final_char) break;
      }
      i = j;
      continue;
    }
    // A lone ESC goes; what follows it is read as usual.
    ++i;
  }
  return out;
}

std::vector<std::string> build_env_args(const std::map<std::string, std::string>& env,
                                        std::string_view flag) {
  std::vector<std::string> words;
  words.reserve(env.size() * 2);
  for (const auto& [key, value] : env) {
    words.emplace_back(flag);
    words.push_back(fmt::format("{}={}", key, value));
  }
  return words;
}

std::vector<DetectedServer> read_list_lines(
    std::string_view output, std::optional<DetectedServer> (*read_line)(std::string_view)) {
  std::string text = strip_ansi(output);
  std::vector<DetectedServer> servers;
  std::string_view rest = text;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (auto server = read_line(line)) servers.push_back(std::move(*server));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return servers;
}

std::vector<DetectedServer> parse_standard_list_output(std::string_view output) {
  return read_list_lines(output, read_standard_line);
}

}  // namespace quroui::mcp
