// docs/api.md, run: every request of the guide is read out of the file and
// sent as written to the binary, with the scripted ACP agent as the guide's
// custom agent, and every command line, announcement and /ws frame it shows
// is held against what the server does. So the guide cannot go stale.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "server_process.h"
#include "support/child_process.h"
#include "ws_client.h"

namespace e2e {
namespace api_guide_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::seconds;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// One fenced block of the guide: its info string ("http", "http remote",
// "ws", ...) and its lines.
struct Block {
  std::string info;
  std::vector<std::string> lines;
};

std::vector<Block> fenced_blocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::optional<Block> open;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      if (open) {
        blocks.push_back(std::move(*open));
        open.reset();
      } else {
        open = Block{line.substr(3), {}};
      }
    } else if (open) {
      open->lines.push_back(line);
    }
  }
  EXPECT_FALSE(open) << "a block of the guide is not closed";
  return blocks;
}

// `text` with every `$NAME` replaced by its value; a name the guide uses
// before any answer gave it fails the test.
std::string substitute(const std::string& text, const std::map<std::string, std::string>& values) {
  static const std::regex name("\\$([A-Z_]+)");
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    out.append(at, text.cbegin() + it->position());
    const auto value = values.find((*it)[1].str());
    if (value == values.end()) {
      ADD_FAILURE() << "the guide uses $" << (*it)[1].str() << " before an answer gave it: " << text;
      out += it->str();
    } else {
      out += value->second;
    }
    at = text.cbegin() + it->position() + it->length();
  }
  out.append(at, text.cend());
  return out;
}

// An http block: the request line, header lines, a blank line and the body.
struct Request {
  std::string method;
  std::string target;
  quroui::testkit::HttpHeaders headers;
  std::string body;
};

