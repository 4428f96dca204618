#include "quroui_ai_agent/services/remote_agent.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "quroui_ai_agent/services/remote_test_support.h"
#include "quroui_common/base64.h"
#include "quroui_common/timestamp.h"

namespace quroui::ai_agent::remote_agent_service_test {
namespace {

using namespace std::chrono_literals;
using api_types::CreateRemoteAgentRequest;
using api_types::UpdateRemoteAgentRequest;
using common::RemoteAgentAuthType;
using common::RemoteAgentProtocol;
using common::RemoteAgentStatus;
using remote_test::answering_plain_http;
using remote_test::silent;
using remote_test::upgrading;
using remote_test::ws_url;
using testkit::LoopbackHttpServer;

CreateRemoteAgentRequest new_agent(RemoteAgentProtocol protocol, std::string url,
                                   std::optional<std::string> token = std::nullopt) {
  CreateRemoteAgentRequest r;
  r.name = "Gateway";
  r.protocol = protocol;
  r.url = std::move(url);
  r.auth_type = RemoteAgentAuthType::Bearer;
  r.auth_token = std::move(token);
  return r;
}

// The public key that the Ed25519 seed `seed` gives, Base64.
std::string public_key_of_seed(const std::vector<std::uint8_t>& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
      &EVP_PKEY_free);
  std::vector<std::uint8_t> out(32);
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1) return {};
  return common::base64_encode(out);
}

// A repository whose status writes fail; everything else is the real one.
class StatusWriteFails final : public db::IRemoteAgentRepository {
 public:
  explicit StatusWriteFails(std::shared_ptr<db::IRemoteAgentRepository> inner)
      : inner_(std::move(inner)) {}
  Result<std::vector<db::models::RemoteAgentRow>> list() override { return inner_->list(); }
  Result<std::optional<db::models::RemoteAgentRow>> find_by_id(std::string id) override {
    return inner_->find_by_id(std::move(id));
  }
  Result<db::models::RemoteAgentRow> create(db::CreateRemoteAgentParams params) override {
    return inner_->create(std::move(params));
  }
  Result<db::models::RemoteAgentRow> update(std::string id,
                                            db::UpdateRemoteAgentParams params) override {
    return inner_->update(std::move(id), std::move(params));
  }
  Result<void> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Result<void> update_status(std::string, std::string, std::optional<std::int64_t>) override {
    co_return std::unexpected(db::DbError::Query(db::SqlError::database(5, "database is locked")));
  }

 private:
  std::shared_ptr<db::IRemoteAgentRepository> inner_;
};

class RemoteAgentServiceTest : public remote_test::RemoteAgentFixture {
 protected:
  api_types::RemoteAgentResponse create(CreateRemoteAgentRequest request) {
    auto created = run(service_->create(std::move(request)));
    EXPECT_TRUE(created) << created.error().to_string();
    return created ? std::move(*created) : api_types::RemoteAgentResponse{};
  }

  db::models::RemoteAgentRow row(const std::string& id) {
    auto found = run(repo_->find_by_id(id));
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : db::models::RemoteAgentRow{};
  }
};

