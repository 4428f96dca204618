#pragma once

#include <expected>
#include <string>

#include "base/shared_library.h"

namespace quroui::runtime {

// libarchive, opened on first use (base/shared_library.h): the runtime
// downloads, the skill imports and exports, the workspace zips and the
// spreadsheet readers use it. The server checks `load_libarchive()` while it
// builds its services.
base::SharedLibrary& libarchive();
inline std::expected<void, std::string> load_libarchive() { return libarchive().open(); }

}  // namespace quroui::runtime
