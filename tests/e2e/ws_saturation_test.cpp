// Many /ws clients that stop reading while several turns stream at once:
// the pieces of the answers may be dropped for them (how many depends on
// what the kernel's socket buffers took meanwhile; the unit tests of the
// hub check the notice), but once they read again the end of every turn
// reaches every client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "support/ws_client_group.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kClients = 1000;
constexpr std::size_t kConversations = 4;
constexpr int kChunks = 100;

class WsSaturation : public ChatFixture {};

TEST_F(WsSaturation, EveryClientGetsTheEndOfEveryTurn) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  script_agent("burst", {{"methods",
                          {{"session/prompt", Json::array({{{"step", "chunks"},
                                                            {"count", kChunks},
                                                            {"text", "piece {i} of the answer "}}})}}}});
  const std::string agent_id = add_custom_agent("burst");
  ASSERT_FALSE(agent_id.empty());

  // Per client: the frames seen, and the conversations whose turn ended
  // for good; a turn's end that is no JSON object fails the test.
  struct Seen {
    std::mutex mu;
    std::size_t frames = 0;
    std::set<std::string> completed;
    bool malformed = false;
  };
  std::vector<Seen> seen(kClients);
  // While paused, the clients' reads stop at their next frame: what the
  // server sends them piles up in its queues.
  std::mutex pause_mu;
  std::condition_variable pause_cv;
  bool paused = false;
  quroui::testkit::WsClientGroup clients(
      server_->port(), kClients, [&](std::size_t client, std::string_view payload) {
        {
          std::unique_lock lock(pause_mu);
          pause_cv.wait(lock, [&] { return !paused; });
        }
        Seen& s = seen[client];
        std::lock_guard lock(s.mu);
        ++s.frames;
        // Only the frames the test counts are parsed: a thousand clients
        // read hundreds of stream pieces each.
        if (!payload.starts_with(R"({"name":"turn.completed")")) return;
        const Json frame = Json::parse(payload, nullptr, false);
        if (!frame.is_object()) {
          s.malformed = true;
          return;
        }
        const Json& data = frame["data"];
        if (data.is_object() && !data.value("runtime", Json()).is_null()) {
          s.completed.insert(data.value("conversation_id", ""));
        }
      });
  const auto resume = [&] {
    {
      std::lock_guard lock(pause_mu);
      paused = false;
    }
    pause_cv.notify_all();
  };
  // Gone before the clients, so that no early return leaves them paused.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } resume_at_exit{resume};
  const auto all_clients = [&](auto&& holds) {
    for (auto& s : seen) {
      std::lock_guard lock(s.mu);
      if (!holds(s)) return false;
    }
    return true;
  };

  // Each creation is announced to every client: once each has seen one,
  // all are registered and see the turns whole.
  std::vector<std::string> ids;
  while (ids.size() < kConversations ||
         !all_clients([](const Seen& s) { return s.frames > 0; })) {
    ids.push_back(create_conversation({{"backend", "claude"}, {"agent_id", agent_id}}));
    ASSERT_FALSE(ids.back().empty());
    ASSERT_LT(ids.size(), kConversations + 50u) << "some clients see no events";
  }
  ids.resize(kConversations);

  // The turns stream and end while the clients read nothing; a client of
  // its own, reading all along, sees them end.
  auto watcher = listen();
  {
    std::lock_guard lock(pause_mu);
    paused = true;
  }
  for (const auto& id : ids) {
    auto accepted = send_text(id, "Stream a long answer.");
    ASSERT_EQ(accepted.status, 202) << accepted.body;
  }
  std::set<std::string> ended;
  read_events_until(
      watcher,
      [&](const WsEvent& e) {
        for (const auto& id : ids)
          if (turn_finished(e, id)) ended.insert(id);
        return ended.size() == ids.size();
      },
      std::chrono::seconds(120));
  resume();
  ASSERT_EQ(ended.size(), ids.size()) << server_->out();

  const std::set<std::string> every(ids.begin(), ids.end());
  const bool all_ended = eventually(
      [&] {
        return all_clients([&](const Seen& s) {
          return std::includes(s.completed.begin(), s.completed.end(), every.begin(),
                               every.end());
        });
      },
      std::chrono::seconds(120));
  std::size_t short_clients = 0;
  for (auto& s : seen) {
    std::lock_guard lock(s.mu);
    EXPECT_FALSE(s.malformed);
    if (!std::includes(s.completed.begin(), s.completed.end(), every.begin(), every.end()))
      ++short_clients;
  }
  EXPECT_TRUE(all_ended) << short_clients << " of " << kClients
                         << " clients missed the end of a turn";
  EXPECT_EQ(call("GET", "/api/conversations").status, 200);
}

}  // namespace
}  // namespace e2e