TEST_F(RemoteAgentServiceTest, AnOpenclawAgentGetsAnEncryptedTokenAndDeviceKeyPair) {
  auto agent = create(new_agent(RemoteAgentProtocol::Openclaw, "wss://gw.example/ws", "abcdefgh"));
  EXPECT_TRUE(agent.id.starts_with("ra_"));
  EXPECT_EQ(agent.auth_token, "***efgh");
  EXPECT_EQ(agent.status, RemoteAgentStatus::Unknown);
  EXPECT_FALSE(agent.last_connected_at);
  ASSERT_TRUE(agent.device_id);
  EXPECT_TRUE(agent.device_id->starts_with("dev_"));
  EXPECT_EQ(agent.device_id->size(), 4u + 36u);
  ASSERT_TRUE(agent.device_public_key);
  EXPECT_EQ(agent.device_public_key->size(), 44u);
  auto public_key = common::base64_decode(*agent.device_public_key);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(public_key->size(), 32u);

  // The stored token is the application key's encryption, not the token.
  auto stored_token = row(agent.id).auth_token;
  ASSERT_TRUE(stored_token);
  EXPECT_EQ(stored_token->find("abcdefgh"), std::string::npos);
  EXPECT_EQ(common::decrypt_string(*stored_token, key_), "abcdefgh");
  EXPECT_FALSE(common::decrypt_string(*stored_token, common::derive_encryption_key("other")));

  // The stored secret key is the seed of the answered public key.
  auto stored_seed = row(agent.id).device_private_key;
  ASSERT_TRUE(stored_seed);
  auto seed_text = common::decrypt_string(*stored_seed, key_);
  ASSERT_TRUE(seed_text);
  auto seed = common::base64_decode(*seed_text);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->size(), 32u);
  EXPECT_EQ(public_key_of_seed(*seed), *agent.device_public_key);
  EXPECT_EQ(common::decrypt_string(*row(agent.id).device_public_key, key_),
            *agent.device_public_key);
  EXPECT_FALSE(row(agent.id).device_token);

  const auto json = base::write_json(agent);
  EXPECT_EQ(json.find("device_private_key"), std::string::npos);
  EXPECT_EQ(json.find("device_token"), std::string::npos);

  // Two agents never share a device identity.
  auto second = create(new_agent(RemoteAgentProtocol::Openclaw, "ws://b"));
  EXPECT_NE(second.device_id, agent.device_id);
  EXPECT_NE(second.device_public_key, agent.device_public_key);
}

TEST_F(RemoteAgentServiceTest, OtherProtocolsGetNoDeviceAndOptionalFieldsStayAbsent) {
  for (auto protocol : {RemoteAgentProtocol::Acp, RemoteAgentProtocol::Zeroclaw}) {
    SCOPED_TRACE(base::wire_name(protocol));
    auto agent = create(new_agent(protocol, "ws://host/"));
    const auto json = base::write_json(agent);
    for (const char* key : {"auth_token", "device_id", "device_public_key", "avatar", "description",
                            "last_connected_at"}) {
      EXPECT_EQ(json.find(std::string("\"") + key + "\""), std::string::npos) << key;
    }
    EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM remote_agents WHERE id = '" + agent.id +
                   "' AND device_id IS NULL AND device_public_key IS NULL AND "
                   "device_private_key IS NULL AND auth_token IS NULL"),
              "1");
  }
  // A token is kept whatever the auth type says.
  auto request = new_agent(RemoteAgentProtocol::Acp, "ws://host/", "tok12345");
  request.auth_type = RemoteAgentAuthType::None;
  EXPECT_EQ(create(std::move(request)).auth_token, "***2345");
}

TEST_F(RemoteAgentServiceTest, CreateChecksTheNameThenTheUrlAndStoresNothingWhenRefused) {
  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"   ", "ws://host", "name must not be empty"},
      {"\u00a0\u3000", "ws://host", "name must not be empty"},
      {"   ", "", "name must not be empty"},
      {"A", " \t ", "url must not be empty"},
      {"A", " ws://host", "URL must use ws:// or wss:// protocol"},
      {"A", "WS://host", "URL must use ws:// or wss:// protocol"},
      {"A", "http://host", "URL must use ws:// or wss:// protocol"},
      {"A", "ws:/host", "URL must use ws:// or wss:// protocol"},
      {"A", "ws://", std::nullopt},
      {" A ", "wss://host/path?q", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.url);
    const auto before = stored_count();
    auto request = new_agent(RemoteAgentProtocol::Openclaw, c.url, "secret-token");
    request.name = c.name;
    auto created = run(service_->create(std::move(request)));
    if (!c.error) {
      ASSERT_TRUE(created) << created.error().to_string();
      EXPECT_EQ(created->name, c.name);  // kept as sent, not trimmed
      EXPECT_EQ(created->url, c.url);
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), AgentError::bad_request(*c.error));
    EXPECT_EQ(stored_count(), before);
  }
}

