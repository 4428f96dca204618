#include "quroui_app/commands/background_prepare.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace pellixcore::commands {
namespace {

// Records the calls and fails at the step named by `fail_at`.
class RecordingPreparation : public IRuntimePreparation {
 public:
  explicit RecordingPreparation(std::string fail_at) : fail_at_(std::move(fail_at)) {}

  base::Task<std::expected<void, std::string>> ensure_node_runtime(
      const quroui::api_types::RuntimeStatusScope& scope) override {
    co_return step("node", scope);
  }
  base::Task<std::expected<void, std::string>> ensure_managed_acp_tool(
      const quroui::api_types::RuntimeStatusScope& scope, std::string_view tool_id) override {
    co_return step(std::string(tool_id), scope);
  }

  std::vector<std::string> calls;

 private:
  std::expected<void, std::string> step(const std::string& name,
                                        const quroui::api_types::RuntimeStatusScope& scope) {
    EXPECT_EQ(scope.kind, quroui::api_types::RuntimeStatusScopeKind::CustomAgent);
    EXPECT_EQ(scope.id, "startup");
    calls.push_back(name);
    if (name == fail_at_) return std::unexpected("Bad request: " + name + " failed");
    return {};
  }
  std::string fail_at_;
};

TEST(BackgroundPrepare, StepsInOrderAndTheFirstFailureEndsIt) {
  struct Case {
    const char* fail_at;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"", {"node", "codex-acp", "claude-agent-acp"}},
      {"node", {"node"}},
      {"codex-acp", {"node", "codex-acp"}},
      {"claude-agent-acp", {"node", "codex-acp", "claude-agent-acp"}},
  };
  for (const auto& c : cases) {
    auto prep = std::make_shared<RecordingPreparation>(c.fail_at);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, prepare_managed_runtime(prep), boost::asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(prep->calls, c.calls) << c.fail_at;
  }
}

}  // namespace
}  // namespace pellixcore::commands
