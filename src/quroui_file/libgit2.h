#pragma once

#include <expected>
#include <string>

#include "base/shared_library.h"

namespace quroui::file {

// libgit2, opened on first use (base/shared_library.h). The snapshot
// service is built only after `load_libgit2()` succeeded.
base::SharedLibrary& libgit2();
inline std::expected<void, std::string> load_libgit2() { return libgit2().open(); }

}  // namespace quroui::file
