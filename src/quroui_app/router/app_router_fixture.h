// The assembled application in this process for tests: the services as
// the serve start-up builds them over a scratch data directory, the router,
// and the real HTTP server on an ephemeral port, run by a small I/O pool.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/http_server.h"
#include "base/testing.h"
#include "quroui_app/router/routes.h"
#include "quroui_app/services.h"
#include "quroui_db/database.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace quroui::app::router {

// Frames of the bus reach the sockets through two thread pools: give a
// sanitiser build time.
inline constexpr auto kReadLimit = std::chrono::seconds(10);

// The optional only makes the result default-constructible for run_task.
inline base::Task<std::optional<std::expected<AppServices, std::string>>> build_services(
    AppConfig config, db::Database database) {
  co_return co_await AppServices::from_config(config, std::move(database));
}

class AppRouterTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 2;

  void TearDown() override {
    if (server_) {
      boost::asio::co_spawn(io_, server_->shutdown(std::chrono::milliseconds(500)),
                            boost::asio::use_future)
          .get();
    }
    // The bridge ends once the bus is gone.
    if (services_) services_->event_bus.reset();
    work_.reset();
    base::async_test::wait_for_blocking_jobs();
    io_.stop();
    for (auto& t : threads_) t.join();
    base::async_test::wait_for_blocking_jobs();
    server_.reset();
    if (services_) services_->database.close_sync();
    services_.reset();
  }

  // Services as the serve start-up builds them, the router from
  // create_router on the I/O pool, and the server on an ephemeral port.
  void start(bool local, std::optional<api_types::GuideMcpConfig> guide = std::nullopt) {
    auto db = db::init_database_staged_sync(dir_ / db::kDatabaseFileName);
    ASSERT_TRUE(db) << db.error().message();
    AppConfig config;
    config.host = "127.0.0.1";
    config.data_dir = dir_.path().string();
    config.work_dir = dir_.path().string();
    config.app_version = "0.1.31";
    config.local = local;
    // On the I/O pool: the agent registry's consumer runs on the executor
    // the services are built on.
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    auto services =
        boost::asio::co_spawn(io_, build_services(config, std::move(*db)), boost::asio::use_future)
            .get();
    ASSERT_TRUE(*services) << services->error();
    (*services)->guide_mcp_config = std::move(guide);
    services_.emplace(std::move(**services));

    auto router =
        boost::asio::co_spawn(io_, create_router(*services_), boost::asio::use_future).get();
    ASSERT_TRUE(router) << router.error().to_string();
    auto bound = base::http::HttpServer::bind(io_, "127.0.0.1", 0);
    ASSERT_TRUE(bound) << bound.error();
    server_ = *bound;
    router_ = std::make_shared<const base::http::Router>(std::move(*router));
    server_->start(router_);
  }

  // Fails the test when the handshake is refused.
  quroui::testkit::WsClient connect(const quroui::testkit::HttpHeaders& headers = {}) {
    auto client = quroui::testkit::WsClient::connect(server_->port(), {.headers = headers});
    EXPECT_TRUE(client.upgraded()) << client.error();
    return client;
  }

  quroui::testkit::HttpResult get(const std::string& target,
                                  const quroui::testkit::HttpHeaders& headers = {}) {
    return quroui::testkit::http_request(server_->port(), "GET", target, headers);
  }

  // Waits (at most 10 s) until `condition` holds.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  bool wait_for_clients(std::size_t n) {
    return eventually([&] { return services_->ws_manager->client_count() == n; });
  }

  void publish(std::string_view name, base::Json data) {
    services_->event_bus->broadcast(api_types::WsMessage::make(name, std::move(data)));
  }

  // Occupies every I/O thread until the returned function is called, so that
  // nothing on the pool (the bridge included) runs in between.
  std::function<void()> hold_io_threads() {
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      int parked = 0;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < kThreads; ++i) {
      boost::asio::post(io_, [gate] {
        std::unique_lock lock(gate->mu);
        ++gate->parked;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
      });
    }
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->parked == kThreads; });
    return [gate] {
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    };
  }

  quroui::testkit::TempDir dir_{"quroui_app_router"};
  base::testing::LogCapture logs_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::optional<AppServices> services_;
  std::shared_ptr<base::http::HttpServer> server_;
  // The tree the server serves, for tests that walk its routes.
  std::shared_ptr<const base::http::Router> router_;
};

}  // namespace quroui::app::router
