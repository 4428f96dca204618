#include "quroui_system/url_fixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing.h"
#include "support/model_list_mock.h"

namespace quroui::system {
namespace {

using namespace std::chrono_literals;
using base::testing::run_task;
using testkit::ModelListMock;

constexpr std::string_view kFixerKey = "sk-fixer-test-90d2";

class UrlFixerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  // The probes' own limit is far past any delay here, so that only the
  // repair itself ever ends a probe early.
  static std::optional<FixedBaseUrl> fix(const std::string& base_url) {
    const ModelListClient client{base::http::Client(base::http::ClientOptions{}), 60s};
    return run_task(try_fix_url(client, base_url, std::string(kFixerKey)));
  }

  // Every candidate's list path under the mock, in candidate order.
  static std::vector<std::string> candidate_paths() {
    std::vector<std::string> out;
    for (std::string_view suffix : kFixSuffixes) out.push_back(std::string(suffix) + "/models");
    return out;
  }

  base::testing::LogCapture logs_;
  ModelListMock mock_{std::string(kFixerKey)};
};

TEST(FixCandidates, OneSlashBeforeEachSuffixAndTheBasePathKept) {
  EXPECT_EQ(fix_candidates("https://h.test/proxy///"),
            (std::vector<std::string>{
                "https://h.test/proxy/v1", "https://h.test/proxy/api/v1",
                "https://h.test/proxy/openai/v1", "https://h.test/proxy/compatible-mode/v1",
                "https://h.test/proxy/v2", "https://h.test/proxy/api/v3",
                "https://h.test/proxy/api/paas/v4", "https://h.test/proxy/compatibility/v1"}));
  const auto from_v1 = fix_candidates("https://h.test/v1");
  ASSERT_EQ(from_v1.size(), 8u);
  EXPECT_EQ(from_v1[0], "https://h.test/v1/v1");
}

// The one working variant wins; the others, which would answer much later,
// are cancelled: each of their connections is closed by the client while
// its answer is still held back.
TEST_F(UrlFixerTest, TheFirstSuccessWinsAndCancelsTheOtherProbes) {
  for (const auto& path : candidate_paths()) {
    mock_.on(path, {.body = ModelListMock::openai_list({"late"}), .delay = 15s});
  }
  mock_.on("/api/paas/v4/models", {.body = ModelListMock::openai_list({"glm-4", "glm-4v"})});
  auto fixed = fix(mock_.base_url() + "/");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->base_url, mock_.base_url() + "/api/paas/v4");
  EXPECT_EQ(fixed->models, fallback_models({"glm-4", "glm-4v"}));

  ASSERT_TRUE(mock_.wait_for_settled(8, 30s)) << "a losing probe kept its connection";
  for (const auto& seen : mock_.requests()) {
    EXPECT_EQ(seen.closed_early, seen.path != "/api/paas/v4/models") << seen.path;
  }

  const auto succeeded = logs_.with_message("URL auto-fix succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].level, "debug");
  EXPECT_EQ(succeeded[0].fields.value("fixed_url", ""), mock_.base_url() + "/api/paas/v4");
}

// All eight are asked at once: every probe has arrived before the first
// one is answered.
TEST_F(UrlFixerTest, TheProbesRunTogether) {
  for (const auto& path : candidate_paths()) mock_.on(path, {.status = 404, .delay = 1s});
  EXPECT_FALSE(fix(mock_.base_url()));
  // The mock notes an answer as sent just after writing it, so the client
  // can be done before the last note is made.
  ASSERT_TRUE(mock_.wait_for_settled(8, 30s));
  const auto seen = mock_.requests();
  ASSERT_EQ(seen.size(), 8u);
  auto first_answer = std::chrono::steady_clock::time_point::max();
  for (const auto& s : seen) {
    ASSERT_TRUE(s.answered) << s.path;
    first_answer = std::min(first_answer, *s.answered);
  }
  for (const auto& s : seen) EXPECT_LT(s.arrived, first_answer) << s.path;
}

// The race is won by the answer that arrives first, not by table order; a
// readable empty list is a success.
TEST_F(UrlFixerTest, TheFirstCompleteAnswerWinsEvenAnEmptyList) {
  mock_.on("/v1/models", {.body = ModelListMock::openai_list({"slow"}), .delay = 2s});
  mock_.on("/compatibility/v1/models", {.body = R"({"data":[]})"});
  auto fixed = fix(mock_.base_url());
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->base_url, mock_.base_url() + "/compatibility/v1");
  EXPECT_TRUE(fixed->models.empty());
}

// Every probe failed: nothing to answer, and no probe's failure is logged.
TEST_F(UrlFixerTest, WhenEveryProbeFailsNothingIsAnsweredOrLogged) {
  mock_.on("/v1/models", {.body = "not a list"});
  mock_.on("/api/v1/models", {.status = 500});
  EXPECT_FALSE(fix(mock_.base_url() + "//"));
  EXPECT_EQ(mock_.requests().size(), 8u);
  const auto events = logs_.events();
  ASSERT_EQ(events.size(), 1u) << logs_.all_text();
  EXPECT_EQ(events[0].message, "Starting URL auto-fix probe");
  EXPECT_EQ(events[0].level, "debug");
  EXPECT_EQ(events[0].fields.value("base_url", ""), mock_.base_url());
  EXPECT_EQ(events[0].fields.value("candidate_count", 0), 8);
}

}  // namespace
}  // namespace quroui::system
