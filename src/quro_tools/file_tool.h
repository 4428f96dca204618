// What the built-in file tools Read, Write and Edit have in common: their
// identity (name, category, limits, the "{prefix}{file_path}" summary), the
// engine's working directory that relative paths are taken from, the
// optional handle to the shared file cache, and running each call on the
// blocking pool, since every call waits on file I/O.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quro_tools/file_cache.h"
#include "quro_tools/tool.h"

namespace quro::tools {

struct FileToolIdentity {
  std::string_view name;
  types::ToolCategory category;
  bool concurrency_safe;
  std::size_t max_result_size;
  // The summary is this followed by the input's "file_path" when it is a
  // string, else by "unknown".
  std::string_view summary_prefix;
};

class FileTool : public Tool {
 public:
  // `cache` is null when the file cache is off.
  FileTool(FileToolIdentity identity, std::filesystem::path working_dir,
           std::shared_ptr<FileStateCache> cache)
      : identity_(identity), working_dir_(std::move(working_dir)), cache_(std::move(cache)) {}

  std::string name() const final { return std::string(identity_.name); }
  bool is_concurrency_safe(const base::Json&) const final { return identity_.concurrency_safe; }
  std::size_t max_result_size() const final { return identity_.max_result_size; }
  types::ToolCategory category() const final { return identity_.category; }
  std::string describe(const base::Json& input) const final;

  // Runs `run` on the blocking pool.
  base::Task<types::ToolResult> execute(base::Json input) const final;

  // The call itself; blocks on file I/O.
  virtual types::ToolResult run(const base::Json& input) const = 0;

 protected:
  // `given` when absolute, else taken from the working directory.
  std::string resolve(std::string_view given) const;
  FileStateCache* cache() const { return cache_.get(); }

 private:
  FileToolIdentity identity_;
  std::filesystem::path working_dir_;
  std::shared_ptr<FileStateCache> cache_;
};

}  // namespace quro::tools
