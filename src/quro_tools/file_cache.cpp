#include "quro_tools/file_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <utility>

#include "base/logging.h"

namespace quro::tools {
namespace {

constexpr std::string_view kFileCacheLog = "quro_tools::file_cache";
constexpr std::size_t kFileCacheDefaultEntries = 100;

std::size_t file_cache_saturating_sub(std::size_t total, std::size_t part) {
  return total > part ? total - part : 0;
}

}  // namespace

FileStateCache::FileStateCache(const config::FileCacheConfig& config)
    : max_entries_(config.max_entries == 0 ? kFileCacheDefaultEntries
                                           : static_cast<std::size_t>(config.max_entries)),
      max_size_bytes_(static_cast<std::size_t>(config.max_size_bytes)) {}

const FileState* FileStateCache::touch_locked(const std::string& key) {
  if (disabled_) return nullptr;
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

std::optional<FileState> FileStateCache::lookup(std::string_view path) {
  return visit(path, [](const FileState& state) { return state; });
}

std::optional<FileStamp> FileStateCache::lookup_stamp(std::string_view path) {
  return visit(path, [](const FileState& state) { return state.stamp; });
}

void FileStateCache::insert(std::string_view path, FileState state) {
  std::string key = normalize_path(path);
  std::lock_guard lock(mutex_);
  if (disabled_) return;
  try {
    insert_locked(std::move(key), std::move(state));
  } catch (const std::exception& error) {
    // The list and the index may disagree now; nothing is trusted again.
    disabled_ = true;
    index_.clear();
    order_.clear();
    current_size_ = 0;
    base::log::warn(kFileCacheLog, "file cache disabled after a failed update",
                    {{"error", error.what()}});
  }
}

void FileStateCache::insert_locked(std::string key, FileState state) {
  const std::size_t size = state.content.size();
  if (auto it = index_.find(key); it != index_.end()) {
    current_size_ = file_cache_saturating_sub(current_size_, it->second->second.content.size());
    order_.erase(it->second);
    index_.erase(it);
  }
  while (!order_.empty() && current_size_ + size > max_size_bytes_) evict_back_locked();

  order_.emplace_front(key, std::move(state));
  try {
    index_.emplace(std::move(key), order_.begin());
  } catch (...) {
    order_.pop_front();
    throw;
  }
  current_size_ += size;
  while (order_.size() > max_entries_) evict_back_locked();
}

void FileStateCache::evict_back_locked() {
  const Entry& last = order_.back();
  current_size_ = file_cache_saturating_sub(current_size_, last.second.content.size());
  index_.erase(last.first);
  order_.pop_back();
}

bool FileStateCache::disabled() const {
  std::lock_guard lock(mutex_);
  return disabled_;
}

std::size_t FileStateCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t FileStateCache::current_size() const {
  std::lock_guard lock(mutex_);
  return current_size_;
}

std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
        continue;
      }
      if (absolute && stack.empty()) continue;  // "/.." is "/"
    }
    stack.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(stack[i]);
  }
  return out;
}

std::optional<std::uint64_t> file_mtime_ms(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 1000000;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t line_end = end;
    if (line_end > pos && text[line_end - 1] == '\r') --line_end;
    lines.push_back(text.substr(pos, line_end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string render_numbered(std::span<const std::string_view> lines, std::uint64_t first_number) {
  std::size_t total = 0;
  for (auto line : lines) total += line.size() + 8;
  std::string out;
  out.reserve(total);
  std::uint64_t number = first_number;
  for (std::size_t i = 0; i < lines.size(); ++i, ++number) {
    if (i > 0) out.push_back('\n');
    fmt::format_to(std::back_inserter(out), "{:>6}\t", number);
    out.append(lines[i]);
  }
  return out;
}

void update_cache_after_write(FileStateCache* cache, const std::string& path,
                              std::string_view content) {
  if (cache == nullptr || cache->disabled()) return;
  const auto mtime = file_mtime_ms(path);
  if (!mtime) return;
  const auto lines = split_lines(content);
  cache->insert(
      path, FileState{FileStamp{std::nullopt, std::nullopt, *mtime}, render_numbered(lines, 1)});
}

}  // namespace quro::tools
