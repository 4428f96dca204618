#include "quroui_extension/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/async_test_support.h"
#include "base/blocking.h"
#include "base/testing.h"
#include "quroui_realtime/broadcaster.h"
#include "quroui_runtime/file_io.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace registry_test {

namespace fs = std::filesystem;
using testkit::TempDir;

class RecordingBus final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WsMessage message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  std::vector<api_types::WsMessage> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<api_types::WsMessage> messages_;
};

void put_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

int marker_lines(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

// A scan directory holding "demo" with both start hooks (each appending a
// line to its marker) and one agent.
struct Fixture {
  TempDir root{"registry"};
  fs::path scan = root / "ext";
  fs::path demo = scan / "demo";
  fs::path state_file = root / "data" / "extension-states.json";
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  // The state store's writer lives on the loop it was first used on.
  base::async_test::BackgroundLoop loop;

  Fixture() {
    fs::create_directories(demo);
    std::ofstream(demo / "quro-extension.json") << R"({"name":"demo","version":"1.0.0",
      "lifecycle":{"onInstall":"install.sh","onActivate":"activate.sh","onDeactivate":"deactivate.sh"},
      "contributes":{"agents":[{"id":"a1","name":"A1"}]}})";
    put_script(demo / "install.sh", "echo x >> install.marker\n");
    put_script(demo / "activate.sh", "echo x >> activate.marker\n");
    put_script(demo / "deactivate.sh", "echo x >> deactivate.marker\n");
  }

  ExtensionRegistry make() const {
    return ExtensionRegistry(std::make_shared<ExtensionStateStore>(state_file), bus, "1.0.0",
                             HookLimits{std::chrono::seconds(5), std::chrono::seconds(5),
                                        std::chrono::seconds(5), std::chrono::seconds(5)});
  }
  std::vector<ScanPath> scan_paths() const { return {ScanPath{scan, ExtensionSource::Env}}; }

  // One start: initialize, then what the shutdown writes.
  void start_and_stop(ExtensionRegistry& registry) {
    auto init = loop.run(registry.initialize_with_scan_paths(scan_paths()));
    ASSERT_TRUE(init.has_value()) << init.error().message();
    auto flushed = loop.run(registry.state_store()->flush());
    ASSERT_TRUE(flushed.has_value());
  }
};

TEST(ExtensionRegistry, ActivationPassRunsInstallOncePerVersion) {
  Fixture f;
  {
    auto registry = f.make();
    f.start_and_stop(registry);
    EXPECT_EQ(marker_lines(f.demo / "install.marker"), 1);
    EXPECT_EQ(marker_lines(f.demo / "activate.marker"), 1);
    auto listed = f.loop.run(registry.get_loaded_extensions());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(base::write_json(listed[0]),
              R"({"name":"demo","version":"1.0.0","enabled":true,"source":"env"})");
    EXPECT_EQ(f.loop.run(registry.get_agents()).size(), 1u);
    auto demo = f.loop.run(registry.get_extension_by_name("demo"));
    ASSERT_TRUE(demo.has_value());
    EXPECT_EQ(demo->state.installed_at, demo->state.activated_at);
    EXPECT_FALSE(f.loop.run(registry.get_extension_by_name("Demo")).has_value());
  }
  const auto messages = f.bus->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].name, "extensions.lifecycle");
  EXPECT_EQ(messages[0].data["event"], "EXTENSION_ACTIVATED");
  EXPECT_EQ(messages[0].data["extension_name"], "demo");
  EXPECT_FALSE(messages[0].data.contains("data"));
  {
    auto registry = f.make();
    f.start_and_stop(registry);
  }
  EXPECT_EQ(marker_lines(f.demo / "install.marker"), 1);
  EXPECT_EQ(marker_lines(f.demo / "activate.marker"), 2);
}

