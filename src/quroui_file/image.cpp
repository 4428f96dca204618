// Images as data URLs (not built yet).
#include "quroui_file/service.h"

namespace quroui::file {

base::Task<FileResult<std::string>> FileService::get_image_base64(std::string,
                                                                  std::optional<std::string>) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<std::string> FileService::fetch_remote_image(std::string) { co_return std::string(); }

}  // namespace quroui::file
