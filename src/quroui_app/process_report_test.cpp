#include "quroui_app/process_report.h"

#include <gtest/gtest.h>

#include "quroui_app/bootstrap/environment.h"
#include "quroui_app/bootstrap/error.h"
#include "quroui_app/commands/cmd_server.h"
#include "quroui_app/commands/error.h"

namespace pellixcore {
namespace {

using bootstrap::BootstrapError;
using bootstrap::BootstrapErrorKind;

TEST(ProcessReport, ValuesAreSanitised) {
  struct Case {
    std::string value;
    std::string out;
  };
  const Case cases[] = {
      {"/tmp/my logs:x", "/tmp/my_logs_x"},
      {"a\xC3\xA9z", "a_z"},  // one non-ASCII character, one "_"
      {"a\tb\x7f", "a_b_"},
      {"127.0.0.1", "127.0.0.1"},
      {"~tilde", "~tilde"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_report_value(c.value), c.out);
}

TEST(BootstrapError, LinesAndExitStatuses) {
  struct Case {
    BootstrapError error;
    const char* line;
    int status;
  };
  const Case cases[] = {
      {BootstrapError(BootstrapErrorKind::LoggingInitFailed, "logging.dir",
                      "failed to initialize logging")
           .with_field("logDir", "/var/my logs")
           .with_source("Permission denied"),
       "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.dir logDir=/var/my_logs: failed to initialize "
       "logging",
       1},
      {BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.port",
                      "invalid startup configuration")
           .with_field("port", "6000"),
       "BOOTSTRAP_CONFIG_INVALID stage=config.port port=6000: invalid startup configuration", 2},
      {BootstrapError(BootstrapErrorKind::BindFailed, "bind.listener",
                      "failed to bind HTTP listener")
           .with_field("address", "127.0.0.1:8080"),
       "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_8080: failed to bind HTTP "
       "listener",
       3},
      {BootstrapError(BootstrapErrorKind::ServerFailed, "server.serve", "server runtime failed"),
       "BOOTSTRAP_SERVER_FAILED stage=server.serve: server runtime failed", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.stderr_line(), c.line);
    EXPECT_EQ(c.error.exit_status(), c.status);
  }
}

TEST(CliBoundaryError, RequiredPort) {
  struct Case {
    const char* value;
    int port;  // -1: refused
  };
  const Case cases[] = {{"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"0", 0},
                        {"", -1},       {"+", -1},       {"-1", -1},      {"80a", -1},
                        {"65536", -1},  {"65535", 65535}};
  for (const auto& c : cases) {
    auto r = commands::parse_required_port("mcp-team-stdio", "TEAM_MCP_PORT", c.value);
    if (c.port < 0) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().stderr_line(),
                "MCP_ENV_INVALID_PORT subcommand=mcp-team-stdio env=TEAM_MCP_PORT: invalid MCP "
                "helper port");
      EXPECT_EQ(r.error().exit_status(), 2);
    } else {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.port);
    }
  }
}

TEST(ServeStartup, ForbiddenPortsAndAnnouncement) {
  for (std::uint16_t p : {1, 6000, 10080, 6697, 22})
    EXPECT_TRUE(commands::is_fetch_forbidden_backend_port(p)) << p;
  for (std::uint16_t p : {0, 4190, 6679, 25808, 8080})
    EXPECT_FALSE(commands::is_fetch_forbidden_backend_port(p)) << p;
  EXPECT_EQ(commands::listening_line("127.0.0.1", 54321),
            R"(PELLIXCORE_LISTENING {"host":"127.0.0.1","port":54321})");
  EXPECT_EQ(commands::listening_line("::1", 1), R"(PELLIXCORE_LISTENING {"host":"::1","port":1})");
}

// Local mode listens only where nobody from another machine can connect.
TEST(ServeStartup, LoopbackListenHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "LocalHost"}) {
    EXPECT_TRUE(commands::is_loopback_listen_host(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "[::]", "192.168.1.10", "::ffff:10.0.0.1",
                           "example.com", "localhost.example.com", "", "127.0.0.1 "}) {
    EXPECT_FALSE(commands::is_loopback_listen_host(host)) << host;
  }
}

TEST(Environment, FilterTextsPerOutput) {
  auto t = bootstrap::filter_texts("debug");
  auto console = base::log::Filter::parse(t.console, false);
  auto backend = base::log::Filter::parse(t.backend_file, false);
  auto engine = base::log::Filter::parse(t.engine_file, true);
  ASSERT_TRUE(console && backend && engine);
  using base::log::Level;
  EXPECT_EQ(console->level_for("quroui_conversation::stream_relay"), Level::Debug);
  EXPECT_EQ(console->level_for("quro_agent::turn"), Level::Info);
  EXPECT_EQ(console->level_for("quroui_db::query"), Level::Warn);
  EXPECT_EQ(backend->level_for("quro_tools"), Level::Off);
  EXPECT_EQ(backend->level_for("quroui_app"), Level::Debug);
  EXPECT_EQ(engine->level_for("quro_memory"), Level::Debug);
  EXPECT_EQ(engine->level_for("quroui_app"), Level::Error);  // no default: only errors
  // A level word the engine filter cannot read fails strictly.
  EXPECT_FALSE(base::log::Filter::parse(bootstrap::filter_texts("verbose").engine_file, true));
  auto mixed = bootstrap::filter_texts("info,quroui_mcp=trace");
  EXPECT_EQ(base::log::Filter::parse(mixed.console, false)->level_for("quroui_mcp::sync"),
            Level::Trace);
  EXPECT_TRUE(base::log::Filter::parse(mixed.engine_file, true));
}

TEST(Environment, WorkDirResolution) {
  ::setenv("QUROUI_WORK_DIR", "/other", 1);
  EXPECT_EQ(bootstrap::resolve_work_dir(std::string("/w"), "/d"), "/w");
  EXPECT_EQ(bootstrap::resolve_work_dir(std::string(""), "/d"), "");
  EXPECT_EQ(bootstrap::resolve_work_dir(std::nullopt, "/d"), "/other");
  ::setenv("QUROUI_WORK_DIR", "", 1);
  EXPECT_EQ(bootstrap::resolve_work_dir(std::nullopt, "/d"), "/d");
  ::unsetenv("QUROUI_WORK_DIR");
  EXPECT_EQ(bootstrap::resolve_work_dir(std::nullopt, "/d"), "/d");
}

}  // namespace
}  // namespace pellixcore
