// Directory trees and workspace file lists (not built yet).
#include "quroui_file/service.h"

namespace quroui::file {

base::Task<FileResult<std::vector<DirOrFile>>> FileService::get_files_by_dir(std::string,
                                                                             std::string) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<std::vector<WorkspaceFlatFile>>> FileService::list_workspace_files(
    std::string) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}

}  // namespace quroui::file
