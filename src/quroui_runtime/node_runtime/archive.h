// Fetching the pinned Node.js release for this host from the official
// distribution site, checking it against its known SHA-256 digest and
// unpacking it into the managed Node runtime root, so that the installation
// can validate and activate it.
//
// Everything on disk happens under one root directory chosen by the caller
// (the managed Node runtime root, held under the install lock):
//
//   <root>/<directory_name>.download   the archive while it is fetched and
//                                      checked; removed after extraction
//   <root>/<directory_name>/           what the archive unpacks to (its one
//                                      top directory); removed before every
//                                      attempt
//
// An archive is never unpacked unless its digest matched: a download source
// without a digest is refused before anything is fetched.
//
// Log events use the target "quroui_runtime::node_runtime::managed".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/task.h"
#include "quroui_runtime/node_runtime/types.h"

namespace quroui::runtime::node_runtime {

// The only Node.js version the system downloads.
inline constexpr std::string_view kManagedNodeVersion = "24.11.0";

// The Node.js release of one host: its platform tag and the extension of its
// release archive, which selects the extractor ("tar.gz" or "zip").
struct PlatformSpec {
  std::string_view platform;
  std::string_view archive_extension;

  // "node-v24.11.0-<platform>": the archive's top directory, the directory
  // that extraction creates under the root, and the stem of the download file.
  std::string directory_name() const;

  // https://nodejs.org/dist/v24.11.0/<directory_name>.<archive_extension>
  std::string official_download_url() const;

  friend bool operator==(const PlatformSpec&, const PlatformSpec&) = default;
};

// The release of the host this binary was built for. Only x86_64 Linux
// ("linux-x64", "tar.gz") is supported; any other host gets the error of
// platform_spec_for.
std::expected<PlatformSpec, NodeRuntimeError> platform_spec();

// The release for Node's operating-system and architecture tags ("linux",
// "x64"), or "unsupported platform for managed Node runtime: <os>-<arch>"
// (classified unsupported_platform) for every pair but linux/x64.
std::expected<PlatformSpec, NodeRuntimeError> platform_spec_for(std::string_view os,
                                                                std::string_view arch);

// Where one attempt downloads from. `sha256` is the expected digest as 64
// hexadecimal characters; an empty one means "unknown", and such a source is
// refused rather than unpacked unverified. `label` is logged as `source`.
struct ManagedNodeDownloadSource {
  std::string url;
  std::string sha256;
  std::string_view label;

  // The official archive of `platform` with its published digest
  // (SHASUMS256.txt of the release); label "nodejs.org". A platform whose
  // digest is not pinned here gets an empty digest.
  static ManagedNodeDownloadSource official(const PlatformSpec& platform);
};

// The environment variables that replace the official source, for tests and
// private mirrors. They are honoured only when BOTH are set and not empty;
// one alone is ignored, so a mirror URL can never be used without the digest
// that vouches for what it serves.
inline constexpr std::string_view kNodeDownloadUrlEnv = "QUROUI_NODE_DOWNLOAD_URL";
inline constexpr std::string_view kNodeDownloadSha256Env = "QUROUI_NODE_DOWNLOAD_SHA256";

// The source of the next attempt: the environment's URL and digest (label
// "QUROUI_NODE_DOWNLOAD_URL") when both variables are set, otherwise
// ManagedNodeDownloadSource::official(platform). Read at each call.
ManagedNodeDownloadSource selected_download_source(const PlatformSpec& platform);

// <root>/<directory_name>.download (the archive extension is not part of it).
std::filesystem::path archive_download_path(const std::filesystem::path& root,
                                            const PlatformSpec& platform);

// "downloading managed Node runtime from <url> (<d>MB / <t>MB)", or without
// " / <t>MB" when the total is absent or 0; <d> and <t> are whole MiB,
// truncated.
std::string download_progress_message(std::string_view url, std::uint64_t downloaded,
                                      std::optional<std::uint64_t> total);

// Decides which body chunks of a download are reported: the first one, and
// each one that reaches or crosses the next 5 MiB boundary. A chunk that
// crosses several boundaries gives one report, and the next report waits for
// the first boundary above the new count.
class DownloadProgressThrottle {
 public:
  static constexpr std::uint64_t kStep = 5ull * 1024 * 1024;

  // Adds a chunk of `size` bytes; true when it is to be reported.
  bool add(std::uint64_t size);
  // Bytes added so far.
  std::uint64_t downloaded() const { return downloaded_; }

