// The client against the real ACP agents users install, started the way the
// backend starts them, offline and with an empty home directory: each must
// complete the handshake and name its login methods; an agent that needs a
// login refuses "session/new", which must come out as the error that tells
// the user to log in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"
#include "quroui_ai_agent/protocol/acp/acp_protocol.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RealAgent {
  const char* bin;
  std::vector<std::string> args;
  bool session_new_needs_login;
};

class RealAgentTest : public ::testing::TestWithParam<RealAgent> {};

struct Outcome {
  std::optional<AcpError> connect_error;
  std::vector<AuthMethod> auth_methods;
  std::optional<AcpError> session_error;
};

base::Task<Outcome> handshake(api_types::CommandSpec spec, fs::path data_dir) {
  Outcome out;
  auto spawned = co_await CliAgentProcess::spawn_for_sdk(std::move(spec), data_dir);
  if (!spawned) {
    out.connect_error = AcpError::spawn_failed(spawned.error().to_string());
    co_return out;
  }
  auto process = *spawned;
  auto stdio = process->take_stdio();
  auto [perm_tx, perm_rx] = base::bounded_queue<PermissionRequest>(32);
  auto [note_tx, note_rx] = base::bounded_queue<SessionNotification>(256);
  {
    auto connecting =
        AcpProtocol::connect(std::make_unique<PipeWriter>(std::move(stdio->stdin_pipe)),
                             std::make_unique<PipeReader>(std::move(stdio->stdout_pipe)),
                             {.events = AgentRuntime("conversation-1", data_dir.string(), 256),
                              .permissions = perm_tx,
                              .notifications = note_tx});
    auto connection = co_await std::move(connecting);
    if (!connection) {
      out.connect_error = connection.error();
    } else {
      out.auth_methods = (*connection)->auth_methods().value_or(std::vector<AuthMethod>{});
      auto opening =
          (*connection)->new_session({.cwd = data_dir.string(), .mcp_servers = {}, .meta = {}});
      auto opened = co_await std::move(opening);
      if (!opened) out.session_error = opened.error();
    }
  }
  auto killing = process->kill(500ms);
  (void)co_await std::move(killing);
  co_return out;
}

TEST_P(RealAgentTest, ConnectsOfflineAndAsksForALogin) {
  const RealAgent& agent = GetParam();
  const fs::path bin =
      fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin" / agent.bin;
  if (!fs::exists(bin)) GTEST_SKIP() << bin << " is not installed";
  testkit::TempDir home("real_agent_home");
  testkit::TempDir data("real_agent_data");
  // No login shell is probed for these runs.
  testkit::ScopedEnv shell("SHELL", std::nullopt);

  // Settings the machine may carry would point the agents elsewhere.
  fs::create_directories(home.path() / ".codex");
  api_types::CommandSpec spec{.program = bin.string(),
                              .args = agent.args,
                              .env = {{"HOME", home.path().string()},
                                      {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                      {"CODEX_HOME", (home.path() / ".codex").string()}},
                              .cwd = data.path().string()};
  const Outcome out = base::testing::run_task(handshake(std::move(spec), data.path()));
  ASSERT_FALSE(out.connect_error.has_value()) << out.connect_error->to_string();
  EXPECT_FALSE(out.auth_methods.empty());
  if (!agent.session_new_needs_login) return;
  ASSERT_TRUE(out.session_error.has_value());
  EXPECT_EQ(*out.session_error, AcpError::auth_required());
  const auto shown = AgentSendError::from_acp_error_ref(*out.session_error).stream_error;
  EXPECT_EQ(shown.code, api_types::AgentErrorCode::UserAgentAuthRequired);
  ASSERT_TRUE(shown.resolution.has_value());
  EXPECT_EQ(shown.resolution->kind, api_types::AgentErrorResolutionKind::CheckAgentLogin);
}

INSTANTIATE_TEST_SUITE_P(Installed, RealAgentTest,
                         ::testing::Values(RealAgent{"gemini", {"--experimental-acp"}, true},
                                           RealAgent{"claude-code-acp", {}, false},
                                           RealAgent{"codex-acp", {}, true}),
                         [](const auto& info) {
                           std::string name = info.param.bin;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace quroui::ai_agent::acp
