// The fixture of the /api/fs end-to-end tests: a server whose home and
// temporary directories ($HOME and $TMPDIR of its environment) are scratch
// folders, so its sandbox roots are known, plus a folder outside every root
// that stands for the rest of the machine. The data directory, the
// server's workspace root and so its third root, lies beside them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server_process.h"
#include "support/scoped_env.h"

namespace e2e {

class FileSandboxTest : public testing::Test {
 protected:
  // `prefix` names the scratch folders ("<prefix>-home", ...).
  explicit FileSandboxTest(const std::string& prefix)
      : home_(prefix + "-home"),
        tmp_(prefix + "-tmp"),
        outside_(prefix + "-outside"),
        data_(prefix + "-data"),
        h_(std::filesystem::canonical(home_.path())),
        t_(std::filesystem::canonical(tmp_.path())),
        o_(std::filesystem::canonical(outside_.path())),
        env_home_("HOME", h_.string()),
        env_tmp_("TMPDIR", t_.string()) {}

  // Starts the server (a derived fixture's constructor may still set its
  // environment) and waits until its routes answer: the port is announced
  // before the database is migrated.
  void SetUp() override {
    server_.emplace(ServerProcess::local(data_.path()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->call("GET", "/api/conversations").status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->err();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // POST /api/fs/<route> with `body`.
  HttpResult fs_call(std::string_view route, const nlohmann::json& body) {
    return server_->call("POST", "/api/fs/" + std::string(route), body.dump());
  }

  TempDir home_;
  TempDir tmp_;
  TempDir outside_;
  TempDir data_;
  std::filesystem::path h_;  // canonical forms of the three
  std::filesystem::path t_;
  std::filesystem::path o_;
  quroui::testkit::ScopedEnv env_home_;
  quroui::testkit::ScopedEnv env_tmp_;
  std::optional<ServerProcess> server_;
};

}  // namespace e2e
