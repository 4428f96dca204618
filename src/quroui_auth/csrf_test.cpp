#include "quroui_auth/csrf.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

namespace quroui::auth {
namespace {

// Tokens come from a per-thread buffer of randomness: across refills of the
// buffer, across threads and across fork() no two may be equal.
TEST(CsrfToken, TokensNeverRepeatAcrossRefillsThreadsAndFork) {
  const std::regex hex64("[0-9a-f]{64}");
  std::set<std::string> seen;
  auto mint = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string token = generate_csrf_token();
      ASSERT_TRUE(std::regex_match(token, hex64)) << token;
      ASSERT_TRUE(seen.insert(std::move(token)).second) << "a token came twice";
    }
  };
  mint(300);  // more than two buffers' worth
  std::vector<std::string> other_thread;
  std::thread([&] {
    for (int i = 0; i < 300; ++i) other_thread.push_back(generate_csrf_token());
  }).join();
  for (auto& token : other_thread) EXPECT_TRUE(seen.insert(token).second) << token;

  // The child's next token is not the parent's next one.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string token = generate_csrf_token();
    const bool written =
        ::write(fds[1], token.data(), token.size()) == static_cast<ssize_t>(token.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(64, '\0');
  std::size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = ::read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 64u);
  EXPECT_TRUE(seen.insert(from_child).second) << "the child repeated a token of the parent";
  EXPECT_TRUE(seen.insert(generate_csrf_token()).second)
      << "the parent's next token equals the child's";
}

}  // namespace
}  // namespace quroui::auth
