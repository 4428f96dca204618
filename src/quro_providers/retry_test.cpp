#include "quro_providers/retry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/testing.h"
#include "http/everything_server.h"
#include "support/loopback_http_server.h"

namespace quro::providers {
namespace {

using namespace std::chrono_literals;
using quroui::testkit::LoopbackHttpServer;
using RetryWaits = std::vector<std::chrono::milliseconds>;

base::Task<void> retry_test_record_wait(std::shared_ptr<RetryWaits> waits,
                                        std::chrono::milliseconds delay) {
  waits->push_back(delay);
  co_return;
}

// A sleeper that notes each wait and returns at once.
Sleeper retry_recording_sleeper(std::shared_ptr<RetryWaits> waits) {
  return [waits](std::chrono::milliseconds delay) { return retry_test_record_wait(waits, delay); };
}

// A loopback server answering the n-th request with the n-th (status, body)
// pair, and noting each request's body.
class RetryScriptedAnswers {
 public:
  explicit RetryScriptedAnswers(std::vector<std::pair<int, std::string>> answers)
      : answers_(std::move(answers)),
        server_([this](int fd, const LoopbackHttpServer::Request& request) {
          std::pair<int, std::string> answer{500, "no answer scripted"};
          {
            std::lock_guard lock(mu_);
            bodies_.push_back(request.body);
            if (static_cast<std::size_t>(request.index) < answers_.size()) {
              answer = answers_[request.index];
            }
          }
          LoopbackHttpServer::send_all(
              fd, LoopbackHttpServer::head(answer.first, {"Retry-After: 1"}, answer.second.size()) +
                      answer.second);
        }) {}

  std::string url() const { return server_.url("/v1/messages"); }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> heads() const { return server_.heads(); }

 private:
  std::vector<std::pair<int, std::string>> answers_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  LoopbackHttpServer server_;
};

class RetryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  std::vector<base::testing::CapturedEvent> warnings(std::string_view message) const {
    return logs_.with_message(message);
  }

  base::testing::LogCapture logs_;
  std::shared_ptr<RetryWaits> waits_ = std::make_shared<RetryWaits>();
};

// ---- send_and_check, post_for_stream ----

TEST_F(RetryTest, FirstRequestAndResendMapStatusesDifferently) {
  struct Case {
    int status;
    std::string body;
    std::string first_request;  // post_for_stream's display text, or "ok"
    std::string resend;         // send_and_check's
  };
  const Case cases[] = {
      {200, "data", "ok", "ok"},
      {429, "slow down", "Rate limited, retry after 5000ms", "API error 429: slow down"},
      {500, "", "API error 500: ", "API error 500: "},
      {400, "bad \xff byte", "API error 400: bad \xEF\xBF\xBD byte",
       "API error 400: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    RetryScriptedAnswers server({{c.status, c.body}, {c.status, c.body}});
    PreparedRequest request{server.url(), {{"x-api-key", "k1"}}, base::Json{{"b", 1}, {"a", "x"}}};
    auto first = base::testing::run_task(
        post_for_stream(make_provider_client({.connect_timeout = 5s}), request));
    auto again = base::testing::run_task(send_and_check(
        make_provider_client({.connect_timeout = 5s}), request.url, request.headers, request.body));
    EXPECT_EQ(first ? std::string("ok") : first.error().display(), c.first_request) << c.status;
    EXPECT_EQ(again ? std::string("ok") : again.error().display(), c.resend) << c.status;
    if (first) {
      EXPECT_EQ(base::testing::run_task(read_error_body(std::move(*first))), c.body);
    }
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{R"({"a":"x","b":1})", R"({"a":"x","b":1})"}));
    for (const auto& head : server.heads()) {
      EXPECT_NE(head.find("POST /v1/messages HTTP/1.1"), std::string::npos) << head;
      EXPECT_NE(head.find("x-api-key: k1"), std::string::npos) << head;
      EXPECT_NE(head.find("content-type: application/json"), std::string::npos) << head;
    }
  }
}

// libcurl's connect failures name the time they took ("after 3 ms"), which
// differs from one attempt to the next.
std::string retry_test_timeless(const std::string& text) {
  static const std::regex kElapsed(R"(after \d+ ms)");
  return std::regex_replace(text, kElapsed, "after N ms");
}

