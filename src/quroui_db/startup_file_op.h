// Retrying a file operation of start-up (the legacy import's copy and
// rename) that another program may briefly hold up: an antivirus scan, a
// backup tool, the desktop application still closing the file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace quroui::db {

// The category of errors reported by SQLite (the value is SQLite's result
// code), for file operations done through SQLite.
const std::error_category& sqlite_category();

// True for errors that mean "busy or locked, try again shortly": EBUSY,
// ETXTBSY, EACCES and EPERM (a file still held open elsewhere), EAGAIN,
// ETIMEDOUT and EINTR; and SQLite's BUSY and LOCKED. Not for EIO, ENOENT,
// ENOSPC or any other error, which a retry would not change.
bool is_retryable_startup_error(std::error_code error);

// Runs `op` and returns its result. A retryable failure is tried again after
// 50, 100, 200, 400 and 800 ms (at most six attempts, 1550 ms of waiting in
// all); before each wait a warn line "Startup file operation failed;
// retrying" names the operation, the path, the attempt (from 1), the coming
// delay, the operating system's error number (or "none") and the error. The
// sixth attempt's result is returned without a line. The calling thread
// sleeps; `sleep` replaces the sleeping (for tests).
std::error_code retry_startup_file_op(
    std::string_view operation, const std::filesystem::path& path,
    const std::function<std::error_code()>& op,
    const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace quroui::db
