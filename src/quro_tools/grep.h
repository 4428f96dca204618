// The built-in tool "Grep": searches file contents with ripgrep (`rg`) and,
// when `rg` cannot be started, with the system's `grep`; at most 250 lines
// of their output come back.
//
// Both programs are looked up in the process's PATH at each call, so a
// PATH changed at run time takes effect on the next search. The pattern is
// always handed over in the option form (`--regexp=...`, `-e ...`), so a
// pattern beginning with a dash is searched for and never read as an
// option. Reading stops once 250 lines are in: the child's process group is
// killed then, and when the time limit passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "quro_tools/tool.h"

namespace quro::tools {

// The most output lines a search returns.
inline constexpr std::size_t kGrepMaxLines = 250;
// How long a search may run before its child is killed.
inline constexpr std::chrono::milliseconds kGrepTimeLimit{120000};

class GrepTool final : public Tool {
 public:
  explicit GrepTool(std::filesystem::path working_dir,
                    std::chrono::milliseconds time_limit = kGrepTimeLimit)
      : working_dir_(std::move(working_dir)), time_limit_(time_limit) {}

  std::string name() const override { return "Grep"; }
  std::string description() const override;
  base::Json input_schema() const override;
  bool is_concurrency_safe(const base::Json&) const override { return true; }
  base::Task<types::ToolResult> execute(base::Json input) const override;
  std::size_t max_result_size() const override { return 20000; }
  types::ToolCategory category() const override { return types::ToolCategory::Info; }
  std::string describe(const base::Json& input) const override;

 private:
  std::filesystem::path working_dir_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace quro::tools
