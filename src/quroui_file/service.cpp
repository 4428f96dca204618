#include "quroui_file/service.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quroui::file {
namespace fs = std::filesystem;

std::vector<std::string> RemoteImageOptions::default_allowed_image_hosts() {
  return {"github.com",
          "raw.githubusercontent.com",
          "user-images.githubusercontent.com",
          "avatars.githubusercontent.com",
          "camo.githubusercontent.com",
          "private-user-images.githubusercontent.com",
          "objects.githubusercontent.com"};
}

fs::path FileServiceOptions::system_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env == '/') return fs::path(env);
  return fs::path("/tmp");
}

Roots default_allowed_roots(const fs::path& workspace_root) {
  const fs::path temp = FileServiceOptions::system_temp_dir();
  const fs::path home = home_directory().value_or(temp);
  Roots roots{temp, home};
  if (!workspace_root.empty() && workspace_root != temp && workspace_root != home) {
    roots.push_back(workspace_root);
  }
  return roots;
}

std::string task_failure_text(const std::exception_ptr& failure) {
  if (!failure) return "the job ended without a result";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

FileService::FileService(FileServiceOptions options) : options_(std::move(options)) {}

void FileService::invalidate_cache(const std::string& key) {
  std::unique_lock lock(cache_mutex_);
  listing_cache_.erase(key);
}

std::optional<std::vector<WorkspaceFlatFile>> FileService::cached_listing(
    const std::string& key) const {
  std::shared_lock lock(cache_mutex_);
  auto it = listing_cache_.find(key);
  if (it == listing_cache_.end()) return std::nullopt;
  return it->second;
}

void FileService::store_listing(const std::string& key, std::vector<WorkspaceFlatFile> files) {
  std::unique_lock lock(cache_mutex_);
  listing_cache_.insert_or_assign(key, std::move(files));
}

std::shared_ptr<std::atomic<bool>> FileService::register_zip(const std::string& request_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(zip_mutex_);
  cancellation_map_.insert_or_assign(request_id, flag);
  return flag;
}

void FileService::unregister_zip(const std::string& request_id) {
  std::lock_guard lock(zip_mutex_);
  cancellation_map_.erase(request_id);
}

bool FileService::flag_zip(const std::string& request_id) {
  std::lock_guard lock(zip_mutex_);
  auto node = cancellation_map_.extract(request_id);
  if (node.empty()) return false;
  node.mapped()->store(true);
  return true;
}

}  // namespace quroui::file
