// Opening a checked file for reading as one descriptor from the type and
// size test to the last byte read: the path is looked up once, beneath its
// root (beneath.h), and everything after that asks the descriptor, so a
// link or a different file swapped in after the check is never read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/task.h"
#include "quroui_file/beneath.h"
#include "quroui_file/sandbox.h"
#include "quroui_file/service.h"

namespace quroui::file {

// The most a file read whole into memory may hold (256 MiB; exactly this
// much is allowed).
inline constexpr std::uint64_t kMaxReadBytes = 268'435'456;

// The sandbox of one request: the allowed roots, followed by the request's
// workspace only when admit_workspace (sandbox.h) admits it.
struct RequestSandbox {
  Roots roots;
  std::optional<std::string> workspace;  // the admitted workspace
};
base::Task<RequestSandbox> request_sandbox(const FileServiceOptions& options,
                                           std::optional<std::string> workspace);

struct ReadableFile {
  UniqueFd fd;  // blocking, read position at the start
  std::uint64_t size = 0;
};

// Why a file could not be opened for reading. `error` is set for Missing,
// Open, Stat and Read; `size` for TooLarge.
struct ReadFailure {
  enum class Kind {
    Missing,     // no such file (any more)
    TooLarge,    // above kMaxReadBytes
    Directory,   // a directory
    NotRegular,  // a named pipe, socket or device: never read, it could block
    Open,        // the open failed otherwise
    Stat,        // the descriptor's metadata could not be read
    Read,        // reading failed
  };
  Kind kind;
  std::error_code error;
  std::uint64_t size = 0;
};

// Opens the canonical `resolved` (inside one of `roots`) for reading and
// checks it: a regular file of at most kMaxReadBytes. The size test comes
// before the type test. A named pipe is opened without waiting for a
// writer and is then refused.
std::expected<ReadableFile, ReadFailure> open_readable(const Roots& roots,
                                                       const std::filesystem::path& resolved);

// The BadRequest for a file refused for what it is rather than for a
// failure of the file system: too large ("file '{}' exceeds 256 MB limit
// ({} bytes)") or not a regular file ("path '{}' is not a regular file");
// nullopt for every other kind.
std::optional<FileError> refusal(const std::filesystem::path& resolved, const ReadFailure& failure);

// The file's whole content. A file that grew past kMaxReadBytes since it
// was opened is TooLarge.
std::expected<std::string, ReadFailure> read_whole(const ReadableFile& file);

}  // namespace quroui::file
