// A real browser for the tests that must see what a page can do: Debian's
// Chromium, headless, one run per page load.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

struct BrowserRun {
  bool timed_out = false;
  int status = -1;
  std::string dom;
  std::string log;  // Chromium's stderr, for failure messages
};

// Loads `url` in headless Chromium with the profile `profile` and returns the
// DOM once `virtual_ms` of page time has passed. Page time stands still while
// a fetch is in flight, so a slow server does not change what the page shows;
// a budget below the page's own redirect delay keeps the page in view. The
// browser and its helpers run in their own process group, which is killed
// when `limit` runs out and once the browser has exited. Chromium's own
// sandbox stays on unless we run as root, where it cannot start.
// `extra_args` go to Chromium before the URL ("--host-resolver-rules=...").
BrowserRun dump_dom(const std::string& chromium, const std::filesystem::path& profile,
                    const std::string& url, int virtual_ms = 500,
                    std::chrono::milliseconds limit = std::chrono::seconds(90),
                    const std::vector<std::string>& extra_args = {});

}  // namespace e2e
