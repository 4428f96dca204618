// The fixture of end-to-end tests that look into the server's database: a
// local-mode server over a scratch data directory, spoken to over HTTP and
// read or written from outside with the sqlite3 tool (skipped without it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"

namespace e2e {

class DatabaseServerTest : public testing::Test {
 protected:
  // `prefix` names the scratch directory.
  explicit DatabaseServerTest(const std::string& prefix) : dir_(prefix) {}

  void SetUp() override {
    if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    server_.emplace(ServerProcess::local(data_));
  }

  HttpResult call(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->call(method, target, body);
  }
  // Runs `statements` on the server's database; what the tool printed.
  std::string sql(const std::string& statements) {
    return sqlite::run_sql(data_ / "pellix-backend.db", statements);
  }

  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::optional<ServerProcess> server_;
};

}  // namespace e2e
