// The fixture of the MCP HTTP transport tests: loopback requests bypass any
// proxy of the environment, and an io_context runs on a thread of its own
// for the whole test (a transport's reader runs there between the steps).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "http/everything_server.h"
#include "http/everything_session.h"
#include "http/io_thread.h"
#include "support/loopback_http_server.h"

namespace quroui::testkit {

class McpHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  // A URL on a loopback port where nothing listens.
  static std::string refused_url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + path;
  }

  IoThread io_;
};

}  // namespace quroui::testkit