TEST(MaskSecret, ShowsAtMostTheLastFourBytes) {
  struct Case {
    std::string secret;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"abcdefgh", "***efgh"},
      {"abcde", "***bcde"},
      {"abcd", "***"},
      {"", "***"},
      // The last four bytes begin inside "é": the mask starts after it.
      {"xyz\u00e9abc", "***abc"},
      {"x\u20acab", "***ab"},
      {"12345\u20ac", "***5\u20ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.secret), c.masked) << c.secret;
}

TEST_F(RemoteAgentServiceTest, StoredValuesThatCannotBeReadFallBackWithoutFailing) {
  auto agent = create(new_agent(RemoteAgentProtocol::Openclaw, "ws://host/", "abcdefgh"));
  exec(
      "UPDATE remote_agents SET protocol = 'OpenClaw', auth_type = 'token', status = "
      "'CONNECTED', auth_token = 'not-a-ciphertext', device_public_key = 'garbage' WHERE id = '" +
      agent.id + "'");
  logs_.clear();
  auto read = run(service_->get(agent.id));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->protocol, RemoteAgentProtocol::Acp);
  EXPECT_EQ(read->auth_type, RemoteAgentAuthType::None);
  EXPECT_EQ(read->status, RemoteAgentStatus::Unknown);
  EXPECT_EQ(read->auth_token, "***");
  EXPECT_EQ(read->device_public_key, "***");
  const auto warned = logs_.with_message("Failed to decrypt auth_token for agent " + agent.id +
                                         ": Invalid base64: Invalid symbol 45, offset 3.");
  ASSERT_EQ(warned.size(), 1u) << logs_.all_text();
  EXPECT_EQ(warned[0].level, "warning");

  auto listed = run(service_->list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].protocol, RemoteAgentProtocol::Acp);
  EXPECT_EQ((*listed)[0].status, RemoteAgentStatus::Unknown);
}

TEST_F(RemoteAgentServiceTest, TheListCarriesNoSecretOrDeviceDataOldestFirst) {
  auto first = create(new_agent(RemoteAgentProtocol::Openclaw, "ws://a/", "abcdefgh"));
  std::this_thread::sleep_for(2ms);
  auto second = create(new_agent(RemoteAgentProtocol::Acp, "ws://b/", "12345678"));
  auto listed = run(service_->list());
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, first.id);
  EXPECT_EQ((*listed)[1].id, second.id);
  const auto json = base::write_json(*listed);
  for (const char* text : {"auth_token", "device", "***", "efgh"}) {
    EXPECT_EQ(json.find(text), std::string::npos) << text << " in " << json;
  }
}

TEST_F(RemoteAgentServiceTest, UpdateKeepsClearsOrSetsEachFieldAndNeverTouchesTheDevice) {
  auto request = new_agent(RemoteAgentProtocol::Openclaw, "ws://host/", "abcdefgh");
  request.avatar = "robot";
  request.description = "far away";
  auto agent = create(std::move(request));
  const auto device_key = row(agent.id).device_private_key;

  // Nothing given: only updated_at moves.
  std::this_thread::sleep_for(2ms);
  auto same = run(service_->update(agent.id, {}));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_GT(same->updated_at, agent.updated_at);
  same->updated_at = agent.updated_at;
  EXPECT_EQ(base::write_json(*same), base::write_json(agent));

  // Null clears the clearable fields; a new token is stored encrypted;
  // the URL is not checked and the protocol change keeps the device.
  UpdateRemoteAgentRequest change;
  change.description = base::Patch<std::string>::null();
  change.auth_token = std::string("new-token-9876");
  change.url = "http://elsewhere/";
  change.protocol = RemoteAgentProtocol::Acp;
  auto changed = run(service_->update(agent.id, std::move(change)));
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->auth_token, "***9876");
  EXPECT_EQ(changed->url, "http://elsewhere/");
  EXPECT_EQ(changed->protocol, RemoteAgentProtocol::Acp);
  EXPECT_EQ(changed->avatar, "robot");
  EXPECT_FALSE(changed->description);
  EXPECT_EQ(changed->device_id, agent.device_id);
  EXPECT_EQ(row(agent.id).device_private_key, device_key);
  EXPECT_EQ(common::decrypt_string(*row(agent.id).auth_token, key_), "new-token-9876");

  UpdateRemoteAgentRequest clear_token;
  clear_token.auth_token = base::Patch<std::string>::null();
  auto cleared = run(service_->update(agent.id, std::move(clear_token)));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->auth_token);
  EXPECT_FALSE(row(agent.id).auth_token);

  // Becoming openclaw later does not make a key pair.
  auto plain = create(new_agent(RemoteAgentProtocol::Zeroclaw, "ws://z/"));
  UpdateRemoteAgentRequest to_openclaw;
  to_openclaw.protocol = RemoteAgentProtocol::Openclaw;
  auto converted = run(service_->update(plain.id, std::move(to_openclaw)));
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->protocol, RemoteAgentProtocol::Openclaw);
  EXPECT_FALSE(converted->device_id);
}

