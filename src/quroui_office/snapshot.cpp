#include "quroui_office/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/private_files.h"
#include "base/utf8.h"

namespace quroui::office {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSnapshotTarget = "quroui_office::snapshot";

std::int64_t snapshot_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::string snapshot_random_hex() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint32_t nanos = 0;
  if (since.count() >= 0) {
    nanos = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000);
  }
  return fmt::format("{:08x}", nanos ^ static_cast<std::uint32_t>(::getpid()));
}

std::string snapshot_io_text(const fs::path& path, const std::error_code& ec) {
  return fmt::format("{}: {}", base::utf8_lossy(path.native()), ec.message());
}

// The whole file, or its error.
std::expected<std::string, std::error_code> snapshot_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return text;
}

// Writes `bytes` to a new sibling of `path`, flushes it and renames it over
// `path`: the old or the new content, never a part.
std::expected<void, std::error_code> snapshot_replace_file(const fs::path& path,
                                                           std::string_view bytes) {
  fs::path temp = path;
  temp += fmt::format(".tmp-{}-{}", ::getpid(), snapshot_random_hex());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::string snapshot_index_text(const std::vector<PreviewSnapshotInfo>& entries) {
  // The record writer keeps the field order; the ordered value indents it.
  auto ordered = nlohmann::ordered_json::parse(base::write_json(entries));
  return ordered.dump(2);
}

void snapshot_sort(std::vector<PreviewSnapshotInfo>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
}

}  // namespace

