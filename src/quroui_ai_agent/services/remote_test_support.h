// Test helpers for the remote-agent service and routes: loopback servers
// that play a remote agent's endpoint (one that accepts the WebSocket
// upgrade, one that answers plain HTTP, one that never answers) and a
// migrated database with the service over it. Test code only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "quroui_ai_agent/registry/registry_test_support.h"
#include "quroui_ai_agent/services/remote_agent.h"
#include "quroui_db/repository/remote_agent_repository.h"
#include "support/loopback_http_server.h"
#include "support/websocket_upgrade.h"

namespace quroui::ai_agent::remote_test {

using testkit::LoopbackHttpServer;

// Accepts the upgrade, then holds the connection until the client drops it.
inline LoopbackHttpServer::Script upgrading() { return testkit::accepting_websockets(); }

// Answers the upgrade request with 200 and no body.
inline LoopbackHttpServer::Script answering_plain_http() {
  return [](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(200, {}, 0));
  };
}

// Reads the request and never answers.
inline LoopbackHttpServer::Script silent() {
  return [](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::wait_for_close(fd, std::chrono::seconds(30));
  };
}

inline std::string ws_url(const LoopbackHttpServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/gateway";
}

// A migrated database of its own (with the captured log, exec and text of
// the registry fixture), its remote-agent repository and the service over
// it, with time limits of one second.
class RemoteAgentFixture : public registry_test::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    repo_ = std::make_shared<db::SqliteRemoteAgentRepository>(*db_);
    service_ = std::make_shared<RemoteAgentService>(repo_, key_, kShortLimits);
  }

  // The number of remote agents stored.
  std::string stored_count() {
    return text("SELECT CAST(count(*) AS TEXT) FROM remote_agents").value_or("");
  }

  static constexpr RemoteAgentLimits kShortLimits{std::chrono::seconds(1), std::chrono::seconds(1)};
  const std::array<std::uint8_t, common::kEncryptionKeyLength> key_ =
      common::derive_encryption_key("the JWT secret of this test");
  std::shared_ptr<db::IRemoteAgentRepository> repo_;
  std::shared_ptr<RemoteAgentService> service_;
};

}  // namespace quroui::ai_agent::remote_test
