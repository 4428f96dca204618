// What the model was last shown of each file, shared by Read, Write and Edit.
//
// Read answers a repeated, identical read of an unchanged file with a short
// notice; Edit refuses a file the model has not seen or that changed on disk
// since; Write and Edit record what they wrote so that the model's own writes
// count as seen. The cache is bounded by a number of entries and by a byte
// budget for the stored contents, and drops the least recently used entries
// first.
//
// One cache exists per engine, shared by handle. One mutex guards it and is
// held only around one lookup or one insert, never while a file is read,
// written or stat'ed, so a tool's check and its later insert are separate
// steps that another task may come between. An update that fails midway (it
// can only run out of memory) leaves the structure in doubt, so it disables
// the cache for good: from then on lookups find nothing and inserts do
// nothing, and the tools behave as if no cache had been configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quro_config/config_file.h"

namespace quro::tools {

// The window and modification time of one cached read.
struct FileStamp {
  // The Read call's offset and limit; both absent for an entry made after a
  // write or a read of the whole file.
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // Milliseconds since 1970 of the file's modification, taken before the read
  // or right after the write.
  std::uint64_t mtime_ms = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// One entry: the stamp and exactly the text the model was shown (the
// numbered rendering of the lines returned).
struct FileState {
  FileStamp stamp;
  std::string content;

  friend bool operator==(const FileState&, const FileState&) = default;
};

// The path with "." components removed and ".." components folded into
// their parent, without consulting the file system: "/a/b/../c/./d" is
// "/a/c/d", "/.." is "/", "../x/../../y" is "../../y", "./x" is "x", "" is
// "". Relative paths stay relative; symbolic links are not followed.
std::string normalize_path(std::string_view path);

class FileStateCache {
 public:
  // Up to `max_entries` entries (100 when 0) whose contents add up to at
  // most `max_size_bytes` (0 allowed: then only the newest non-empty entry
  // stays).
  explicit FileStateCache(const config::FileCacheConfig& config);

  FileStateCache(const FileStateCache&) = delete;
  FileStateCache& operator=(const FileStateCache&) = delete;

  // The entry of `normalize_path(path)`, which becomes the most recently
  // used one; none when absent or when the cache is disabled.
  std::optional<FileState> lookup(std::string_view path);
  // The same without copying the content.
  std::optional<FileStamp> lookup_stamp(std::string_view path);

  // Stores `state` under `normalize_path(path)` as the most recently used
  // entry, replacing an entry of that key. Older entries are evicted first
  // while the budget would be exceeded; an entry larger than the whole
  // budget is still stored, alone, and stays until the next insert.
  void insert(std::string_view path, FileState state);

  // True once an update failed; never reset.
  bool disabled() const;
  std::size_t entry_count() const;
  // The sum of the stored contents' byte lengths.
  std::size_t current_size() const;

 private:
  using Entry = std::pair<std::string, FileState>;
  using Order = std::list<Entry>;  // most recently used first

  // The entry of `key` moved to the front; null when absent or disabled.
  // Lock held.
  const FileState* touch_locked(const std::string& key);
  // What `project` makes of the entry of `path`, which becomes the most
  // recently used one.
  template <class Project>
  auto visit(std::string_view path, Project project)
      -> std::optional<decltype(project(std::declval<const FileState&>()))> {
    const std::string key = normalize_path(path);
    std::lock_guard lock(mutex_);
    const FileState* state = touch_locked(key);
    if (state == nullptr) return std::nullopt;
    return project(*state);
  }
  void insert_locked(std::string key, FileState state);
  void evict_back_locked();

  const std::size_t max_entries_;
  const std::size_t max_size_bytes_;

  mutable std::mutex mutex_;
  bool disabled_ = false;
  std::size_t current_size_ = 0;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
};

// The modification time of the file `path` names (following symbolic links)
// in milliseconds since 1970; none when its metadata cannot be read or the
// time lies before 1970.
std::optional<std::uint64_t> file_mtime_ms(const std::string& path);

// The lines of `text`: split at line feeds, a carriage return right before
// a line feed dropped with it, a final line feed not starting another line.
// "" has no lines, "a\n" one, "a\r\nb" two ("a", "b"); a lone carriage
// return stays in its line.
std::vector<std::string_view> split_lines(std::string_view text);

// Each line as its number right-aligned in six columns (wider when it needs
// more), a tab and the line's text, joined by line feeds with none at the
// end; the first line is numbered `first_number`.
std::string render_numbered(std::span<const std::string_view> lines, std::uint64_t first_number);

// Records what a tool just wrote to `path`: when the cache is present and
// the file's modification time can be read, stores the numbered rendering
// of all of `content` with no window. The time is read and the text
// rendered before the lock is taken.
void update_cache_after_write(FileStateCache* cache, const std::string& path,
                              std::string_view content);

}  // namespace quro::tools
