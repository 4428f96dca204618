#include "base/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace base {

std::expected<void, std::string> SharedLibrary::open() {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* error = ::dlerror();
      error_ = std::string("cannot load ") + soname_ + ": " + (error ? error : "unknown error");
    }
  });
  if (handle_ == nullptr) return std::unexpected(error_);
  return {};
}

void* SharedLibrary::find(const char* name) {
  if (!open()) return nullptr;
  return ::dlsym(handle_, name);
}

void* SharedLibrary::symbol(const char* name) {
  void* address = nullptr;
  std::string failure;
  if (auto opened = open(); !opened) {
    failure = opened.error();
  } else if (address = find(name); address == nullptr) {
    failure = std::string(soname_) + " lacks " + name;
  }
  if (address == nullptr) {
    std::fprintf(stderr, "pellixcore: %s\n", failure.c_str());
    std::abort();
  }
  return address;
}

}  // namespace base
