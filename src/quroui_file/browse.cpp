#include "quroui_file/browse.h"

#include "base/utf8.h"

namespace quroui::file {

BrowseRoots::BrowseRoots(Provider provider) : shared_(std::make_shared<Shared>()) {
  shared_->provider = std::move(provider);
}

const std::vector<std::filesystem::path>& BrowseRoots::get() const {
  std::call_once(shared_->once, [&] { shared_->roots = shared_->provider(); });
  return shared_->roots;
}

std::string to_response_path(const std::filesystem::path& path) {
  std::string text = base::utf8_lossy(path.native());
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

// Not built yet.
std::vector<std::filesystem::path> default_browse_roots() { return {}; }
FileResult<BrowseDirectoryResponse> browse(std::optional<std::string>, bool, const BrowseRoots&) {
  return std::unexpected(FileError::Internal("not built yet"));
}

}  // namespace quroui::file
