// What configuration resolution needs of the engine's OAuth login: where the
// stored login lives and whether it is there. The login flow itself, which
// writes that file, is not part of the backend.
#pragma once

#include <filesystem>

#include "quro_config/config_file.h"

namespace quro::config {

class OAuthManager {
 public:
  // Computes the credentials path: "auth.json" in `app_config_dir()`, or the
  // relative "qurors/auth.json" when the platform has no configuration
  // directory.
  explicit OAuthManager(AuthConfig config);

  const AuthConfig& config() const { return config_; }
  const std::filesystem::path& credentials_path() const { return credentials_path_; }

  // True exactly when the file system reports metadata for the credentials
  // path (symbolic links followed); any error counts as false.
  bool has_credentials() const;

 private:
  AuthConfig config_;
  std::filesystem::path credentials_path_;
};

}  // namespace quro::config
