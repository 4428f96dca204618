// docs/api.md as a newcomer follows it: every request block of the guide,
// in its order, against the real binary, answered with the status the block
// names; every event block has the keys the real event has. The guide's
// placeholders are filled from the answers and events before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "chat_fixture.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

// One fenced block of the guide: "```request [remote] <status>" or
// "```event".
struct GuideBlock {
  bool event = false;
  bool remote = false;
  int status = 0;
  std::string method;
  std::string target;
  std::string body;  // the lines after the request line, or the event
};

std::vector<GuideBlock> read_guide(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<GuideBlock> blocks;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("```request") && line != "```event") continue;
    GuideBlock block;
    std::istringstream info(line.substr(3));
    std::string word;
    info >> word;
    block.event = word == "event";
    while (info >> word) {
      if (word == "remote") {
        block.remote = true;
      } else {
        block.status = std::stoi(word);
      }
    }
    bool first = true;
    while (std::getline(in, line) && line != "```") {
      if (!block.event && first) {
        std::istringstream request(line);
        request >> block.method >> block.target;
      } else {
        block.body += line + "\n";
      }
      first = false;
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Whether every key of `documented` is in `real`, recursively for objects.
bool keys_within(const Json& documented, const Json& real, std::string& missing) {
  if (!documented.is_object()) return true;
  if (!real.is_object()) {
    missing = documented.dump();
    return false;
  }
  for (const auto& [key, value] : documented.items()) {
    if (!real.contains(key)) {
      missing = key;
      return false;
    }
    if (!keys_within(value, real[key], missing)) return false;
  }
  return true;
}

class ApiGuide : public ChatFixture {};

TEST_F(ApiGuide, EveryRequestOfTheGuideIsAnsweredAsItSays) {
  const auto blocks = read_guide(std::filesystem::path(QUROUI_SOURCE_DIR) / "docs" / "api.md");
  ASSERT_GE(blocks.size(), 8u) << "the guide lost its examples";
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The guide's agent, a scripted one that asks before a tool runs.
  const Json question = {
      {"toolCall", {{"toolCallId", "call-1"}, {"title", "Remove build/"}, {"kind", "delete"}}},
      {"options", Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                               {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}})}};
  script_agent("guide-agent",
               {{"methods",
                 {{"session/prompt",
                   Json::array({{{"step", "chunks"}, {"count", 2}},
                                {{"step", "request_permission"}, {"params", question}},
                                {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
  std::map<std::string, std::string> values = {
      {"/usr/local/bin/my-acp-agent", (bin_ / "guide-agent").string()}};
  auto ws = listen();
  std::vector<WsEvent> seen;

  for (const auto& block : blocks) {
    if (block.event) continue;
    SCOPED_TRACE(block.method + " " + block.target);
    if (block.remote && server_) {
      // The guide's remote part: the same data directory, without --local.
      server_->stop();
      server_.emplace(ServerProcess::remote(data_));
    }
    const std::string target = filled(block.target, values);
    const std::string body = filled(block.body, values);
    ASSERT_EQ(target.find('<'), std::string::npos) << "nothing fills " << target;
    ASSERT_EQ(body.find('<'), std::string::npos) << "nothing fills " << body;
    const auto answer = call(block.method, target, body);
    ASSERT_EQ(answer.status, block.status) << answer.body;
    const Json data = body_of(answer).value("data", Json());
    if (block.method == "POST" && target == "/api/agents/custom") {
      values["<agent_id>"] = data.value("id", "");
    } else if (block.method == "POST" && target == "/api/conversations") {
      values["<conversation_id>"] = data.value("id", "");
    } else if (block.method == "POST" && target.ends_with("/messages")) {
      // The question the guide answers next, as /ws tells it.
      bool asked = false;
      auto events = read_events_until(ws, is_permission_question, std::chrono::seconds(30), &asked);
      ASSERT_TRUE(asked) << server_->out();
      seen.insert(seen.end(), events.begin(), events.end());
      const Json& asking = events.back().data;
      values["<msg_id>"] = asking.value("msg_id", "");
      values["<call_id>"] = asking["data"]["tool_call"].value("tool_call_id", "");
      for (const auto& option : asking["data"].value("options", Json::array()))
        if (option.value("kind", "") == "allow_once") values["<option_id>"] = option.value("option_id", "");
    } else if (target.ends_with("/confirm")) {
      bool ended = false;
      auto events = read_turn(ws, values["<conversation_id>"], std::chrono::seconds(30), &ended);
      ASSERT_TRUE(ended) << server_->out();
      seen.insert(seen.end(), events.begin(), events.end());
      EXPECT_EQ(agents_["guide-agent"]->received("session/prompt").size(), 1u);
    } else if (target == "/login") {
      EXPECT_FALSE(body_of(answer).value("token", "").empty()) << answer.body;
    }
  }

  // Each documented event has the keys the real one has.
  for (const auto& block : blocks) {
    if (!block.event) continue;
    const Json documented = Json::parse(block.body);
    const std::string name = documented.value("name", "");
    const std::string type = documented["data"].value("type", "");
    SCOPED_TRACE(name + " " + type);
    const auto real = std::find_if(seen.begin(), seen.end(), [&](const WsEvent& e) {
      return e.name == name && (type.empty() || e.data.value("type", "") == type) &&
             (name != "turn.completed" || !e.data.value("runtime", Json()).is_null());
    });
    ASSERT_NE(real, seen.end()) << "no such event came";
    std::string missing;
    EXPECT_TRUE(keys_within(documented["data"], real->data, missing))
        << "the guide names `" << missing << "`, which the event lacks: " << real->data.dump();
  }
}

}  // namespace
}  // namespace e2e
