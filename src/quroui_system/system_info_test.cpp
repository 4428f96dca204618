#include "quroui_system/system_info.h"

#include <gtest/gtest.h>

#include "base/record.h"
#include "base/testing.h"
#include "quroui_system/routes.h"
#include "quroui_system/test_support.h"
#include "support/scoped_env.h"

namespace quroui::system {
namespace {

TEST(SystemInfo, EachDirectoryFallsBackInItsOrder) {
  struct Case {
    const char* name;
    SystemInfoSources sources;
    std::string cache, work, log;
  };
  const Case cases[] = {
      {"the user's standard directories",
       {.home = "/home/u"},
       "/home/u/.cache/quroui",
       "/home/u/.config/quroui",
       "/home/u/.local/state/quroui/logs"},
      {"the XDG variables",
       {.xdg_cache_home = "/x/cache",
        .xdg_config_home = "/x/config",
        .xdg_state_home = "/x/state",
        .home = "/home/u"},
       "/x/cache/quroui",
       "/x/config/quroui",
       "/x/state/quroui/logs"},
      {"a relative XDG variable counts as unset",
       {.xdg_cache_home = "cache", .home = "/home/u"},
       "/home/u/.cache/quroui",
       "/home/u/.config/quroui",
       "/home/u/.local/state/quroui/logs"},
      {"the backend's own variables, exactly as set, relative ones too",
       {.cache_dir = "rel/cache", .work_dir = "/w", .log_dir = "/l ", .home = "/home/u"},
       "rel/cache",
       "/w",
       "/l "},
      {"empty variables are ignored",
       {.cache_dir = "", .work_dir = "", .log_dir = "", .home = "/home/u"},
       "/home/u/.cache/quroui",
       "/home/u/.config/quroui",
       "/home/u/.local/state/quroui/logs"},
      {"without a home the logs go under the configuration directory",
       {.xdg_config_home = "/x/config"},
       "",
       "/x/config/quroui",
       "/x/config/quroui/logs"},
      {"nothing known", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = system_info_from(c.sources);
    EXPECT_EQ(info.cache_dir, c.cache);
    EXPECT_EQ(info.work_dir, c.work);
    EXPECT_EQ(info.log_dir, c.log);
    EXPECT_EQ(info.platform, "linux");
#if defined(__x86_64__)
    EXPECT_EQ(info.arch, "x64");
#endif
  }
}

TEST(SystemInfo, TheRouteAnswersTheProcessEnvironment) {
  testkit::ScopedEnv cache("QUROUI_CACHE_DIR", "/tmp/the-cache");
  testkit::ScopedEnv logs("QUROUI_LOG_DIR", "");
  testkit::ScopedEnv state("XDG_STATE_HOME", "/tmp/state");
  auto bus = std::make_shared<testing::RecordingBroadcaster>();
  base::http::Router router = system_routes(SystemRouterState{.event_broadcaster = bus});
  base::http::Request req;
  req.method = "GET";
  req.target = req.path = "/api/system/info";
  const auto res = base::testing::run_task(router.handle(req));
  EXPECT_EQ(res.status, 200);
  const auto expected = get_system_info();
  EXPECT_EQ(expected.cache_dir, "/tmp/the-cache");
  EXPECT_EQ(expected.log_dir, "/tmp/state/quroui/logs");
  EXPECT_EQ(res.body, R"({"success":true,"data":)" + base::write_json(expected) + "}");
}

}  // namespace
}  // namespace quroui::system
