#include "quroui_file/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"
#include "base/utf8.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "root";
    outside_ = fs::canonical(dir_.path()) / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    fs::create_directories(fs::canonical(dir_.path()) / "rootling");
    std::ofstream(root_ / "sub" / "a.txt") << "a";
    std::ofstream(outside_ / "secret") << "s";
    fs::create_symlink(outside_, root_ / "out");         // inside, leads out
    fs::create_symlink(root_ / "sub", outside_ / "in");  // outside, leads in
    fs::create_symlink(root_, fs::canonical(dir_.path()) / "root-link");
  }
  std::string p(const fs::path& path) const { return path.string(); }

  testkit::TempDir dir_{"quroui_file_sandbox"};
  fs::path root_;
  fs::path outside_;
};

TEST_F(SandboxTest, ValidatePathJudgesTheResolvedTarget) {
  const Roots roots{root_};
  struct Case {
    std::string path;
    std::optional<fs::path> resolved;  // nullopt: refused
    FileError::Kind kind = FileError::Kind::BadRequest;
  };
  const std::vector<Case> cases = {
      {p(root_ / "sub/a.txt"), root_ / "sub/a.txt"},
      {p(root_) + "//sub/./a.txt", root_ / "sub/a.txt"},
      {p(root_ / "sub/../sub/a.txt"), root_ / "sub/a.txt"},  // ".." is resolved, not refused
      {p(root_), root_},                                     // the root itself
      {p(outside_ / "in/a.txt"), root_ / "sub/a.txt"},       // a link from outside into a root
      {p(fs::canonical(dir_.path()) / "root-link/sub/a.txt"), root_ / "sub/a.txt"},
      {p(root_ / "out/secret"), std::nullopt, FileError::Kind::PathOutsideSandbox},
      {p(fs::canonical(dir_.path()) / "rootling"), std::nullopt,
       FileError::Kind::PathOutsideSandbox},
      {p(root_ / "sub/missing"), std::nullopt, FileError::Kind::BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = validate_path(c.path, roots);
    if (c.resolved) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.resolved);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.kind);
    }
  }
  auto outside = validate_path(p(root_ / "out/secret"), roots);
  EXPECT_EQ(outside.error().message(),
            "path '" + p(root_ / "out/secret") + "' is outside the allowed sandbox");
  EXPECT_EQ(outside.error().field(), "path");
  EXPECT_EQ(outside.error().operation(), "access");
  auto missing = validate_path(p(root_ / "sub/missing"), roots);
  EXPECT_EQ(missing.error().message(), "cannot resolve path '" + p(root_ / "sub/missing") +
                                           "': No such file or directory (os error 2)");
}

TEST_F(SandboxTest, APathWithANulByteIsRefusedAndNeverCutShort) {
  const Roots roots{root_};
  // Each text before its NUL names something that exists inside the root.
  const std::vector<std::string> sent = {
      p(root_ / "sub/a.txt") + std::string("\0/../../etc/passwd", 18),
      p(root_ / "sub") + std::string("\0", 1),
      p(root_ / "sub") + std::string("/a.txt\0.zip", 11),
  };
  for (const std::string& path : sent) {
    SCOPED_TRACE(base::utf8_lossy_showing_nul(path));
    std::string shown;
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    const std::string message =
        "cannot resolve path '" + shown + "': Invalid argument (os error 22)";
    for (const auto& got : {validate_path(path, roots), validate_path_for_write(path, roots),
                            validate_path_with_extra_root(path, {}, p(root_))}) {
      ASSERT_FALSE(got.has_value()) << got->string();
      EXPECT_EQ(got.error(), FileError::BadRequest(message));
    }
    EXPECT_EQ(resolve_path(path).error(), std::errc::invalid_argument);
    EXPECT_EQ(refuse_nul_paths({p(root_), std::nullopt, path}).error(),
              FileError::BadRequest(message));
  }
  EXPECT_TRUE(refuse_nul_paths({p(root_), std::nullopt}).has_value());
}

TEST_F(SandboxTest, RootsThatDoNotResolveAreSkipped) {
  const Roots roots{dir_ / "gone", root_};
  EXPECT_TRUE(validate_path(p(root_ / "sub/a.txt"), roots).has_value());
  auto none = validate_path(p(root_ / "sub/a.txt"), Roots{dir_ / "gone"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), FileError::Kind::PathOutsideSandbox);
  EXPECT_FALSE(validate_path(p(root_ / "sub/a.txt"), Roots{}).has_value());
}

