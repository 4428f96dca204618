#include "quroui_mcp/sync_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "quroui_mcp/routes.h"
#include "quroui_mcp/test_support.h"

namespace quroui::mcp {
namespace {

using base::Json;

// An agent whose answers the test sets; it notes when a detection starts
// and ends, and can take a while over it.
class ScriptedAgent final : public McpAgentAdapter {
 public:
  ScriptedAgent(McpSource source, McpResult<bool> installed,
                McpResult<std::vector<DetectedServer>> detected,
                std::shared_ptr<std::vector<std::string>> journal = nullptr,
                std::chrono::milliseconds delay = {})
      : source_(source),
        installed_(std::move(installed)),
        detected_(std::move(detected)),
        journal_(std::move(journal)),
        delay_(delay) {}

  McpSource source() const override { return source_; }
  base::Task<McpResult<bool>> is_installed() const override { co_return installed_; }
  base::Task<McpResult<std::vector<DetectedServer>>> detect_existing() const override {
    if (journal_) journal_->push_back("start");
    if (delay_.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (journal_) journal_->push_back("end");
    co_return detected_;
  }
  base::Task<McpResult<void>> install_server(std::string, McpServerTransport) const override {
    co_return McpResult<void>{};
  }
  base::Task<McpResult<void>> remove_server(std::string) const override {
    co_return McpResult<void>{};
  }

 private:
  McpSource source_;
  McpResult<bool> installed_;
  McpResult<std::vector<DetectedServer>> detected_;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::chrono::milliseconds delay_;
};

DetectedServer scripted_detected(std::string name, bool enabled,
                                 std::optional<std::string> status) {
  return DetectedServer{.name = std::move(name),
                        .status = std::move(status),
                        .transport = McpServerTransport(
                            api_types::McpSseTransport{.url = "https://h/sse", .headers = {}}),
                        .enabled = enabled};
}

TEST(McpDetectedToResponse, ImportabilityAndSkipReason) {
  struct Case {
    bool enabled;
    std::optional<std::string> status;
    bool importable;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {true, std::nullopt, true, std::nullopt},
      {true, "Failed to connect", true, std::nullopt},
      {false, "\u2717 Failed to connect", false, "Failed to connect"},
      {false, "Disabled", false, "Disabled"},
      {false, " \u2713 Connected ", true, std::nullopt},
      // Only the exact word counts once cleaned.
      {false, "connected", false, "connected"},
      {false, std::nullopt, false, std::nullopt},
      {false, " * ! ", false, ""},
  };
  for (const auto& c : cases) {
    auto entry = detected_to_response(scripted_detected("fs", c.enabled, c.status));
    EXPECT_EQ(entry.importable, c.importable) << c.status.value_or("<none>");
    EXPECT_EQ(entry.import_skip_reason, c.reason) << c.status.value_or("<none>");
  }
  // Every other field is fixed, the id built from the name alone.
  auto entry = detected_to_response(scripted_detected("fs", true, std::nullopt));
  EXPECT_EQ(base::write_json(entry),
            R"({"id":"detected_fs","name":"fs","enabled":false,)"
            R"("transport":{"type":"sse","url":"https://h/sse"},)"
            R"("last_test_status":"disconnected","builtin":false,"created_at":0,)"
            R"("updated_at":0,"importable":true})");
}

// A one-line command that the import would refuse is not offered; one it
// splits is; a note reaches the entry's description.
TEST(McpDetectedToResponse, AShownCommandTheImportCannotSplitIsNotImportable) {
  struct Case {
    std::string command;
    bool importable;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"node /x/s.mjs it's \"quoted\"", false, "Unterminated quoted command string"},
      {"npx -y 'pkg", false, "Unterminated quoted command string"},
      {"npx -y pkg", true, std::nullopt},
      {"/Applications/My App/bin/srv it's", true, std::nullopt},
  };
  for (const auto& c : cases) {
    DetectedServer server{
        .name = "s",
        .status = std::nullopt,
        .transport = McpServerTransport(api_types::McpStdioTransport{.command = c.command}),
        .enabled = true,
        .note = "kept"};
    auto entry = detected_to_response(std::move(server));
    EXPECT_EQ(entry.importable, c.importable) << c.command;
    EXPECT_EQ(entry.import_skip_reason, c.reason) << c.command;
    EXPECT_EQ(entry.description, "kept");
  }
}

class McpSyncServiceTest : public testing::CatalogueTest {
 protected:
  std::vector<api_types::DetectedMcpServerResponse> scan(AdapterList adapters) {
    McpSyncService service(repo(), std::move(adapters));
    return run(service.get_agent_configs());
  }
};

TEST_F(McpSyncServiceTest, ScanKeepsAdapterOrderAndLeavesOutFailures) {
  std::vector<DetectedServer> two = {scripted_detected("b", true, std::nullopt),
                                     scripted_detected("a", false, "Disabled")};
  AdapterList adapters = {
      std::make_shared<ScriptedAgent>(McpSource::Codex, true, two),
      std::make_shared<ScriptedAgent>(McpSource::Claude, false, std::vector<DetectedServer>{}),
      std::make_shared<ScriptedAgent>(McpSource::Gemini, std::unexpected(McpError::Json("x")),
                                      std::vector<DetectedServer>{}),
      std::make_shared<ScriptedAgent>(McpSource::Codebuddy, true,
                                      std::unexpected(McpError::AgentOperationFailed("boom"))),
      std::make_shared<ScriptedAgent>(McpSource::Opencode, true, std::vector<DetectedServer>{}),
      std::make_shared<QurouiAdapter>(repo()),
  };
  auto answer = scan(adapters);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0].source, McpSource::Codex);
  ASSERT_EQ(answer[0].servers.size(), 2u);
  EXPECT_EQ(answer[0].servers[0].name, "b");
  EXPECT_EQ(answer[0].servers[1].import_skip_reason, "Disabled");
  EXPECT_EQ(answer[1].source, McpSource::Opencode);
  EXPECT_TRUE(answer[1].servers.empty());
  EXPECT_EQ(answer[2].source, McpSource::Quroui);
  // Only the failed detection is logged; the failed install check is not.
  auto warnings = logs_.with_message("failed to detect existing MCP servers");
  ASSERT_EQ(warnings.size(), 1u) << logs_.all_text();
  EXPECT_EQ(warnings[0].target, "quroui_mcp::sync_service");
  EXPECT_EQ(warnings[0].level, "warning");
  EXPECT_EQ(warnings[0].fields,
            Json({{"agent", "CodeBuddy"}, {"error", "Agent operation failed: boom"}}));
}

