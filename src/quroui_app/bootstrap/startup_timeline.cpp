#include "quroui_app/bootstrap/startup_timeline.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/logging.h"

namespace pellixcore::bootstrap {
namespace {

constexpr std::string_view kStartupTarget = "pellixcore::bootstrap::startup";

// Written once by mark_process_entry, before any other thread exists.
std::chrono::steady_clock::time_point process_entry = std::chrono::steady_clock::now();
double cpu_ms_at_entry = 0;
std::atomic<bool> first_stage_logged{false};

double ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// Rounded to microseconds: finer figures are noise in a log line.
double to_us_precision(double ms) {
  return static_cast<double>(static_cast<long>(ms * 1000)) / 1000;
}

}  // namespace

void mark_process_entry() {
  process_entry = std::chrono::steady_clock::now();
  timespec cpu{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    cpu_ms_at_entry =
        static_cast<double>(cpu.tv_sec) * 1000 + static_cast<double>(cpu.tv_nsec) / 1e6;
  }
}

void startup_stage(std::string_view stage) {
  if (!base::log::enabled(base::log::Level::Debug, kStartupTarget)) return;
  const double since_entry = to_us_precision(ms_since(process_entry));
  if (!first_stage_logged.exchange(true)) {
    base::log::debug(kStartupTarget, "startup: stage reached",
                     {{"stage", stage},
                      {"since_entry_ms", since_entry},
                      {"cpu_before_entry_ms", to_us_precision(cpu_ms_at_entry)}});
    return;
  }
  base::log::debug(kStartupTarget, "startup: stage reached",
                   {{"stage", stage}, {"since_entry_ms", since_entry}});
}

}  // namespace pellixcore::bootstrap