std::string format_snapshot_label(std::int64_t ms) {
  std::int64_t days = ms / 86400000;
  const std::int64_t hour = ms / 3600000 - 24 * days;
  const std::int64_t minute = ms / 60000 - 60 * (ms / 3600000);
  auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  std::int64_t year = 1970;
  while (days >= (leap(year) ? 366 : 365)) {
    days -= leap(year) ? 366 : 365;
    ++year;
  }
  const int lengths[] = {31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (month < 11 && days >= lengths[month]) days -= lengths[month++];
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", year, month + 1, days + 1, hour, minute);
}

std::string snapshot_target_key(const PreviewHistoryTarget& target) {
  std::string fed = base::to_value(target.content_type).get<std::string>();
  fed += '\0';
  for (const auto* field : {&target.file_path, &target.workspace, &target.file_name, &target.title,
                            &target.language, &target.conversation_id}) {
    if (field->has_value()) fed += **field;
    fed += '\0';
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(fed.data()), fed.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

OfficeResult<std::vector<PreviewSnapshotInfo>> parse_snapshot_index(std::string_view text) {
  auto entries = base::read_json<std::vector<PreviewSnapshotInfo>>(text);
  if (!entries) {
    return std::unexpected(OfficeError(OfficeError::Kind::Json, entries.error().message));
  }
  return std::move(*entries);
}

fs::path SnapshotService::target_dir(const PreviewHistoryTarget& target) const {
  return root_ / snapshot_target_key(target);
}

std::shared_ptr<std::mutex> SnapshotService::lock_of(const fs::path& dir) const {
  std::lock_guard lock(locks_mu_);
  auto& slot = locks_[dir];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

OfficeResult<PreviewSnapshotInfo> SnapshotService::save_now(const fs::path& dir,
                                                            const PreviewHistoryTarget& target,
                                                            const std::string& content) const {
  // Copies of the user's documents, in the data directory: the user's alone.
  std::error_code ec = base::create_private_directories(dir);
  if (ec) return std::unexpected(OfficeError(OfficeError::Kind::Io, snapshot_io_text(dir, ec)));
  auto dir_lock = lock_of(dir);
  std::lock_guard hold(*dir_lock);

  PreviewSnapshotInfo entry;
  entry.created_at = snapshot_now_ms();
  entry.id = fmt::format("{}-{}", entry.created_at, snapshot_random_hex());
  entry.label = format_snapshot_label(entry.created_at);
  entry.size = content.size();
  entry.content_type = target.content_type;
  entry.file_name = target.file_name;
  entry.file_path = target.file_path;
  const fs::path content_file = dir / (entry.id + ".md");
  if (auto written = snapshot_replace_file(content_file, content); !written) {
    return std::unexpected(
        OfficeError(OfficeError::Kind::Io, snapshot_io_text(content_file, written.error())));
  }

  const fs::path index = dir / "index.json";
  std::vector<PreviewSnapshotInfo> entries;
  if (auto text = snapshot_read_file(index)) {
    auto parsed = parse_snapshot_index(*text);
    if (parsed) {
      entries = std::move(*parsed);
    } else {
      // Kept aside, not overwritten: its entries may still be wanted.
      fs::path aside = index;
      aside += fmt::format(".corrupt-{}", snapshot_now_ms());
      fs::rename(index, aside, ec);
      base::log::warn(
          kSnapshotTarget, "unreadable preview history index moved aside",
          {{"path", base::utf8_lossy(aside.native())}, {"error", parsed.error().to_string()}});
      if (ec) {
        return std::unexpected(OfficeError(OfficeError::Kind::Io, snapshot_io_text(index, ec)));
      }
    }
  }
  entries.push_back(entry);
  snapshot_sort(entries);
  while (entries.size() > kMaxSnapshotsPerTarget) {
    const fs::path old = dir / (entries.front().id + ".md");
    if (!fs::remove(old, ec) && ec) {
      base::log::warn(kSnapshotTarget, "failed to remove old snapshot file",
                      {{"path", base::utf8_lossy(old.native())}, {"error", ec.message()}});
    }
    entries.erase(entries.begin());
  }
  if (auto written = snapshot_replace_file(index, snapshot_index_text(entries)); !written) {
    return std::unexpected(
        OfficeError(OfficeError::Kind::Io, snapshot_io_text(index, written.error())));
  }
  return entry;
}

base::Task<OfficeResult<PreviewSnapshotInfo>> SnapshotService::save(PreviewHistoryTarget target,
                                                                    std::string content) const {
  // The digest is taken here, not on the pool: OpenSSL keeps per-thread
  // state that the pool's threads would hold until exit.
  auto job = [this, dir = target_dir(target), target = std::move(target),
              content = std::move(content)] { return save_now(dir, target, content); };
  auto running = base::run_blocking_for(std::move(job));
  co_return co_await std::move(running);
}

base::Task<OfficeResult<std::vector<PreviewSnapshotInfo>>> SnapshotService::list(
    PreviewHistoryTarget target) const {
  auto job = [index = target_dir(target) /
                      "index.json"]() -> OfficeResult<std::vector<PreviewSnapshotInfo>> {
    std::error_code ec;
    if (!fs::exists(index, ec)) return std::vector<PreviewSnapshotInfo>{};
    auto text = snapshot_read_file(index);
    if (!text) {
      return std::unexpected(
          OfficeError(OfficeError::Kind::Io, snapshot_io_text(index, text.error())));
    }
    auto entries = parse_snapshot_index(*text);
    if (entries) snapshot_sort(*entries);
    return entries;
  };
  auto running = base::run_blocking_for(std::move(job));
  co_return co_await std::move(running);
}

base::Task<OfficeResult<std::optional<SnapshotContent>>> SnapshotService::get_content(
    PreviewHistoryTarget target, std::string snapshot_id) const {
  auto job = [dir = target_dir(target),
              snapshot_id =
                  std::move(snapshot_id)]() -> OfficeResult<std::optional<SnapshotContent>> {
    auto text = snapshot_read_file(dir / "index.json");
    if (!text) return std::optional<SnapshotContent>();
    auto entries = parse_snapshot_index(*text);
    if (!entries) return std::optional<SnapshotContent>();
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const auto& e) { return e.id == snapshot_id; });
    if (it == entries->end()) return std::optional<SnapshotContent>();
    const fs::path file = dir / (it->id + ".md");
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::optional<SnapshotContent>();
    auto content = snapshot_read_file(file);
    if (!content) {
      return std::unexpected(
          OfficeError(OfficeError::Kind::Io, snapshot_io_text(file, content.error())));
    }
    if (!base::is_valid_utf8(*content)) {
      return std::unexpected(OfficeError(OfficeError::Kind::Io, "snapshot content is not UTF-8"));
    }
    return std::optional<SnapshotContent>(SnapshotContent{*it, std::move(*content)});
  };
  auto running = base::run_blocking_for(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace quroui::office
