#include "quroui_auth/revocation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "base/logging.h"

namespace quroui::auth {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRevocationTarget = "quroui_auth::jwt";

std::string os_error(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

bool is_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes `text` to a temporary sibling of `target`, flushes it and renames
// it over `target`, then flushes the directory.
std::expected<void, std::string> write_atomically(const fs::path& target, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const fs::path tmp =
      target.parent_path() /
      fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error("cannot create", tmp));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = os_error("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto err = os_error("cannot flush", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto err = os_error("cannot replace", target);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<RevokedTokens>, std::string> RevokedTokens::open(fs::path file,
                                                                               std::int64_t now_s) {
  auto set = std::make_shared<RevokedTokens>();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(os_error("cannot read", file));
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto bad = [&](std::string_view why) {
      return std::unexpected(
          fmt::format("revoked-token file {} is not readable: {}", file.string(), why));
    };
    auto parsed = base::parse_json(buffer.str());
    if (!parsed) return bad(parsed.error().message);
    const auto& root = parsed->value;
    if (!root.is_object() || !root.contains("revoked") || !root["revoked"].is_array()) {
      return bad("expected an object with a \"revoked\" array");
    }
    for (const auto& entry : root["revoked"]) {
      if (!entry.is_object() || !entry.contains("token_hash") || !entry.contains("expires_at") ||
          !entry["token_hash"].is_string() || !entry["expires_at"].is_number_integer()) {
        return bad("an entry is not {\"token_hash\", \"expires_at\"}");
      }
      const auto& hash = entry["token_hash"].get_ref<const std::string&>();
      if (!is_digest(hash)) return bad("an entry's token_hash is not a SHA-256 digest");
      const auto until = entry["expires_at"].get<std::int64_t>();
      if (until < now_s) continue;
      set->shard_of(hash).entries[hash] = until;
    }
  } else if (ec) {
    return std::unexpected(fmt::format("cannot inspect {}: {}", file.string(), ec.message()));
  }
  set->file_ = std::move(file);
  return set;
}

RevokedTokens::Shard& RevokedTokens::shard_of(std::string_view hash) {
  return shards_[std::hash<std::string_view>{}(hash) % kShards];
}
const RevokedTokens::Shard& RevokedTokens::shard_of(std::string_view hash) const {
  return shards_[std::hash<std::string_view>{}(hash) % kShards];
}

bool RevokedTokens::contains(std::string_view token_hash) const {
  const auto& shard = shard_of(token_hash);
  std::shared_lock lock(shard.mu);
  return shard.entries.contains(std::string(token_hash));
}

std::size_t RevokedTokens::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

bool RevokedTokens::add(std::string token_hash, std::int64_t retain_until_s, std::int64_t now_s) {
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mu);
    std::erase_if(shard.entries, [&](const auto& e) { return e.second < now_s; });
  }
  {
    auto& shard = shard_of(token_hash);
    std::unique_lock lock(shard.mu);
    auto& until = shard.entries[std::move(token_hash)];
    until = std::max(until, retain_until_s);
  }
  if (!file_) return true;
  auto written = write_file();
  if (!written) {
    base::log::warn(kRevocationTarget, "failed to persist revoked session tokens",
                    {{"error", written.error()}});
    return false;
  }
  return true;
}

std::expected<void, std::string> RevokedTokens::write_file() {
  std::lock_guard file_lock(file_mu_);
  base::Json list = base::Json::array();
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [hash, until] : shard.entries) {
      list.push_back(base::Json{{"expires_at", until}, {"token_hash", hash}});
    }
  }
  base::Json root{{"revoked", std::move(list)}, {"version", 1}};
  return write_atomically(*file_, base::dump_compact(root) + "\n");
}

}  // namespace quroui::auth
