// Writing, copying, removal, renaming, temporary files and uploads (not
// built yet).
#include "quroui_file/service.h"

namespace quroui::file {

base::Task<FileResult<bool>> FileService::write_file(std::string, std::string, std::string) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<CopyResult>> FileService::copy_files_to_workspace(
    std::vector<std::string>, std::string, std::optional<std::string>) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<void>> FileService::remove_entry(std::string, std::string) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<std::string>> FileService::rename_entry(std::string, std::string) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<std::string>> FileService::create_temp_file(std::string) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<std::string>> FileService::create_upload_file(std::string, std::string,
                                                                    std::optional<std::string>) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}

}  // namespace quroui::file
