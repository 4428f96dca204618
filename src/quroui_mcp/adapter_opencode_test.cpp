#include "quroui_mcp/adapter_opencode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "quroui_mcp/adapter_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::mcp {
namespace {

using testing::file_inode;
using testing::file_text;
using testing::run_adapter_task;

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;

TEST(OpencodeJsonc, CommentsGoStringsStay) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> json;  // none: refused as Json
  };
  const Case cases[] = {
      {"// head\n{\"a\": \"http://x//y\", /* in */ \"b\": \"q\\\"// no\" // tail\n}",
       R"({"a":"http://x//y","b":"q\"// no"})"},
      {"{\"a\": 1} /* never closed", R"({"a":1})"},
      {"{\"a\": /*/ 1 */ 2}", R"({"a":2})"},
      {"{\"a\": 1} //", R"({"a":1})"},
      {"[1, 2] /", std::nullopt},
      {"{\"a\": 1,}", std::nullopt},
      {"", std::nullopt},
      {"  // only a comment\n", std::nullopt},
      {"{'a': 1}", std::nullopt},
      // Text ending inside a string ends the copy there.
      {"{\"a\": \"open", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_jsonc(c.text);
    if (!c.json) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().kind(), McpError::Kind::Json) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->dump(), *c.json) << c.text;
  }
}

TEST(OpencodeServers, DetectionReadsKnownEntriesInNameOrder) {
  auto document = base::Json::parse(R"({"mcp": {
    "z": {"command": "npx", "args": ["-y", 1, "pkg"], "env": {"K": "v", "N": 2}, "enabled": false},
    "h": {"type": "http", "url": "https://h/mcp", "headers": {"A": "b", "N": 1}},
    "s": {"type": "streamable_http", "url": "https://h/s"},
    "e": {"type": "sse", "url": "https://h/sse"},
    "e2": {"type": "sse"},
    "w": {"type": "websocket", "url": "ws://h"},
    "n": {"type": 5},
    "x": "not an entry"
  }})");
  auto servers = read_opencode_servers(document);
  ASSERT_TRUE(servers);
  std::vector<DetectedServer> expected = {
      {"e", std::nullopt, McpServerTransport(McpSseTransport{.url = "https://h/sse"}), true},
      {"h", std::nullopt,
       McpServerTransport(McpHttpTransport{.url = "https://h/mcp", .headers = {{"A", "b"}}}), true},
      {"s", std::nullopt, McpServerTransport(McpHttpTransport{.url = "https://h/s"}), true},
      {"z", std::nullopt,
       McpServerTransport(
           McpStdioTransport{.command = "npx", .args = {"-y", "pkg"}, .env = {{"K", "v"}}}),
       true},
  };
  EXPECT_EQ(*servers, expected);
  EXPECT_TRUE(read_opencode_servers(base::Json::parse("[1]"))->empty());
  EXPECT_TRUE(read_opencode_servers(base::Json::parse(R"({"theme": "x"})"))->empty());
  auto refused = read_opencode_servers(base::Json::parse(R"({"mcp": []})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "mcp field is not an object");
}

class OpencodeAdapterTest : public ::testing::Test {
 protected:
  OpencodeAdapterTest() : xdg_("XDG_CONFIG_HOME", (dir_ / "config").string()) {}
  std::filesystem::path file() const { return dir_ / "config" / "opencode" / "opencode.json"; }
  void write_file(std::string_view text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::trunc | std::ios::binary) << text;
  }

  testkit::TempDir dir_{"mcp-opencode"};
  testkit::ScopedEnv xdg_;
  OpencodeAdapter adapter_;
};

