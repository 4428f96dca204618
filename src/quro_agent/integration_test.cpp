// The whole engine, as the backend builds it, driving the real provider
// clients against a scripted service on loopback in both wire formats.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing.h"
#include "providers/scripted_llm_server.h"
#include "quro_agent/bootstrap.h"
#include "quro_agent/fakes/recording_sink.h"
#include "support/scoped_env.h"
#include "support/engine_home_env.h"
#include "support/temp_dir.h"

namespace quro::agent {
namespace {

using quroui::testkit::ScriptedLlmServer;
using quroui::testkit::TempDir;
using Json = nlohmann::json;

constexpr std::string_view kSummarySystem =
    "You are a helpful AI assistant tasked with summarizing conversations.";

// A home of its own, so that no user skill, AGENTS.md or memory of the
// machine reaches the prompt.
struct IsolatedHome {
  TempDir home{"engine-home"};
  TempDir workspace{"engine-ws"};
  quroui::testkit::EngineHomeEnv env{home.path()};
};

config::Config mock_config(ScriptedLlmServer::Format format, const std::string& base_url) {
  config::Config c;
  c.provider_type = format == ScriptedLlmServer::Format::OpenAi ? config::ProviderType::OpenAi
                                                                : config::ProviderType::Anthropic;
  c.provider = format == ScriptedLlmServer::Format::OpenAi ? "openai" : "anthropic";
  c.api_key = "test-key";
  c.base_url = base_url;
  c.model = "m";
  c.tools.auto_approve = true;
  c.session.enabled = false;
  return c;
}

// The system prompt and the offered tool names of one request body.
std::string system_of(const Json& body, ScriptedLlmServer::Format format) {
  if (format == ScriptedLlmServer::Format::Anthropic) return body.value("system", "");
  for (const auto& message : body["messages"])
    if (message["role"] == "system") return message["content"].get<std::string>();
  return {};
}

std::vector<std::string> tool_names_of(const Json& body, ScriptedLlmServer::Format format) {
  std::vector<std::string> names;
  if (!body.contains("tools")) return names;
  for (const auto& tool : body["tools"]) {
    names.push_back(format == ScriptedLlmServer::Format::Anthropic
                        ? tool["name"].get<std::string>()
                        : tool["function"]["name"].get<std::string>());
  }
  return names;
}

base::Task<std::unique_ptr<BootstrappedEngine>> build_engine(config::Config config,
                                                             std::filesystem::path cwd,
                                                             std::shared_ptr<OutputSink> sink) {
  // Named: GCC 12 destroys owning temporaries inside co_await twice.
  AgentBootstrap bootstrap(std::move(config), std::move(cwd), std::move(sink));
  auto built = co_await std::move(bootstrap).build();
  if (!built) throw std::runtime_error(built.error().message());
  co_return std::make_unique<BootstrappedEngine>(std::move(*built));
}

BootstrappedEngine build(config::Config config, const std::filesystem::path& cwd,
                         std::shared_ptr<OutputSink> sink) {
  return std::move(*base::testing::run_task(build_engine(std::move(config), cwd, std::move(sink))));
}

class EngineAgainstService : public ::testing::TestWithParam<ScriptedLlmServer::Format> {};

TEST_P(EngineAgainstService, ToolCallThenAnswer) {
  IsolatedHome home;
  ScriptedLlmServer server(GetParam());
  server.push(ScriptedLlmServer::Reply::with_tool_call("call_1", "Glob", {{"pattern", "**/*.zz"}}));
  server.push(ScriptedLlmServer::Reply::with_text("Nothing there."));
  auto sink = std::make_shared<fakes::RecordingSink>();
  BootstrappedEngine built =
      build(mock_config(GetParam(), server.base_url()), home.workspace.path(), sink);

  auto result = base::testing::run_task(built.engine.run("find zz files", "msg-1"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->turns, 2u);
  EXPECT_EQ(result->text, "Nothing there.");

  auto bodies = server.request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(system_of(bodies[0], GetParam())
                  .starts_with("You are an AI assistant that can use tools to help with "
                               "tasks.\nYou are powered by the model m."))
      << system_of(bodies[0], GetParam());
  EXPECT_EQ(tool_names_of(bodies[0], GetParam()),
            (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob",
                                      "Skill", "Spawn", "EnterPlanMode", "ToolSearch"}));
  EXPECT_NE(bodies[1].dump().find("No files matched the pattern"), std::string::npos);

  std::vector<std::string> kinds;
  for (const auto& line : sink->lines()) kinds.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"stream_start", "tool_call", "tool_result", "text"}));
  EXPECT_EQ(sink->with_prefix("tool_call:"),
            std::vector<std::string>{R"(call_1:Glob:{"pattern":"**/*.zz"})"});
  EXPECT_EQ(sink->with_prefix("tool_result:"),
            std::vector<std::string>{"call_1:Glob:ok:No files matched the pattern"});
}

// A reply that used 170000 input tokens makes the next turn summarise the
// history first; three failed summaries open the circuit breaker.
TEST_P(EngineAgainstService, AutomaticCompaction) {
  IsolatedHome home;
  ScriptedLlmServer server(GetParam());
  server.push(ScriptedLlmServer::Reply::with_text("first", 170000));
  server.push(ScriptedLlmServer::Reply::with_text(
      "<analysis>a</analysis>\n<summary>The user said hi.</summary>", 100));
  server.push(ScriptedLlmServer::Reply::with_text("second", 100));
  auto sink = std::make_shared<fakes::RecordingSink>();
  BootstrappedEngine built =
      build(mock_config(GetParam(), server.base_url()), home.workspace.path(), sink);
  AgentEngine& engine = built.engine;

  ASSERT_TRUE(base::testing::run_task(engine.run("hi", "m1")));
  ASSERT_TRUE(base::testing::run_task(engine.run("again", "m2")));
  auto bodies = server.request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(system_of(bodies[1], GetParam()), kSummarySystem);
  EXPECT_EQ(bodies[1]["max_tokens"], 20000);
  EXPECT_TRUE(tool_names_of(bodies[1], GetParam()).empty());
  ASSERT_FALSE(engine.messages.empty());
  const auto& marker = std::get<types::TextBlock>(engine.messages[0].content[0]).text;
  EXPECT_TRUE(marker.starts_with("[Conversation compacted]\n{\"trigger\":\"auto\",")) << marker;
  const auto& summary = std::get<types::TextBlock>(engine.messages[1].content[0]).text;
  EXPECT_NE(summary.find("Summary:\nThe user said hi."), std::string::npos) << summary;

  // From now on every reply reports a full context and every summary fails.
  engine.compact_state.last_input_tokens = 170000;
  for (int turn = 0; turn < 3; ++turn) {
    server.push(ScriptedLlmServer::Reply::refused(500, R"({"error":"down"})"));
    server.push(ScriptedLlmServer::Reply::with_text("reply", 170000));
  }
  server.push(ScriptedLlmServer::Reply::with_text("reply", 170000));
  for (int turn = 0; turn < 4; ++turn) {
    // Turns go on whatever the compaction does.
    ASSERT_TRUE(base::testing::run_task(engine.run("more", "m")));
  }
  int summaries = 0;
  for (const auto& body : server.request_bodies())
    if (system_of(body, GetParam()) == kSummarySystem) ++summaries;
  EXPECT_EQ(summaries, 1 + 3);  // the success, then three failures, no fourth
  auto infos = sink->with_prefix("info:");
  EXPECT_NE(std::find_if(infos.begin(), infos.end(),
                         [](const std::string& s) {
                           return s.starts_with(
                               "Autocompact: skipped (circuit breaker tripped "
                               "after 3 consecutive failures");
                         }),
            infos.end());
}

TEST_P(EngineAgainstService, HelpSendsNothing) {
  IsolatedHome home;
  ScriptedLlmServer server(GetParam());
  auto sink = std::make_shared<fakes::RecordingSink>();
  BootstrappedEngine built =
      build(mock_config(GetParam(), server.base_url()), home.workspace.path(), sink);
  auto result = base::testing::run_task(built.engine.run("/help", "m1"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(server.request_bodies().empty());
  EXPECT_EQ(sink->with_prefix("info:"),
            std::vector<std::string>{"Available commands:\n"
                                     "  /clear \xE2\x80\x94 Clear conversation history\n"
                                     "  /compact \xE2\x80\x94 Compress conversation context\n"
                                     "  /help \xE2\x80\x94 List available commands\n"
                                     "  /quit \xE2\x80\x94 Exit the REPL"});
}

INSTANTIATE_TEST_SUITE_P(BothFormats, EngineAgainstService,
                         ::testing::Values(ScriptedLlmServer::Format::OpenAi,
                                           ScriptedLlmServer::Format::Anthropic),
                         [](const auto& info) {
                           return info.param == ScriptedLlmServer::Format::OpenAi
                                      ? std::string("OpenAi")
                                      : std::string("Anthropic");
                         });

}  // namespace
}  // namespace quro::agent