TEST_F(SandboxTest, ValidatePathForWrite) {
  const Roots roots{root_};
  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the error message
    bool ok;
  };
  const std::vector<Case> cases = {
      {p(root_ / "sub/new.txt"), p(root_ / "sub/new.txt"), true},
      {p(root_ / "sub/a.txt"), p(root_ / "sub/a.txt"), true},
      {p(root_) + "/sub/./new/", p(root_ / "sub/new"), true},
      {"/", "path '/' has no parent directory", false},
      {"", "path '' has no parent directory", false},
      {p(root_ / "sub/.."), "path '" + p(root_ / "sub/..") + "' has no file name component", false},
      {"relative.txt",
       "cannot resolve parent of 'relative.txt': No such file or directory (os error 2)", false},
      {p(root_ / "nope/x.txt"),
       "cannot resolve parent of '" + p(root_ / "nope/x.txt") +
           "': No such file or directory (os error 2)",
       false},
      {p(root_ / "out/x"), "path '" + p(root_ / "out/x") + "' is outside the allowed sandbox",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = validate_path_for_write(c.path, roots);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->string(), c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  EXPECT_EQ(validate_path_for_write(p(root_ / "out/x"), roots).error().operation(), "write");
}

// A name that is not UTF-8 is listed with U+FFFD in place of its bad bytes.
// Written back under that spelling it would become a second file beside
// the one it names: refused. Its own bytes, a name that truly holds U+FFFD,
// and one that lists no other entry are written as usual.
TEST_F(SandboxTest, AListedSpellingOfANameThatIsNotUtf8IsNotWritten) {
  const Roots roots{root_};
  const std::string raw = "a\xff.txt";
  const std::string listed = "a\xEF\xBF\xBD.txt";
  std::ofstream(root_ / raw) << "original";
  std::ofstream(root_ / "b\xEF\xBF\xBD.txt") << "b";
  struct Case {
    fs::path path;
    bool ok;
  };
  const Case cases[] = {
      {root_ / listed, false},
      {root_ / raw, true},
      {root_ / "b\xEF\xBF\xBD.txt", true},
      {root_ / "c\xEF\xBF\xBD.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto got = validate_path_for_write(p(c.path), roots);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), FileError::Kind::BadRequest);
      EXPECT_EQ(got.error().message(),
                "path '" + p(c.path) +
                    "' is how a file whose name is not valid UTF-8 is listed; it cannot be "
                    "written under that spelling");
    }
  }
}

TEST_F(SandboxTest, ExtraRootWidensOnlyThatCall) {
  const Roots roots{root_};
  EXPECT_TRUE(validate_path_with_extra_root(p(outside_ / "secret"), roots, p(outside_)));
  EXPECT_FALSE(validate_path_with_extra_root(p(outside_ / "secret"), roots, std::nullopt));
  EXPECT_FALSE(validate_path(p(outside_ / "secret"), roots));
}

TEST(SandboxText, TraversalSeparatorsAndPrefixes) {
  struct Case {
    const char* text;
    bool traversal;
  };
  const std::vector<Case> cases = {
      {"/a/b", false}, {"a/./b", false}, {"//a//b/", false}, {".", false},   {"a..b", false},
      {"..", true},    {"a/../b", true}, {"a/..", true},     {"../a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_traversal(c.text), c.traversal) << c.text;
  EXPECT_TRUE(has_traversal(std::string_view("a\0b", 3)));
  EXPECT_TRUE(has_separator("a/b"));
  EXPECT_TRUE(has_separator("a\\b"));
  EXPECT_FALSE(has_separator("a.b"));
  EXPECT_TRUE(is_within("/srv/ws/a", "/srv/ws"));
  EXPECT_TRUE(is_within("/srv/ws", "/srv/ws/"));
  EXPECT_FALSE(is_within("/srv/wsx/a", "/srv/ws"));
  EXPECT_FALSE(is_within("/srv", "/srv/ws"));
  EXPECT_EQ(lexical_parent("/a/b"), "/a");
  EXPECT_EQ(lexical_parent("/a"), "/");
  EXPECT_EQ(lexical_parent("a"), "");
  EXPECT_EQ(lexical_parent("/"), std::nullopt);
  EXPECT_EQ(lexical_parent(""), std::nullopt);
}

TEST_F(SandboxTest, PathUsesAllowedRootIsLexical) {
  const Roots roots{root_};
  EXPECT_TRUE(path_uses_allowed_root(roots, p(root_ / "x/y/z.txt"), std::nullopt));
  EXPECT_FALSE(path_uses_allowed_root(roots, p(outside_ / "x"), std::nullopt));
  EXPECT_TRUE(path_uses_allowed_root(roots, p(outside_ / "x"), p(outside_)));
}

class FakeKnownWorkspaces : public IKnownWorkspaces {
 public:
  explicit FakeKnownWorkspaces(std::vector<std::string> owned) : owned_(std::move(owned)) {}
  base::Task<bool> is_conversation_workspace(std::vector<std::string> paths) const override {
    asked.push_back(paths);
    for (const auto& path : paths) {
      if (std::find(owned_.begin(), owned_.end(), path) != owned_.end()) co_return true;
    }
    co_return false;
  }
  mutable std::vector<std::vector<std::string>> asked;

 private:
  std::vector<std::string> owned_;
};

TEST_F(SandboxTest, AWorkspaceCountsOnlyInsideARootOrWhenAConversationOwnsIt) {
  const Roots roots{root_};
  const FakeKnownWorkspaces known({p(outside_)});
  auto admit = [&](std::optional<std::string> ws, const IKnownWorkspaces* k) {
    return base::testing::run_task(admit_workspace(roots, k, std::move(ws)));
  };
  EXPECT_EQ(admit(p(root_ / "sub"), nullptr), p(root_ / "sub"));
  EXPECT_EQ(admit("/", nullptr), std::nullopt);
  EXPECT_EQ(admit("/", &known), std::nullopt);
  EXPECT_EQ(admit(p(outside_), &known), p(outside_));
  EXPECT_EQ(admit(std::nullopt, &known), std::nullopt);
  EXPECT_EQ(admit("", &known), std::nullopt);
  // Written another way, the workspace is found by its canonical form too.
  known.asked.clear();
  EXPECT_EQ(admit(p(outside_) + "/", &known), p(outside_) + "/");
  ASSERT_EQ(known.asked.size(), 1u);
  EXPECT_EQ(known.asked[0], (std::vector<std::string>{p(outside_) + "/", p(outside_)}));
}

}  // namespace
}  // namespace quroui::file
