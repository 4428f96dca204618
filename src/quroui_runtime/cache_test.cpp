#include "quroui_runtime/cache.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/testing.h"
#include "quroui_runtime/test_env.h"

namespace quroui::runtime::cache_test {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr std::string_view kTwiceMessage =
    "quroui_runtime::init called twice with different paths; keeping first";

TEST(RuntimeRootCell, FirstInitWinsAndOnlyADifferentPathWarns) {
  base::testing::LogCapture logs;
  RuntimeRootCell cell;
  EXPECT_EQ(cell.get(), std::nullopt);

  cell.init("/data");
  EXPECT_EQ(cell.get(), fs::path("/data/runtime"));
  cell.init("/data/");
  cell.init("/data/./");
  EXPECT_TRUE(logs.events().empty()) << logs.all_text();

  cell.init("/other");
  EXPECT_EQ(cell.get(), fs::path("/data/runtime"));
  auto warned = logs.with_message(kTwiceMessage);
  ASSERT_EQ(warned.size(), 1u) << logs.all_text();
  EXPECT_EQ(warned[0].target, "quroui_runtime::cache");
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].fields, base::Json::parse(R"({"attempted":"/other/runtime",
                                                    "existing":"/data/runtime"})"));
}

TEST(RuntimeRoot, DefaultFollowsXdgCacheHomeThenHome) {
  const std::optional<fs::path> home = fs::path("/home/u");
  struct Case {
    const char* xdg;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/xdg/cache", home, fs::path("/xdg/cache/quroui/runtime")},
      {"/xdg/cache", std::nullopt, fs::path("/xdg/cache/quroui/runtime")},
      // A relative or empty XDG_CACHE_HOME is ignored.
      {"relative/cache", home, fs::path("/home/u/.cache/quroui/runtime")},
      {"", home, fs::path("/home/u/.cache/quroui/runtime")},
      {nullptr, home, fs::path("/home/u/.cache/quroui/runtime")},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_runtime_root(c.xdg, c.home), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(RuntimeRoot, RootsDeriveFromTheEnvironmentWithoutInit) {
  ScopedEnv xdg("XDG_CACHE_HOME", "/tmp/xdg-root");
  EXPECT_EQ(runtime_root(), fs::path("/tmp/xdg-root/quroui/runtime"));
  EXPECT_EQ(node_runtime_root(), fs::path("/tmp/xdg-root/quroui/runtime/node"));
  EXPECT_EQ(managed_acp_tool_root(), fs::path("/tmp/xdg-root/quroui/runtime/managed-tools/acp"));

  ScopedEnv no_xdg("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv home("HOME", "/tmp/some-home");
  EXPECT_EQ(runtime_root(), fs::path("/tmp/some-home/.cache/quroui/runtime"));
}

TEST(RuntimeRoot, HomeFallsBackToTheAccountDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  {
    ScopedEnv home("HOME", "/tmp/from-env");
    EXPECT_EQ(user_home_dir(), fs::path("/tmp/from-env"));
  }
  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(user_home_dir(), fs::path(entry->pw_dir));
  }
}

}  // namespace
}  // namespace quroui::runtime::cache_test
