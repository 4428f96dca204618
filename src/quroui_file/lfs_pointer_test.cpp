#include "quroui_file/lfs_pointer.h"

#include <gtest/gtest.h>

#include <string>

namespace quroui::file {
namespace {

const std::string kOid(64, 'a');
const std::string kOid2 = "4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393";

TEST(LfsPointer, ReadsWhatGitLfsWritesAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<LfsPointer> pointer;
  };
  const std::string v1 = "version https://git-lfs.github.com/spec/v1\n";
  const std::vector<Case> cases = {
      {v1 + "oid sha256:" + kOid2 + "\nsize 12345\n", LfsPointer{kOid2, 12345, false}},
      {v1 + "oid sha256:" + kOid + "\nsize 0", LfsPointer{kOid, 0, false}},
      {"version https://hawser.github.com/spec/v1\noid sha256:" + kOid + "\nsize 7\n",
       LfsPointer{kOid, 7, false}},
      {v1 + "ext-0-zz sha256:" + kOid2 + "\noid sha256:" + kOid + "\nsize 3\n",
       LfsPointer{kOid, 3, true}},
      // Keys out of order, repeated, unknown or missing.
      {v1 + "size 3\noid sha256:" + kOid + "\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\noid sha256:" + kOid + "\nsize 3\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\nsize 3\nzzz 1\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\n", std::nullopt},
      // Values git-lfs never writes.
      {v1 + "oid sha256:" + std::string(64, 'A') + "\nsize 3\n", std::nullopt},
      {v1 + "oid sha256:" + kOid.substr(1) + "\nsize 3\n", std::nullopt},
      {v1 + "oid md5:" + kOid + "\nsize 3\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\nsize -3\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\nsize 03\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\nsize 99999999999999999999999\n", std::nullopt},
      {"version https://git-lfs.github.com/spec/v2\noid sha256:" + kOid + "\nsize 3\n",
       std::nullopt},
      {"oid sha256:" + kOid + "\nsize 3\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\r\nsize 3\r\n", std::nullopt},
      {v1 + "oid sha256:" + kOid + "\nsize 3\n" + std::string(1024, '\n'), std::nullopt},
      {"plain file content\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_lfs_pointer(c.text), c.pointer);
  }
}

TEST(LfsPointer, TheTextIsGitLfsOwnAndReadsBack) {
  // `git lfs pointer --file` of a file holding "hello world" (no newline).
  const std::string text = lfs_pointer_text(
      "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9", 11);
  EXPECT_EQ(text,
            "version https://git-lfs.github.com/spec/v1\n"
            "oid sha256:b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9\n"
            "size 11\n");
  EXPECT_EQ(parse_lfs_pointer(text),
            (LfsPointer{"b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9", 11,
                        false}));
}

}  // namespace
}  // namespace quroui::file