TEST_F(OpencodeAdapterTest, RewriteDropsCommentsAndKeepsEverythingElse) {
  write_file(
      "// OpenCode settings\n"
      "{\n"
      "  \"theme\": \"Grüße 東京 🚀\", /* the look */\n"
      "  \"mcp\": {\"old\": {\"type\": \"sse\", \"url\": \"https://h//sse\", \"timeout\": 3}},\n"
      "  \"agent\": {\"zz\": 1, \"aa\": [true, null]}\n"
      "}\n");
  ino_t before = file_inode(file());
  auto installed = run_adapter_task(adapter_.install_server(
      "old", McpServerTransport(McpStdioTransport{.command = "x", .args = {}, .env = {}})));
  ASSERT_TRUE(installed) << installed.error().to_string();
  // The whole old entry is replaced; its "timeout" is gone.
  EXPECT_EQ(file_text(file()),
            "{\n"
            "  \"agent\": {\n    \"aa\": [\n      true,\n      null\n    ],\n    \"zz\": 1\n  },\n"
            "  \"mcp\": {\n    \"old\": {\n      \"args\": [],\n      \"command\": \"x\",\n"
            "      \"type\": \"stdio\"\n    }\n  },\n"
            "  \"theme\": \"Grüße 東京 🚀\"\n"
            "}");
  EXPECT_NE(file_inode(file()), before);

  auto http = run_adapter_task(adapter_.install_server(
      "web",
      McpServerTransport(McpHttpTransport{.url = "https://h/mcp", .headers = {{"A", "1"}}})));
  ASSERT_TRUE(http);
  auto servers = run_adapter_task(adapter_.detect_existing());
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[1].transport,
            McpServerTransport(McpHttpTransport{.url = "https://h/mcp", .headers = {{"A", "1"}}}));

  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("old")));
  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("web")));
  EXPECT_EQ(base::Json::parse(file_text(file()))["mcp"], base::Json::object());
}

TEST_F(OpencodeAdapterTest, UnreadableFileIsNeverWritten) {
  const std::string broken = "{\"mcp\": {\"a\": {\"command\": \"x\"},},}";
  write_file(broken);
  auto detected = run_adapter_task(adapter_.detect_existing());
  auto installed = run_adapter_task(adapter_.install_server(
      "b", McpServerTransport(McpSseTransport{.url = "https://h/sse", .headers = {}})));
  auto removed = run_adapter_task(adapter_.remove_server("a"));
  ASSERT_FALSE(detected);
  ASSERT_FALSE(installed);
  ASSERT_FALSE(removed);
  for (const McpError* e : {&detected.error(), &installed.error(), &removed.error()}) {
    EXPECT_EQ(e->kind(), McpError::Kind::Json);
  }
  EXPECT_EQ(file_text(file()), broken);

  write_file("[1, 2]");
  auto root = run_adapter_task(adapter_.install_server(
      "b", McpServerTransport(McpSseTransport{.url = "https://h/sse", .headers = {}})));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), "config root is not an object");
  EXPECT_TRUE(run_adapter_task(adapter_.remove_server("b")));
  EXPECT_EQ(file_text(file()), "[1, 2]");
}

TEST_F(OpencodeAdapterTest, MissingFileAndLinks) {
  EXPECT_FALSE(*run_adapter_task(adapter_.is_installed()));
  EXPECT_TRUE(run_adapter_task(adapter_.detect_existing())->empty());
  // Removing from a missing file creates nothing.
  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("a")));
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
  ASSERT_TRUE(run_adapter_task(adapter_.install_server(
      "a", McpServerTransport(McpSseTransport{.url = "https://h/sse", .headers = {}}))));
  EXPECT_TRUE(*run_adapter_task(adapter_.is_installed()));
  EXPECT_EQ(file_text(file()),
            "{\n  \"mcp\": {\n    \"a\": {\n      \"type\": \"sse\",\n      \"url\": "
            "\"https://h/sse\"\n    }\n  }\n}");

  // A configuration kept elsewhere behind a link stays linked.
  const auto real = dir_ / "dotfiles" / "opencode.json";
  std::filesystem::create_directories(real.parent_path());
  std::filesystem::rename(file(), real);
  std::filesystem::create_symlink(real, file());
  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("a")));
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(file_text(real), "{\n  \"mcp\": {}\n}");
  // An absent name leaves the file as it was, not rewritten.
  ino_t before = file_inode(real);
  ASSERT_TRUE(run_adapter_task(adapter_.remove_server("zzz")));
  EXPECT_EQ(file_inode(real), before);
}

}  // namespace
}  // namespace quroui::mcp
