// The built-in tool "ExecCommand": runs one command line through a shell in
// the engine's working directory and answers with its exit code and both
// output streams.
//
// The shell runs as the leader of a process group of its own with standard
// input closed. At the time limit (the input's "timeout", default 120000 ms,
// at most 600000 ms) the whole group is killed and the call answers
// "Command timed out after {}ms"; a call that is dropped (its coroutine
// cancelled or destroyed) kills the group as well. Each output stream keeps
// its first and last 512 KiB; the bytes between are dropped and replaced by
// a line telling how many there were.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "quro_tools/tool.h"

namespace quro::tools {

inline constexpr std::uint64_t kExecDefaultTimeoutMs = 120000;
inline constexpr std::uint64_t kExecMaxTimeoutMs = 600000;
// Bytes kept from the start and from the end of each output stream.
inline constexpr std::size_t kExecKeptBytes = 512 * 1024;

// The time limit a call's input asks for: "timeout" when it is a
// non-negative JSON integer, cut to the maximum; else the default.
std::uint64_t exec_time_limit_ms(const base::Json& input);

class ExecCommandTool final : public Tool {
 public:
  explicit ExecCommandTool(std::filesystem::path working_dir)
      : working_dir_(std::move(working_dir)) {}

  std::string name() const override { return "ExecCommand"; }
  std::string description() const override;
  base::Json input_schema() const override;
  bool is_concurrency_safe(const base::Json&) const override { return false; }
  base::Task<types::ToolResult> execute(base::Json input) const override;
  types::ToolCategory category() const override { return types::ToolCategory::Exec; }
  std::string describe(const base::Json& input) const override;

 private:
  std::filesystem::path working_dir_;
};

}  // namespace quro::tools
