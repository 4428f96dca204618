// The catalogue's tests run over a real, migrated SQLite database of their
// own (the repositories' fixture), with direct SQL to seed rows the API
// cannot make and to read what was stored.
#pragma once

#include <memory>
#include <optional>

#include "base/testing.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_db/repository/oauth_token_repository.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_mcp/adapter.h"
#include "quroui_mcp/service.h"
#include "quroui_mcp/state.h"

namespace quroui::mcp::testing {

class CatalogueTest : public db::testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    service_.emplace(std::make_shared<db::SqliteMcpServerRepository>(db()));
  }
  void TearDown() override {
    if (!closed_) RepositoryTest::TearDown();
  }

  const McpConfigService& service() const { return *service_; }
  std::shared_ptr<db::IMcpServerRepository> repo() const {
    return std::make_shared<db::SqliteMcpServerRepository>(db());
  }
  // The routes' state over this database; the agent scan sees `adapters`
  // (the catalogue's own adapter alone when none are given).
  McpRouterState router_state(std::optional<AdapterList> adapters = std::nullopt) const {
    if (!adapters) adapters = AdapterList{std::make_shared<QurouiAdapter>(repo())};
    return McpRouterState{*service_, McpSyncService(repo(), std::move(*adapters)),
                          McpConnectionTestService(nullptr),
                          McpOAuthService(std::make_shared<db::SqliteOAuthTokenRepository>(db()),
                                          base::http::Client(base::http::ClientOptions{}), {})};
  }
  // Makes every later repository call fail, as a lost database does.
  void close_database() {
    RepositoryTest::TearDown();
    closed_ = true;
  }

  template <class T>
  static T run(base::Task<T> task) {
    return base::testing::run_task(std::move(task));
  }

  base::testing::LogCapture logs_;
  std::optional<McpConfigService> service_;
  bool closed_ = false;
};

}  // namespace quroui::mcp::testing