// A service that refuses an over-long prompt says so in its error body;
// only those refusals become PromptTooLong, so that compaction can retry.
TEST(RefusalError, ContextOverflowRefusalsBecomePromptTooLong) {
  struct Row {
    int status;
    std::string body;
    ProviderError::Kind kind;
  };
  const Row rows[] = {
      {400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
       ProviderError::Kind::PromptTooLong},
      {400,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens.","code":"context_length_exceeded"}})",
       ProviderError::Kind::PromptTooLong},
      {413, "Input is too long for requested model.", ProviderError::Kind::PromptTooLong},
      {400, R"({"error":{"message":"max_tokens: must be positive"}})", ProviderError::Kind::Api},
      {500, "prompt is too long", ProviderError::Kind::Api},
      {401, "invalid x-api-key", ProviderError::Kind::Api},
  };
  for (const Row& row : rows) {
    ProviderError error = refusal_error(row.status, row.body);
    EXPECT_EQ(error.kind(), row.kind) << row.status << " " << row.body;
    EXPECT_EQ(error.message(), row.body);
    if (row.kind == ProviderError::Kind::PromptTooLong)
      EXPECT_EQ(error.display(), "Prompt too long: " + row.body);
    else
      EXPECT_EQ(error.status(), row.status);
  }
}

TEST_F(RetryTest, SendFailuresAreHttpFirstAndConnectionOnResend) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(quroui::testkit::unused_loopback_port()) + "/v1";
  auto first = base::testing::run_task(post_for_stream(make_provider_client(), {url, {}, {}}));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ProviderError::Kind::Http);
  EXPECT_TRUE(first.error().is_connect_failure());
  EXPECT_EQ(first.error().display(), "HTTP error: " + first.error().source()->message);
  auto again = base::testing::run_task(send_and_check(make_provider_client(), url, {}, {}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ProviderError::Kind::Connection);
  EXPECT_EQ(retry_test_timeless(again.error().display()),
            retry_test_timeless("Connection error: " + first.error().source()->message));
}

// ---- backoff_sleep ----

TEST_F(RetryTest, BackoffDoublesUpTo15Seconds) {
  struct Case {
    std::chrono::milliseconds delay;
    std::uint32_t attempt;
    std::chrono::milliseconds next;
  };
  const Case cases[] = {{1s, 1, 2s}, {2s, 2, 4s}, {10s, 1, 15s}, {15s, 2, 15s}};
  for (const auto& c : cases) {
    logs_.clear();
    waits_->clear();
    EXPECT_EQ(
        base::testing::run_task(backoff_sleep(c.delay, c.attempt, retry_recording_sleeper(waits_))),
        c.next);
    EXPECT_EQ(*waits_, RetryWaits{c.delay});
    auto warned = warnings("retrying stream after mid-stream disconnect");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, "warning");
    EXPECT_EQ(warned[0].fields, (base::Json{{"attempt", c.attempt}, {"max", 2}}));
  }
}

// ---- with_initial_connect_retry ----

base::Task<std::expected<base::http::Response, ProviderError>> retry_test_scripted_attempt(
    std::shared_ptr<std::vector<std::optional<ProviderError>>> script, std::shared_ptr<int> calls) {
  const std::optional<ProviderError> outcome = (*script)[static_cast<std::size_t>((*calls)++)];
  if (outcome) co_return std::unexpected(*outcome);
  co_return base::http::Response();
}

TEST_F(RetryTest, ConnectRetryRetriesOnlyConnectFailures) {
  const ProviderError refused =
      ProviderError::http({base::http::ClientError::Kind::Connect, "refused"});
  const ProviderError timed_out =
      ProviderError::http({base::http::ClientError::Kind::Timeout, "connect timed out"});
  const ProviderError other = ProviderError::http({base::http::ClientError::Kind::Other, "bad"});
  const ProviderError idle =
      ProviderError::http({base::http::ClientError::Kind::Idle, "no data received"});
  const ProviderError conn = ProviderError::connection("reset");
  const ProviderError api = ProviderError::api(500, "boom");
  struct Case {
    const char* name;
    std::vector<std::optional<ProviderError>> script;  // nullopt: success
    int calls;
    std::optional<ProviderError> result;
  };
  const Case cases[] = {
      {"success at once", {std::nullopt}, 1, std::nullopt},
      {"api error at once", {api}, 1, api},
      {"other http error at once", {other}, 1, other},
      {"idle http error at once", {idle}, 1, idle},
      {"refused then success", {refused, std::nullopt}, 2, std::nullopt},
      {"connection, timeout, then success", {conn, timed_out, std::nullopt}, 3, std::nullopt},
      {"three failures give the third", {refused, conn, timed_out}, 3, timed_out},
      {"refused then api", {refused, api}, 2, api},
  };
  for (const auto& c : cases) {
    logs_.clear();
    waits_->clear();
    auto script = std::make_shared<std::vector<std::optional<ProviderError>>>(c.script);
    auto calls = std::make_shared<int>(0);
    auto result = base::testing::run_task(with_initial_connect_retry(
        [script, calls] { return retry_test_scripted_attempt(script, calls); },
        retry_recording_sleeper(waits_)));
    EXPECT_EQ(*calls, c.calls) << c.name;
    EXPECT_EQ(result.has_value(), !c.result.has_value()) << c.name;
    if (!result && c.result) {
      EXPECT_EQ(result.error(), *c.result) << c.name;
    }
    const RetryWaits expected_waits = RetryWaits{300ms, 600ms};
    EXPECT_EQ(*waits_, RetryWaits(expected_waits.begin(), expected_waits.begin() + (c.calls - 1)))
        << c.name;
    auto warned = warnings("retrying initial provider request after connect failure");
    ASSERT_EQ(warned.size(), static_cast<std::size_t>(c.calls - 1)) << c.name;
    for (std::size_t i = 0; i < warned.size(); ++i) {
      EXPECT_EQ(
          warned[i].fields,
          (base::Json{{"attempt", i + 1}, {"max_retries", 2}, {"error", (*script)[i]->display()}}))
          << c.name;
    }
  }
}

