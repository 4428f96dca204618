#include "quroui_file/mime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::file {
namespace {

TEST(Mime, TypeFromTheLastComponentsExtension) {
  struct Case {
    std::string path;
    std::string_view type;
  };
  const std::vector<Case> cases = {
      {"/w/shot.png", "image/png"},
      {"/w/SHOT.PNG", "image/png"},  // the extension's case does not matter
      {"/w/a.JpEg", "image/jpeg"},
      {"/w/logo.svg", "image/svg+xml"},
      {"/w/notes.txt", "text/plain"},
      {"/w/page.html", "text/html"},
      {"/w/data.json", "application/json"},
      {"/w/archive.tar.gz", "application/gzip"},  // only the last extension counts
      {"/w/Makefile", "application/octet-stream"},
      {"/w/.png", "application/octet-stream"},  // a dot file has no extension
      {"/w/trailing.", "application/octet-stream"},
      {"/w/a.unknownext", "application/octet-stream"},
      {"/w/dir.png/file", "application/octet-stream"},  // folders' extensions do not count
      {"/w/a.\xff\xfe", "application/octet-stream"},    // not UTF-8
      {"zip", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_for_path(c.path), c.type);
  }
}

TEST(Mime, ExtensionLookupIgnoresAsciiCaseOnly) {
  EXPECT_EQ(mime_for_extension("WEBP"), "image/webp");
  EXPECT_EQ(mime_for_extension("zip"), "application/zip");
  EXPECT_EQ(mime_for_extension(""), kOctetStream);
  EXPECT_EQ(mime_for_extension("png "), kOctetStream);
}

}  // namespace
}  // namespace quroui::file
