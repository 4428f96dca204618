#include "quro_memory/paths.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/siphash.h"
#include "base/utf8.h"
#include "quro_config/config.h"

namespace quro::memory {

namespace {

bool memory_is_ascii_alnum(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
}

}  // namespace

std::string sanitize_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t pos = 0;
  while (pos < path.size()) {
    // An ill-formed byte decodes to nothing and advances by one: one "-".
    const std::optional<char32_t> cp = base::utf8_decode(path, pos);
    out.push_back(cp && memory_is_ascii_alnum(*cp) ? static_cast<char>(*cp) : '-');
  }
  if (out.size() <= kMaxSanitizedLength) return out;
  base::SipHasher13 hasher;
  hasher.write_str(path);
  out.resize(kMaxSanitizedLength);
  out += fmt::format("-{:x}", hasher.finish());
  return out;
}

std::optional<std::filesystem::path> auto_memory_dir(const std::filesystem::path& cwd) {
  std::optional<std::filesystem::path> base;
  if (const char* configured = std::getenv("QURORS_MEMORY_DIR");
      configured != nullptr && *configured != '\0') {
    base = std::filesystem::path(configured);
  } else {
    base = config::app_config_dir();
  }
  if (!base) return std::nullopt;
  return *base / "projects" / sanitize_path(base::utf8_lossy(cwd.native())) / "memory";
}

}  // namespace quro::memory
