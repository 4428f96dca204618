#include "quroui_db/repository/oauth_token_repository.h"

#include <gtest/gtest.h>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using testing::expect_error;
using testing::run_task;

UpsertOAuthTokenParams token(std::string url, std::string access,
                             std::optional<std::string> refresh,
                             std::optional<std::int64_t> expires) {
  return UpsertOAuthTokenParams{.server_url = std::move(url),
                                .access_token = std::move(access),
                                .refresh_token = std::move(refresh),
                                .token_type = "bearer",
                                .expires_at = expires};
}

class OAuthTokenRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteOAuthTokenRepository>(db());
  }
  std::shared_ptr<IOAuthTokenRepository> repo_;
};

TEST_F(OAuthTokenRepositoryTest, UpsertReplacesTokensAndKeepsCreatedAt) {
  const std::string url = "https://mcp.example.test/sse";
  const std::int64_t before = common::now_ms();
  auto first =
      run_task(repo_->upsert(token(url, "ZW5jcnlwdGVkLWFjY2Vzcw==", "cmVmcmVzaA==", 5000)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(first->created_at, before);
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_EQ(first->access_token, "ZW5jcnlwdGVkLWFjY2Vzcw==");
  EXPECT_EQ(first->refresh_token, "cmVmcmVzaA==");
  EXPECT_EQ(run_task(repo_->get_by_url(url)).value(), first);

  exec("UPDATE oauth_tokens SET created_at = 3, updated_at = 3");
  // A token written in plain by an earlier release reads back unchanged too.
  auto second = run_task(repo_->upsert(token(url, "plain-token", std::nullopt, std::nullopt)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, 3);
  EXPECT_GE(second->updated_at, before);
  EXPECT_EQ(second->access_token, "plain-token");
  EXPECT_FALSE(second->refresh_token);
  EXPECT_FALSE(second->expires_at);
  EXPECT_FALSE(run_task(repo_->get_by_url("https://other")).value());
}

TEST_F(OAuthTokenRepositoryTest, ListAndDelete) {
  ASSERT_TRUE(run_task(repo_->upsert(token("https://b", "t", std::nullopt, 1))));  // expired
  ASSERT_TRUE(run_task(repo_->upsert(token("https://a", "t", std::nullopt, std::nullopt))));
  exec("UPDATE oauth_tokens SET created_at = 1 WHERE server_url = 'https://b'");
  auto urls = run_task(repo_->list_authenticated_urls());
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://b", "https://a"}));

  ASSERT_TRUE(run_task(repo_->remove("https://b")));
  expect_error(run_task(repo_->remove("https://b")), DbError::Kind::NotFound,
               "OAuth token for 'https://b' not found");
  EXPECT_EQ(run_task(repo_->list_authenticated_urls()).value(),
            (std::vector<std::string>{"https://a"}));
}

}  // namespace
}  // namespace quroui::db