 private:
  std::uint64_t downloaded_ = 0;
  std::uint64_t next_boundary_ = kStep;
};

// "<context> timed out after <seconds>s for <url>".
NodeRuntimeError timeout_error(std::string_view context, std::string_view url,
                               std::uint64_t seconds);

// The message of a failed request or body read:
//   the client timed out       "<context> timed out after 600s for <url>"
//                              (600 s being the production overall limit)
//   no connection was made     "<context> connect failed for <url>: <error>"
//   anything else              "<context> failed for <url>: <error>"
// <error> is the client's own description. An answer with status 400..599
// is no client error; the attempt words it "download archive returned HTTP
// <status> for <url>". A stalled body is timeout_error with the chunk limit.
NodeRuntimeError request_error(std::string_view context, std::string_view url,
                               const base::http::ClientError& error);

// Checks that the SHA-256 digest of the file at `path` is `expected`
// (ASCII case ignored; a text of another length never matches). Fails with
// "managed node archive checksum mismatch for <path>: expected <expected>,
// got <actual>" (<actual> in lowercase), or with the I/O error's text when
// the file cannot be read.
std::expected<void, NodeRuntimeError> verify_archive_checksum(const std::filesystem::path& path,
                                                              std::string_view expected);

// Unpacks a gzip-compressed tar archive into `destination`, which must exist.
// Every entry must lie inside `top_directory` (a single path component, the
// archive's own top directory), and so must the targets of its hard links
// and symbolic links; nothing is ever written outside
// `destination/top_directory`, and an entry that would be written through a
// symbolic link is refused. Permission bits come from the entries masked to
// 0777 (owners are not restored), modification times from the entries;
// existing files are replaced. Fails with "extract tar.gz failed: <reason>"
// at the first entry that is refused or cannot be written (those before it
// stay on disk), or with the I/O error's text when the archive cannot be
// opened.
std::expected<void, NodeRuntimeError> extract_tar_gz(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination,
                                                     std::string_view top_directory);

// The same for a ZIP archive, with two differences: an entry whose name is
// absolute or climbs out with ".." is skipped without error, and the
// failures read "open zip failed: <reason>" (the archive cannot be read at
// all) or "read zip entry failed: <reason>" (an entry, including one outside
// `top_directory`). Unix modes stored in the entries are applied.
std::expected<void, NodeRuntimeError> extract_zip(const std::filesystem::path& archive,
                                                  const std::filesystem::path& destination,
                                                  std::string_view top_directory);

// Joins a failure and the failure of its retry: "<first>; retry failed:
// <second>", reported as one failed step whose kind and status are those of
// classify_error on `second` alone.
NodeRuntimeError combined_retry_error(NodeRuntimeError first, NodeRuntimeError second,
                                      const NodeRuntimeProgressReporter& reporter);

// Time limits of one attempt. The defaults are the production ones; tests
// shorten them.
struct ArchiveDownloadLimits {
  // To establish the connection.
  std::chrono::seconds connect_timeout{20};
  // For the whole exchange, body included.
  std::chrono::seconds request_timeout{600};
  // Between two body chunks (the timer restarts for every chunk).
  std::chrono::seconds chunk_timeout{30};
};

// The client of one attempt: User-Agent "qurocore/0.1.31", the limits'
// connect and overall time-outs, and otherwise the client's defaults (at most
// 10 redirects, system proxies, TLS verified against the system's trust
// store). Fails with "build http client: <reason>".
std::expected<base::http::Client, NodeRuntimeError> build_http_client(
    const ArchiveDownloadLimits& limits = {});

// Streams the body of `response` into the file at `path` (created or
// truncated, mode 0666 before the umask; a symbolic link there is refused),
// waiting at most `chunk_timeout` for each chunk. Reports the downloading
// step download_progress_message(url, ...) for the first chunk and at every
// 5 MiB boundary crossed. Fails with "read archive body timed out after
// <chunk_timeout>s for <url>" on a stall, request_error("read archive body",
// ...) when the transfer fails, or the I/O error's text.
base::Task<std::expected<void, NodeRuntimeError>> stream_archive_to_file(
    base::http::Response response, std::filesystem::path path, std::string url,
    const NodeRuntimeProgressReporter& reporter,
    std::chrono::seconds chunk_timeout = std::chrono::seconds(30));

// One attempt: removes what an earlier attempt left (without following
// symbolic links; failures ignored), downloads the archive of
// selected_download_source into archive_download_path, verifies its digest,
// unpacks it into `root` and removes the download file. Reports, in order:
//   downloading  "downloading managed Node runtime from <url>"
//   downloading  download_progress_message(...) for the first chunk and at
//                every 5 MiB boundary crossed
//   validating   "verifying managed Node artifact checksum"
//   extracting   "extracting managed Node runtime into <root>"
// and logs INFO "managed node runtime download source selected" (version,
// platform, source, url). Failures besides those of the steps above:
//   source without a digest  "refusing to download managed node archive
//                            without a checksum: <url>" (before any request)
//   status 400..599          "download archive returned HTTP <status> for <url>"
//   extension neither "tar.gz" nor "zip"
//                            "unsupported archive extension: <extension>"
//                            (after the download and the extracting report)
// A failure is returned unreported; what it left behind is removed by the
// next attempt. `root` must exist.
base::Task<std::expected<void, NodeRuntimeError>> install_archive(
    std::filesystem::path root, PlatformSpec platform, const NodeRuntimeProgressReporter& reporter,
    ArchiveDownloadLimits limits = {});

// install_archive, tried twice in a row. After a first failure it logs WARN
// "managed node runtime install attempt failed; retrying" (attempt,
// max_attempts, error, root) and tries again; a second failure is reported
// as the failed step (install_error) and returned. The first error is
// neither reported nor part of the result.
base::Task<std::expected<void, NodeRuntimeError>> install_archive_with_retry(
    std::filesystem::path root, PlatformSpec platform, const NodeRuntimeProgressReporter& reporter,
    ArchiveDownloadLimits limits = {});

}  // namespace quroui::runtime::node_runtime
