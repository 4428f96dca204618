// ZIP archives (not built yet).
#include "quroui_file/service.h"

namespace quroui::file {

base::Task<FileResult<bool>> FileService::create_zip(std::string, std::vector<ZipEntry>,
                                                     std::optional<std::string>) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<bool> FileService::cancel_zip(std::string request_id) { co_return flag_zip(request_id); }

}  // namespace quroui::file
