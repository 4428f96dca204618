// Test support: an output sink that records every call as one line, in
// order ("text:<t>", "thinking:<t>", "tool_call:<id>:<name>:<input>",
// "tool_result:<id>:<name>:<error|ok>:<content>", "stream_start:<msg_id>",
// "stream_end", "error:<t>", "info:<t>"). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quro_agent/output.h"

namespace quro::agent::fakes {

class RecordingSink final : public OutputSink {
 public:
  base::Task<void> emit_text_delta(std::string_view text, std::string_view) override {
    add("text:", text);
    co_return;
  }
  base::Task<void> emit_thinking(std::string_view text, std::string_view) override {
    add("thinking:", text);
    co_return;
  }
  base::Task<void> emit_tool_call(std::string_view id, std::string_view name,
                                  std::string_view input) override {
    add("tool_call:", std::string(id) + ":" + std::string(name) + ":" + std::string(input));
    co_return;
  }
  base::Task<void> emit_tool_result(std::string_view id, std::string_view name, bool is_error,
                                    std::string_view content) override {
    add("tool_result:", std::string(id) + ":" + std::string(name) + ":" +
                            (is_error ? "error:" : "ok:") + std::string(content));
    co_return;
  }
  base::Task<void> emit_stream_start(std::string_view msg_id) override {
    add("stream_start:", msg_id);
    co_return;
  }
  base::Task<void> emit_stream_end() override {
    add("stream_end", "");
    co_return;
  }
  base::Task<void> emit_error(std::string_view text) override {
    add("error:", text);
    co_return;
  }
  base::Task<void> emit_info(std::string_view text) override {
    add("info:", text);
    co_return;
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that start with `prefix`, without it.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    return out;
  }

 private:
  void add(std::string_view kind, std::string_view text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(kind) + std::string(text));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quro::agent::fakes
