#include "quroui_auth/password.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "quroui_auth/test_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quroui::auth {
namespace {

using test_support::run_task;

TEST(Password, HashesWithCost12AndVerifies) {
  auto hash = hash_password("S3cret pass!");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$12$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_NE(*hash, *hash_password("S3cret pass!"));  // a fresh salt each time
  EXPECT_EQ(verify_password("S3cret pass!", *hash), true);
  EXPECT_EQ(verify_password("S3cret pass", *hash), false);
}

TEST(Password, VerificationTable) {
  auto base_hash = hash_password_with_cost("hunter22", 4);
  ASSERT_TRUE(base_hash);
  auto with_prefix = [&](std::string_view prefix) {
    return std::string(prefix) + base_hash->substr(4);
  };
  struct Case {
    std::string stored;
    std::string password;
    std::optional<bool> result;  // nullopt: PasswordHash error
  };
  const Case cases[] = {
      {*base_hash, "hunter22", true},
      {*base_hash, "hunter23", false},
      {with_prefix("$2a$"), "hunter22", true},
      {with_prefix("$2y$"), "hunter22", true},
      {"", "", false},  // an empty stored hash matches nothing, not even ""
      {"   ", "", false},
      {"$2b$12$tooshort", "hunter22", std::nullopt},
      {"$1$abcdefgh$abcdefghijklmnopqrstuv", "hunter22", std::nullopt},  // not bcrypt
      {"plaintext", "plaintext", std::nullopt},
      {*base_hash, std::string("hunter22\0tail", 13), false},
  };
  for (const auto& c : cases) {
    auto r = verify_password(c.password, c.stored);
    if (c.result) {
      ASSERT_TRUE(r) << c.stored << ": " << r.error().message();
      EXPECT_EQ(*r, *c.result) << c.stored;
    } else {
      ASSERT_FALSE(r) << c.stored;
      EXPECT_EQ(r.error().kind(), AuthError::Kind::PasswordHash);
      // The stored text never appears in the error (it may reach a log).
      EXPECT_EQ(r.error().message().find(c.stored), std::string::npos);
    }
  }
  auto nul = hash_password_with_cost(std::string("abc\0def", 7), 4);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), AuthError::Kind::PasswordHash);
}

TEST(Password, TimedVerificationTakesAtLeast50Ms) {
  for (const char* stored : {"$2b$12$malformed", ""}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_task(verify_password_timed("whatever", stored));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(50)) << stored;
    if (*stored == '\0') {
      EXPECT_EQ(r, false);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AuthError::Kind::PasswordHash);
    }
  }
  auto hash = hash_password_with_cost("right-one", 4);
  EXPECT_EQ(run_task(verify_password_timed("right-one", *hash)), true);
}

TEST(Password, DummyHashIsOneCost12Hash) {
  const std::string& first = dummy_hash();
  EXPECT_TRUE(first.starts_with("$2b$12$"));
  EXPECT_EQ(&first, &dummy_hash());
  EXPECT_EQ(verify_password("anything", first), false);
}

TEST(GenerateStrongPassword, LengthAlphabetAndClasses) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*";
  struct Case {
    std::size_t asked;
    std::size_t length;
  };
  for (const auto& c : {Case{16, 16}, Case{0, 4}, Case{4, 4}, Case{5, 5}, Case{300, 300}}) {
    const std::string p = generate_strong_password(c.asked);
    ASSERT_EQ(p.size(), c.length) << c.asked;
    EXPECT_EQ(p.find_first_not_of(alphabet), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("0123456789"), std::string::npos) << p;
    EXPECT_NE(p.find_first_of("!@#$%^&*"), std::string::npos) << p;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(generate_strong_password(16));
  EXPECT_EQ(seen.size(), 20u);
}

// htpasswd (apache2-utils) as an independent bcrypt implementation.
class HtpasswdInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::find_executable("htpasswd")) GTEST_SKIP() << "htpasswd is not installed";
  }
};

TEST_F(HtpasswdInteropTest, TheirCost12HashVerifiesWithOursAndTheReverse) {
  const auto made = testkit::run_process({"htpasswd", "-nbB", "-C", "12", "alice", "S3cret pass!"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string& line = made.out;
  const std::string theirs = line.substr(line.find(':') + 1, 60);
  ASSERT_TRUE(theirs.starts_with("$2y$12$")) << line;
  EXPECT_EQ(verify_password("S3cret pass!", theirs), true);
  EXPECT_EQ(verify_password("S3cret pass?", theirs), false);

  auto ours = hash_password("S3cret pass!");
  ASSERT_TRUE(ours);
  testkit::TempDir dir("quroui_htpasswd");
  const std::string path = (dir / "htpasswd").string();
  std::ofstream(path) << "alice:" << *ours << "\n";
  auto right = testkit::run_process({"htpasswd", "-vb", path, "alice", "S3cret pass!"});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_NE(testkit::run_process({"htpasswd", "-vb", path, "alice", "wrong"}).status, 0);
}

}  // namespace
}  // namespace quroui::auth
