// Standing instructions from "AGENTS.md" files: the user's global file in
// the application configuration directory and the project files from the
// project boundary down to the working directory, with their include lines
// expanded, formatted as one section of the system prompt.
//
// An include line is a line that, trimmed, starts with "@" and holds no
// backtick; its path runs to the first "#" (the rest is a comment). "~/"
// paths start at the home directory, "/" paths are absolute, others are
// relative to the including file's directory. Only files ending in .md,
// .txt, .yml, .json, .yaml or .toml are included, each at most once per
// top-level file and at most five files deep; lines inside ``` fences are
// never includes. An include that cannot be honoured disappears.
//
// A project file may only include files inside its project: below its git
// root (the nearest directory above it with a ".git" entry), or below its
// own directory when there is none, compared after resolving links. The
// global file, which the user writes alone, may include any file.
//
// Everything here reads files and blocks; nothing fails: unreadable, empty
// or missing files are skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quro::agent {

struct AgentsMdFile {
  // As found, not canonicalised.
  std::filesystem::path path;
  // The text after include expansion.
  std::string content;
  // The file in the application configuration directory.
  bool is_global = false;

  friend bool operator==(const AgentsMdFile&, const AgentsMdFile&) = default;
};

// The file at `path` with its includes expanded; none when it cannot be
// read or holds only white space.
std::optional<AgentsMdFile> read_agents_md(const std::filesystem::path& path, bool is_global);

// `content` (a file in `base_dir`, `depth` includes below its top-level
// file) with its include lines replaced by the expanded text of the files
// they name, or dropped. `included` holds the canonical paths already
// included under the same top-level file and grows. With `allowed_root`,
// only files whose canonical path lies below it are included.
std::string expand_includes(
    std::string_view content, const std::filesystem::path& base_dir, std::uint32_t depth,
    std::set<std::filesystem::path>& included,
    const std::optional<std::filesystem::path>& allowed_root = std::nullopt);

// The global file (when there is one), then the project files from the one
// nearest the project boundary (git root, else the home directory) down to
// the one in `cwd`.
std::vector<AgentsMdFile> collect_agents_md(const std::filesystem::path& cwd);

// The "agents_md" section of the system prompt; empty without files.
std::string format_agents_md_section(const std::vector<AgentsMdFile>& files);

}  // namespace quro::agent
