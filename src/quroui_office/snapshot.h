// The preview history: snapshots of a previewed document's text, kept per
// target under <data>/preview-history/<sha1 of the target>/ as
// <id>.md files and an index.json (a JSON array, oldest first, at most 50
// entries; a save past that removes the oldest content file).
//
// Saves of one target are serialised by a lock of its directory; the index
// is written to a temporary sibling and renamed over the old one, so a
// reader sees the old or the new index, never a torn one. An index that
// does not parse is moved aside as index.json.corrupt-<ms> at the next save
// (kept for whoever wants its entries back) and listing it fails until
// then. The file work runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_common/enums.h"
#include "quroui_office/error.h"

namespace quroui::office {

struct PreviewHistoryTarget {
  common::PreviewContentType content_type = common::PreviewContentType::Markdown;
  std::optional<std::string> file_path;
  std::optional<std::string> workspace;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> conversation_id;
};
constexpr auto json_record(base::Tag<PreviewHistoryTarget>) {
  using R = PreviewHistoryTarget;
  return base::record<R>(
      "PreviewHistoryTargetDto", base::field("content_type", &R::content_type),
      base::optional("file_path", &R::file_path), base::optional("workspace", &R::workspace),
      base::optional("file_name", &R::file_name), base::optional("title", &R::title),
      base::optional("language", &R::language),
      base::optional("conversation_id", &R::conversation_id));
}

struct PreviewSnapshotInfo {
  std::string id;
  std::string label;
  std::int64_t created_at = 0;
  std::uint64_t size = 0;
  common::PreviewContentType content_type = common::PreviewContentType::Markdown;
  std::optional<std::string> file_name;
  std::optional<std::string> file_path;
};
constexpr auto json_record(base::Tag<PreviewSnapshotInfo>) {
  using R = PreviewSnapshotInfo;
  return base::record<R>(
      "PreviewSnapshotInfoDto", base::field("id", &R::id), base::field("label", &R::label),
      base::field("created_at", &R::created_at), base::field("size", &R::size),
      base::field("content_type", &R::content_type), base::optional("file_name", &R::file_name),
      base::optional("file_path", &R::file_path));
}

struct ListSnapshotsRequest {
  PreviewHistoryTarget target;
};
constexpr auto json_record(base::Tag<ListSnapshotsRequest>) {
  using R = ListSnapshotsRequest;
  return base::record<R>("ListSnapshotsRequest", base::field("target", &R::target));
}

struct SaveSnapshotRequest {
  PreviewHistoryTarget target;
  std::string content;
};
constexpr auto json_record(base::Tag<SaveSnapshotRequest>) {
  using R = SaveSnapshotRequest;
  return base::record<R>("SaveSnapshotRequest", base::field("target", &R::target),
                         base::field("content", &R::content));
}

struct GetSnapshotContentRequest {
  PreviewHistoryTarget target;
  std::string snapshot_id;
};
constexpr auto json_record(base::Tag<GetSnapshotContentRequest>) {
  using R = GetSnapshotContentRequest;
  return base::record<R>("GetSnapshotContentRequest", base::field("target", &R::target),
                         base::field("snapshot_id", &R::snapshot_id));
}

struct SnapshotContent {
  PreviewSnapshotInfo snapshot;
  std::string content;
};
constexpr auto json_record(base::Tag<SnapshotContent>) {
  using R = SnapshotContent;
  return base::record<R>("SnapshotContentResponse", base::field("snapshot", &R::snapshot),
                         base::field("content", &R::content));
}

inline constexpr std::size_t kMaxSnapshotsPerTarget = 50;

// "YYYY-MM-DD HH:MM" of a UTC millisecond time.
std::string format_snapshot_label(std::int64_t ms);
// The 40 hex digits of the SHA-1 over the content type's name and the six
// optional fields, each followed by a zero byte.
std::string snapshot_target_key(const PreviewHistoryTarget& target);
// The entries of an index text: an error for anything but an array of
// complete entries.
OfficeResult<std::vector<PreviewSnapshotInfo>> parse_snapshot_index(std::string_view text);

class SnapshotService {
 public:
  explicit SnapshotService(std::filesystem::path data_dir)
      : root_(std::move(data_dir) / "preview-history") {}

  std::filesystem::path target_dir(const PreviewHistoryTarget& target) const;
  base::Task<OfficeResult<PreviewSnapshotInfo>> save(PreviewHistoryTarget target,
                                                     std::string content) const;
  base::Task<OfficeResult<std::vector<PreviewSnapshotInfo>>> list(
      PreviewHistoryTarget target) const;
  base::Task<OfficeResult<std::optional<SnapshotContent>>> get_content(
      PreviewHistoryTarget target, std::string snapshot_id) const;

 private:
  OfficeResult<PreviewSnapshotInfo> save_now(const std::filesystem::path& dir,
                                             const PreviewHistoryTarget& target,
                                             const std::string& content) const;
  std::shared_ptr<std::mutex> lock_of(const std::filesystem::path& dir) const;

  std::filesystem::path root_;
  mutable std::mutex locks_mu_;
  mutable std::map<std::filesystem::path, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace quroui::office
