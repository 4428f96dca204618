#include "quroui_runtime/node_runtime/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "base/blocking.h"
#include "base/hex.h"
#include "base/logging.h"
#include "quroui_runtime/scoped_fd.h"

namespace quroui::runtime::node_runtime {

namespace fs = std::filesystem;
using api_types::RuntimeStatusPhase;

// Names at file scope are unique within the component (unity builds).
namespace archive_internal {

constexpr std::string_view kManagedTarget = "quroui_runtime::node_runtime::managed";
constexpr std::string_view kOfficialHost = "nodejs.org";
constexpr std::string_view kRuntimeUserAgent = "qurocore/0.1.31";

// Published digests of the pinned release archives (SHASUMS256.txt of
// v24.11.0), by platform tag.
struct PinnedDigest {
  std::string_view platform;
  std::string_view sha256;
};
constexpr std::array kPinnedDigests = {
    PinnedDigest{"linux-x64", "b3c071cdf47aab867c3b2aa287257df12ec5d7c962bf922b32fd33226c4295fd"},
};

std::string lowercase_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

struct ReadArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<struct archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<struct archive, WriteArchiveFree>;

std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The components of an entry name, with "" and "." dropped; nothing when the
// name is absolute or has a ".." component.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Where a symbolic link stored at `link_parts` (its own components) with
// target text `target` ends, resolved by name only; nothing when the target
// is absolute or climbs above the archive's top level.
std::optional<std::vector<std::string>> resolve_link_target(
    const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return std::nullopt;
  std::vector<std::string> resolved(link_parts.begin(), link_parts.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (resolved.empty()) return std::nullopt;
      resolved.pop_back();
    } else if (!part.empty() && part != ".") {
      resolved.emplace_back(part);
    }
    start = end + 1;
  }
  return resolved;
}

bool inside_top(const std::vector<std::string>& parts, std::string_view top_directory) {
  return !parts.empty() && parts.front() == top_directory;
}

// How an extraction words its failures and treats unsafe names.
struct ExtractStyle {
  bool zip = false;

  NodeRuntimeError open_failed(std::string reason) const {
    return NodeRuntimeError(zip ? fmt::format("open zip failed: {}", reason)
                                : fmt::format("extract tar.gz failed: {}", reason));
  }
  NodeRuntimeError entry_failed(std::string reason) const {
    return NodeRuntimeError(zip ? fmt::format("read zip entry failed: {}", reason)
                                : fmt::format("extract tar.gz failed: {}", reason));
  }
};

// What to do with one entry after its names were checked.
enum class EntryVerdict { Write, Skip };

// Checks an entry's name and link target against the top directory and
// rewrites them to absolute paths under `destination`. Absolute and ".."
// names are checked here because the rewritten names are absolute, which
// keeps libarchive's own check for them from applying.
std::expected<EntryVerdict, NodeRuntimeError> confine_entry(struct archive_entry* entry,
                                                            const fs::path& destination,
                                                            std::string_view top_directory,
                                                            const ExtractStyle& style) {
  const char* raw_name = archive_entry_pathname(entry);
  std::string name = raw_name != nullptr ? raw_name : "";
  auto parts = safe_components(name);
  if (!parts) {
    if (style.zip) return EntryVerdict::Skip;
    return std::unexpected(style.entry_failed(
        fmt::format("archive entry {} escapes the destination directory", name)));
  }
  if (!inside_top(*parts, top_directory)) {
    return std::unexpected(
        style.entry_failed(fmt::format("archive entry {} lies outside {}", name, top_directory)));
  }
  if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
    auto target = safe_components(hardlink);
    if (!target || !inside_top(*target, top_directory)) {
      return std::unexpected(style.entry_failed(
          fmt::format("archive entry {} links to {} outside {}", name, hardlink, top_directory)));
    }
    archive_entry_copy_hardlink(entry, (destination / join_components(*target)).c_str());
  }
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* symlink = archive_entry_symlink(entry);
    std::string target_text = symlink != nullptr ? symlink : "";
    auto target = resolve_link_target(*parts, target_text);
    if (!target || !inside_top(*target, top_directory)) {
      return std::unexpected(style.entry_failed(fmt::format(
          "archive entry {} links to {} outside {}", name, target_text, top_directory)));
    }
  }
  archive_entry_copy_pathname(entry, (destination / join_components(*parts)).c_str());
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return EntryVerdict::Write;
}

std::expected<void, NodeRuntimeError> copy_entry_data(struct archive* in, struct archive* out,
                                                      const ExtractStyle& style) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return std::unexpected(style.entry_failed(archive_text(in)));
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN) {
      return std::unexpected(style.entry_failed(archive_text(out)));
    }
  }
}

