// The file service: every /api/fs operation on workspace files. Each one
// checks its texts and paths on the calling task (sandbox.h), then does its
// file-system work as one job on the blocking pool and awaits it; a job
// that ends abnormally is FileError::Internal with the operation's
// "… task failed: {}" text. A path, workspace, root or file name holding a
// NUL byte is a BadRequest before anything is looked up: its own text where
// the operation has one for it ("… contains invalid traversal patterns"),
// else nul_path_error.
//
//   auto service = std::make_shared<FileService>(FileServiceOptions{
//       .allowed_roots = default_allowed_roots(work_dir), .events = bus});
//   auto text = co_await service->read_file("/home/u/a.txt", std::nullopt);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/task.h"
#include "quroui_file/error.h"
#include "quroui_file/sandbox.h"
#include "quroui_file/types.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::file {

class IFileService {
 public:
  virtual ~IFileService() = default;

  // The entries of `dir` and of each of its subdirectories (tree.cpp).
  virtual base::Task<FileResult<std::vector<DirOrFile>>> get_files_by_dir(std::string dir,
                                                                          std::string root) = 0;
  // Every file below `root` under its ignore files, at most 20,000; cached
  // per root until a write or removal in it (tree.cpp).
  virtual base::Task<FileResult<std::vector<WorkspaceFlatFile>>> list_workspace_files(
      std::string root) = 0;
  virtual base::Task<FileResult<FileMetadata>> get_file_metadata(
      std::string path, std::optional<std::string> workspace) = 0;
  // The file's text (strict UTF-8), or nullopt when no such file exists at
  // an acceptable path (read.cpp).
  virtual base::Task<FileResult<std::optional<std::string>>> read_file(
      std::string path, std::optional<std::string> workspace) = 0;
  // The same with the raw bytes.
  virtual base::Task<FileResult<std::optional<std::string>>> read_file_buffer(
      std::string path, std::optional<std::string> workspace) = 0;
  // write.cpp, from here to create_upload_file.
  virtual base::Task<FileResult<bool>> write_file(std::string path, std::string data,
                                                  std::string workspace) = 0;
  virtual base::Task<FileResult<CopyResult>> copy_files_to_workspace(
      std::vector<std::string> file_paths, std::string workspace,
      std::optional<std::string> source_root) = 0;
  virtual base::Task<FileResult<void>> remove_entry(std::string path, std::string workspace) = 0;
  // The new path.
  virtual base::Task<FileResult<std::string>> rename_entry(std::string path,
                                                           std::string new_name) = 0;
  // The created file's path.
  virtual base::Task<FileResult<std::string>> create_temp_file(std::string file_name) = 0;
  // The stored file's path.
  virtual base::Task<FileResult<std::string>> create_upload_file(
      std::string file_name, std::string data, std::optional<std::string> conversation_id) = 0;
  // The file as a data URL (image.cpp).
  virtual base::Task<FileResult<std::string>> get_image_base64(
      std::string path, std::optional<std::string> workspace) = 0;
  // The remote image as a data URL, the placeholder's on any failure.
  virtual base::Task<std::string> fetch_remote_image(std::string url) = 0;
  // True when written, false when cancelled (zip.cpp).
  virtual base::Task<FileResult<bool>> create_zip(std::string path, std::vector<ZipEntry> entries,
                                                  std::optional<std::string> request_id) = 0;
  // True when a running job had that id and is now flagged.
  virtual base::Task<bool> cancel_zip(std::string request_id) = 0;
};

// Where remote images may come from and how much of them is read.
struct RemoteImageOptions {
  // Host names compared exactly (the setting allowed_image_hosts).
  std::vector<std::string> allowed_hosts = default_allowed_image_hosts();
  std::chrono::milliseconds time_limit{30'000};
  std::size_t max_bytes = 5 * 1024 * 1024;
  unsigned max_redirects = 5;

  static std::vector<std::string> default_allowed_image_hosts();
  // The defaults, changed by the environment: QUROUI_ALLOWED_IMAGE_HOSTS,
  // host names separated by commas (blank entries dropped; set but blank
  // admits no host), and QUROUI_REMOTE_IMAGE_TIMEOUT_MS, a positive number
  // of milliseconds for the time limit (anything else is ignored).
  static RemoteImageOptions from_env();
};

// The data URL of the grey "Image Unavailable" picture that a failed remote
// fetch answers.
std::string placeholder_svg_data_url();

struct FileServiceOptions {
  // The sandbox roots (default_allowed_roots); fixed after construction.
  Roots allowed_roots;
  // Where writes and removals publish "fileStream.contentUpdate".
  std::shared_ptr<realtime::EventBroadcaster> events;
  // Which workspaces conversations own, for the request workspaces that
  // lie outside the roots; null admits none of those.
  std::shared_ptr<const IKnownWorkspaces> known_workspaces;
  // The system temporary directory, which holds "quroui" (temporary files,
  // uploads and the snapshots' shadow repositories).
  std::filesystem::path temp_dir = system_temp_dir();
  RemoteImageOptions images;

