// Reading: metadata, text and bytes (not built yet).
#include "quroui_file/service.h"

namespace quroui::file {

base::Task<FileResult<FileMetadata>> FileService::get_file_metadata(std::string,
                                                                    std::optional<std::string>) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<std::optional<std::string>>> FileService::read_file(
    std::string, std::optional<std::string>) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}
base::Task<FileResult<std::optional<std::string>>> FileService::read_file_buffer(
    std::string, std::optional<std::string>) {
  co_return std::unexpected(FileError::Internal("not built yet"));
}

}  // namespace quroui::file