std::expected<void, NodeRuntimeError> extract_archive(const fs::path& archive_path,
                                                      const fs::path& destination,
                                                      std::string_view top_directory,
                                                      const ExtractStyle& style) {
  ScopedFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(NodeRuntimeError::io_system(last_os_error()));
  // The canonical destination holds no symbolic link, so the check below
  // for links on the way to an entry only finds links that the archive
  // itself (or someone racing it) put inside the destination.
  std::error_code ec;
  fs::path root = fs::canonical(destination, ec);
  if (ec) return std::unexpected(NodeRuntimeError::io_system(ec));

  ReadArchive in(archive_read_new());
  WriteArchive out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(style.open_failed("out of memory"));
  if (style.zip) {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  // No ARCHIVE_EXTRACT_OWNER: files belong to whoever runs the backend.
  // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS cannot be set, since every name
  // handed over is absolute (libarchive has no "extract into this directory"
  // call, and changing the process's working directory is no option with
  // other threads running); confine_entry refuses the archive's own
  // absolute names instead.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(in.get(), fd.get(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(style.open_failed(archive_text(in.get())));
  }

  bool first = true;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return std::unexpected(first ? style.open_failed(archive_text(in.get()))
                                   : style.entry_failed(archive_text(in.get())));
    }
    first = false;
    auto verdict = confine_entry(entry, root, top_directory, style);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict == EntryVerdict::Skip) continue;
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(style.entry_failed(archive_text(out.get())));
    }
    // Sizes are unknown up front for some ZIP entries, so the data is read
    // to its end whatever the header says; entries without data end at once.
    if (auto copied = copy_entry_data(in.get(), out.get(), style); !copied) return copied;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(style.entry_failed(archive_text(out.get())));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return std::unexpected(style.entry_failed(archive_text(out.get())));
  }
  return {};
}

