#include "quroui_api_types/runtime_status.h"

#include <gtest/gtest.h>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_outcome;

TEST(RuntimeStatusPayload, EventCarriesOnlyThePresentKeysSorted) {
  struct Case {
    RuntimeStatusPayload payload;
    const char* expected;
  };
  const Case cases[] = {
      {{RuntimeResourceKind::Node,
        {},
        {RuntimeStatusScopeKind::Conversation, "c1"},
        RuntimeStatusPhase::Downloading,
        {},
        {},
        {}},
       R"({"name":"runtime.statusChanged","data":{"phase":"downloading","resource":"node",)"
       R"("scope":{"id":"c1","kind":"conversation"}}})"},
      {{RuntimeResourceKind::AcpTool,
        "codex-acp",
        {RuntimeStatusScopeKind::CustomAgent, "dlg-7"},
        RuntimeStatusPhase::WaitingForLock,
        {},
        {},
        {}},
       R"({"name":"runtime.statusChanged","data":{"phase":"waiting_for_lock","resource":"acp_tool",)"
       R"("resource_id":"codex-acp","scope":{"id":"dlg-7","kind":"custom_agent"}}})"},
      {{RuntimeResourceKind::Node,
        {},
        {RuntimeStatusScopeKind::Mcp, "m"},
        RuntimeStatusPhase::Failed,
        RuntimeFailureKind::HttpStatus,
        "download returned 404",
        std::uint16_t{404}},
       R"({"name":"runtime.statusChanged","data":{"failure_kind":"http_status",)"
       R"("message":"download returned 404","phase":"failed","resource":"node",)"
       R"("scope":{"id":"m","kind":"mcp"},"status_code":404}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::write_json(runtime_status_event(c.payload)), c.expected);
  }
}

TEST(RuntimeStatusRequests, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_outcome<EnsureNodeRuntimeRequest>,
       R"({"scope":{"kind":"mcp","id":"s","other":1},"x":2})", "<ok>"},
      {read_outcome<EnsureNodeRuntimeRequest>, R"({"scope":{"kind":"mcp"}})", "missing field `id`"},
      {read_outcome<EnsureNodeRuntimeRequest>, R"({"scope":{"kind":"agent","id":"s"}})",
       "unknown variant `agent`, expected one of `conversation`, `mcp`, `custom_agent`"},
      {read_outcome<EnsureNodeRuntimeRequest>, R"({"scope":null})",
       "invalid type: null, expected struct RuntimeStatusScope"},
      {read_outcome<EnsureManagedAcpToolRequest>, R"({"tool_id":"codex-acp"})",
       "missing field `scope`"},
      {read_outcome<EnsureManagedAcpToolRequest>, R"({"scope":{"kind":"mcp","id":"s"}})",
       "missing field `tool_id`"},
      {read_outcome<EnsureManagedAcpToolRequest>,
       R"({"scope":{"kind":"mcp","id":"s"},"tool_id":"a","tool_id":"b"})",
       "duplicate field `tool_id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;

  auto r = base::read_json<EnsureManagedAcpToolRequest>(
      R"({"tool_id":"codex-acp","scope":{"id":"c9","kind":"conversation"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scope, (RuntimeStatusScope{RuntimeStatusScopeKind::Conversation, "c9"}));
  EXPECT_EQ(r->tool_id, "codex-acp");
}

TEST(RuntimeStatusAnswers, ReadyFlag) {
  EXPECT_EQ(base::write_json(EnsureRuntimeResponse{true}), R"({"ready":true})");
  EXPECT_EQ(base::write_json(EnsureRuntimeResponse{false}), R"({"ready":false})");
}

}  // namespace
}  // namespace quroui::api_types