TEST(ExtensionRegistry, EnableAndDisableAnnounceOnlyChanges) {
  Fixture f;
  auto registry = f.make();
  f.start_and_stop(registry);
  const auto before = f.bus->messages().size();
  auto off = f.loop.run(registry.disable_extension("demo", std::string("why")));
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(f.loop.run(registry.get_agents()).empty());
  EXPECT_TRUE(f.loop.run(registry.disable_extension("demo", std::nullopt)).has_value());
  auto missing = f.loop.run(registry.enable_extension("DEMO"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Extension not found: DEMO");
  auto messages = f.bus->messages();
  ASSERT_EQ(messages.size(), before + 1);
  EXPECT_EQ(messages.back().name, "extensions.state-changed");
  EXPECT_EQ(base::dump_compact(messages.back().data), R"({"enabled":false,"name":"demo"})");
  ASSERT_TRUE(f.loop.run(registry.enable_extension("demo")).has_value());
  EXPECT_EQ(f.loop.run(registry.get_agents()).size(), 1u);
  EXPECT_EQ(base::dump_compact(f.bus->messages().back().data), R"({"enabled":true,"name":"demo"})");
  // No hook ran for either.
  EXPECT_EQ(marker_lines(f.demo / "activate.marker"), 1);
  EXPECT_FALSE(fs::exists(f.demo / "deactivate.marker"));
}

// A disable that arrives while a reload waits in one of its hooks is applied
// after the reload: the reload cannot put the old state back, neither from
// its deactivation pass nor from its activation pass.
TEST(ExtensionRegistry, DisableDuringAStuckReloadStays) {
  for (const std::string hook : {"deactivate", "activate"}) {
    SCOPED_TRACE(hook);
    Fixture f;
    auto registry = f.make();
    f.start_and_stop(registry);
    put_script(f.demo / (hook + ".sh"),
               "touch stuck.marker\nwhile [ ! -e release.marker ]; do sleep 0.05; done\n");
    auto reload = std::async(std::launch::async, [&] { f.loop.run(registry.hot_reload()); });
    for (int i = 0; i < 400 && !fs::exists(f.demo / "stuck.marker"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(f.demo / "stuck.marker"));
    auto disable = std::async(std::launch::async, [&] {
      return f.loop.run(registry.disable_extension("demo", std::nullopt));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(f.demo / "release.marker") << "go";
    reload.get();
    EXPECT_TRUE(disable.get().has_value());
    auto demo = f.loop.run(registry.get_extension_by_name("demo"));
    ASSERT_TRUE(demo.has_value());
    EXPECT_FALSE(demo->state.enabled);
    EXPECT_TRUE(f.loop.run(registry.get_agents()).empty());
    ASSERT_TRUE(f.loop.run(registry.state_store()->flush()).has_value());
    auto text = runtime::read_text_file(f.state_file);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"enabled\": false"), std::string::npos) << *text;
    EXPECT_EQ(f.bus->messages().back().name, "extensions.state-changed");
  }
}

TEST(ExtensionRegistry, FailedInitializationLeavesTheStateFileAlone) {
  Fixture f;
  fs::create_directories(f.state_file.parent_path());
  const std::string unreadable = R"({"version": 2, "extensions": {"demo": {"enabled": false}}})";
  std::ofstream(f.state_file) << unreadable;
  auto registry = f.make();
  auto init = f.loop.run(registry.initialize_with_scan_paths(f.scan_paths()));
  ASSERT_FALSE(init.has_value());
  EXPECT_NE(init.error().message().find("unsupported extension state file version 2"),
            std::string::npos);
  EXPECT_TRUE(f.loop.run(registry.get_loaded_extensions()).empty());
  base::testing::LogCapture logs;
  f.loop.run(registry.hot_reload());
  f.loop.run(registry.state_store()->flush());
  EXPECT_EQ(runtime::read_text_file(f.state_file).value_or(""), unreadable);
  EXPECT_FALSE(fs::exists(f.demo / "activate.marker"));
  EXPECT_TRUE(f.bus->messages().empty());
  EXPECT_EQ(
      logs.with_message("extension registry reload skipped: its initialization failed").size(), 1u);
}

TEST(ExtensionRegistry, HotReloadCyclesEveryEnabledExtension) {
  Fixture f;
  auto registry = f.make();
  f.start_and_stop(registry);
  std::ofstream(f.demo / "quro-extension.json") << R"({"name":"demo","version":"1.1.0",
      "lifecycle":{"onInstall":"install.sh","onActivate":"activate.sh","onDeactivate":"deactivate.sh"}})";
  f.loop.run(registry.hot_reload());
  EXPECT_EQ(marker_lines(f.demo / "deactivate.marker"), 1);
  EXPECT_EQ(marker_lines(f.demo / "install.marker"), 2);
  EXPECT_EQ(marker_lines(f.demo / "activate.marker"), 2);
  EXPECT_TRUE(f.loop.run(registry.get_agents()).empty());
  auto events = f.bus->messages();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().data["event"], "REGISTRY_RELOADED");
  EXPECT_EQ(events.back().data["extension_name"], "registry");
  EXPECT_EQ(events[events.size() - 2].data["event"], "EXTENSION_ACTIVATED");
}

}  // namespace registry_test
}  // namespace quroui::extension
