// The pure parts of the MCP helper commands: the answer mappings of
// mcp-team-stdio and mcp-guide-stdio, inject_auth and the Content-Length
// reader of mcp-bridge.
#include <gtest/gtest.h>

#include <string>

#include "quroui_app/commands/cmd_mcp_bridge.h"
#include "quroui_app/commands/cmd_team_guide.h"
#include "quroui_app/commands/cmd_team_stdio.h"
#include "quroui_app/commands/content_length_frame.h"

namespace pellixcore::commands {
namespace {

// The result's text and, for an error, "code[ up=..][ dom=..]" (the
// structured message must repeat the text).
std::string helper_result_summary(const base::Json& result) {
  const std::string text = result["content"][0]["text"].get<std::string>();
  if (result["isError"] != true) return text;
  const base::Json& s = result["structuredContent"];
  EXPECT_EQ(s["message"], text);
  std::string out = s["code"].get<std::string>();
  if (s.contains("upstreamCode")) out += " up=" + base::dump_compact(s["upstreamCode"]);
  if (s.contains("domainCode")) out += " dom=" + base::dump_compact(s["domainCode"]);
  return out;
}

TEST(TeamStdioAnswers, MapToToolResults) {
  const std::string remote = "MCP_TOOL_REMOTE_ERROR";
  const std::string unexpected = "MCP_TOOL_RESPONSE_UNEXPECTED";
  struct Case {
    std::string answer;
    std::string summary;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"result":"done"})", "done"},
      {R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}})",
       "a\nb"},
      {R"({"result":{"isError":true,"structuredContent":{"code":"X"}}})", remote + R"( dom="X")"},
      {R"({"result":{"isError":true,"upstreamCode":5,"code":{"no":1},"errorCode":"E"}})",
       remote + R"( up=5 dom="E")"},
      {R"({"error":{"code":-32602,"message":"m"}})", remote + " up=-32602"},
      {R"({"result":{"isError":"true","content":[{"type":"text","text":"t"}]}})", "t"},
      {"not json", unexpected},
      {R"({"result":{"content":[]}})", unexpected},
      {R"({"id":2})", unexpected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper_result_summary(team_answer_to_tool_result(c.answer)), c.summary) << c.answer;
  }
}

// A remote failure keeps the listener's own text, so the agent learns why.
TEST(TeamStdioAnswers, RemoteFailuresCarryTheListenersText) {
  const std::string head = "local team tool returned an error";
  struct Case {
    std::string answer;
    std::string text;
  };
  const Case cases[] = {
      {R"({"result":{"isError":true,"content":[{"type":"text","text":"Backend not allowed: acp"}]}})",
       head + ": Backend not allowed: acp"},
      {R"({"result":{"isError":true,"content":[{"text":"a"},{"type":"image"},{"text":"b"}]}})",
       head + ": a\nb"},
      {R"({"error":{"code":-32600,"message":"Invalid auth token"}})",
       head + ": Invalid auth token"},
      {R"({"result":{"isError":true,"content":[{"type":"text","text":" "}]}})", head},
      {R"({"result":{"isError":true}})", head},
      {R"({"error":"No active team"})", head},
  };
  for (const auto& c : cases) {
    const base::Json result = team_answer_to_tool_result(c.answer);
    EXPECT_EQ(result["isError"], true) << c.answer;
    EXPECT_EQ(result["content"][0]["text"], c.text) << c.answer;
    EXPECT_EQ(result["structuredContent"]["message"], c.text) << c.answer;
  }
}

TEST(GuideStdioReplies, MapToToolResults) {
  const std::string remote = "MCP_TOOL_REMOTE_ERROR";
  const std::string unexpected = "MCP_TOOL_RESPONSE_UNEXPECTED";
  struct Case {
    const char* tool;
    std::string body;
    std::string summary;
  };
  const Case cases[] = {
      {"team_members", R"({"result":"done"})", "done"},
      {"team_members", R"({"result":{"a":1}})", unexpected},
      {"team_members", R"({"error":"No active team"})", remote},
      {"team_members", R"({"error":null})", remote},
      {"team_members", R"({"error":{"code":-32000,"data":{"code":"A","errorCode":"B"}}})",
       remote + R"( up=-32000 dom="A")"},
      {"team_members", R"({"error":{"data":{"domainCode":true,"code":7}}})", remote + " dom=7"},
      {"quro_create_team",
       R"({"teamId":"t","route":"/team/t","status":"team_created","next_step":"n","name":"x"})",
       R"({"name":"x","next_step":"n","route":"/team/t","status":"team_created","teamId":"t"})"},
      {"quro_create_team", R"({"teamId":"t","route":"/team/t","status":"team_created"})",
       unexpected},
      {"quro_create_team", R"({"result":"ok"})", unexpected},
      {"quro_create_team", R"({"result":"ok","error":"e"})", remote},
      {"team_members", "{\"result\":\"a\xff\"}", "a\xEF\xBF\xBD"},
      {"team_members", "<html>", unexpected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper_result_summary(guide_reply_to_tool_result(c.tool, c.body)), c.summary)
        << c.body;
  }
}