  // $TMPDIR when it names an absolute path, else "/tmp".
  static std::filesystem::path system_temp_dir();
};

class FileService final : public IFileService {
 public:
  explicit FileService(FileServiceOptions options);

  base::Task<FileResult<std::vector<DirOrFile>>> get_files_by_dir(std::string dir,
                                                                  std::string root) override;
  base::Task<FileResult<std::vector<WorkspaceFlatFile>>> list_workspace_files(
      std::string root) override;
  base::Task<FileResult<FileMetadata>> get_file_metadata(
      std::string path, std::optional<std::string> workspace) override;
  base::Task<FileResult<std::optional<std::string>>> read_file(
      std::string path, std::optional<std::string> workspace) override;
  base::Task<FileResult<std::optional<std::string>>> read_file_buffer(
      std::string path, std::optional<std::string> workspace) override;
  base::Task<FileResult<bool>> write_file(std::string path, std::string data,
                                          std::string workspace) override;
  base::Task<FileResult<CopyResult>> copy_files_to_workspace(
      std::vector<std::string> file_paths, std::string workspace,
      std::optional<std::string> source_root) override;
  base::Task<FileResult<void>> remove_entry(std::string path, std::string workspace) override;
  base::Task<FileResult<std::string>> rename_entry(std::string path, std::string new_name) override;
  base::Task<FileResult<std::string>> create_temp_file(std::string file_name) override;
  base::Task<FileResult<std::string>> create_upload_file(
      std::string file_name, std::string data, std::optional<std::string> conversation_id) override;
  base::Task<FileResult<std::string>> get_image_base64(
      std::string path, std::optional<std::string> workspace) override;
  base::Task<std::string> fetch_remote_image(std::string url) override;
  base::Task<FileResult<bool>> create_zip(std::string path, std::vector<ZipEntry> entries,
                                          std::optional<std::string> request_id) override;
  base::Task<bool> cancel_zip(std::string request_id) override;

  const Roots& allowed_roots() const { return options_.allowed_roots; }
  const FileServiceOptions& options() const { return options_; }

  // The listing cache, keyed by the resolved workspace root as text.
  // invalidate_cache drops the entry whose key equals `key`, if any.
  void invalidate_cache(const std::string& key);
  std::optional<std::vector<WorkspaceFlatFile>> cached_listing(const std::string& key) const;
  void store_listing(const std::string& key, std::vector<WorkspaceFlatFile> files);

  // The cancel flags of running ZIP jobs, by request id. register_zip
  // replaces a flag stored under the same id; flag_zip takes the id's flag
  // out and sets it (false when there was none), so only the first cancel
  // of a job finds it.
  std::shared_ptr<std::atomic<bool>> register_zip(const std::string& request_id);
  void unregister_zip(const std::string& request_id);
  bool flag_zip(const std::string& request_id);

 private:
  FileServiceOptions options_;
  mutable std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, std::vector<WorkspaceFlatFile>> listing_cache_;
  std::mutex zip_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> cancellation_map_;
};

// The allowed roots: the system temporary directory, the home directory
// (the temporary directory again without one) and `workspace_root` when it
// is not empty and differs component by component from both.
Roots default_allowed_roots(const std::filesystem::path& workspace_root);

// The text of a blocking job's abnormal end, for "… task failed: {}".
std::string task_failure_text(const std::exception_ptr& failure);

// Runs `job` on the blocking pool; its FileResult, or Internal
// "{what} task failed: {}" when it threw.
template <class T, class F>
base::Task<FileResult<T>> run_file_job(std::string_view what, F job);

}  // namespace quroui::file

#include "quroui_file/service_job.h"
