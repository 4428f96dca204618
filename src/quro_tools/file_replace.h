// The file operations that Read, Write and Edit share: where a path given by
// the model points, reading a file with a size bound, and replacing a
// file's content without ever leaving it half-written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quro::tools {

// The largest file Read shows and Edit changes: 10 MiB. Both hold the whole
// file in memory, several times over while it is decoded, numbered or
// rewritten, and the model is handed at most 100000 bytes of a Read anyway;
// a larger file is better searched with Grep or cut with a command.
inline constexpr std::size_t kMaxToolFileBytes = 10 * 1024 * 1024;
// How much of a file the binary test looks at.
inline constexpr std::size_t kBinaryProbeBytes = 8192;

// `given` when it is absolute, else `working_dir` joined with it. The tools
// take relative paths from the engine's working directory, never from the
// process's current one.
std::string resolve_tool_path(const std::filesystem::path& working_dir, std::string_view given);

// A file read by `read_file_bytes`.
struct FileBytes {
  std::string bytes;
  // The file's size when it was opened.
  std::uint64_t file_size = 0;
  // False when the file held more than the bound: `bytes` then holds only
  // its first bytes (at most the probe length).
  bool complete = true;
};

// Reads the regular file or device behind `path`. A file above `max_bytes`
// (by its size when opened, or by what it turns out to hold while it is
// read) is not read whole: only its first `probe_bytes` are kept. Nothing
// waits: a pipe without a writer reads as empty. Fails with
// the operating system's error text ("No such file or directory (os error
// 2)"; a directory gives "Is a directory (os error 21)").
std::expected<FileBytes, std::string> read_file_bytes(const std::string& path,
                                                      std::size_t max_bytes,
                                                      std::size_t probe_bytes);

// How a successful replacement was done.
struct ReplaceOutcome {
  // Set when the new content could not be renamed into place and was
  // written straight into the file instead: the rename's error text.
  std::optional<std::string> rename_error;
};

// Replaces the content of the file `path` names with `content`.
//
// The content goes to a new temporary sibling (a random hidden name, created
// exclusively, so no existing file is ever opened or removed), is flushed
// to disk and then renamed over the file in one step: a reader sees the old
// content or the new, never a mix, and a failure leaves the old file as it
// was. A symbolic link at `path` stays a link; the file it leads to (also
// through a chain of links, also when it does not exist yet) is the one
// replaced. An existing file keeps its permission bits (and its owner and
// group where the process may set them); a new file gets 0666 less the
// process's creation mask. The parent directory must exist. A device, pipe
// or socket at the end of the path is written into as it is (without
// waiting for a reader), never replaced.
//
// When the rename fails (a file bind-mounted on its own, for instance) and
// `allow_direct_write` is set, the temporary file is removed and the content
// is written into the file in place, which does not protect the old content
// from a failure midway; otherwise the call fails with the rename's error.
// Errors are the operating system's texts.
std::expected<ReplaceOutcome, std::string> replace_file(const std::string& path,
                                                        std::string_view content,
                                                        bool allow_direct_write);

}  // namespace quro::tools
