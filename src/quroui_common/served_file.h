// Answers whose bytes come from somebody else's file (an extension's asset,
// a user's avatar) are served from the API's own origin, so a page among
// them would be same-origin with the API and could use all of it. These
// headers keep such an answer from ever acting as a page of the API.
#pragma once

#include <string_view>

#include "base/http_response.h"

namespace quroui::common {

// True when a browser shows `content_type` without running anything of it:
// raster images, fonts, audio, video, plain text, CSS and CSV. HTML, SVG,
// XML, JavaScript, PDF and anything unknown are not.
bool is_inert_content_type(std::string_view content_type);

// How a served file that could run script may do so.
enum class ServedScripts {
  // Nothing in it runs (an avatar: SVG is an image, never a program).
  Never,
  // Its scripts run, in an opaque origin of their own: an extension's page
  // keeps working in its frame, but what it sends carries "Origin: null",
  // which the API refuses.
  Isolated,
};

// Sets "X-Content-Type-Options: nosniff" and, unless the type is inert,
// "Content-Security-Policy: sandbox" (without allow-same-origin), next to
// any policy the answer already has.
void add_served_file_headers(base::HttpResponse& response, std::string_view content_type,
                             ServedScripts scripts);

}  // namespace quroui::common
