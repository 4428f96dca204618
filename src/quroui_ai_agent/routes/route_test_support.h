// Test helpers for the route tests of this component: a request as the
// HTTP server hands it to a router, and the `data` of a success answer.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/http.h"
#include "base/json.h"

namespace quroui::ai_agent::route_test {

// `method` on `path`, with `body` sent as `content_type` when given.
inline base::http::Request json_request(std::string method, std::string path,
                                        std::optional<std::string> body = std::nullopt,
                                        std::string content_type = "application/json") {
  base::http::Request req;
  req.method = std::move(method);
  req.target = req.path = std::move(path);
  if (body) {
    req.headers.add("content-type", content_type);
    req.body = std::move(*body);
  }
  return req;
}

// The `data` of a 200 {"success":true,...} answer without `message`; a
// failed expectation (and null) otherwise.
inline base::Json success_data(const base::HttpResponse& r) {
  EXPECT_EQ(r.status, 200u) << r.body;
  auto parsed = base::parse_json(r.body);
  EXPECT_TRUE(parsed) << r.body;
  if (!parsed) return {};
  EXPECT_EQ(parsed->value["success"], true);
  EXPECT_FALSE(parsed->value.contains("message"));
  return parsed->value["data"];
}

}  // namespace quroui::ai_agent::route_test
