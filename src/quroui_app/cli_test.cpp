#include "quroui_app/cli.h"

#include <gtest/gtest.h>

namespace pellixcore::cli {
namespace {

std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/pellixcore");
  return parse_args(args);
}

TEST(Cli, DefaultsWithoutArguments) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Cli>(r));
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 25808);
  EXPECT_EQ(c.data_dir, "data");
  EXPECT_FALSE(c.parent_pid);
  EXPECT_FALSE(c.work_dir);
  EXPECT_EQ(c.app_version, "0.1.31");
  EXPECT_FALSE(c.local);
  EXPECT_FALSE(c.log_dir);
  EXPECT_FALSE(c.log_level);
  EXPECT_EQ(c.managed_resources_mode, ManagedResourcesMode::Download);
  EXPECT_TRUE(c.allowed_origins.empty());
  EXPECT_TRUE(c.trusted_proxies.empty());
  EXPECT_FALSE(c.command);
}

TEST(Cli, AllowedOriginsRepeatOrListAndTakeNothingElse) {
  auto r = parse({"--allowed-origin", "null", "--allowed-origin",
                  "https://a.example,chrome-extension://abc", "doctor"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<ParseExit>(r).err;
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.allowed_origins,
            (std::vector<std::string>{"null", "https://a.example", "chrome-extension://abc"}));
  // One value per occurrence: the subcommand after it is still a subcommand.
  EXPECT_TRUE(c.command && std::holds_alternative<Doctor>(*c.command));
}

TEST(Cli, TrustedProxiesRepeatOrListAndTakeNothingElse) {
  auto r = parse({"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1,192.0.2.7", "doctor"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<ParseExit>(r).err;
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.7"}));
  EXPECT_TRUE(c.command && std::holds_alternative<Doctor>(*c.command));
}

TEST(Cli, AcceptsAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parses
  };
  const Case cases[] = {
      {{"--port", "0"}, -1},
      {{"--port", "65535"}, -1},
      {{"--port", "65536"}, 2},
      {{"--port", "-1"}, 2},
      {{"--port", "abc"}, 2},
      {{"--local", "true"}, 2},
      {{"--managed-resources-mode", "Bundled"}, 2},
      {{"--managed-resources-mode", "bundled"}, -1},
      {{"prepare-managed-resources"}, 2},
      {{"prepare-managed-resources", "--bundle-out", "/tmp/b"}, -1},
      {{"doctor", "--port", "1"}, 2},
      {{"--port", "1", "doctor"}, -1},
      {{"--parent-pid", "4294967295"}, -1},
      {{"--parent-pid", "4294967296"}, 2},
      {{"--unknown"}, 2},
      {{"frobnicate"}, 2},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    if (c.status < 0) {
      EXPECT_TRUE(std::holds_alternative<Cli>(r)) << joined << std::get<ParseExit>(r).err;
    } else {
      ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << joined;
      EXPECT_EQ(std::get<ParseExit>(r).status, c.status) << joined;
    }
  }
}

// doctor reads the data directory a server uses, named where one writes
// it: before the subcommand, as for the server, or after it.
TEST(Cli, DoctorTakesTheDataDirectoryOnEitherSide) {
  struct Case {
    std::vector<std::string> args;
    std::string data_dir;
  };
  const Case cases[] = {
      {{"doctor", "--data-dir", "/srv/pellix data"}, "/srv/pellix data"},
      {{"--data-dir", ".data", "doctor"}, ".data"},
      {{"doctor"}, "data"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(r)) << c.args.back() << std::get<ParseExit>(r).err;
    const Cli& cli = std::get<Cli>(r);
    EXPECT_TRUE(cli.command && std::holds_alternative<Doctor>(*cli.command));
    EXPECT_EQ(cli.data_dir, c.data_dir);
  }
}

TEST(Cli, ReadsEveryOptionAndSubcommand) {
  auto r = parse({"--host",
                  "::1",
                  "--port",
                  "8080",
                  "--data-dir",
                  "/d",
                  "--parent-pid",
                  "77",
                  "--work-dir",
                  "/w",
                  "--app-version",
                  "9",
                  "--local",
                  "--log-dir",
                  "/l",
                  "--log-level",
                  "info,quroui_mcp=trace",
                  "--managed-resources-mode",
                  "bundled",
                  "prepare-managed-resources",
                  "--bundle-out",
                  "/b"});
  ASSERT_TRUE(std::holds_alternative<Cli>(r)) << std::get<ParseExit>(r).err;
  const Cli& c = std::get<Cli>(r);
  EXPECT_EQ(c.host, "::1");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.data_dir, "/d");
  EXPECT_EQ(c.parent_pid, 77u);
  EXPECT_EQ(c.work_dir, "/w");
  EXPECT_EQ(c.app_version, "9");
  EXPECT_TRUE(c.local);
  EXPECT_EQ(c.log_dir, "/l");
  EXPECT_EQ(c.log_level, "info,quroui_mcp=trace");
  EXPECT_EQ(c.managed_resources_mode, ManagedResourcesMode::Bundled);
  ASSERT_TRUE(c.command);
  ASSERT_TRUE(std::holds_alternative<PrepareManagedResources>(*c.command));
  EXPECT_EQ(std::get<PrepareManagedResources>(*c.command).bundle_out, "/b");

  for (const char* sub : {"mcp-bridge", "mcp-guide-stdio", "mcp-team-stdio", "doctor"}) {
    auto s = parse({sub});
    ASSERT_TRUE(std::holds_alternative<Cli>(s)) << sub;
    EXPECT_TRUE(std::get<Cli>(s).command.has_value()) << sub;
  }
}

TEST(Cli, VersionAndHelpShowTheNameAndTexts) {
  auto v = parse({"--version"});
  EXPECT_EQ(std::get<ParseExit>(v).out, "pellixcore 0.1.31\n");
  auto h = parse({"--help"});
  const std::string& help = std::get<ParseExit>(h).out;
  EXPECT_NE(help.find("Pellix Local Backend Server"), std::string::npos);
  EXPECT_NE(help.find("Host address to listen on"), std::string::npos);
  EXPECT_NE(help.find("25808"), std::string::npos);
}

TEST(Cli, DisplayName) {
  struct Case {
    const char* argv0;
    const char* name;
  };
  const Case cases[] = {
      {"/opt/app/QuroCore", "qurocore"},   {"qurocore.exe", "qurocore"},
      {"/x/qurocore.exe.exe", "qurocore"}, {"/x/qurocore.EXE", "pellixcore"},
      {"/x/qurocore-dev", "pellixcore"},   {"/x/pellixcore", "pellixcore"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name({c.argv0}), c.name) << c.argv0;
  EXPECT_EQ(display_name({}), "pellixcore");
  auto v = parse_args({"/x/qurocore", "--version"});
  EXPECT_EQ(std::get<ParseExit>(v).out, "qurocore 0.1.31\n");
}

}  // namespace
}  // namespace pellixcore::cli
