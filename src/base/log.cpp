#include "base/log.h"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string>

namespace base {
namespace {

std::mutex g_policy_mutex;
std::function<spdlog::level::level_enum(std::string_view)> g_policy;

}  // namespace

void set_logger_level_policy(std::function<spdlog::level::level_enum(std::string_view)> policy) {
  std::lock_guard lock(g_policy_mutex);
  g_policy = std::move(policy);
}

// Out of line: inlined into a coroutine, its thread-local's address could
// outlive a resumption on another thread (see the top CMakeLists.txt).
[[gnu::noinline]] std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  // Loggers are never dropped, and a set-up changes their sinks and levels in
  // place, so a per-thread cache spares the registry's lock on every event.
  thread_local std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> cache;
  if (auto it = cache.find(target); it != cache.end()) return it->second;
  std::string name(target);
  if (auto existing = spdlog::get(name)) return cache.emplace(name, existing).first->second;
  // Serialises our own registrations; someone registering the same name
  // directly at the same moment is caught below.
  static std::mutex registering;
  std::lock_guard lock(registering);
  if (auto existing = spdlog::get(name)) return existing;
  auto fallback = spdlog::default_logger();
  auto made =
      std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
  made->set_level(fallback->level());
  // The policy may take the logging set-up's own lock, which is held while
  // a new policy is installed: call a copy outside our lock so the two locks
  // are never taken in opposite orders.
  std::function<spdlog::level::level_enum(std::string_view)> policy;
  {
    std::lock_guard policy_lock(g_policy_mutex);
    policy = g_policy;
  }
  if (policy) made->set_level(policy(name));
  made->flush_on(fallback->flush_level());
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;
  }
  return made;
}

}  // namespace base
