// An agent's standard streams as the byte streams the JSON-RPC peer reads
// and writes: the ACP connection runs `base::JsonRpcPeer` over the pipes it
// took from the agent's process handle.
//
//   auto stdio = process->take_stdio();
//   auto peer = base::JsonRpcPeer::create(
//       std::make_unique<PipeReader>(std::move(stdio->stdout_pipe)),
//       std::make_unique<PipeWriter>(std::move(stdio->stdin_pipe)));
//
// Each adapter owns its pipe: dropping it closes that end (the agent sees
// end of file on its input, or EPIPE when it writes).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include "base/json_rpc.h"
#include "quroui_runtime/spawn.h"

namespace quroui::ai_agent {

// The agent's standard output, read by the peer.
class PipeReader final : public base::ByteReader {
 public:
  explicit PipeReader(runtime::ChildPipe pipe) : pipe_(std::move(pipe)) {}
  base::Task<std::expected<std::size_t, std::error_code>> read_some(
      std::span<char> buffer) override;

 private:
  runtime::ChildPipe pipe_;
};

// The agent's standard input, written by the peer.
class PipeWriter final : public base::ByteWriter {
 public:
  explicit PipeWriter(runtime::ChildPipe pipe) : pipe_(std::move(pipe)) {}
  base::Task<std::expected<void, std::error_code>> write_all(std::string_view bytes) override;
  std::size_t write_now(std::string_view bytes) override { return pipe_.write_now(bytes); }

 private:
  runtime::ChildPipe pipe_;
};

}  // namespace quroui::ai_agent
