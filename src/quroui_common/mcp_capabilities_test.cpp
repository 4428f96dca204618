#include "quroui_common/mcp_capabilities.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quroui::common {
namespace {

TEST(ParseAcpMcpCapabilities, KeyPrecedenceAndFlags) {
  struct Case {
    std::string_view capabilities;  // JSON text
    AcpMcpCapabilities expected;
  };
  constexpr AcpMcpCapabilities kStdioOnly{true, false, false};
  constexpr AcpMcpCapabilities kNone{false, false, false};
  const Case cases[] = {
      // No MCP object at all: stdio only.
      {"{}", kStdioOnly},
      {"null", kStdioOnly},
      {"[]", kStdioOnly},
      {R"({"loadSession":true,"promptCapabilities":{"image":true}})", kStdioOnly},
      // Each of the three names is read.
      {R"({"mcp_capabilities":{"http":true,"sse":true}})", {true, true, true}},
      {R"({"mcpCapabilities":{"http":true}})", {true, true, false}},
      {R"({"mcp":{"sse":true}})", {true, false, true}},
      // An MCP object present but without transports grants nothing, not
      // even stdio, unless it says so.
      {R"({"mcp":{"sse":false}})", kNone},
      {R"({"mcp_capabilities":{}})", kNone},
      {R"({"mcp_capabilities":{"stdio":true}})", kStdioOnly},
      // Only JSON booleans count.
      {R"({"mcp_capabilities":{"http":"true","sse":1,"stdio":"yes"}})", kNone},
      // The first name present decides, whatever its value.
      {R"({"mcp_capabilities":null,"mcp":{"http":true}})", kNone},
      {R"({"mcp_capabilities":{"sse":true},"mcpCapabilities":{"http":true}})", {true, false, true}},
      {R"({"mcpCapabilities":[true],"mcp":{"http":true}})", kNone},
      {R"({"mcpCapabilities":{"http":false},"mcp":{"sse":true}})", kNone},
  };
  for (const auto& c : cases) {
    auto got = parse_acp_mcp_capabilities(base::Json::parse(c.capabilities));
    EXPECT_EQ(got.stdio, c.expected.stdio) << c.capabilities;
    EXPECT_EQ(got.http, c.expected.http) << c.capabilities;
    EXPECT_EQ(got.sse, c.expected.sse) << c.capabilities;
  }
}

}  // namespace
}  // namespace quroui::common