base::Task<std::expected<base::http::Response, ProviderError>> retry_test_post_to(
    std::string url, std::shared_ptr<int> calls) {
  ++*calls;
  PreparedRequest request{std::move(url), {}, base::Json::object()};
  base::http::Client client = make_provider_client(HttpLimits{.connect_timeout = 5s});
  auto sent = co_await post_for_stream(std::move(client), std::move(request));
  co_return sent;
}

TEST_F(RetryTest, ConnectRetryOnARefusedPortGivesTheThirdError) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(quroui::testkit::unused_loopback_port()) + "/v1";
  auto calls = std::make_shared<int>(0);
  auto result = base::testing::run_task(
      with_initial_connect_retry([url, calls] { return retry_test_post_to(url, calls); }));
  EXPECT_EQ(*calls, 3);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_connect_failure()) << result.error().debug();
  auto warned = warnings("retrying initial provider request after connect failure");
  ASSERT_EQ(warned.size(), 2u);
  for (std::size_t i = 0; i < warned.size(); ++i) {
    EXPECT_EQ(warned[i].target, "quro_providers::retry");
    EXPECT_EQ(warned[i].fields["attempt"], i + 1);
    EXPECT_EQ(warned[i].fields["max_retries"], 2);
    EXPECT_EQ(retry_test_timeless(warned[i].fields["error"].get<std::string>()),
              retry_test_timeless(result.error().display()));
  }
}

// ---- read_with_mid_stream_retry ----

// What the fake body processor does on its n-th pass: the outcome, and
// whether it hands over the body it read as a text event first.
struct RetryPass {
  StreamOutcome outcome;
  bool emits_body = false;
};

struct RetryPassScript {
  std::vector<RetryPass> passes;
  int runs = 0;
};

base::Task<StreamOutcome> retry_test_process(std::shared_ptr<RetryPassScript> script,
                                             base::http::Response* response, EventSender* events) {
  const RetryPass pass = script->passes.at(static_cast<std::size_t>(script->runs++));
  if (pass.emits_body) {
    std::string body = response->status() == 0 ? "first" : "";
    if (response->status() != 0) {
      auto text = co_await response->text();
      if (text) body = *text;
    }
    LlmEvent event = types::llm_event::TextDelta{body};
    auto sent = co_await events->send(std::move(event));
    if (!sent) co_return StreamOutcome::completed();  // the receiver went away
  }
  co_return pass.outcome;
}

struct RetryMidStreamResult {
  std::vector<LlmEvent> events;
  int passes = 0;
  std::vector<std::string> resent_bodies;
  RetryWaits waits;
  std::size_t warnings = 0;
};

class MidStreamRetryTest : public RetryTest {
 protected:
  RetryMidStreamResult run(std::vector<std::pair<int, std::string>> answers,
                           std::vector<RetryPass> passes, bool drop_receiver = false) {
    RetryScriptedAnswers server(std::move(answers));
    auto script = std::make_shared<RetryPassScript>(RetryPassScript{std::move(passes)});
    auto [sender, receiver] = base::bounded_queue<LlmEvent>(kEventChannelCapacity);
    if (drop_receiver) receiver = EventReceiver();
    PreparedRequest request{server.url(), {{"x-api-key", "k1"}}, base::Json{{"stream", true}}};
    base::testing::run_task(read_with_mid_stream_retry(
        make_provider_client({.connect_timeout = 5s}), request, base::http::Response(),
        std::move(sender),
        [script](base::http::Response& r, EventSender& s) {
          return retry_test_process(script, &r, &s);
        },
        retry_recording_sleeper(waits_)));
    RetryMidStreamResult result;
    // The task has ended: the channel must be closed after what it holds.
    for (;;) {
      auto event = receiver.try_recv();
      if (!event) {
        EXPECT_EQ(event.error(), base::QueueRecvError::Closed);
        break;
      }
      result.events.push_back(std::move(*event));
    }
    result.passes = script->runs;
    result.resent_bodies = server.bodies();
    result.waits = *waits_;
    result.warnings = warnings("retrying stream after mid-stream disconnect").size();
    return result;
  }
};

