#include "quroui_api_types/agent_build_extra.h"

#include <gtest/gtest.h>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_value_outcome;
using testing::value_text;

TEST(BuildExtras, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* extra;
    const char* outcome;
  };
  const Case cases[] = {
      {read_value_outcome<AcpBuildExtra>, R"({"skills":null})",
       "invalid type: null, expected a sequence"},
      {read_value_outcome<AcpBuildExtra>, R"({"session_mcp_servers":null})",
       "invalid type: null, expected a sequence"},
      {read_value_outcome<AcpBuildExtra>, R"({"agent_id":5})",
       "invalid type: integer `5`, expected a string"},
      {read_value_outcome<AcpBuildExtra>, R"({"team_mcp_stdio_config":{"team_id":"t"}})",
       "missing field `port`"},
      {read_value_outcome<AcpBuildExtra>, R"({"guide_mcp_config":"x"})",
       "invalid type: string \"x\", expected struct GuideMcpConfig"},
      {read_value_outcome<AcpBuildExtra>, R"("extra")",
       "invalid type: string \"extra\", expected struct AcpBuildExtra"},
      {read_value_outcome<AcpBuildExtra>, R"(3)",
       "invalid type: integer `3`, expected struct AcpBuildExtra"},
      {read_value_outcome<AcpBuildExtra>, R"(true)",
       "invalid type: boolean `true`, expected struct AcpBuildExtra"},
      {read_value_outcome<AcpBuildExtra>, R"(null)",
       "invalid type: null, expected struct AcpBuildExtra"},
      {read_value_outcome<AcpBuildExtra>,
       R"([null,null,null,null,null,null,[],null,null,null,)"
       R"(null,null,null,null,null,[],null,1])",
       "invalid length 18, expected fewer elements in array"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_tokens":null})",
       "invalid type: null, expected u32"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_tokens":-1})",
       "invalid value: integer `-1`, expected u32"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_tokens":"8"})",
       "invalid type: string \"8\", expected u32"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_turns":-1})",
       "invalid value: integer `-1`, expected usize"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_turns":2.0})",
       "invalid type: floating point `2.0`, expected usize"},
      {read_value_outcome<QurorsBuildExtra>, R"({"max_turns":18446744073709551615})", "<ok>"},
      {read_value_outcome<QurorsBuildExtra>, R"({"session_mcp_servers":[{"id":"a"}]})",
       "missing field `name`"},
      {read_value_outcome<QurorsBuildExtra>, R"("x")",
       "invalid type: string \"x\", expected struct QurorsBuildExtra"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.extra), c.outcome) << c.extra;
}

TEST(BuildExtras, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  for (const char* text : {"{}", "[]", R"({"cronJobId":"j","teamId":"t","workspace":"/w"})"}) {
    auto acp = base::read_value<AcpBuildExtra>(base::Json::parse(text));
    ASSERT_TRUE(acp) << text;
    EXPECT_FALSE(acp->agent_id || acp->cron_job_id || acp->mcp_server_ids ||
                 acp->team_mcp_stdio_config || acp->user_id)
        << text;
    EXPECT_TRUE(acp->skills.empty());
    EXPECT_TRUE(acp->session_mcp_servers.empty());

    auto engine = base::read_value<QurorsBuildExtra>(base::Json::parse(text));
    ASSERT_TRUE(engine) << text;
    EXPECT_EQ(engine->max_tokens, kDefaultMaxTokens) << text;
    EXPECT_FALSE(engine->max_turns || engine->system_prompt || engine->mcp_server_ids);
    EXPECT_TRUE(engine->session_mcp_servers.empty());
  }
  // The fallback a caller builds after a failed read keeps a usable token
  // limit; a limit of 0 would make every request of the engine fail.
  QurorsBuildExtra fallback;
  EXPECT_EQ(fallback.max_tokens, kDefaultMaxTokens);
  EXPECT_FALSE(fallback.max_turns || fallback.system_prompt || fallback.session_mode);
  EXPECT_TRUE(fallback.session_mcp_servers.empty());
}

