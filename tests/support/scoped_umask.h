// This process's umask set for the lifetime of an object, for tests of
// what files and folders come out as whatever mask a program started with
// (children inherit it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace quroui::testkit {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t before_;
};

}  // namespace quroui::testkit