// The lowercase hexadecimal SHA-256 digest of the file, read in blocks.
std::expected<std::string, NodeRuntimeError> sha256_file_hex(const fs::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(NodeRuntimeError::io_system(last_os_error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(NodeRuntimeError("SHA-256 digest unavailable"));
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NodeRuntimeError::io_system(last_os_error()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest.data(), &length) != 1) {
    return std::unexpected(NodeRuntimeError("SHA-256 digest unavailable"));
  }
  return base::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

// Removes `path` and everything below it without following symbolic links
// (a link is removed, not what it points to); failures are ignored, as a
// leftover only costs the next attempt.
void remove_leftover(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace archive_internal

using namespace archive_internal;

std::string PlatformSpec::directory_name() const {
  return fmt::format("node-v{}-{}", kManagedNodeVersion, platform);
}

std::string PlatformSpec::official_download_url() const {
  return fmt::format("https://{}/dist/v{}/{}.{}", kOfficialHost, kManagedNodeVersion,
                     directory_name(), archive_extension);
}

std::expected<PlatformSpec, NodeRuntimeError> platform_spec_for(std::string_view os,
                                                                std::string_view arch) {
  if (os == "linux" && arch == "x64") return PlatformSpec{"linux-x64", "tar.gz"};
  return std::unexpected(NodeRuntimeError(
      fmt::format("unsupported platform for managed Node runtime: {}-{}", os, arch)));
}

std::expected<PlatformSpec, NodeRuntimeError> platform_spec() {
  // Node's tags for the host this binary was built for.
#if defined(__linux__) && defined(__x86_64__)
  return platform_spec_for("linux", "x64");
#elif defined(__linux__) && defined(__aarch64__)
  return platform_spec_for("linux", "arm64");
#elif defined(__APPLE__) && defined(__aarch64__)
  return platform_spec_for("darwin", "arm64");
#elif defined(__APPLE__) && defined(__x86_64__)
  return platform_spec_for("darwin", "x64");
#else
  return platform_spec_for("unknown", "unknown");
#endif
}

ManagedNodeDownloadSource ManagedNodeDownloadSource::official(const PlatformSpec& platform) {
  ManagedNodeDownloadSource source{platform.official_download_url(), "", kOfficialHost};
  for (const auto& pinned : kPinnedDigests) {
    if (pinned.platform == platform.platform) source.sha256 = pinned.sha256;
  }
  return source;
}

ManagedNodeDownloadSource selected_download_source(const PlatformSpec& platform) {
  const char* url = std::getenv(std::string(kNodeDownloadUrlEnv).c_str());
  const char* sha256 = std::getenv(std::string(kNodeDownloadSha256Env).c_str());
  if (url != nullptr && *url != '\0' && sha256 != nullptr && *sha256 != '\0') {
    return ManagedNodeDownloadSource{url, sha256, kNodeDownloadUrlEnv};
  }
  return ManagedNodeDownloadSource::official(platform);
}

fs::path archive_download_path(const fs::path& root, const PlatformSpec& platform) {
  return root / fmt::format("{}.download", platform.directory_name());
}

std::string download_progress_message(std::string_view url, std::uint64_t downloaded,
                                      std::optional<std::uint64_t> total) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (total && *total != 0) {
    return fmt::format("downloading managed Node runtime from {} ({}MB / {}MB)", url,
                       downloaded / kMiB, *total / kMiB);
  }
  return fmt::format("downloading managed Node runtime from {} ({}MB)", url, downloaded / kMiB);
}

bool DownloadProgressThrottle::add(std::uint64_t size) {
  bool first = downloaded_ == 0;
  downloaded_ += size;
  bool crossed = downloaded_ >= next_boundary_;
  while (downloaded_ >= next_boundary_) next_boundary_ += kStep;
  return first || crossed;
}

NodeRuntimeError timeout_error(std::string_view context, std::string_view url,
                               std::uint64_t seconds) {
  return NodeRuntimeError(fmt::format("{} timed out after {}s for {}", context, seconds, url));
}

std::expected<void, NodeRuntimeError> verify_archive_checksum(const fs::path& path,
                                                              std::string_view expected) {
  auto actual = sha256_file_hex(path);
  if (!actual) return std::unexpected(actual.error());
  if (expected.size() == actual->size() && lowercase_ascii(expected) == *actual) return {};
  return std::unexpected(NodeRuntimeError(
      fmt::format("managed node archive checksum mismatch for {}: expected {}, got {}",
                  path.string(), expected, *actual)));
}

std::expected<void, NodeRuntimeError> extract_tar_gz(const fs::path& archive,
                                                     const fs::path& destination,
                                                     std::string_view top_directory) {
  return extract_archive(archive, destination, top_directory, ExtractStyle{.zip = false});
}

std::expected<void, NodeRuntimeError> extract_zip(const fs::path& archive,
                                                  const fs::path& destination,
                                                  std::string_view top_directory) {
  return extract_archive(archive, destination, top_directory, ExtractStyle{.zip = true});
}

NodeRuntimeError combined_retry_error(NodeRuntimeError first, NodeRuntimeError second,
                                      const NodeRuntimeProgressReporter& reporter) {
  auto classification = classify_error(second);
  NodeRuntimeError joined(fmt::format("{}; retry failed: {}", first.message(), second.message()));
  emit_progress(reporter, NodeRuntimeProgress{.message = joined.message(),
                                              .status_code = classification.status_code,
                                              .phase = RuntimeStatusPhase::Failed,
                                              .failure_kind = classification.kind});
  return joined;
}

namespace archive_internal {

// Writes all of `data` to `fd`.
std::optional<std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

NodeRuntimeProgress step(RuntimeStatusPhase phase, std::string message) {
  return NodeRuntimeProgress{.message = std::move(message), .phase = phase};
}

}  // namespace archive_internal

NodeRuntimeError request_error(std::string_view context, std::string_view url,
                               const base::http::ClientError& error) {
  using Kind = base::http::ClientError::Kind;
  switch (error.kind) {
    case Kind::Timeout:
      return NodeRuntimeError(fmt::format("{} timed out after 600s for {}", context, url));
    case Kind::Connect:
      return NodeRuntimeError(
          fmt::format("{} connect failed for {}: {}", context, url, error.message));
    case Kind::Stalled:
    case Kind::Idle:
    case Kind::Cancelled:
    case Kind::Other:
      break;
  }
  return NodeRuntimeError(fmt::format("{} failed for {}: {}", context, url, error.message));
}

std::expected<base::http::Client, NodeRuntimeError> build_http_client(
    const ArchiveDownloadLimits& limits) {
  auto client = base::http::Client::create({.user_agent = std::string(kRuntimeUserAgent),
                                            .connect_timeout = limits.connect_timeout,
                                            .request_timeout = limits.request_timeout});
  if (!client) {
    return std::unexpected(NodeRuntimeError(fmt::format("build http client: {}", client.error())));
  }
  return std::move(*client);
}

base::Task<std::expected<void, NodeRuntimeError>> stream_archive_to_file(
    base::http::Response response, fs::path path, std::string url,
    const NodeRuntimeProgressReporter& reporter, std::chrono::seconds chunk_timeout) {
  // O_NOFOLLOW: a link planted at the download path is refused rather than
  // written through.
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) co_return std::unexpected(NodeRuntimeError::io_system(last_os_error()));
  const std::optional<std::uint64_t> total = response.content_length();
  DownloadProgressThrottle throttle;
  for (;;) {
    auto chunk = co_await response.next_chunk(chunk_timeout);
    if (!chunk) {
      if (chunk.error().kind == base::http::ClientError::Kind::Stalled) {
        co_return std::unexpected(timeout_error("read archive body", url,
                                                static_cast<std::uint64_t>(chunk_timeout.count())));
      }
      co_return std::unexpected(request_error("read archive body", url, chunk.error()));
    }
    if (!*chunk) break;
    if (auto failed = write_all(fd.get(), **chunk)) {
      co_return std::unexpected(NodeRuntimeError::io_system(*failed));
    }
    if (throttle.add((*chunk)->size())) {
      emit_progress(reporter, step(RuntimeStatusPhase::Downloading,
                                   download_progress_message(url, throttle.downloaded(), total)));
    }
  }
  if (auto failed = fd.close()) co_return std::unexpected(NodeRuntimeError::io_system(*failed));
  co_return std::expected<void, NodeRuntimeError>{};
}

base::Task<std::expected<void, NodeRuntimeError>> install_archive(
    fs::path root, PlatformSpec platform, const NodeRuntimeProgressReporter& reporter,
    ArchiveDownloadLimits limits) {
  auto client = build_http_client(limits);
  if (!client) co_return std::unexpected(client.error());
  ManagedNodeDownloadSource source = selected_download_source(platform);
  const std::string url = source.url;
  // Only a digest known in advance proves that the archive is the release
  // it claims to be; without one nothing is fetched at all.
  if (source.sha256.empty()) {
    co_return std::unexpected(NodeRuntimeError(
        fmt::format("refusing to download managed node archive without a checksum: {}", url)));
  }
  const std::string top_directory = platform.directory_name();
  const fs::path install_dir = root / top_directory;
  const fs::path download = archive_download_path(root, platform);
  remove_leftover(install_dir);
  remove_leftover(download);

  emit_progress(reporter, step(RuntimeStatusPhase::Downloading,
                               fmt::format("downloading managed Node runtime from {}", url)));
  base::log::info(kManagedTarget, "managed node runtime download source selected",
                  {{"version", kManagedNodeVersion},
                   {"platform", platform.platform},
                   {"source", source.label},
                   {"url", url}});
  // A named request: GCC 12 destroys owning temporaries inside co_await twice.
  base::http::ClientRequest request{.url = url};
  auto response = co_await client->send(std::move(request));
  if (!response)
    co_return std::unexpected(request_error("download archive", url, response.error()));
  if (response->status() >= 400 && response->status() <= 599) {
    co_return std::unexpected(NodeRuntimeError(
        fmt::format("download archive returned HTTP {} for {}", response->status(), url)));
  }
  if (auto streamed = co_await stream_archive_to_file(std::move(*response), download, url, reporter,
                                                      limits.chunk_timeout);
      !streamed) {
    co_return streamed;
  }

  emit_progress(reporter,
                step(RuntimeStatusPhase::Validating, "verifying managed Node artifact checksum"));
  std::function<std::expected<void, NodeRuntimeError>()> verify = [&] {
    return verify_archive_checksum(download, source.sha256);
  };
  if (auto verified = co_await base::run_blocking_for(std::move(verify)); !verified) {
    co_return verified;
  }

  emit_progress(reporter,
                step(RuntimeStatusPhase::Extracting,
                     fmt::format("extracting managed Node runtime into {}", root.string())));
  std::function<std::expected<void, NodeRuntimeError>()> extract;
  if (platform.archive_extension == "tar.gz") {
    extract = [&] { return extract_tar_gz(download, root, top_directory); };
  } else if (platform.archive_extension == "zip") {
    extract = [&] { return extract_zip(download, root, top_directory); };
  } else {
    co_return std::unexpected(NodeRuntimeError(
        fmt::format("unsupported archive extension: {}", platform.archive_extension)));
  }
  if (auto extracted = co_await base::run_blocking_for(std::move(extract)); !extracted) {
    co_return extracted;
  }
  std::error_code ignored;
  fs::remove(download, ignored);
  co_return std::expected<void, NodeRuntimeError>{};
}

base::Task<std::expected<void, NodeRuntimeError>> install_archive_with_retry(
    fs::path root, PlatformSpec platform, const NodeRuntimeProgressReporter& reporter,
    ArchiveDownloadLimits limits) {
  constexpr int kMaxAttempts = 2;
  auto first = co_await install_archive(root, platform, reporter, limits);
  if (first) co_return first;
  // An abandoned installation (shutdown, a client gone) is not retried: the
  // failure of its first attempt is only the cancellation showing through.
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return first;
  base::log::warn(kManagedTarget, "managed node runtime install attempt failed; retrying",
                  {{"attempt", 1},
                   {"max_attempts", kMaxAttempts},
                   {"error", first.error().message()},
                   {"root", root.string()}});
  auto second = co_await install_archive(root, platform, reporter, limits);
  if (second) co_return second;
  co_return std::unexpected(install_error(std::move(second.error()), reporter));
}
}  // namespace quroui::runtime::node_runtime
