#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"

namespace quroui::ai_agent {

base::Task<std::expected<std::size_t, std::error_code>> PipeReader::read_some(
    std::span<char> buffer) {
  return pipe_.read_some(buffer);
}

base::Task<std::expected<void, std::error_code>> PipeWriter::write_all(std::string_view bytes) {
  return pipe_.write_all(bytes);
}

}  // namespace quroui::ai_agent
