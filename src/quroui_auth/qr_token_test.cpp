#include "quroui_auth/qr_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

namespace quroui::auth {
namespace {

TEST(QrTokenStore, LifetimeAndSingleUse) {
  std::atomic<std::int64_t> now{1'000'000};
  QrTokenStore store([&] { return now.load(); });
  auto [token, expires] = store.generate_with_expiry();
  EXPECT_EQ(expires, 1'300'000);
  ASSERT_EQ(token.size(), 64u);
  for (char c : token) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << token;

  auto [second, unused] = store.generate_with_expiry();
  EXPECT_NE(token, second);

  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(store.validate_and_consume(upper).error(), AuthError::TokenInvalid("Invalid QR token"));

  now = 1'300'000;  // exactly 300000 ms old: still good
  EXPECT_TRUE(store.validate_and_consume(token));
  EXPECT_EQ(store.validate_and_consume(token).error(),
            AuthError::TokenInvalid("QR token already used"));
  now = 9'000'000;  // spent and old: "already used" comes first
  EXPECT_EQ(store.validate_and_consume(token).error(),
            AuthError::TokenInvalid("QR token already used"));

  now = 1'300'001;
  EXPECT_EQ(store.validate_and_consume(second).error(),
            AuthError::TokenInvalid("QR token expired"));
  EXPECT_EQ(store.validate_and_consume(second).error(),
            AuthError::TokenInvalid("QR token expired"));
  now = 0;  // the clock set back: a negative age counts as fresh
  EXPECT_TRUE(store.validate_and_consume(second));
}

TEST(QrTokenStore, ConcurrentUsesSpendATokenOnce) {
  QrTokenStore store;
  auto [token, expires] = store.generate_with_expiry();
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (store.validate_and_consume(token)) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

}  // namespace
}  // namespace quroui::auth
