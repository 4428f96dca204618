// A stop while an answer streams: SIGINT, SIGTERM and SIGHUP (a closed
// terminal) all stop the server in order, end the agent, and keep in the
// database what the user was shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_fixture.h"
#include "support/process_table.h"

namespace e2e {
namespace stop_during_turn_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::process_live;
using std::chrono::seconds;

class StopDuringTurn : public ChatFixture {};

TEST_F(StopDuringTurn, EachStopSignalKeepsTheStreamedAnswerAndEndsTheAgent) {
  struct Case {
    int signal;
    const char* line;
  };
  const Case cases[] = {
      {SIGINT, "Received SIGINT, shutting down..."},
      {SIGTERM, "Received SIGTERM, shutting down..."},
      {SIGHUP, "Received SIGHUP, shutting down..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(data_);
    start();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path pid_file = dir_ / ("agent-" + std::to_string(c.signal) + ".pid");
    // Fifteen chunks, fewer than the stream writes at once, then an answer
    // that never comes.
    const std::string id = chat_with(
        "stopped-agent-" + std::to_string(c.signal),
        {{"pid_file", pid_file.string()},
         {"methods",
          {{"session/prompt",
            Json::array({{{"step", "chunks"}, {"count", 15}, {"text", "piece {i} "}},
                         {{"step", "wait_for"}, {"method", "never/arrives"}}})}}}});
    ASSERT_FALSE(id.empty());
    auto ws = listen();
    ASSERT_EQ(send_text(id, "go").status, 202);
    std::string shown;
    bool all_shown = false;
    read_events_until(
        ws,
        [&](const WsEvent& e) {
          if (e.name == "message.stream" && e.data.value("type", "") == "content") {
            shown += e.data["data"].value("content", "");
          }
          return shown.find("piece 14 ") != std::string::npos;
        },
        seconds(30), &all_shown);
    ASSERT_TRUE(all_shown) << shown << "\n" << server_->out();
    std::ifstream in(pid_file);
    pid_t agent = 0;
    in >> agent;
    ASSERT_GT(agent, 1);
    ws.close();  // an open WebSocket would hold the shutdown's drain

    ASSERT_EQ(server_->stop(c.signal), 0) << server_->out();
    EXPECT_NE(server_->out().find(c.line), std::string::npos) << server_->out();
    EXPECT_NE(server_->out().find("Server shut down gracefully"), std::string::npos);
    EXPECT_FALSE(process_live(agent)) << "the agent outlived the server";

    // What was shown is what is stored.
    const std::string stored =
        sql("SELECT group_concat(json_extract(content, '$.content'), '') FROM messages "
            "WHERE conversation_id = " +
            sqlite::sql_text(id) + " AND position = 'left' AND type = 'text';");
    EXPECT_EQ(stored, shown);
    server_.reset();
  }
}

}  // namespace stop_during_turn_e2e
}  // namespace e2e
