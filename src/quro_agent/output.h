// How the engine streams a turn's output to whoever runs it.
//
// Every call is awaited before the engine goes on, so a sink may hold the
// turn back (the backend's sink waits for room in its subscribers' queues
// and loses nothing). Texts are borrowed for the call only. A sink must not
// call back into the engine.
#pragma once

#include <string_view>

#include "base/task.h"

namespace quro::agent {

class OutputSink {
 public:
  virtual ~OutputSink() = default;

  // A chunk of the reply's visible text.
  virtual base::Task<void> emit_text_delta(std::string_view text, std::string_view msg_id) = 0;
  // A chunk of the reply's reasoning.
  virtual base::Task<void> emit_thinking(std::string_view text, std::string_view msg_id) = 0;
  // One tool call of the reply, its input as compact JSON text.
  virtual base::Task<void> emit_tool_call(std::string_view id, std::string_view name,
                                          std::string_view input_json) = 0;
  // The outcome of one tool call.
  virtual base::Task<void> emit_tool_result(std::string_view id, std::string_view name,
                                            bool is_error, std::string_view content) = 0;
  // A turn that is not a slash command begins.
  virtual base::Task<void> emit_stream_start(std::string_view msg_id) = 0;
  // Not called by the engine itself; there for callers that share a sink.
  virtual base::Task<void> emit_stream_end() = 0;
  virtual base::Task<void> emit_error(std::string_view text) = 0;
  virtual base::Task<void> emit_info(std::string_view text) = 0;
};

// Discards everything at once; holds no state. The sink of sub-agents and
// of the provider probe.
class NullSink final : public OutputSink {
 public:
  base::Task<void> emit_text_delta(std::string_view, std::string_view) override { co_return; }
  base::Task<void> emit_thinking(std::string_view, std::string_view) override { co_return; }
  base::Task<void> emit_tool_call(std::string_view, std::string_view, std::string_view) override {
    co_return;
  }
  base::Task<void> emit_tool_result(std::string_view, std::string_view, bool,
                                    std::string_view) override {
    co_return;
  }
  base::Task<void> emit_stream_start(std::string_view) override { co_return; }
  base::Task<void> emit_stream_end() override { co_return; }
  base::Task<void> emit_error(std::string_view) override { co_return; }
  base::Task<void> emit_info(std::string_view) override { co_return; }
};

}  // namespace quro::agent
