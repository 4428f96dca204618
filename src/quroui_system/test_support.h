// Test helpers of the system component: an event bus that records what is
// published, a private managed-runtime sandbox (runtime cache, shipped
// resources, mode Bundled) that puts the process-wide runtime state back
// when it goes, a migrated database of a test's own, and the Bedrock mock
// with the logs searched for its secret.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "base/testing.h"
#include "providers/bedrock_test_support.h"
#include "quroui_api_types/websocket.h"
#include "quroui_db/database.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/node_runtime/archive.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_system/bedrock_control_target.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::system::testing {

// Keeps every published event, from any thread.
using realtime::RecordingBroadcaster;

// For its lifetime: a runtime cache of its own (XDG_CACHE_HOME; nothing in
// the test binaries fixes the runtime root), shipped resources under
// shipped_root() (QUROUI_BUNDLED_MANAGED_RESOURCES), mode Bundled and an
// empty process cache of the Node runtime. Everything is put back after.
class RuntimeSandbox {
 public:
  RuntimeSandbox() : old_mode_(runtime::managed_resources_mode()) {
    std::filesystem::create_directories(shipped_root());
    runtime::set_managed_resources_mode(runtime::ManagedResourcesMode::Bundled);
    runtime::node_runtime::managed_runtime_cache().runtime.reset();
  }
  ~RuntimeSandbox() {
    runtime::node_runtime::managed_runtime_cache().runtime.reset();
    runtime::set_managed_resources_mode(old_mode_);
  }
  RuntimeSandbox(const RuntimeSandbox&) = delete;
  RuntimeSandbox& operator=(const RuntimeSandbox&) = delete;

  std::filesystem::path cache_root() const { return dir_ / "cache"; }
  std::filesystem::path shipped_root() const { return dir_ / "shipped"; }
  // Where mode Bundled looks for the Node runtime of this host.
  std::filesystem::path shipped_node() const {
    return shipped_root() / "node" / runtime::node_runtime::platform_spec()->directory_name();
  }

  // Ships the system's own node, npm and npx (Debian's) as the runtime:
  // validation accepts any version that parses.
  void ship_system_node() const {
    const auto bin = shipped_node() / "bin";
    std::filesystem::create_directories(bin);
    for (const char* tool : {"node", "npm", "npx"}) {
      std::filesystem::create_symlink(std::filesystem::path("/usr/bin") / tool, bin / tool);
    }
  }

 private:
  testkit::TempDir dir_{"quroui-system"};
  testkit::ScopedEnv cache_env_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  testkit::ScopedEnv shipped_env_{"QUROUI_BUNDLED_MANAGED_RESOURCES", (dir_ / "shipped").string()};
  runtime::ManagedResourcesMode old_mode_;
};

// A migrated database file of its own per test, with direct SQL for
// fixtures and for reading results back.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::init_database_sync(dir_ / "pellix-backend.db");
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    if (db_) db_->close_sync();
  }

  const db::Database& db() const { return *db_; }

  void exec(const std::string& sql) const {
    auto r = db_->run_sync([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto e = c.execute_batch(sql); !e) return std::unexpected(db::DbError::Query(e.error()));
      return {};
    });
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }

  // The first column of the first row of `sql` (absent without a row).
  template <class T>
  std::optional<T> one(const std::string& sql) const {
    auto r = db_->run_sync([&](db::Connection& c) -> std::expected<std::optional<T>, db::DbError> {
      auto v = c.fetch_optional<T>(sql);
      if (!v) return std::unexpected(db::DbError::Query(v.error()));
      return std::move(*v);
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? std::move(*r) : std::nullopt;
  }
  std::int64_t count(const std::string& sql) const { return one<std::int64_t>(sql).value_or(-1); }

 private:
  testkit::TempDir dir_{"quroui-system-db"};
  std::optional<db::Database> db_;
};

// A test against the Bedrock mock (tests/providers/bedrock_mock.py), which
// knows the keys below and answers the control plane from `control()`.
// Skipped where botocore or openssl is missing; the captured logs must not
// hold the secret.
class BedrockMockTest : public ::testing::Test {
 protected:
  static constexpr const char* kAccessKey = "AKIASYSTEMMOCKTEST01";
  static constexpr const char* kSecretKey = "systemMock/Secret+KeyForTheControlPlane042";
  static constexpr const char* kRegion = "ap-northeast-1";

  // What the mock's control.json holds.
  virtual base::Json control() const = 0;

  void SetUp() override {
    mock_ = std::make_unique<testkit::bedrock::BedrockMock>(
        testkit::bedrock::BedrockMock::Keys{kAccessKey, kSecretKey, std::nullopt, kRegion},
        base::Json::object(), control());
    if (!mock_->skip_reason().empty()) GTEST_SKIP() << mock_->skip_reason();
    ASSERT_TRUE(mock_->failure().empty()) << mock_->failure();
    logs_ = std::make_unique<base::testing::LogCapture>();
  }
  void TearDown() override {
    if (!logs_) return;
    EXPECT_EQ(logs_->all_text().find(kSecretKey), std::string::npos);
  }

  // The server and CA of the mock.
  BedrockControlTarget target() const { return {mock_->endpoint(), mock_->ca_file()}; }

  std::unique_ptr<testkit::bedrock::BedrockMock> mock_;
  std::unique_ptr<base::testing::LogCapture> logs_;
  base::async_test::BackgroundLoop loop_;
};

}  // namespace quroui::system::testing