TEST(BuildExtras, FieldsAreTakenAsGiven) {
  auto acp = base::read_value<AcpBuildExtra>(base::Json::parse(
      R"({"agent_id":"claude","teamId":"t","mcp_server_ids":[],"skills":["pdf"],)"
      R"("current_model_id":null,"team_mcp_stdio_config":{"team_id":"t","port":4100,)"
      R"("token":"k","slot_id":"s","binary_path":"/bin/pellixcore"}})"));
  ASSERT_TRUE(acp) << acp.error().message;
  EXPECT_EQ(acp->agent_id, "claude");
  EXPECT_EQ(acp->mcp_server_ids, std::vector<std::string>{});
  EXPECT_EQ(acp->skills, std::vector<std::string>{"pdf"});
  EXPECT_FALSE(acp->current_model_id.has_value());
  ASSERT_TRUE(acp->team_mcp_stdio_config.has_value());
  EXPECT_EQ(acp->team_mcp_stdio_config->port, 4100);

  auto null_ids = base::read_value<AcpBuildExtra>(base::Json::parse(R"({"mcp_server_ids":null})"));
  ASSERT_TRUE(null_ids);
  EXPECT_FALSE(null_ids->mcp_server_ids.has_value());

  auto engine = base::read_value<QurorsBuildExtra>(
      base::Json::parse(R"({"max_tokens":4096,"max_turns":null,"system_prompt":"be brief"})"));
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->max_tokens, 4096u);
  EXPECT_FALSE(engine->max_turns.has_value());
  EXPECT_EQ(engine->system_prompt, "be brief");
  auto turns = base::read_value<QurorsBuildExtra>(base::Json::parse(R"({"max_turns":12})"));
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->max_turns.value(), 12u);
}