TEST_F(McpSyncServiceTest, CatalogueEntriesAreListedEnabledAndABadRowDropsThem) {
  auto a = run(service().add_server(*base::read_json<api_types::CreateMcpServerRequest>(
      R"({"name":"a","transport":{"type":"http","url":"https://a/mcp"}})")));
  ASSERT_TRUE(a);
  ASSERT_TRUE(run(service().add_server(*base::read_json<api_types::CreateMcpServerRequest>(
      R"({"name":"b","transport":{"type":"stdio","command":"srv","args":["-v"]}})"))));
  auto answer = scan({std::make_shared<QurouiAdapter>(repo())});
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].servers.size(), 2u);
  // Added switched off, yet importable: the catalogue's own entries are.
  EXPECT_EQ(answer[0].servers[0].name, "a");
  EXPECT_TRUE(answer[0].servers[0].importable);
  EXPECT_EQ(answer[0].servers[1].transport, api_types::McpTransport(api_types::McpStdioTransport{
                                                .command = "srv", .args = {"-v"}}));

  exec("UPDATE mcp_servers SET transport_config = 'not json' WHERE name = 'b'");
  logs_.clear();
  EXPECT_TRUE(scan({std::make_shared<QurouiAdapter>(repo())}).empty());
  auto warnings = logs_.with_message("failed to detect existing MCP servers");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["agent"], "Quroui");
}

TEST_F(McpSyncServiceTest, SecondScanWaitsForTheFirst) {
  auto journal = std::make_shared<std::vector<std::string>>();
  AdapterList adapters = {std::make_shared<ScriptedAgent>(McpSource::Claude, true,
                                                          std::vector<DetectedServer>{}, journal,
                                                          std::chrono::milliseconds(50))};
  McpSyncService service(repo(), adapters);
  boost::asio::io_context io;
  int finished = 0;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> base::Task<void> {
          auto answer = co_await service.get_agent_configs();
          EXPECT_EQ(answer.size(), 1u);
          ++finished;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(*journal, (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST_F(McpSyncServiceTest, RouteAnswersTheScanAlways) {
  base::http::Router router = mcp_routes(router_state());
  base::http::Request req;
  req.method = "GET";
  req.target = req.path = "/api/mcp/agent-configs";
  auto response = run(router.handle(req));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"success":true,"data":[{"source":"quroui","servers":[]}]})");
  // A catalogue that cannot be read still answers 200, without its entry.
  close_database();
  response = run(router.handle(req));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, R"({"success":true,"data":[]})");
}

}  // namespace
}  // namespace quroui::mcp