Request request_of(const Block& block, const std::map<std::string, std::string>& values) {
  Request r;
  EXPECT_FALSE(block.lines.empty());
  if (block.lines.empty()) return r;
  std::istringstream first(substitute(block.lines[0], values));
  first >> r.method >> r.target;
  std::size_t i = 1;
  for (; i < block.lines.size() && !block.lines[i].empty(); ++i) {
    const std::string line = substitute(block.lines[i], values);
    const auto colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << "not a header line: " << line;
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  for (++i; i < block.lines.size(); ++i) r.body += substitute(block.lines[i], values) + "\n";
  return r;
}

// The value of the cookie `name` that `r` sets, or empty.
std::string cookie_set(const HttpResult& r, const std::string& name) {
  for (const auto& [field, value] : r.headers) {
    if (strcasecmp(field.c_str(), "Set-Cookie") != 0 || !value.starts_with(name + "=")) continue;
    return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
  }
  return {};
}

class ApiGuide : public ChatFixture {};

TEST_F(ApiGuide, EveryExampleRunsAgainstTheServerAsWritten) {
  const std::string guide = read_text(fs::path(QUROUI_SOURCE_DIR) / "docs" / "api.md");
  ASSERT_FALSE(guide.empty());
  const std::vector<Block> blocks = fenced_blocks(guide);
  const std::string readme = read_text(fs::path(QUROUI_SOURCE_DIR) / "README.md");
  EXPECT_NE(readme.find("docs/api.md"), std::string::npos) << "the README does not link the guide";

  // The command line: the program run.sh builds, with options it knows.
  const std::string run_sh = read_text(fs::path(QUROUI_SOURCE_DIR) / "scripts" / "run.sh");
  const auto help = quroui::testkit::run_process({server_binary(), "--help"}, seconds(30));
  std::size_t command_lines = 0;
  for (const Block& b : blocks) {
    if (b.info != "sh") continue;
    ++command_lines;
    std::istringstream words(b.lines.at(0));
    std::string program;
    words >> program;
    EXPECT_NE(run_sh.find("\"$ROOT/" + program + "\""), std::string::npos)
        << program << " is not the program scripts/run.sh builds";
    for (std::string word; words >> word;) {
      if (word.starts_with("--")) EXPECT_NE(help.out.find(word + " "), std::string::npos) << word;
    }
  }
  EXPECT_EQ(command_lines, 1u) << "the guide shows no command line, or more than one";

  // The agent the guide registers, as the scripted agent: it asks before a
  // tool call, then answers in two pieces.
  std::string agent_command;
  for (const Block& b : blocks) {
    if (b.info == "http" && b.lines.at(0) == "POST /api/agents/custom") {
      agent_command = Json::parse(request_of(b, {}).body).value("command", "");
    }
  }
  ASSERT_FALSE(agent_command.empty()) << "the guide registers no custom agent";
  script_agent(agent_command,
               {{"methods",
                 {{"session/prompt",
                   Json::array({{{"step", "request_permission"}},
                                {{"step", "chunks"}, {"count", 2}, {"text", "hello {i} "}},
                                {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
  start();
  ASSERT_FALSE(HasFatalFailure());

  // The announcement as the guide shows it: its prefix and its keys.
  for (const Block& b : blocks) {
    if (b.info != "text") continue;
    const std::string prefix = "PELLIXCORE_LISTENING ";
    ASSERT_TRUE(b.lines.at(0).starts_with(prefix)) << b.lines[0];
    const Json shown = Json::parse(b.lines[0].substr(prefix.size()));
    const std::string& out = server_->out();
    const auto at = out.find("\n" + prefix);
    ASSERT_NE(at, std::string::npos) << out;
    const Json said = Json::parse(out.substr(at + 1 + prefix.size(),
                                             out.find('\n', at + 1) - at - 1 - prefix.size()));
    for (const auto& [key, value] : shown.items()) EXPECT_TRUE(said.contains(key)) << key;
    EXPECT_EQ(said.value("port", 0), server_->port());
    EXPECT_EQ(said.value("host", ""), shown.value("host", ""));
  }

  std::map<std::string, std::string> values;
  std::vector<WsEvent> events;
  auto ws = listen();
  bool remote = false;
  std::set<std::string> covered;  // the steps of the guide that ran
  for (const Block& b : blocks) {
    if (!b.info.starts_with("http")) continue;
    if (b.info == "http remote" && !remote) {
      // The local server that set the password stops; the same data
      // directory serves in remote mode.
      ASSERT_EQ(server_->stop(), 0) << server_->err();
      server_.emplace(ServerProcess::remote(data_));
      remote = true;
    }
    const Request r = request_of(b, values);
    SCOPED_TRACE(r.method + " " + r.target);
    const HttpResult answer = server_->request(r.method, r.target, r.headers, r.body);
    ASSERT_GE(answer.status, 200) << answer.body;
    ASSERT_LT(answer.status, 300) << answer.body;
    const Json body = body_of(answer);
    const std::string conversation = "/api/conversations/" + values["CONVERSATION_ID"];
    covered.insert(std::string(remote ? "remote " : "") + b.lines[0]);
    if (r.target == "/api/agents/custom") {
      values["AGENT_ID"] = body["data"].value("id", "");
    } else if (r.method == "POST" && r.target == "/api/conversations") {
      EXPECT_EQ(answer.status, 201);
      if (!remote) values["CONVERSATION_ID"] = body["data"].value("id", "");
    } else if (r.method == "POST" && r.target == conversation + "/messages") {
      EXPECT_EQ(answer.status, 202);
      bool asked = false;
      auto read = read_events_until(ws, is_permission_question, seconds(30), &asked);
      events.insert(events.end(), read.begin(), read.end());
      ASSERT_TRUE(asked) << server_->err();
    } else if (r.target == conversation + "/confirmations") {
      ASSERT_EQ(body["data"].size(), 1u) << answer.body;
      values["CALL_ID"] = body["data"][0].value("call_id", "");
      values["CONFIRMATION_ID"] = body["data"][0].value("id", "");
      values["OPTION_VALUES"] = body["data"][0]["options"].dump();
    } else if (r.target.ends_with("/confirm")) {
      // The answer the guide gives is one of the question's own values,
      // and it reaches the agent.
      const std::string chosen = Json::parse(r.body).value("data", "");
      EXPECT_NE(values["OPTION_VALUES"].find("\"value\":\"" + chosen + "\""), std::string::npos);
      bool finished = false;
      auto read = read_turn(ws, values["CONVERSATION_ID"], seconds(30), &finished);
      events.insert(events.end(), read.begin(), read.end());
      ASSERT_TRUE(finished) << server_->err();
      const auto answers = agents_[agent_command]->events("client_result");
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0]["result"]["outcome"].value("optionId", ""), chosen);
    } else if (r.target == conversation + "/messages") {
      EXPECT_NE(answer.body.find("\"hello 0 hello 1 \""), std::string::npos) << answer.body;
    } else if (r.target == "/login") {
      values["TOKEN"] = body.value("token", "");
      values["CSRF"] = cookie_set(answer, "quroui-csrf-token");
      EXPECT_FALSE(values["TOKEN"].empty()) << answer.body;
      EXPECT_FALSE(values["CSRF"].empty());
    }
  }
  EXPECT_EQ(covered, (std::set<std::string>{
                         "POST /api/agents/custom",
                         "POST /api/conversations",
                         "POST /api/conversations/$CONVERSATION_ID/messages",
                         "GET /api/conversations/$CONVERSATION_ID/confirmations",
                         "POST /api/conversations/$CONVERSATION_ID/confirmations/$CALL_ID/confirm",
                         "GET /api/conversations/$CONVERSATION_ID/messages",
                         "POST /api/webui/change-password",
                         "remote POST /login",
                         "remote POST /api/conversations",
                     }))
      << "a step of the guide has no request, or one the test does not check";
  // In remote mode a request and /ws take the token as the guide says, and
  // only with it.
  EXPECT_EQ(server_->get("/api/agents").status, 401);
  EXPECT_EQ(server_->request("GET", "/api/agents", {{"Authorization", "Bearer " + values["TOKEN"]}})
                .status,
            200);
  auto authorised =
      WsClient::connect(server_->port(), {.headers = {{"Authorization", "Bearer " + values["TOKEN"]}}});
  ASSERT_TRUE(authorised.upgraded()) << authorised.error();
  EXPECT_TRUE(authorised.send_text(R"({"name":"subscribe-show-open","data":{"id":"guide"}})"));
  EXPECT_TRUE(await_event(authorised, "show-open-request").has_value()) << authorised.error();
  auto anonymous = WsClient::connect(server_->port());
  ASSERT_TRUE(anonymous.upgraded()) << anonymous.error();
  const Json refused = Json::parse(anonymous.read_text().value_or("{}"));
  EXPECT_EQ(refused.value("name", ""), "realtime.error") << refused;
  EXPECT_EQ(refused["data"].value("code", ""), "REALTIME_AUTH_MISSING") << refused;
  EXPECT_EQ(anonymous.read_text(), std::nullopt);
  EXPECT_TRUE(anonymous.close_frame().has_value());

  // Each frame the guide shows came, with its name, its kind of stream
  // and at least the fields shown.
  std::set<std::string> shown_names;
  for (const Block& b : blocks) {
    if (b.info != "ws") continue;
    const Json shown = Json::parse(substitute(b.lines.at(0), values));
    SCOPED_TRACE(shown.dump());
    shown_names.insert(shown.value("name", ""));
    bool seen = false;
    for (const WsEvent& e : events) {
      if (e.name != shown.value("name", "")) continue;
      const Json& data = shown["data"];
      if (data.contains("type") && e.data.value("type", "") != data.value("type", "")) continue;
      if (data.contains("runtime") && e.data.value("runtime", Json()).is_null()) continue;
      bool all = true;
      for (const auto& [key, value] : data.items()) all = all && e.data.contains(key);
      all = all && e.data.value("conversation_id", "") == data.value("conversation_id", "");
      seen = seen || all;
    }
    EXPECT_TRUE(seen) << "no such frame among " << events.size() << " events";
  }
  EXPECT_EQ(shown_names,
            (std::set<std::string>{"message.userCreated", "message.stream", "turn.completed"}));
}

}  // namespace api_guide_e2e
}  // namespace e2e
