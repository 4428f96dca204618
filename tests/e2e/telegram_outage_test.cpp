// The Telegram bot through outages of its platform, as a user meets them:
// the server started while the network is gone or Telegram's gateway
// answers 502, and a running bot whose polls fail for long (the network
// gone, 502s, another client polling the token). The Bot API stand-in sits
// behind a loopback relay that can drop every connection; the back-offs
// are capped (QUROUI_CHANNEL_BACKOFF_CAP_MS) so that the many failures
// pass quickly.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "channel_bot_fixture.h"
#include "support/fake_bot_api.h"
#include "support/tcp_relay.h"

namespace e2e {
namespace telegram_outage_e2e {

using Json = nlohmann::json;
using quroui::testkit::FakeBotApi;
using quroui::testkit::TcpRelay;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "4545:e2e-outage-token";
constexpr std::int64_t kUser = 71;
constexpr std::string_view kQueued =
    "📥 Got it. The agent is still answering; your message goes to it as soon as that reply is "
    "finished.";

std::uint16_t port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// How Telegram is out of reach: by the relay, or by the stand-in.
enum class Outage { NetworkGone, BadGateway, Conflict };

class TelegramOutageE2E : public ChannelBotFixture {
 protected:
  // Each agent process's first prompt shows `text` and holds until the
  // release file exists; later prompts answer "ok".
  quroui::testkit::ScriptedAgent& start_server() {
    const Json held = Json::array({agent_chunk("first answer"),
                                   Json{{"step", "wait_for_file"}, {"path", release_.string()}},
                                   agent_end_turn()});
    return start_bot_server(
        "telegram", {{"methods",
                      {{"session/prompt",
                        {{"calls", Json::array({held})},
                         {"default", Json::array({agent_chunk("ok"), agent_end_turn()})}}}}}});
  }
  HttpResult enable() { return enable_plugin("telegram", {{"token", kToken}}); }

  void set_outage(Outage outage, bool on) {
    switch (outage) {
      case Outage::NetworkGone:
        relay_.set_dropping(on);
        break;
      case Outage::BadGateway:
        api_.answer_bad_gateway(on);
        break;
      case Outage::Conflict:
        api_.answer_conflict(on);
        break;
    }
  }
  // Waits until the server has met the outage `count` times with `method`
  // (every connection, for a network that is gone).
  bool failed_calls(Outage outage, const std::string& method, std::size_t count,
                    std::chrono::milliseconds limit) {
    if (outage == Outage::NetworkGone) return relay_.wait_for_dropped(count, limit);
    const int status = outage == Outage::BadGateway ? 502 : 409;
    return eventually(
        [&] {
          std::size_t n = 0;
          for (const auto& c : api_.calls(method)) n += c.status == status ? 1 : 0;
          return n >= count;
        },
        limit);
  }

  std::size_t count_shown(std::string_view text) {
    std::size_t n = 0;
    for (const auto id : api_.messages_in(kUser)) n += api_.shown(kUser, id) == text ? 1 : 0;
    return n;
  }
  bool shows(std::string_view text, std::size_t count, std::chrono::milliseconds limit) {
    const bool got = eventually([&] { return count_shown(text) >= count; }, limit);
    std::string all;
    for (const auto id : api_.messages_in(kUser)) all += api_.shown(kUser, id).value_or("") + "\n";
    EXPECT_TRUE(got) << "\"" << text << "\" shown " << count_shown(text) << " times in:\n"
                     << all << server_->out() << server_->err();
    return got;
  }
  void pair() {
    api_.push_text(next_update_++, kUser, "hi");
    ASSERT_TRUE(eventually([&] { return !api_.messages_in(kUser).empty(); })) << server_->err();
    const auto code = pairing_code_in(api_.shown(kUser, api_.messages_in(kUser)[0]).value_or(""));
    ASSERT_TRUE(code);
    approve_pairing(*code);
  }

