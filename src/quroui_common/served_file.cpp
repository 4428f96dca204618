#include "quroui_common/served_file.h"

#include <algorithm>
#include <span>
#include <string>

#include "base/http.h"

namespace quroui::common {
namespace {

using base::http::iequals;

constexpr std::string_view kInertImages[] = {
    "image/png",  "image/jpeg", "image/gif",    "image/webp",
    "image/avif", "image/bmp",  "image/x-icon", "image/vnd.microsoft.icon",
    "image/tiff", "image/apng",
};
constexpr std::string_view kInertText[] = {"text/plain", "text/css", "text/csv"};
constexpr std::string_view kInertFonts[] = {"application/font-woff", "application/font-sfnt",
                                            "application/vnd.ms-fontobject"};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The media type without parameters or surrounding blanks.
std::string_view essence(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t'))
    content_type.remove_prefix(1);
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
    content_type.remove_suffix(1);
  return content_type;
}

bool listed(std::span<const std::string_view> list, std::string_view type) {
  return std::ranges::any_of(list, [&](std::string_view known) { return iequals(known, type); });
}

}  // namespace

bool is_inert_content_type(std::string_view content_type) {
  const std::string_view type = essence(content_type);
  for (std::string_view family : {"font/", "audio/", "video/"}) {
    if (starts_with_ci(type, family)) return type.size() > family.size();
  }
  return listed(kInertImages, type) || listed(kInertText, type) || listed(kInertFonts, type);
}

void add_served_file_headers(base::HttpResponse& response, std::string_view content_type,
                             ServedScripts scripts) {
  std::erase_if(response.headers,
                [](const auto& h) { return iequals(h.first, "x-content-type-options"); });
  response.headers.emplace_back("x-content-type-options", "nosniff");
  if (is_inert_content_type(content_type)) return;
  response.headers.emplace_back("content-security-policy",
                                scripts == ServedScripts::Isolated
                                    ? "sandbox allow-scripts allow-forms allow-popups"
                                    : "sandbox");
}

}  // namespace quroui::common
