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

// The file's two maps, "folders" and "above": empty ones for a missing
// file; nothing for a file that is there but not of the expected form.
struct Answers {
  Json folders = Json::object();
  Json above = Json::object();
};

// The data directory may hold anything a local user or an unpacked archive
// put there: a FIFO in the file's place would hold every first turn, and
// the server's stop behind it, if it were waited on.
std::optional<Answers> read_answers(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return Answers{};
  auto text = runtime::read_regular_file(file, kMaxFolderTrustFileBytes);
  if (!text) return std::nullopt;
  auto parsed = base::parse_json(*text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  Answers answers;
  const auto folders = parsed->value.find("folders");
  if (folders == parsed->value.end() || !folders->is_object()) return std::nullopt;
  answers.folders = std::move(*folders);
  if (const auto above = parsed->value.find("above"); above != parsed->value.end()) {
    if (!above->is_object()) return std::nullopt;
    answers.above = std::move(*above);
  }
  return answers;
}

bool says(const Json& map, const std::string& folder, std::string_view answer) {
  const auto it = map.find(folder);
  return it != map.end() && it->is_string() && it->get_ref<const std::string&>() == answer;
}

}  // namespace

fs::path folder_trust_file(const fs::path& data_dir) {
  return data_dir / "claude-folder-trust.json";
}

FolderTrustStore::FolderTrustStore(fs::path file) : file_(std::move(file)) {}

FolderTrust FolderTrustStore::lookup(const std::string& folder) const {
  std::lock_guard lock(store_mutex());
  const auto answers = read_answers(file_);
  if (!answers) return FolderTrust::kUnknown;
  if (says(answers->folders, folder, kTrusted)) return FolderTrust::kTrusted;
  if (says(answers->folders, folder, kRefused)) return FolderTrust::kRefused;
  return FolderTrust::kUnknown;
}

bool FolderTrustStore::trusted_above(const std::string& folder) const {
  std::lock_guard lock(store_mutex());
  const auto answers = read_answers(file_);
  return answers &&
         (says(answers->folders, folder, kTrusted) || says(answers->above, folder, kTrusted));
}

std::expected<void, std::string> FolderTrustStore::record(
    const std::string& folder, FolderTrust answer, const std::vector<std::string>& above) const {
  if (answer == FolderTrust::kUnknown) return std::unexpected(std::string("no answer to keep"));
  std::lock_guard lock(store_mutex());
  auto answers = read_answers(file_);
  if (!answers) {
    fs::path aside = file_;
    aside += ".unreadable";
    std::error_code ec;
    fs::rename(file_, aside, ec);
    if (ec)
      return std::unexpected("cannot move the unreadable " + file_.string() +
                             " aside: " + ec.message());
    answers = Answers{};
  }
  answers->folders[folder] = std::string(answer == FolderTrust::kTrusted ? kTrusted : kRefused);
  if (answer == FolderTrust::kTrusted) {
    for (const auto& upper : above) answers->above[upper] = std::string(kTrusted);
  }
  if (auto error = base::create_private_directories(file_.parent_path())) {
    return std::unexpected("cannot create " + file_.parent_path().string() + ": " +
                           error.message());
  }
  Json document = Json::object();
  document["folders"] = std::move(answers->folders);
  if (!answers->above.empty()) document["above"] = std::move(answers->above);
  auto written = runtime::replace_private_file_atomically(file_, document.dump(2) + "\n");
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace quroui::ai_agent