  FakeBotApi api_{std::string(kToken)};
  TcpRelay relay_{port_of(api_.base())};
  quroui::testkit::ScopedEnv api_base_{"QUROUI_TELEGRAM_API_BASE", relay_.url()};
  quroui::testkit::ScopedEnv backoff_cap_{"QUROUI_CHANNEL_BACKOFF_CAP_MS", "200"};
  std::filesystem::path release_ = dir_ / "release";
  std::int64_t next_update_ = 1;
};

struct StartCase {
  const char* name;
  Outage outage;
  // How long Telegram stays out of reach after the server started; at
  // least two failed tries of the restore in any case.
  std::chrono::milliseconds length;
  // The stored reason the plugin list shows meanwhile; a prefix for a
  // network error, whose words are the system's.
  std::string reason;
};

class TelegramStartOutageE2E : public TelegramOutageE2E,
                               public testing::WithParamInterface<StartCase> {};

// A follow-up taken while the agent answered, the server stopped, then
// started while Telegram cannot be reached: the plugin shows error with
// the reason meanwhile, and once Telegram is back the bot comes up by
// itself, the follow-up reaches the agent and its reply the chat, and a
// new message is answered.
TEST_P(TelegramStartOutageE2E, TheBotComesBackAndAnswersWhatWaited) {
  const auto& param = GetParam();
  auto& agent = start_server();
  ASSERT_EQ(enable().status, 200);
  pair();
  api_.push_text(next_update_++, kUser, "one");
  ASSERT_TRUE(shows("first answer", 1, 30s));
  api_.push_text(next_update_++, kUser, "two");
  ASSERT_TRUE(shows(kQueued, 1, 30s));
  EXPECT_EQ(server_->stop(), 0);
  std::ofstream(release_) << "go";
  // The stop ended the first reply's message ("Agent killed").
  const std::size_t answered_before = count_shown("first answer");

  set_outage(param.outage, true);
  const auto getme_before = api_.calls("getMe").size();
  const auto dropped_before = relay_.dropped();
  start();
  ASSERT_TRUE(failed_calls(param.outage, "getMe",
                           (param.outage == Outage::NetworkGone ? dropped_before : 0) + 2, 60s))
      << server_->err();
  expect_listed_failing("telegram", param.reason);
  // The outage's length is the scenario, not a wait for the server.
  std::this_thread::sleep_for(param.length);
  if (param.outage == Outage::BadGateway) {
    EXPECT_GT(api_.calls("getMe").size(), getme_before + 2);
  }
  set_outage(param.outage, false);

  ASSERT_TRUE(eventually([&] { return agent.prompt_texts().size() >= 2; }, 45s)) << server_->err();
  EXPECT_EQ(agent.prompt_texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(shows("first answer", answered_before + 1, 45s));
  api_.push_text(next_update_++, kUser, "three");
  EXPECT_TRUE(shows("ok", 1, 45s));
  EXPECT_EQ(listed_plugin("telegram").value("status", ""), "running");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assistant_waiting_messages;"), "0");
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(server_->err().find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, TelegramStartOutageE2E,
    testing::Values(StartCase{"NetworkGone", Outage::NetworkGone, 2s,
                              "Platform API error: getMe request failed: "},
                    StartCase{"BadGateway502", Outage::BadGateway, 2s,
                              "Plugin connection failed: Telegram getMe failed: Bad Gateway"}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

class TelegramLongOutageE2E : public TelegramOutageE2E,
                              public testing::WithParamInterface<Outage> {};

// Polls failing far past the tenth time in a row, where the loop used to
// give up for good: a message sent meanwhile is answered once Telegram is
// back, and so is the next one.
TEST_P(TelegramLongOutageE2E, TheBotAnswersOnceTelegramIsBack) {
  const Outage outage = GetParam();
  std::ofstream(release_) << "go";
  start_server();
  ASSERT_EQ(enable().status, 200);
  ASSERT_TRUE(api_.wait_for([](const std::vector<FakeBotApi::Call>& calls) {
    return std::any_of(calls.begin(), calls.end(),
                       [](const auto& c) { return c.method == "getUpdates"; });
  }));
  set_outage(outage, true);
  // Without the cap the old loop's ten tries took about 190 s: the limit
  // is longer, so that a loop that stops at ten fails here by count.
  ASSERT_TRUE(failed_calls(outage, "getUpdates", relay_.dropped() + 12, 240s)) << server_->err();
  api_.push_text(next_update_++, kUser, "hi");
  EXPECT_EQ(listed_plugin("telegram").value("status", ""), "running");
  set_outage(outage, false);
  ASSERT_TRUE(eventually([&] { return !api_.messages_in(kUser).empty(); }, 45s)) << server_->err();
  const auto code = pairing_code_in(api_.shown(kUser, api_.messages_in(kUser)[0]).value_or(""));
  ASSERT_TRUE(code);
  approve_pairing(*code);
  api_.push_text(next_update_++, kUser, "still there?");
  EXPECT_TRUE(shows("first answer", 1, 45s));
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_EQ(server_->err().find(kToken), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Outages, TelegramLongOutageE2E,
                         testing::Values(Outage::NetworkGone, Outage::BadGateway, Outage::Conflict),
                         [](const testing::TestParamInfo<Outage>& info) {
                           switch (info.param) {
                             case Outage::NetworkGone:
                               return std::string("NetworkGone");
                             case Outage::BadGateway:
                               return std::string("BadGateway502");
                             case Outage::Conflict:
                               return std::string("RivalPoller409");
                           }
                           return std::string();
                         });

}  // namespace telegram_outage_e2e
}  // namespace e2e
