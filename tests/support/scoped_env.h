// One environment variable set (or unset) for the lifetime of an object,
// for tests of code that reads the process environment or passes it to a
// child.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quroui::testkit {

// Sets (or, with nullopt, unsets) `name` and puts the earlier value back
// when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// AddressSanitizer's quarantine of freed memory (256 MB by default) cut to
// 1 MB, on top of the options already set, for the processes started while
// it lives: a test that reads a process's resident size would otherwise
// count memory the process let go long before.
inline ScopedEnv small_asan_quarantine() {
  const char* set = std::getenv("ASAN_OPTIONS");
  return ScopedEnv("ASAN_OPTIONS",
                   (set ? std::string(set) + ":" : std::string()) + "quarantine_size_mb=1");
}

}  // namespace quroui::testkit
