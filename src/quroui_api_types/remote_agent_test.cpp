#include "quroui_api_types/remote_agent.h"

#include <gtest/gtest.h>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_outcome;

TEST(RemoteAgentRequests, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_outcome<CreateRemoteAgentRequest>, R"({"name":"n","protocol":"acp","url":"wss://h"})",
       "missing field `auth_type`"},
      {read_outcome<CreateRemoteAgentRequest>,
       R"({"name":"n","protocol":"openclaw-gateway","url":"u","auth_type":"none"})",
       "unknown variant `openclaw-gateway`, expected one of `openclaw`, `zeroclaw`, `acp`"},
      {read_outcome<CreateRemoteAgentRequest>,
       R"({"name":"n","protocol":"acp","url":"u","auth_type":"none","allow_insecure":null})",
       "invalid type: null, expected a boolean"},
      {read_outcome<CreateRemoteAgentRequest>,
       R"({"name":"n","protocol":"acp","url":"u","auth_type":"basic"})",
       "unknown variant `basic`, expected one of `bearer`, `password`, `none`"},
      {read_outcome<TestRemoteAgentConnectionRequest>, R"({"url":"wss://h"})", "<ok>"},
      {read_outcome<TestRemoteAgentConnectionRequest>, R"({"auth_type":"bearer"})",
       "missing field `url`"},
      {read_outcome<UpdateRemoteAgentRequest>, R"({"protocol":"Acp"})",
       "unknown variant `Acp`, expected one of `openclaw`, `zeroclaw`, `acp`"},
      {read_outcome<UpdateRemoteAgentRequest>, R"({"avatar":1})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(RemoteAgentRequests, MinimalCreateBody) {
  auto r = base::read_json<CreateRemoteAgentRequest>(
      R"({"name":"n","protocol":"acp","url":"wss://h","auth_type":"none","auth_token":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol, common::RemoteAgentProtocol::Acp);
  EXPECT_EQ(r->auth_type, common::RemoteAgentAuthType::None);
  EXPECT_FALSE(r->auth_token.has_value());
  EXPECT_FALSE(r->allow_insecure);
  EXPECT_FALSE(r->avatar.has_value());
  EXPECT_FALSE(r->description.has_value());
}

// Which fields an update touches: only a given key changes anything, and
// null clears only the three clearable fields.
TEST(RemoteAgentRequests, UpdateKeepsAbsentNullAndValueApart) {
  auto cleared = base::read_json<UpdateRemoteAgentRequest>(R"({"description":null})");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->description.is_null());
  EXPECT_TRUE(cleared->avatar.is_absent());
  EXPECT_TRUE(cleared->auth_token.is_absent());
  EXPECT_FALSE(cleared->name || cleared->protocol || cleared->url || cleared->auth_type ||
               cleared->allow_insecure);

  auto nothing = base::read_json<UpdateRemoteAgentRequest>("{}");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->description.is_absent());
  EXPECT_FALSE(nothing->name.has_value());

  auto null_name = base::read_json<UpdateRemoteAgentRequest>(R"({"name":null,"url":null})");
  ASSERT_TRUE(null_name);
  EXPECT_FALSE(null_name->name.has_value());
  EXPECT_FALSE(null_name->url.has_value());

  auto set = base::read_json<UpdateRemoteAgentRequest>(
      R"({"auth_token":"t","avatar":"a.png","allow_insecure":true,"protocol":"zeroclaw"})");
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->auth_token.has_value());
  EXPECT_EQ(set->auth_token.value(), "t");
  EXPECT_EQ(set->avatar.value(), "a.png");
  EXPECT_EQ(set->allow_insecure, true);
  EXPECT_EQ(set->protocol, common::RemoteAgentProtocol::Zeroclaw);
}

TEST(RemoteAgentAnswers, ViewsCarryOnlyWhatTheyMay) {
  RemoteAgentListItem item;
  item.id = "r1";
  item.name = "Box";
  item.protocol = common::RemoteAgentProtocol::Openclaw;
  item.url = "wss://box";
  item.auth_type = common::RemoteAgentAuthType::Bearer;
  item.status = common::RemoteAgentStatus::Unknown;
  item.created_at = 1700000000000;
  item.updated_at = 1700000000001;
  EXPECT_EQ(base::write_json(item),
            R"({"id":"r1","name":"Box","protocol":"openclaw","url":"wss://box",)"
            R"("auth_type":"bearer","allow_insecure":false,"status":"unknown",)"
            R"("created_at":1700000000000,"updated_at":1700000000001})");

  RemoteAgentResponse detail;
  detail.id = "r1";
  detail.name = "Box";
  detail.url = "wss://box";
  detail.device_id = "dev";
  detail.device_public_key = "pk";
  detail.status = common::RemoteAgentStatus::Connected;
  detail.last_connected_at = 5;
  EXPECT_EQ(base::write_json(detail),
            R"({"id":"r1","name":"Box","protocol":"acp","url":"wss://box","auth_type":"none",)"
            R"("allow_insecure":false,"device_id":"dev","device_public_key":"pk",)"
            R"("status":"connected","last_connected_at":5,"created_at":0,"updated_at":0})");

  EXPECT_EQ(base::write_json(HandshakeResponse{"ok"}), R"({"status":"ok"})");
}

}  // namespace
}  // namespace quroui::api_types
