// A chat-platform bot through the real binary: the scripted ACP agent on
// PATH as `goose`, chosen as the platform's agent through
// PUT /api/settings/client, the plugin enabled over the API and its
// pairings approved the way the admin does it. Each platform's test brings
// the loopback stand-in of its platform.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "chat_fixture.h"
#include "support/tcp_relay.h"

namespace e2e {

// Steps of a scripted agent's prompt answer: one message chunk, a pause,
// the end of the turn.
inline nlohmann::json agent_chunk(const std::string& text) {
  return {{"step", "chunks"}, {"count", 1}, {"text", text}};
}
inline nlohmann::json agent_sleep(int ms) { return {{"step", "sleep"}, {"ms", ms}}; }
inline nlohmann::json agent_end_turn() {
  return {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}};
}

// A reply of at least `size` bytes in numbered lines of plain words (no
// final line break): long replies cut at line ends are checked with it.
inline std::string plain_lines_reply(std::size_t size) {
  std::string reply;
  for (int i = 0; reply.size() < size; ++i) {
    reply += "Line " + std::to_string(i) + " of a very long reply, with plain words only.\n";
  }
  reply.pop_back();
  return reply;
}

// The characters (code points) of a UTF-8 text.
inline std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The six digits of the pairing card's "Your pairing code: *NNNNNN*".
inline std::optional<std::string> pairing_code_in(const std::string& text) {
  std::smatch code;
  if (!std::regex_search(text, code, std::regex(R"(Your pairing code: \*(\d{6})\*)"))) {
    return std::nullopt;
  }
  return code[1].str();
}

// Whether a channel.plugin-status-changed payload tells `plugin_id` is now
// `status`.
inline bool plugin_status_is(const nlohmann::json& data, std::string_view plugin_id,
                             std::string_view status) {
  return data.value("plugin_id", "") == plugin_id &&
         data.value("status", nlohmann::json::object()).value("status", "") == status;
}

class ChannelBotFixture : public ChatFixture {
 protected:
  // Starts the server with `goose_script` as the agent of `platform`'s
  // new conversations; the agent, whose log tells what it was asked.
  quroui::testkit::ScriptedAgent& start_bot_server(const std::string& platform,
                                                   const nlohmann::json& goose_script) {
    auto& agent = script_agent("goose", goose_script);
    start();
    auto put = call(
        "PUT", "/api/settings/client",
        nlohmann::json{{"assistant." + platform, {{"agent_type", "acp"}, {"backend", "goose"}}}}
            .dump());
    EXPECT_EQ(put.status, 200) << put.body;
    return agent;
  }

  HttpResult enable_plugin(const std::string& plugin_id, const nlohmann::json& credentials) {
    return call("POST", "/api/channel/plugins/enable",
                nlohmann::json{{"plugin_id", plugin_id}, {"config", {{"credentials", credentials}}}}
                    .dump());
  }

  // Waits for `plugin_id`'s status event "error"; it and the plugin list
  // must show the plugin not connected, with `reason`.
  void expect_ended_with(WsClient& ws, const std::string& plugin_id, const std::string& reason) {
    auto status = await_event(
        ws, "channel.plugin-status-changed",
        [&](const nlohmann::json& d) { return plugin_status_is(d, plugin_id, "error"); },
        std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << server_->err();
    EXPECT_EQ((*status)["status"].value("connected", true), false) << status->dump();
    EXPECT_EQ((*status)["status"].value("last_error", ""), reason) << status->dump();
    bool seen = false;
    for (const auto& p : success_data(call("GET", "/api/channel/plugins"))) {
      if (p.value("plugin_id", "") != plugin_id) continue;
      seen = true;
      EXPECT_EQ(p.value("status", ""), "error") << p.dump();
      EXPECT_EQ(p.value("connected", true), false) << p.dump();
      EXPECT_EQ(p.value("last_error", ""), reason) << p.dump();
    }
    EXPECT_TRUE(seen);
  }

  // `plugin_id`'s entry in the plugin list; an empty object without one.
  nlohmann::json listed_plugin(const std::string& plugin_id) {
    for (const auto& p : success_data(call("GET", "/api/channel/plugins"))) {
      if (p.value("plugin_id", "") == plugin_id) return p;
    }
    return nlohmann::json::object();
  }
  // While a restore fails: the list shows the plugin in error, not
  // connected, with a reason that starts with `reason`.
  void expect_listed_failing(const std::string& plugin_id, const std::string& reason) {
    const auto row = listed_plugin(plugin_id);
    EXPECT_EQ(row.value("status", ""), "error") << row.dump();
    EXPECT_EQ(row.value("connected", true), false) << row.dump();
    EXPECT_TRUE(row.value("last_error", "").starts_with(reason)) << row.dump();
  }

  // Starts the server while `relay` drops every connection (the network to
  // the platform is gone) for `outage`, and at least until the restore of
  // `plugin_id` failed twice; meanwhile the list shows it failing with
  // `reason`. The outage's length is the scenario, not a wait for the
  // server.
  void start_during_outage(quroui::testkit::TcpRelay& relay, const std::string& plugin_id,
                           const std::string& reason, std::chrono::milliseconds outage) {
    relay.set_dropping(true);
    const auto dropped_before = relay.dropped();
    start();
    ASSERT_TRUE(relay.wait_for_dropped(dropped_before + 2, std::chrono::seconds(60)))
        << server_->err();
    expect_listed_failing(plugin_id, reason);
    std::this_thread::sleep_for(outage);
    relay.set_dropping(false);
  }

  void approve_pairing(const std::string& code) {
    auto approved =
        call("POST", "/api/channel/pairings/approve", nlohmann::json{{"code", code}}.dump());
    ASSERT_EQ(approved.body,
              R"({"success":true,"data":{"success":true,"message":"Pairing approved"}})");
  }
};

}  // namespace e2e
