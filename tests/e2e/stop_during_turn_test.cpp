// A stop while an answer streams: SIGINT, SIGTERM and SIGHUP (a closed
// terminal) all stop the server in order, end the agent, and keep in the
// database what the user was shown; after a kill the next start marks the
// reply cut off.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// A server that ends while a reply streams, and starts again: a kill
// (SIGKILL) leaves the reply's row open, and the start marks it cut off
// with a note after it; a stop ends the reply itself, as it always did,
// and the start adds nothing. A reply finished before is left alone.
TEST_F(StopDuringTurn, AReplyCutByAKillIsMarkedCutAfterTheRestart) {
  struct Case {
    int signal;
    const char* name;
    std::size_t notes;
  };
  const Case cases[] = {
      {SIGKILL, "killed", 1},
      {SIGTERM, "stopped", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    start();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path pid_file = dir_ / (std::string("cut-") + c.name + ".pid");
    // The first prompt is answered whole; the second streams more chunks
    // than the stream writes at once and then waits for an answer that
    // never comes.
    const std::string id = chat_with(
        std::string("cut-agent-") + c.name,
        {{"pid_file", pid_file.string()},
         {"methods",
          {{"session/prompt",
            {{"calls",
              Json::array(
                  {Json::array({{{"step", "chunks"}, {"count", 3}, {"text", "whole {i} "}}}),
                   Json::array({{{"step", "chunks"}, {"count", 25}, {"text", "piece {i} "}},
                                {{"step", "wait_for"}, {"method", "never/arrives"}}})})}}}}}});
    ASSERT_FALSE(id.empty());
    auto ws = listen();
    ASSERT_EQ(send_text(id, "first").status, 202);
    bool first_done = false;
    read_turn(ws, id, seconds(30), &first_done);
    ASSERT_TRUE(first_done) << server_->out();

    ASSERT_EQ(send_text(id, "second").status, 202);
    // The part of the reply the stream has written so far.
    const std::string open_text =
        "SELECT json_extract(content, '$.content') FROM messages "
        "WHERE conversation_id = " +
        sqlite::sql_text(id) + " AND type = 'text' AND status = 'work';";
    ASSERT_TRUE(eventually([&] { return sql(open_text).find("piece 19 ") != std::string::npos; }))
        << server_->out();
    std::ifstream in(pid_file);
    pid_t agent = 0;
    in >> agent;
    ASSERT_GT(agent, 1);
    ws.close();  // an open WebSocket would hold a stop's drain

    ASSERT_TRUE(server_->stop(c.signal).has_value()) << server_->out();
    ASSERT_TRUE(eventually([&] { return !process_live(agent); })) << "the agent outlived its pipe";
    server_.reset();
    start();
    ASSERT_FALSE(HasFatalFailure());

    // The history as the desktop reads it.
    const Json listed = success_data(call("GET", "/api/conversations/" + id + "/messages"));
    std::vector<Json> replies;
    std::vector<Json> notes;
    for (const auto& m : listed["items"]) {
      if (m.value("position", "") != "left") continue;
      if (m.value("type", "") == "text") replies.push_back(m);
      if (m.value("type", "") == "tips") notes.push_back(m);
    }
    ASSERT_EQ(replies.size(), 2u) << listed.dump();
    EXPECT_EQ(replies[0]["content"].value("content", ""), "whole 0 whole 1 whole 2 ");
    EXPECT_EQ(replies[0].value("status", ""), "finish");
    EXPECT_TRUE(replies[1]["content"].value("content", "").starts_with("piece 0 piece 1 "))
        << replies[1].dump();
    EXPECT_EQ(replies[1].value("status", ""), "error");
    ASSERT_EQ(notes.size(), c.notes) << listed.dump();
    if (c.notes == 1) {
      EXPECT_EQ(notes[0]["content"].value("content", ""), "Agent killed");
      EXPECT_EQ(notes[0].value("status", ""), "error");
      // Shown after the cut reply.
      EXPECT_EQ(listed["items"].back(), notes[0]) << listed.dump();
    }
    server_.reset();
  }
}

}  // namespace stop_during_turn_e2e
}  // namespace e2e