TEST_F(RemoteAgentServiceTest, UnknownIdsAreNotFound) {
  const auto expected = AgentError::not_found("Remote agent 'ra_missing' not found");
  EXPECT_EQ(run(service_->get("ra_missing")).error(), expected);
  EXPECT_EQ(run(service_->update("ra_missing", {})).error(), expected);
  EXPECT_EQ(run(service_->remove("ra_missing")).error(), expected);
  EXPECT_EQ(run(service_->handshake("ra_missing")).error(), expected);

  auto agent = create(new_agent(RemoteAgentProtocol::Acp, "ws://host/"));
  ASSERT_TRUE(run(service_->remove(agent.id)));
  EXPECT_EQ(run(service_->remove(agent.id)).error().kind(), AgentError::Kind::NotFound);
  EXPECT_EQ(run(service_->get(agent.id)).error().kind(), AgentError::Kind::NotFound);
}

TEST_F(RemoteAgentServiceTest, TestConnectionMapsEachOutcomeAndStoresNothing) {
  LoopbackHttpServer upgrade_server(upgrading());
  LoopbackHttpServer plain_server(answering_plain_http());
  LoopbackHttpServer silent_server(silent());
  const std::string plain_port = std::to_string(plain_server.port());
  struct Case {
    std::string url;
    std::optional<AgentError::Kind> error;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {ws_url(upgrade_server), std::nullopt, ""},
      {"http://127.0.0.1:" + plain_port + "/", AgentError::Kind::BadRequest,
       "URL must use ws:// or wss:// protocol"},
      {ws_url(plain_server), AgentError::Kind::BadGateway, "WebSocket connection failed: "},
      {ws_url(silent_server), AgentError::Kind::Timeout, "Connection timed out after 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto tested = run(service_->test_connection(c.url));
    if (!c.error) {
      EXPECT_TRUE(tested) << tested.error().to_string();
      continue;
    }
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().kind(), *c.error);
    EXPECT_TRUE(tested.error().text().starts_with(c.text_prefix)) << tested.error().text();
  }
  // The refused scheme never reached the server.
  EXPECT_EQ(plain_server.heads().size(), 1u);
  EXPECT_EQ(stored_count(), "0");
}

