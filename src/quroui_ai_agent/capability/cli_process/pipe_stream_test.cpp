#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "base/json_rpc.h"
#include "base/testing.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;

// A JSON-RPC peer runs over a real child's pipes: the request reaches the
// child whole, its answer comes back, and the child's end of output ends
// the peer, failing what is still waiting.
TEST(PipeStream, CarriesJsonRpcToAChildAndSeesItsEnd) {
  // Answers the first line it reads with a response to id 1 that quotes
  // the line's method, then exits without answering the second.
  const char* script =
      "read line; m=$(printf '%s' \"$line\" | sed 's/.*\"method\":\"\\([^\"]*\\)\".*/\\1/'); "
      "printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"echo\":\"%s\"}}\\n' \"$m\"; "
      "read second";
  auto child = runtime::Builder::make("/bin/sh")
                   .args({"-c", script})
                   .stdin_mode(runtime::Stdio::Pipe)
                   .stdout_mode(runtime::Stdio::Pipe)
                   .stderr_mode(runtime::Stdio::Null)
                   .spawn();
  ASSERT_TRUE(child) << child.error().message();
  auto peer =
      base::JsonRpcPeer::create(std::make_unique<PipeReader>(std::move(*child->take_stdout())),
                                std::make_unique<PipeWriter>(std::move(*child->take_stdin())));
  auto task = [&]() -> base::Task<std::pair<std::expected<base::Json, base::RpcError>,
                                            std::expected<base::Json, base::RpcError>>> {
    asio::co_spawn(co_await asio::this_coro::executor, peer->run(), asio::detached);
    auto first = co_await peer->request("initialize", base::Json::object());
    auto second = co_await peer->request("session/new", base::Json::object());
    co_return std::pair{std::move(first), std::move(second)};
  };
  auto [first, second] = base::testing::run_task(task());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (base::Json{{"echo", "initialize"}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, base::kRpcInternalError);
  EXPECT_TRUE(peer->ended());
  auto status = base::testing::run_task(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quroui::ai_agent
