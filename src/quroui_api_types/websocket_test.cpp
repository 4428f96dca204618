#include "quroui_api_types/websocket.h"

#include <gtest/gtest.h>

#include "quroui_api_types/lifecycle.h"

namespace quroui::api_types {
namespace {

TEST(WebSocketMessage, WritesNameThenDataWithSortedPayloadKeys) {
  auto msg = WsMessage::make("team.agentSpawned", base::Json::parse(R"({"slot":1,"agent":"a"})"));
  EXPECT_EQ(base::write_json(msg), R"({"name":"team.agentSpawned","data":{"agent":"a","slot":1}})");
}

TEST(WebSocketMessage, ReadsUiFrames) {
  struct Case {
    const char* frame;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"name":"pong","data":null,"extra":1})", nullptr},
      {R"({"data":{},"name":"subscribe-show-open"})", nullptr},
      {R"({"name":"pong"})", "missing field `data`"},
      {R"({"data":1})", "missing field `name`"},
      {R"({"name":1,"data":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","name":"b","data":1})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto r = base::read_json<WsMessage>(c.frame);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.frame;
    } else {
      ASSERT_FALSE(r) << c.frame;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto null_data = base::read_json<WsMessage>(R"({"name":"pong","data":null})");
  ASSERT_TRUE(null_data);
  EXPECT_TRUE(null_data->data.is_null());
}

TEST(Lifecycle, RecordsWriteTheirKeys) {
  auto req = base::read_json<UpdateCheckRequest>("{}");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->include_prerelease);
  EXPECT_FALSE(req->repo.has_value());
  auto arr = base::read_json<UpdateCheckRequest>(R"([true,"o/r"])");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->include_prerelease);
  EXPECT_EQ(arr->repo, "o/r");

  EXPECT_EQ(base::write_json(UpdateCheckResult{"0.1.31", false, std::nullopt}),
            R"({"current_version":"0.1.31","update_available":false})");

  UpdateReleaseInfo info;
  info.tag_name = "v1";
  info.version = "1";
  info.html_url = "https://h";
  EXPECT_EQ(base::write_json(info),
            R"({"tag_name":"v1","version":"1","html_url":"https://h","prerelease":false,)"
            R"("draft":false,"assets":[]})");
}

}  // namespace
}  // namespace quroui::api_types
