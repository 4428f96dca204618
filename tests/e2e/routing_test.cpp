// The middleware stack as a client sees it.
#include <gtest/gtest.h>

#include "server_process.h"

namespace e2e {
namespace {

class Routing : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new ServerProcess(ServerProcess::local(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* Routing::dir_ = nullptr;
ServerProcess* Routing::server_ = nullptr;

TEST_F(Routing, UnknownRouteAndWrongMethodAnswerTheEnvelope) {
  auto missing = server_->get("/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})");
  EXPECT_EQ(missing.header("content-type"), "application/json");
  EXPECT_EQ(missing.header("access-control-allow-origin"), "*");

  auto wrong = server_->request("DELETE", "/health");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body,
            R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})");
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD");
}

TEST_F(Routing, PreflightIsAnsweredByCors) {
  auto pre = server_->request(
      "OPTIONS", "/api/anything",
      {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
}

TEST_F(Routing, ForeignHostIsRefusedInLocalMode) {
  auto r = server_->request("GET", "/health", {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})");
  EXPECT_EQ(server_->get("/health").status, 200);
}

}  // namespace
}  // namespace e2e
