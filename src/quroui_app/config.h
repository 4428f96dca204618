// The server configuration, built once per serve run from the command line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::app {

struct AppConfig {
  std::string host;
  std::uint16_t port = 0;  // the bound port once the listener is bound
  std::string data_dir;
  std::string work_dir;
  std::string app_version;
  bool local = false;
  // Browser origins local mode admits besides loopback pages: the command
  // line's, then those of QUROUI_ALLOWED_ORIGINS, trimmed, empties dropped.
  std::vector<std::string> allowed_origins;
  // The reverse proxies whose forwarding headers name the client that the
  // rate limits count: the command line's, then those of
  // QUROUI_TRUSTED_PROXIES, trimmed, empties dropped; canonical addresses
  // once the start-up has checked them. Every other peer is its own client.
  std::vector<std::string> trusted_proxies;

  // "<host>:<port>", the host exactly as configured.
  std::string socket_addr() const;
  // <data_dir>/pellix-backend.db
  std::string database_path() const;
};

// The 32-byte key of stored-secret encryption, derived from the JWT secret.
std::array<std::uint8_t, 32> derive_encryption_key(std::string_view jwt_secret);

}  // namespace quroui::app