TEST_F(RemoteAgentServiceTest, HandshakeRecordsConnectedThenErrorKeepingTheLastConnection) {
  LoopbackHttpServer upgrade_server(upgrading());
  LoopbackHttpServer plain_server(answering_plain_http());
  LoopbackHttpServer silent_server(silent());
  auto agent = create(new_agent(RemoteAgentProtocol::Openclaw, ws_url(upgrade_server), "tok-abcd"));

  const auto before = common::now_ms();
  auto shaken = run(service_->handshake(agent.id));
  ASSERT_TRUE(shaken) << shaken.error().to_string();
  EXPECT_EQ(shaken->status, "ok");
  auto connected = row(agent.id);
  EXPECT_EQ(connected.status, "connected");
  ASSERT_TRUE(connected.last_connected_at);
  EXPECT_GE(*connected.last_connected_at, before);
  EXPECT_LE(*connected.last_connected_at, common::now_ms());
  // Credentials stay at home: the handshake sends none of them.
  ASSERT_EQ(upgrade_server.heads().size(), 1u);
  EXPECT_EQ(upgrade_server.heads()[0].find("tok-abcd"), std::string::npos);

  struct Case {
    std::string url;
    AgentError::Kind kind;
    std::string text_prefix;
  };
  const std::vector<Case> failures = {
      {ws_url(plain_server), AgentError::Kind::BadGateway, "Handshake connection failed: "},
      {ws_url(silent_server), AgentError::Kind::Timeout, "Handshake timed out after 1 seconds"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.url);
    exec("UPDATE remote_agents SET status = 'connected', url = '" + c.url + "' WHERE id = '" +
         agent.id + "'");
    auto failed = run(service_->handshake(agent.id));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_TRUE(failed.error().text().starts_with(c.text_prefix)) << failed.error().text();
    auto after = row(agent.id);
    EXPECT_EQ(after.status, "error");
    EXPECT_EQ(after.last_connected_at, connected.last_connected_at);
  }
}

TEST_F(RemoteAgentServiceTest, HandshakeRefusalsLeaveTheRowUntouched) {
  LoopbackHttpServer server(upgrading());
  auto acp = create(new_agent(RemoteAgentProtocol::Acp, ws_url(server)));
  auto zeroclaw = create(new_agent(RemoteAgentProtocol::Zeroclaw, ws_url(server)));
  auto moved = create(new_agent(RemoteAgentProtocol::Openclaw, ws_url(server)));
  UpdateRemoteAgentRequest to_http;
  to_http.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(run(service_->update(moved.id, std::move(to_http))));

  struct Case {
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {acp.id, "Handshake is only supported for OpenClaw protocol"},
      {zeroclaw.id, "Handshake is only supported for OpenClaw protocol"},
      {moved.id, "URL must use ws:// or wss:// protocol"},
  };
  for (const auto& c : cases) {
    const auto before = row(c.id);
    auto refused = run(service_->handshake(c.id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AgentError::bad_request(c.error));
    EXPECT_EQ(row(c.id), before);
  }
  EXPECT_TRUE(server.heads().empty());
}

TEST_F(RemoteAgentServiceTest, AFailedStatusWriteIsLoggedAndTheAnswerStands) {
  LoopbackHttpServer upgrade_server(upgrading());
  LoopbackHttpServer plain_server(answering_plain_http());
  auto failing = std::make_shared<StatusWriteFails>(repo_);
  RemoteAgentService service(failing, key_, kShortLimits);
  auto ok = create(new_agent(RemoteAgentProtocol::Openclaw, ws_url(upgrade_server), "abcdefgh"));
  auto bad = create(new_agent(RemoteAgentProtocol::Openclaw, ws_url(plain_server), "abcdefgh"));

  logs_.clear();
  auto shaken = run(service.handshake(ok.id));
  ASSERT_TRUE(shaken) << shaken.error().to_string();
  EXPECT_EQ(shaken->status, "ok");
  auto failed = run(service.handshake(bad.id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::BadGateway);

  const auto warned = logs_.with_message("remote agent status write failed after handshake");
  ASSERT_EQ(warned.size(), 2u) << logs_.all_text();
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].fields["agent_id"], ok.id);
  EXPECT_EQ(warned[0].fields["status"], "connected");
  EXPECT_EQ(warned[1].fields["status"], "error");
  EXPECT_NE(warned[0].fields["error"].get<std::string>().find("database is locked"),
            std::string::npos);
  EXPECT_EQ(logs_.all_text().find("abcdefgh"), std::string::npos);
  EXPECT_EQ(row(ok.id).status, "unknown");
}

}  // namespace
}  // namespace quroui::ai_agent::remote_agent_service_test