TEST(BridgeInjectAuth, SetsTheCredentialsOnlyInAnObjectParams) {
  struct Case {
    const char* message;
    const char* after;
  };
  const Case cases[] = {
      {R"({"method":"initialize"})",
       R"({"method":"initialize","params":{"auth_token":"k","slot_id":"s"}})"},
      {R"({"params":{"protocolVersion":"v","capabilities":{},"auth_token":"agent's"}})",
       R"({"params":{"auth_token":"k","capabilities":{},"protocolVersion":"v","slot_id":"s"}})"},
      {R"({"params":null})", R"({"params":null})"},
      {R"({"params":[1]})", R"({"params":[1]})"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) {
    base::Json message = base::Json::parse(c.message);
    inject_auth(message, "k", "s");
    EXPECT_EQ(base::dump_compact(message), c.after) << c.message;
  }
}

// What the reader makes of `bytes` fed at once: the bodies, then "!invalid"
// or "!too-large" for a refusal, or "…" when a message is left unfinished.
std::string content_length_outcome(const std::string& bytes) {
  ContentLengthDecoder decoder;
  std::string out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto took = decoder.feed(rest);
    if (!took) {
      return out + (took.error() == ContentLengthFault::kFrameTooLarge ? "!too-large" : "!invalid");
    }
    rest.remove_prefix(*took);
    if (decoder.ready()) out += "[" + decoder.take() + "]";
  }
  return decoder.mid_message() ? out + "…" : out;
}

TEST(BridgeContentLength, HeaderRulesAndLimits) {
  struct Case {
    std::string bytes;
    std::string outcome;
  };
  std::string sixty_five_lines;
  for (int i = 0; i < 65; ++i) sixty_five_lines += "X-A: 1\r\n";
  const Case cases[] = {
      {"Content-Length: 2\r\n\r\n{}", "[{}]"},
      {"Content-Type: j\r\nContent-Length:+2\r\nX: y\r\n\r\n{}Content-Length: 1\n\n1", "[{}][1]"},
      {"Content-Length: 1\r\nContent-Length: 2\r\n\r\n{}", "[{}]"},
      {"content-length: 2\r\n\r\n{}", "!invalid"},
      {"Content-Length : 2\r\n\r\n{}", "!invalid"},
      {"Content-Length: -2\r\n\r\n", "!invalid"},
      {"Content-Length: \r\n\r\n", "!invalid"},
      {"Content-Length: 18446744073709551616\r\n\r\n", "!invalid"},
      {"Content-Length: 10485761\r\n\r\n", "!too-large"},
      {"Content-Length: 10485760\r\n\r\n{}", "…"},
      {std::string(8191, 'x') + "\nContent-Length: 0\n\n", "[]"},
      {std::string(8192, 'x') + "\n", "!invalid"},
      {sixty_five_lines + "\r\n", "!invalid"},
      {"X: \xff\r\n\r\n", "!invalid"},
      {"{\"jsonrpc\":\"2.0\"}\n", "…"},
      {"Content-Length: 5\r\n\r\n{}", "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_length_outcome(c.bytes), c.outcome) << c.bytes.substr(0, 60);
  }
  // The header block holds at most 16,384 bytes, its closing line included.
  const std::string length_line = "Content-Length: 0\r\n";  // 19 bytes
  const std::string first(8191, 'x');
  EXPECT_EQ(content_length_outcome(length_line + first + "\n" + std::string(8171, 'y') + "\n\n"),
            "[]");
  EXPECT_EQ(content_length_outcome(length_line + first + "\n" + std::string(8172, 'y') + "\n\n"),
            "!invalid");
}

}  // namespace
}  // namespace pellixcore::commands
