#include "quro_agent/local_date.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <exception>

namespace quro::agent {

std::string local_date_today() {
  try {
    const auto local = date::current_zone()->to_local(std::chrono::system_clock::now());
    return date::format("%Y-%m-%d", date::floor<date::days>(local));
  } catch (const std::exception&) {
    // No usable zone information.
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

}  // namespace quro::agent