LlmEvent retry_text_event(std::string t) { return types::llm_event::TextDelta{std::move(t)}; }
LlmEvent retry_error_event(std::string t) { return types::llm_event::Error{std::move(t)}; }

TEST_F(MidStreamRetryTest, FollowsTheRetryProcedure) {
  const auto cut = ProviderError::connection("connection reset");
  const auto limited = ProviderError::rate_limited(5000);
  const std::string resent = R"({"stream":true})";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;  // of the re-sends
    std::vector<RetryPass> passes;
    std::vector<LlmEvent> events;
    std::size_t resends;
  };
  const std::vector<Case> cases = {
      {"completed: nothing re-sent",
       {},
       {{StreamOutcome::completed(), true}},
       {retry_text_event("first")},
       0},
      {"two failing re-sends report the second",
       {{503, "first failure"}, {500, "second failure"}},
       {{StreamOutcome::retryable(cut)}},
       {retry_error_event("API error 500: second failure")},
       2},
      {"429 on attempt 1 dropped, on attempt 2 reported",
       {{429, "slow"}, {429, "slower"}},
       {{StreamOutcome::retryable(limited)}},
       {retry_error_event("API error 429: slower")},
       2},
      {"re-send completes",
       {{200, "answer"}},
       {{StreamOutcome::retryable(cut)}, {StreamOutcome::completed(), true}},
       {retry_text_event("answer")},
       1},
      {"failed re-send, then one that completes",
       {{500, "x"}, {200, "answer"}},
       {{StreamOutcome::retryable(cut)}, {StreamOutcome::completed(), true}},
       {retry_text_event("answer")},
       2},
      {"re-sent answer breaks again on attempt 1, then completes",
       {{200, "a1"}, {200, "a2"}},
       {{StreamOutcome::retryable(cut)},
        {StreamOutcome::retryable(cut)},
        {StreamOutcome::completed(), true}},
       {retry_text_event("a2")},
       2},
      {"re-sent answer breaks again on attempt 2",
       {{200, "a1"}, {200, "a2"}},
       {{StreamOutcome::retryable(cut)},
        {StreamOutcome::retryable(cut)},
        {StreamOutcome::retryable(ProviderError::connection("cut twice"))}},
       {retry_error_event("Connection error: cut twice")},
       2},
      {"re-sent answer fails after content",
       {{200, "a1"}},
       {{StreamOutcome::retryable(cut)}, {StreamOutcome::fatal(cut), true}},
       {retry_text_event("a1"), retry_error_event("Connection error: connection reset")},
       1},
      {"fatal: no re-send",
       {},
       {{StreamOutcome::fatal(cut), true}},
       {retry_text_event("first"), retry_error_event("Connection error: connection reset")},
       0},
      {"retryable of another kind: no re-send",
       {},
       {{StreamOutcome::retryable(ProviderError::parse("bad"))}},
       {retry_error_event("SSE parse error: bad")},
       0},
  };
  for (const auto& c : cases) {
    logs_.clear();
    waits_->clear();
    RetryMidStreamResult r = run(c.answers, c.passes);
    EXPECT_EQ(r.events, c.events) << c.name;
    EXPECT_EQ(r.passes, static_cast<int>(c.passes.size())) << c.name;
    EXPECT_EQ(r.resent_bodies, std::vector<std::string>(c.resends, resent)) << c.name;
    const RetryWaits all{1s, 2s};
    EXPECT_EQ(r.waits, RetryWaits(all.begin(), all.begin() + c.resends)) << c.name;
    EXPECT_EQ(r.warnings, c.resends) << c.name;
  }
}

TEST_F(MidStreamRetryTest, GoneReceiverEndsTheTaskQuietly) {
  // The processor finds the receiver gone when it sends.
  RetryMidStreamResult r = run({}, {{StreamOutcome::completed(), true}}, /*drop_receiver=*/true);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.passes, 1);
  EXPECT_TRUE(r.resent_bodies.empty());
  // A failure with nobody listening ends the task as well.
  r = run({}, {{StreamOutcome::fatal(ProviderError::connection("reset"))}}, true);
  EXPECT_EQ(r.passes, 1);
}

}  // namespace
}  // namespace quro::providers