TEST(BuildExtras, AFailureInsideAServerFailsTheWholeReadWithItsPath) {
  auto r = base::read_value<AcpBuildExtra>(base::Json::parse(
      R"({"session_mcp_servers":[{"id":"a","name":"A","transport":{"type":"stdio","command":"x"}},)"
      R"({"id":"b","name":"B","transport":{"type":"stdio","command":"y","env":{"K":1}}}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(r.error().path, "/session_mcp_servers/1/transport/env/K");
}

TEST(SessionMcpServer, TransportReadRules) {
  struct Case {
    const char* server;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"A","transport":{"type":"stdio"}})", "missing field `command`"},
      {R"({"id":"a","name":"A","transport":{"command":"npx"}})", "missing field `type`"},
      {R"({"id":"a","name":"A","transport":{"type":"websocket","url":"u"}})",
       "unknown variant `websocket`, expected one of `stdio`, `http`, `sse`, `streamable_http`"},
      {R"({"id":"a","name":"A","transport":{"type":"http"}})", "missing field `url`"},
      {R"({"id":"a","name":"A","transport":{"type":"sse","url":"u","headers":{"H":true}}})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"id":"a","name":"A","transport":"stdio"})",
       "invalid type: string \"stdio\", expected internally tagged enum SessionMcpTransport"},
      {R"({"id":"a","name":"A"})", "missing field `transport`"},
      {R"({"id":"a","transport":{"type":"sse","url":"u"}})", "missing field `name`"},
      // The array form: the tag first, then the variant's fields.
      {R"(["a","A",["stdio","npx",["-y"],{"K":"v"}]])", "<ok>"},
      {R"(["a","A",["stdio","npx"]])", "<ok>"},
      {R"(["a","A",["stdio"]])",
       "invalid length 0, expected struct variant SessionMcpTransport::Stdio with 3 elements"},
      {R"(["a","A",["http"]])",
       "invalid length 0, expected struct variant SessionMcpTransport::Http with 2 elements"},
      {R"(["a","A",["sse"]])",
       "invalid length 0, expected struct variant SessionMcpTransport::Sse with 2 elements"},
      {R"(["a","A",["streamable_http"]])",
       "invalid length 0, expected struct variant SessionMcpTransport::StreamableHttp with 2 "
       "elements"},
      {R"(["a","A",["sse","u",{},1]])", "invalid length 4, expected fewer elements in array"},
      {R"(["a","A",[]])", "missing field `type`"},
      {R"(["a","A"])", "invalid length 2, expected struct SessionMcpServer with 3 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_value_outcome<SessionMcpServer>(c.server), c.outcome) << c.server;
  }
}

TEST(SessionMcpServer, WrittenWithEveryTransportFieldAndSortedKeys) {
  auto sse = base::read_value<SessionMcpServer>(base::Json::parse(
      R"({"id":"a","name":"A","transport":{"url":"http://h/sse","type":"sse"}})"));
  ASSERT_TRUE(sse) << sse.error().message;
  ASSERT_TRUE(std::holds_alternative<SessionMcpSse>(sse->transport));
  EXPECT_TRUE(std::get<SessionMcpSse>(sse->transport).headers.empty());
  EXPECT_EQ(
      value_text(*sse),
      R"({"id":"a","name":"A","transport":{"headers":{},"type":"sse","url":"http://h/sse"}})");

  SessionMcpServer stdio{"fs", "Files", SessionMcpStdio{"npx", {}, {}}};
  base::Json stored = base::to_value(stdio);
  EXPECT_EQ(base::dump_compact(stored),
            R"({"id":"fs","name":"Files","transport":{"args":[],"command":"npx","env":{},)"
            R"("type":"stdio"}})");
  auto back = base::read_value<SessionMcpServer>(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stdio);

  SessionMcpServer http{"h", "H", SessionMcpStreamableHttp{"https://x/mcp", {{"Auth", "v"}}}};
  EXPECT_EQ(value_text(http), R"({"id":"h","name":"H","transport":{"headers":{"Auth":"v"},)"
                              R"("type":"streamable_http","url":"https://x/mcp"}})");
}

TEST(SlashCommandItem, WrittenInDeclaredOrderWithoutAbsentFields) {
  EXPECT_EQ(base::write_json(SlashCommandItem{"compact", "Compact the context", {}, {}, {}}),
            R"({"command":"compact","description":"Compact the context"})");
  SlashCommandItem full{"review", "Review", SlashCommandCompletionBehavior::NeutralTipOnEmpty,
                        "review.empty", base::Json::parse(R"({"b":1,"a":2})")};
  EXPECT_EQ(base::write_json(full),
            R"({"command":"review","description":"Review",)"
            R"("completion_behavior":"neutral_tip_on_empty","empty_turn_tip_code":"review.empty",)"
            R"("empty_turn_tip_params":{"a":2,"b":1}})");
}

TEST(SlashCommandItem, FromAdvertisedMetadataTakesOnlyExactValues) {
  struct Case {
    const char* meta;
    const char* item;
  };
  const Case cases[] = {
      {R"({"completion_behavior":"Normal"})", R"({"command":"c","description":"d"})"},
      {R"({"completion_behavior":"normal"})",
       R"({"command":"c","description":"d","completion_behavior":"normal"})"},
      {R"({"completion_behavior":{"normal":null}})", R"({"command":"c","description":"d"})"},
      {R"({"empty_turn_tip_code":7,"empty_turn_tip_params":[1]})",
       R"({"command":"c","description":"d"})"},
      {R"({"empty_turn_tip_code":"tip","empty_turn_tip_params":{"n":{"x":1}}})",
       R"({"command":"c","description":"d","empty_turn_tip_code":"tip",)"
       R"("empty_turn_tip_params":{"n":{"x":1}}})"},
      {R"(null)", R"({"command":"c","description":"d"})"},
      {R"(["normal"])", R"({"command":"c","description":"d"})"},
  };
  for (const auto& c : cases) {
    auto item = SlashCommandItem::from_advertised("c", "d", base::Json::parse(c.meta));
    EXPECT_EQ(base::write_json(item), c.item) << c.meta;
  }
}

}  // namespace
}  // namespace quroui::api_types
