#include "quroui_auth/password.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/blocking.h"
#include "quroui_auth/random.h"

namespace quroui::auth {

namespace {

constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSpecials = "!@#$%^&*";
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*";
constexpr std::string_view kDummyPassword = "dummy-Quroui-never-a-pass";  // 25 characters
constexpr auto kTimedFloor = std::chrono::milliseconds(50);

std::string errno_text(int err) { return err != 0 ? std::strerror(err) : "unknown error"; }

bool is_bcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2x$") ||
         hash.starts_with("$2y$");
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// crypt_rn with its large work area on the heap; nullopt with errno's text.
std::optional<std::string> run_crypt(std::string_view password, const std::string& setting,
                                     std::string& error) {
  const std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  errno = 0;
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    error = errno_text(errno);
    return std::nullopt;
  }
  return std::string(out);
}

// A uniformly drawn index below `n` (0 < n < 2^32), from fresh random
// bytes; draws that would bias the result are drawn again.
std::size_t uniform_index(std::size_t n) {
  const std::uint64_t range = std::uint64_t{1} << 32;
  const std::uint64_t limit = range - (range % n);
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    os_random_bytes(b);
    const std::uint64_t v = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) |
                            (std::uint64_t{b[2]} << 8) | b[3];
    if (v < limit) return static_cast<std::size_t>(v % n);
  }
}

}  // namespace

std::expected<std::string, AuthError> hash_password_with_cost(std::string_view password, int cost) {
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(AuthError::PasswordHash("password contains a NUL byte"));
  }
  std::array<std::uint8_t, 16> salt{};
  os_random_bytes(salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost),
                       reinterpret_cast<const char*>(salt.data()), static_cast<int>(salt.size()),
                       setting, sizeof(setting)) == nullptr) {
    return std::unexpected(AuthError::PasswordHash(errno_text(errno)));
  }
  std::string error;
  auto hash = run_crypt(password, setting, error);
  if (!hash) return std::unexpected(AuthError::PasswordHash(error));
  return std::move(*hash);
}

std::expected<std::string, AuthError> hash_password(std::string_view password) {
  return hash_password_with_cost(password, kBcryptCost);
}

std::expected<bool, AuthError> verify_password(std::string_view password,
                                               std::string_view stored_hash) {
  if (is_blank(stored_hash)) return false;
  if (!is_bcrypt(stored_hash)) {
    return std::unexpected(AuthError::PasswordHash("invalid hash: not a bcrypt hash"));
  }
  if (password.find('\0') != std::string_view::npos) return false;
  std::string error;
  auto computed = run_crypt(password, std::string(stored_hash), error);
  if (!computed)
    return std::unexpected(AuthError::PasswordHash(fmt::format("invalid hash: {}", error)));
  return computed->size() == stored_hash.size() &&
         CRYPTO_memcmp(computed->data(), stored_hash.data(), stored_hash.size()) == 0;
}

base::Task<std::expected<bool, AuthError>> verify_password_timed(std::string password,
                                                                 std::string stored_hash) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::expected<bool, AuthError>> result;
  std::optional<std::string> join_error;
  std::function<void()> job = [&result, password = std::move(password),
                               stored_hash = std::move(stored_hash)] {
    result.emplace(verify_password(password, stored_hash));
  };
  try {
    co_await base::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    join_error = e.what();
  } catch (...) {
    join_error = "task failed";
  }
  if (join_error || !result) {
    co_return std::unexpected(AuthError::PasswordHash(
        fmt::format("Task join error: {}", join_error.value_or("no result"))));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed < kTimedFloor) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    kTimedFloor - elapsed);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return std::move(*result);
}

const std::string& dummy_hash() {
  static const std::string hash = [] {
    auto h = hash_password(kDummyPassword);
    if (!h) {
      std::fputs("bcrypt hash of constant input must succeed\n", stderr);
      std::abort();
    }
    return std::move(*h);
  }();
  return hash;
}

std::string generate_strong_password(std::size_t length) {
  std::string out;
  out.push_back(kUpper[uniform_index(kUpper.size())]);
  out.push_back(kLower[uniform_index(kLower.size())]);
  out.push_back(kDigits[uniform_index(kDigits.size())]);
  out.push_back(kSpecials[uniform_index(kSpecials.size())]);
  for (std::size_t i = 4; i < length; ++i)
    out.push_back(kPasswordAlphabet[uniform_index(kPasswordAlphabet.size())]);
  // Fisher-Yates, so the four guaranteed classes sit anywhere.
  for (std::size_t i = out.size() - 1; i > 0; --i) std::swap(out[i], out[uniform_index(i + 1)]);
  return out;
}

}  // namespace quroui::auth
