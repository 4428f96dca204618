#include "quroui_ai_agent/manager/acp/folder_trust.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/private_files.h"
#include "quroui_runtime/file_io.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kTrusted = "trusted";
constexpr std::string_view kRefused = "refused";

// One writer at a time in this process: an answer is a read, a change and
// a write of the whole file.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The "folders" object of the file; an empty one for a missing file;
// nothing for a file that is there but not of the expected form.
std::optional<Json> read_folders(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return Json::object();
  auto text = runtime::read_text_file(file);
  if (!text) return std::nullopt;
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const auto it = parsed->value.find("folders");
  if (it == parsed->value.end() || !it->is_object()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

fs::path folder_trust_file(const fs::path& data_dir) {
  return data_dir / "claude-folder-trust.json";
}

FolderTrustStore::FolderTrustStore(fs::path file) : file_(std::move(file)) {}

FolderTrust FolderTrustStore::lookup(const std::string& folder) const {
  std::lock_guard lock(store_mutex());
  const auto folders = read_folders(file_);
  if (!folders) return FolderTrust::kUnknown;
  const auto it = folders->find(folder);
  if (it == folders->end() || !it->is_string()) return FolderTrust::kUnknown;
  const auto& answer = it->get_ref<const std::string&>();
  if (answer == kTrusted) return FolderTrust::kTrusted;
  if (answer == kRefused) return FolderTrust::kRefused;
  return FolderTrust::kUnknown;
}

std::expected<void, std::string> FolderTrustStore::record(const std::string& folder,
                                                          FolderTrust answer) const {
  if (answer == FolderTrust::kUnknown) return std::unexpected(std::string("no answer to keep"));
  std::lock_guard lock(store_mutex());
  auto folders = read_folders(file_);
  if (!folders) {
    fs::path aside = file_;
    aside += ".unreadable";
    std::error_code ec;
    fs::rename(file_, aside, ec);
    if (ec)
      return std::unexpected("cannot move the unreadable " + file_.string() +
                             " aside: " + ec.message());
    folders = Json::object();
  }
  (*folders)[folder] = std::string(answer == FolderTrust::kTrusted ? kTrusted : kRefused);
  if (auto error = base::create_private_directories(file_.parent_path())) {
    return std::unexpected("cannot create " + file_.parent_path().string() + ": " +
                           error.message());
  }
  Json document = Json::object();
  document["folders"] = std::move(*folders);
  auto written = runtime::replace_private_file_atomically(file_, document.dump(2) + "\n");
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace quroui::ai_agent
