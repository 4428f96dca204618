#include "quroui_extension/contained_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quroui::extension {
namespace contained_file_test {

namespace fs = std::filesystem;
using K = ExtensionError::Kind;
using testkit::TempDir;

TEST(LiesUnder, ComparesWholeComponents) {
  struct Row {
    fs::path path;
    fs::path dir;
    bool under;
  };
  const std::vector<Row> rows = {
      {"/ext/a/b", "/ext/a", true}, {"/ext/a", "/ext/a", true},    {"/ext/ab", "/ext/a", false},
      {"/ext", "/ext/a", false},    {"/other/a", "/ext/a", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(lies_under(row.path, row.dir), row.under) << row.path << " under " << row.dir;
  }
}

// The read opens what the check saw: a directory that became a link after
// the path was resolved is refused, even when the link stays inside.
TEST(ReadTextBeneath, RefusesALinkSwappedInAfterTheCheck) {
  TempDir root("quroui_extension_contained");
  const fs::path ext = fs::canonical(root.path()) / "ext";
  fs::create_directories(ext / "real");
  std::ofstream(ext / "real" / "f.txt", std::ios::binary) << "text";
  fs::create_symlink(ext / "real", ext / "swapped");
  std::ofstream(ext / "bad.txt", std::ios::binary) << std::string("\xff\xfe", 2);

  auto direct = read_text_beneath(ext, ext / "real" / "f.txt");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(*direct, "text");

  for (const fs::path& refused : {ext / "swapped" / "f.txt", ext / "swapped", ext / "bad.txt"}) {
    auto got = read_text_beneath(ext, refused);
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_EQ(got.error().kind(), K::Io) << refused;
  }
}

}  // namespace contained_file_test
}  // namespace quroui::extension
