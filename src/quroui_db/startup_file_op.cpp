#include "quroui_db/startup_file_op.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include "base/logging.h"

namespace quroui::db {

namespace {

class SqliteCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

}  // namespace

const std::error_category& sqlite_category() {
  static const SqliteCategory category;
  return category;
}

bool is_retryable_startup_error(std::error_code error) {
  if (error.category() == sqlite_category()) {
    int primary = error.value() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  }
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return false;
  }
  switch (error.value()) {
    case EBUSY:
    case ETXTBSY:
    case EACCES:
    case EPERM:
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::error_code retry_startup_file_op(std::string_view operation, const std::filesystem::path& path,
                                      const std::function<std::error_code()>& op,
                                      const std::function<void(std::chrono::milliseconds)>& sleep) {
  using std::chrono::milliseconds;
  static constexpr std::array<milliseconds, 5> kDelays = {
      milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800)};
  for (std::size_t attempt = 0;; ++attempt) {
    std::error_code error = op();
    if (!error || !is_retryable_startup_error(error) || attempt == kDelays.size()) return error;
    const bool os_error =
        error.category() == std::system_category() || error.category() == std::generic_category();
    base::log::warn("quroui_db::database", "Startup file operation failed; retrying",
                    {{"operation", operation},
                     {"path", path.string()},
                     {"attempt", attempt + 1},
                     {"retry_after_ms", kDelays[attempt].count()},
                     os_error ? base::log::Field("raw_os_error", error.value())
                              : base::log::Field("raw_os_error", "none"),
                     {"error", error.message()}});
    if (sleep) {
      sleep(kDelays[attempt]);
    } else {
      std::this_thread::sleep_for(kDelays[attempt]);
    }
  }
}

}  // namespace quroui::db
