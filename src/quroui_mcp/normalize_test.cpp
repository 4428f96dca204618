#include "quroui_mcp/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::mcp {
namespace {

using api_types::McpSseTransport;
using api_types::McpStdioTransport;
using api_types::McpTransport;

McpTransport stdio(std::string command, std::vector<std::string> args = {},
                   api_types::McpStringMap env = {}) {
  return McpStdioTransport{std::move(command), std::move(args), std::move(env)};
}

TEST(NormalizeTransport, SplitsLauncherCommandsAndLeavesTheRestAsTheyCame) {
  struct Case {
    std::string name;
    McpTransport in;
    McpTransport out;
  };
  const api_types::McpStringMap env = {{"TOKEN", "t"}};
  const Case cases[] = {
      {"launcher, flag, package and folder",
       stdio("npx -y @modelcontextprotocol/server-filesystem /tmp"),
       stdio("npx", {"-y", "@modelcontextprotocol/server-filesystem", "/tmp"})},
      {"single quotes keep a blank and backslashes", stdio(R"(python3 'my server.py' 'a\b')"),
       stdio("python3", {"my server.py", R"(a\b)"})},
      {"a backslash in double quotes escapes a double quote", stdio(R"(node "say \"hi\"" x)"),
       stdio("node", {R"(say "hi")", "x"})},
      {"a backslash outside quotes takes the next character", stdio(R"(uv run a\ b.py)"),
       stdio("uv", {"run", "a b.py"})},
      {"a backslash at the very end is dropped", stdio(R"(uvx pkg\)"), stdio("uvx", {"pkg"})},
      {"quotes join with the characters around them", stdio(R"(bunx a"b c"d)"),
       stdio("bunx", {"ab cd"})},
      {"an empty quoted word alone is no word", stdio("pnpx '' pkg \"\""), stdio("pnpx", {"pkg"})},
      {"a quoted launcher is still a launcher", stdio(R"("deno" run main.ts)"),
       stdio("deno", {"run", "main.ts"})},
      {"Unicode white space separates and is trimmed",
       stdio("\u2003python -m\u00a0server\u3000--port 1\u00a0"),
       stdio("python", {"-m", "server", "--port", "1"})},
      {"the environment is kept", stdio("npx pkg", {}, env), stdio("npx", {"pkg"}, env)},
      {"a launcher given by its path, as agents list it", stdio("/usr/bin/node server.js stdio"),
       stdio("/usr/bin/node", {"server.js", "stdio"})},
      {"a path whose last component is no launcher", stdio("/usr/bin/nodejs server.js"),
       stdio("/usr/bin/nodejs server.js")},
      {"a program path with a blank is no launcher",
       stdio("/Applications/My App/bin/server --stdio"),
       stdio("/Applications/My App/bin/server --stdio")},
      {"launchers compare case-sensitively", stdio("NPX -y pkg"), stdio("NPX -y pkg")},
      {"a launcher alone", stdio("npx"), stdio("npx")},
      {"a launcher with blanks around it stays untrimmed", stdio("  npx  "), stdio("  npx  ")},
      {"one word after splitting keeps the command as it came", stdio(" npx '' "),
       stdio(" npx '' ")},
      {"existing arguments are never touched", stdio("npx -y pkg", {"x"}),
       stdio("npx -y pkg", {"x"})},
      {"a remote transport", McpSseTransport{"http://h/sse npx x", {}},
       McpSseTransport{"http://h/sse npx x", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize_transport(c.in);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(base::write_json(*got), base::write_json(c.out));
  }
}

TEST(NormalizeTransport, AQuoteLeftOpenIsRefused) {
  const std::string commands[] = {
      "python3 'x",
      R"(npx "pkg)",
      R"(node "a\)",  // the backslash escapes nothing, the quote stays open
      "npx ok 'open",
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    auto got = normalize_transport(stdio(command));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), McpError::Kind::InvalidTransport);
    EXPECT_EQ(got.error().text(), "Unterminated quoted command string");
  }
  // Not a launcher: never split, so an open quote is no error.
  EXPECT_TRUE(normalize_transport(stdio("./run 'x")));
}

}  // namespace
}  // namespace quroui::mcp
