#include "quroui_app/config.h"

#include <filesystem>

#include "quroui_common/crypto.h"

namespace quroui::app {

std::string AppConfig::socket_addr() const { return host + ":" + std::to_string(port); }

std::string AppConfig::database_path() const {
  return (std::filesystem::path(data_dir) / "pellix-backend.db").string();
}

std::array<std::uint8_t, 32> derive_encryption_key(std::string_view jwt_secret) {
  return quroui::common::derive_encryption_key(jwt_secret);
}

}  // namespace quroui::app
