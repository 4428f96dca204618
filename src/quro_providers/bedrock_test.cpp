#include "quro_providers/bedrock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "base/testing.h"
#include "providers/bedrock_test_support.h"
#include "providers/stream_collect.h"
#include "quroui_common/base64.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::providers::bedrock {
namespace {

using namespace std::chrono_literals;
namespace testkit = quroui::testkit;
namespace ev = types::llm_event;

// ---------------------------------------------------------------------------
// Request body, model path segment, refusal messages.

types::LlmRequest bedrock_request(std::string model = "anthropic.claude-test-v1:0") {
  types::LlmRequest request;
  request.model = std::move(model);
  request.system = "Be brief.";
  request.max_tokens = 1024;
  request.messages.push_back({types::Role::User, {types::TextBlock{"Hello"}}, std::nullopt});
  return request;
}

types::ToolDef bedrock_tool(std::string name, base::Json schema) {
  return {std::move(name), "does " + name, std::move(schema), false};
}

TEST(BedrockBody, HasTheVersionKeyAndNeitherModelNorStream) {
  EXPECT_EQ(base::dump_compact(bedrock_body(bedrock_request(), {}, false)),
            R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":1024,)"
            R"("messages":[{"content":[{"text":"Hello","type":"text"}],"role":"user"}],)"
            R"("system":"Be brief."})");
}

TEST(BedrockBody, CachingSanitisingAndThinkingAsConfigured) {
  const base::Json string_schema = {{"type", "string"}};
  const base::Json loose_schema = {{"type", "object"}, {"additionalProperties", false}};
  auto request = bedrock_request();
  request.tools = {bedrock_tool("a", loose_schema), bedrock_tool("b", string_schema),
                   bedrock_tool("c", loose_schema)};

  // Caching on: only the last tool is marked; schemas go as built.
  auto cached = bedrock_body(request, {}, true);
  ASSERT_EQ(cached["tools"].size(), 3u);
  EXPECT_FALSE(cached["tools"][0].contains("cache_control"));
  EXPECT_FALSE(cached["tools"][1].contains("cache_control"));
  EXPECT_EQ(cached["tools"][2]["cache_control"], base::Json({{"type", "ephemeral"}}));
  EXPECT_EQ(cached["tools"][1]["input_schema"], string_schema);
  EXPECT_EQ(cached["system"][0]["cache_control"], base::Json({{"type", "ephemeral"}}));

  // sanitize_schema on: every schema rewritten, caching mark kept.
  ProviderCompat sanitize;
  sanitize.sanitize_schema = true;
  auto sanitised = bedrock_body(request, sanitize, true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sanitised["tools"][i]["input_schema"],
              config::sanitize_json_schema(request.tools[i].input_schema));
  }
  EXPECT_NE(sanitised["tools"][1]["input_schema"], string_schema);
  EXPECT_EQ(sanitised["tools"][2]["cache_control"], base::Json({{"type", "ephemeral"}}));

  // Explicitly off is off.
  sanitize.sanitize_schema = false;
  EXPECT_EQ(bedrock_body(request, sanitize, false)["tools"][0]["input_schema"], loose_schema);

  // No tools: no "tools" key even with caching; empty system in both forms.
  auto plain = bedrock_request();
  plain.system.clear();
  plain.thinking = types::ThinkingConfig::disabled();
  auto body = bedrock_body(plain, {}, true);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_EQ(body["system"][0]["text"], "");
  EXPECT_EQ(bedrock_body(plain, {}, false)["system"], "");

  plain.thinking = types::ThinkingConfig::enabled(4096);
  plain.max_tokens = 100;
  body = bedrock_body(plain, {}, false);
  EXPECT_EQ(body["thinking"], base::Json({{"budget_tokens", 4096}, {"type", "enabled"}}));
  EXPECT_EQ(body["max_tokens"], 100);
}

TEST(BedrockModelSegment, CannotLeaveItsPathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anthropic.claude-3-5-sonnet-20240620-v1:0", "anthropic.claude-3-5-sonnet-20240620-v1%3A0"},
      {"a/b?c#d e", "a%2Fb%3Fc%23d%20e"},
      {"arn:aws:bedrock:us-east-1:123:inference-profile/x",
       "arn%3Aaws%3Abedrock%3Aus-east-1%3A123%3Ainference-profile%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"h\xC3\xA9", "h%C3%A9"},
      {"%3A", "%253A"},
  };
  for (const auto& [model, segment] : cases) EXPECT_EQ(bedrock_model_segment(model), segment);
}

TEST(BedrockErrorMessage, BodyTypeAndHint) {
  const std::string hint400schema =
      "\nHint: Request schema validation failed. If using tools, try enabling "
      "sanitize_schema=true in [providers.bedrock.compat].";
  const std::string hint404 =
      "\nHint: Model not found in this region. Verify the model ID and that it's available in "
      "your configured AWS region.";
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {400, R"({"message":"tools.0.input_schema: Schema is invalid"})",
       R"({"message":"tools.0.input_schema: Schema is invalid"})" + hint400schema},
      {400, "bad json schema", "bad json schema" + hint400schema},
      {400, "nope", "nope\nHint: Bad request — check model parameters and message format."},
      {404, R"({"__type":"ResourceNotFoundException","type":"other"})",
       R"({"__type":"ResourceNotFoundException","type":"other"} [ResourceNotFoundException])" +
           hint404},
      {404, R"({"__type":1,"type":"other"})", R"({"__type":1,"type":"other"})" + hint404},
      {403, R"({"type":"AccessDenied"})",
       R"({"type":"AccessDenied"} [AccessDenied])"
       "\nHint: Check IAM permissions: the role/user needs bedrock:InvokeModelWithResponseStream. "
       "Also verify the model is enabled in the Bedrock console for your account."},
      {503, "",
       "\nHint: Service overloaded or throttled. You may have exceeded your provisioned "
       "throughput quota. Retry after a moment or request a quota increase."},
      {529, "x",
       "x\nHint: Service overloaded or throttled. You may have exceeded your "
       "provisioned throughput quota. Retry after a moment or request a quota increase."},
      {500, "<html>oops</html>", "<html>oops</html>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bedrock_error_message(c.status, c.body), c.message) << c.status << " " << c.body;
  }
}

// ---------------------------------------------------------------------------
// Event-stream frames.

std::string aws_be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A frame with real checksums around `headers` and `payload`.
std::string aws_frame(const std::string& payload, const std::string& headers = "") {
  const auto total = static_cast<std::uint32_t>(16 + headers.size() + payload.size());
  std::string prelude = aws_be32(total) + aws_be32(static_cast<std::uint32_t>(headers.size()));
  prelude += aws_be32(aws_crc32(prelude));
  const std::string message = prelude + headers + payload;
  return message + aws_be32(aws_crc32(message));
}

std::string aws_event_frame(const base::Json& event) {
  const std::string text = event.dump();
  const base::Json payload = {
      {"bytes", quroui::common::base64_encode(
                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})}};
  return aws_frame(payload.dump(), std::string("\x0b:event-type\x07\x00\x05"
                                               "chunk",
                                               20));
}

const base::Json kStartEvent = {
    {"type", "message_start"},
    {"message", {{"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 5}}}}}};
const base::Json kDeltaEvent = {{"type", "message_delta"},
                                {"delta", {{"stop_reason", "tool_use"}}},
                                {"usage", {{"output_tokens", 7}}}};

base::Json aws_text_event(const std::string& text) {
  return {{"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", text}}}};
}

LlmEvent aws_done(types::StopReason reason, types::TokenUsage usage) {
  ev::Done done;
  done.stop_reason = reason;
  done.usage = usage;
  return done;
}

std::string aws_describe(const std::vector<LlmEvent>& events) {
  std::string out;
  for (const auto& event : events) out += types::describe(event) + "\n";
  return out;
}

TEST(AwsEventFrames, Crc32IsTheIeeeChecksum) {
  EXPECT_EQ(aws_crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(aws_crc32(""), 0u);
  EXPECT_EQ(aws_crc32("6789", aws_crc32("12345")), 0xCBF43926u);
}

TEST(AwsEventFrames, ParseLooksAtTheFrontOnly) {
  using Kind = AwsEventFrame::Kind;
  const std::string good = aws_frame("{\"a\":1}", "hdrs");
  std::string bad_message_crc = good;
  bad_message_crc.back() ^= 1;
  std::string bad_prelude_crc = good;
  bad_prelude_crc[11] ^= 1;
  // Headers length larger than the frame holds, checksums correct.
  std::string overrun = aws_be32(20) + aws_be32(100);
  overrun += aws_be32(aws_crc32(overrun)) + "abcd";
  overrun += aws_be32(aws_crc32(overrun));
  // A total below the fixed 16 bytes, prelude checksum correct.
  std::string tiny = aws_be32(12) + aws_be32(0);
  tiny += aws_be32(aws_crc32(tiny));
  std::string huge = aws_be32(0x7FFFFFFF) + aws_be32(0);
  huge += aws_be32(aws_crc32(huge));

  struct Case {
    const char* name;
    std::string buffer;
    Kind kind;
    std::size_t length;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"empty", "", Kind::Incomplete, 0, ""},
      {"prelude cut", good.substr(0, 11), Kind::Incomplete, 0, ""},
      {"body cut", good.substr(0, good.size() - 1), Kind::Incomplete, 0, ""},
      {"whole frame", good, Kind::Frame, good.size(), "{\"a\":1}"},
      {"frame with a tail", good + "xyz", Kind::Frame, good.size(), "{\"a\":1}"},
      {"empty payload", aws_frame(""), Kind::Frame, 16, ""},
      {"message checksum fails", bad_message_crc, Kind::Malformed, good.size(), ""},
      {"headers overrun the frame", overrun, Kind::Malformed, 20, ""},
      {"prelude checksum fails", bad_prelude_crc, Kind::Broken, 0, ""},
      {"shorter than 16 bytes", tiny, Kind::Broken, 0, ""},
      {"longer than the format allows", huge, Kind::Broken, 0, ""},
  };
  for (const auto& c : cases) {
    const AwsEventFrame frame = parse_aws_event(c.buffer);
    EXPECT_EQ(frame.kind, c.kind) << c.name;
    EXPECT_EQ(frame.length, c.length) << c.name;
    EXPECT_EQ(frame.payload, c.payload) << c.name;
  }
  EXPECT_EQ(parse_aws_event(tiny).reason,
            "event-stream frame of 12 bytes, below the 16-byte minimum");
}

TEST(AwsEventStreamDecoder, EventsComeOnlyWhenTheirFrameIsWhole) {
  AwsEventStreamDecoder decoder;
  const std::string frame = aws_event_frame(aws_text_event("h\xC3\xA9llo"));
  const std::size_t third = frame.size() / 3;
  EXPECT_TRUE(decoder.feed(frame.substr(0, third)).empty());
  EXPECT_TRUE(decoder.feed(frame.substr(third, third)).empty());
  EXPECT_EQ(decoder.feed(frame.substr(2 * third)),
            std::vector<LlmEvent>{ev::TextDelta{"h\xC3\xA9llo"}});

  // Two frames in one chunk, in order.
  const auto two =
      decoder.feed(aws_event_frame(aws_text_event("a")) + aws_event_frame(aws_text_event("b")));
  EXPECT_EQ(two, (std::vector<LlmEvent>{ev::TextDelta{"a"}, ev::TextDelta{"b"}}));
}

TEST(AwsEventStreamDecoder, UnreadableFramesAreSkippedAndExceptionsReported) {
  AwsEventStreamDecoder decoder;
  std::string corrupt = aws_event_frame(aws_text_event("lost"));
  corrupt[corrupt.size() - 2] ^= 0x55;  // message checksum no longer matches
  const std::string stream =
      corrupt +                                          // skipped by its length
      aws_frame(R"({"bytes":"not base64!"})") +          // undecodable
      aws_frame(R"({"bytes":"/w=="})") +                 // not UTF-8
      aws_frame(R"({"bytes":"bm90IGpzb24="})") +         // "not json"
      aws_frame(R"({"other":1})") +                      // nothing for us
      aws_frame("not json at all") +                     //
      aws_frame(R"({"message":"Too many requests"})") +  // an exception frame
      aws_event_frame(aws_text_event("after"));
  EXPECT_EQ(decoder.feed(stream),
            (std::vector<LlmEvent>{ev::Error{"Too many requests"}, ev::TextDelta{"after"}}));
  EXPECT_FALSE(decoder.failure());
}

TEST(AwsEventStreamDecoder, TheEndOfTheBodyDecidesBetweenDoneAndReadFailure) {
  const types::TokenUsage usage{10, 7, 0, 5};
  const std::string cut_message =
      "Connection error: response body ended before the answer was complete";
  struct Case {
    const char* name;
    std::vector<base::Json> events;
    std::vector<LlmEvent> fed;
    std::optional<std::vector<LlmEvent>> closing;  // nullopt: the read failure
  };
  const std::vector<Case> cases = {
      {"answer ended: its Done, then the closing Done",
       {kStartEvent, aws_text_event("x"), kDeltaEvent, {{"type", "message_stop"}}},
       {ev::TextDelta{"x"}, aws_done(types::StopReason::ToolUse, usage)},
       std::vector<LlmEvent>{aws_done(types::StopReason::EndTurn, usage)}},
      {"answer ended without usage: no closing Done",
       {{{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}},
       {aws_done(types::StopReason::EndTurn, {})},
       std::vector<LlmEvent>{}},
      {"service error in the stream, then the end",
       {kStartEvent, {{"type", "error"}, {"error", {{"message", "Overloaded"}}}}},
       {ev::Error{"Overloaded"}},
       std::vector<LlmEvent>{aws_done(types::StopReason::EndTurn, {10, 0, 0, 5})}},
      {"body cut after text",
       {kStartEvent, aws_text_event("x")},
       {ev::TextDelta{"x"}},
       std::nullopt},
      {"empty body", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    AwsEventStreamDecoder decoder;
    std::string stream;
    for (const auto& event : c.events) stream += aws_event_frame(event);
    const auto fed = decoder.feed(stream);
    EXPECT_EQ(fed, c.fed) << c.name << "\n" << aws_describe(fed);
    const auto closing = decoder.finish();
    if (c.closing) {
      ASSERT_TRUE(closing) << c.name << ": " << closing.error().display();
      EXPECT_EQ(*closing, *c.closing) << c.name << "\n" << aws_describe(*closing);
    } else {
      ASSERT_FALSE(closing) << c.name;
      EXPECT_EQ(closing.error().display(), cut_message) << c.name;
    }
  }
}

TEST(AwsEventStreamDecoder, AFrameBelowSixteenBytesEndsTheStream) {
  AwsEventStreamDecoder decoder;
  std::string tiny = aws_be32(4) + aws_be32(0);
  tiny += aws_be32(aws_crc32(tiny));
  const auto events =
      decoder.feed(aws_event_frame(aws_text_event("a")) + tiny + aws_event_frame(kDeltaEvent));
  EXPECT_EQ(events, std::vector<LlmEvent>{ev::TextDelta{"a"}});
  ASSERT_TRUE(decoder.failure());
  EXPECT_EQ(decoder.failure()->display(),
            "Connection error: event-stream frame of 4 bytes, below the 16-byte minimum");
  EXPECT_TRUE(decoder.feed(aws_event_frame(kDeltaEvent)).empty());
  EXPECT_FALSE(decoder.finish());
}

// ---------------------------------------------------------------------------
// The provider against the HTTPS mock.

constexpr const char* kMockAccessKey = "AKIAMOCKBEDROCKTEST1";
constexpr const char* kMockSecretKey = "mockSecret/Key+ForTheBedrockSuite0123456";
constexpr const char* kMockToken = "MockSessionToken//ForBedrock+Tests==";
constexpr const char* kMockRegion = "us-west-2";

using BedrockRun = provider_testing::StreamRun;

base::Task<BedrockRun> bedrock_collect(std::shared_ptr<const BedrockProvider> provider,
                                       types::LlmRequest request) {
  return provider_testing::collect_stream(std::move(provider), std::move(request));
}

base::Json bedrock_mock_scenarios() {
  const base::Json tool_start = {
      {"type", "content_block_start"},
      {"index", 1},
      {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Read"}}}};
  auto json_delta = [](const std::string& piece) {
    return base::Json{{"type", "content_block_delta"},
                      {"index", 1},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}};
  };
  const base::Json whole = {kStartEvent,
                            {{"type", "content_block_start"},
                             {"index", 0},
                             {"content_block", {{"type", "text"}, {"text", ""}}}},
                            aws_text_event("Hel"),
                            aws_text_event("lo w\xC3\xB6rld \xE2\x82\xAC"),
                            {{"type", "content_block_stop"}, {"index", 0}},
                            tool_start,
                            json_delta("{\"file_"),
                            json_delta("path\": \"/tmp/"),
                            json_delta("a\"}"),
                            {{"type", "content_block_stop"}, {"index", 1}},
                            kDeltaEvent,
                            {{"type", "message_stop"}}};
  return {
      {"anthropic.claude-test-v1:0", {{"events", whole}, {"chunk", 7}}},
      {"team/model?v=1", {{"events", whole}, {"chunk", 4096}}},
      {"exception",
       {{"events", {kStartEvent, aws_text_event("a"), {{"exception", "Too many tokens"}}}},
        {"chunk", 5}}},
      {"cut-before-delta", {{"events", {kStartEvent, aws_text_event("partial")}}, {"chunk", 9}}},
      {"cut-mid-frame", {{"events", whole}, {"chunk", 11}, {"abort_after", 700}}},
      {"silent", {{"silent", true}}},
      {"busy", {{"status", 429}, {"body", R"({"message":"Too many requests"})"}}},
      {"overloaded", {{"status", 503}, {"body", "slow down"}}},
      {"bad-schema", {{"status", 400}, {"body", R"({"message":"tools.0: Schema is invalid"})"}}},
  };
}

class BedrockMockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = std::make_unique<testkit::bedrock::BedrockMock>(
        testkit::bedrock::BedrockMock::Keys{kMockAccessKey, kMockSecretKey, kMockToken,
                                            kMockRegion},
        bedrock_mock_scenarios());
    skip_reason_ = mock_->skip_reason();
    start_failure_ = mock_->failure();
    port_ = mock_->port();
  }
  static void TearDownTestSuite() { mock_.reset(); }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(start_failure_.empty()) << start_failure_;
    logs_ = std::make_unique<base::testing::LogCapture>();
  }

  // No secret, token or signature in any log line.
  void TearDown() override {
    if (!logs_) return;
    const std::string text = logs_->all_text();
    EXPECT_EQ(text.find(kMockSecretKey), std::string::npos);
    EXPECT_EQ(text.find(kMockToken), std::string::npos);
    for (const auto& request : requests()) {
      const std::string authorization = request.at("headers").value("authorization", "");
      const auto at = authorization.find("Signature=");
      if (at == std::string::npos) continue;
      EXPECT_EQ(text.find(authorization.substr(at + 10)), std::string::npos);
    }
    logs_.reset();
  }

  static HttpLimits limits(std::chrono::milliseconds idle = 10s) {
    HttpLimits out;
    out.connect_timeout = 5s;
    out.idle_timeout = idle;
    out.ca_file = mock_->ca_file();
    return out;
  }

  static std::shared_ptr<const BedrockProvider> provider(
      AwsCredentials credentials = {AwsCredentials::StaticKeys{kMockAccessKey, kMockSecretKey,
                                                               kMockToken}},
      HttpLimits http = limits()) {
    return std::make_shared<BedrockProvider>(kMockRegion, std::move(credentials), false,
                                             ProviderCompat{},
                                             "https://127.0.0.1:" + std::to_string(port_), http);
  }

  BedrockRun run(std::shared_ptr<const BedrockProvider> p, types::LlmRequest request) {
    return loop_.run(bedrock_collect(std::move(p), std::move(request)));
  }

  // The requests the mock saw, oldest first.
  static std::vector<base::Json> requests() {
    return mock_ ? mock_->requests() : std::vector<base::Json>{};
  }

  // The latest request the mock saw ({} before any).
  static base::Json last_request() {
    auto all = requests();
    return all.empty() ? base::Json::object() : all.back();
  }

  static inline std::string skip_reason_;
  static inline std::string start_failure_;
  static inline std::unique_ptr<testkit::bedrock::BedrockMock> mock_;
  static inline int port_ = 0;
  std::unique_ptr<base::testing::LogCapture> logs_;
  base::async_test::BackgroundLoop loop_;
};

TEST_F(BedrockMockTest, SignedRequestGetsTheAnswerOfFramesSplitAcrossChunks) {
  const auto request = bedrock_request();
  const auto result = run(provider(), request);
  ASSERT_FALSE(result.error) << result.error->display();
  const types::TokenUsage usage{10, 7, 0, 5};
  const std::vector<LlmEvent> expected = {
      ev::TextDelta{"Hel"},
      ev::TextDelta{"lo w\xC3\xB6rld \xE2\x82\xAC"},
      ev::ToolCall{"toolu_1", "Read", {{"file_path", "/tmp/a"}}, std::nullopt},
      aws_done(types::StopReason::ToolUse, usage),
      aws_done(types::StopReason::EndTurn, usage),
  };
  EXPECT_EQ(result.events, expected) << aws_describe(result.events);

  auto seen = last_request();
  EXPECT_TRUE(seen.value("signature_ok", false)) << seen.dump();
  EXPECT_EQ(seen["path"], "/model/anthropic.claude-test-v1%3A0/invoke-with-response-stream");
  EXPECT_EQ(seen["body"], base::dump_compact(bedrock_body(request, {}, false)));
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen["headers"]["x-amz-security-token"], kMockToken);
}

TEST_F(BedrockMockTest, ModelIdWithSlashAndQuestionMarkStaysOneSignedSegment) {
  const auto result = run(provider(), bedrock_request("team/model?v=1"));
  ASSERT_FALSE(result.error) << result.error->display();
  EXPECT_EQ(result.events.size(), 5u) << aws_describe(result.events);
  auto seen = last_request();
  EXPECT_TRUE(seen.value("signature_ok", false)) << seen.dump();
  EXPECT_EQ(seen["path"], "/model/team%2Fmodel%3Fv%3D1/invoke-with-response-stream");
}

TEST_F(BedrockMockTest, CredentialsFromTheEnvironmentThroughTheDefaultChain) {
  testkit::TempDir home("bedrock_home");
  testkit::ScopedEnv home_var("HOME", home.path().string());
  testkit::ScopedEnv profile("AWS_PROFILE", std::nullopt);
  testkit::ScopedEnv files("AWS_SHARED_CREDENTIALS_FILE", std::nullopt);
  testkit::ScopedEnv config("AWS_CONFIG_FILE", std::nullopt);
  testkit::ScopedEnv key("AWS_ACCESS_KEY_ID", kMockAccessKey);
  testkit::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", kMockSecretKey);
  testkit::ScopedEnv token("AWS_SESSION_TOKEN", kMockToken);
  testkit::ScopedEnv security("AWS_SECURITY_TOKEN", std::nullopt);
  const auto result = run(provider({AwsCredentials::DefaultChain{}}), bedrock_request());
  ASSERT_FALSE(result.error) << result.error->display();
  EXPECT_EQ(result.events.size(), 5u) << aws_describe(result.events);

  // Nothing to sign with: refused before anything is sent.
  testkit::ScopedEnv no_key("AWS_ACCESS_KEY_ID", std::nullopt);
  const auto before = requests().size();
  const auto refused = run(provider({AwsCredentials::DefaultChain{}}), bedrock_request());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind(), ProviderError::Kind::Connection);
  EXPECT_TRUE(refused.error->message().starts_with("No AWS credentials found."))
      << refused.error->display();
  EXPECT_EQ(requests().size(), before);
}

TEST_F(BedrockMockTest, UnusableSettingsFailBeforeAnythingIsSent) {
  struct Case {
    std::string region;
    AwsCredentials credentials;
    std::string display;
  };
  const std::vector<Case> cases = {
      {kMockRegion,
       {AwsCredentials::StaticKeys{"AKIA\nINJECTED", kMockSecretKey, kMockToken}},
       "Connection error: Header value error: invalid byte in the value of \"authorization\""},
      {kMockRegion,
       {AwsCredentials::StaticKeys{kMockAccessKey, kMockSecretKey, "tok\r\nen"}},
       "Connection error: Header value error: invalid byte in the value of "
       "\"x-amz-security-token\""},
      {"evil.example.com/x",
       {AwsCredentials::StaticKeys{kMockAccessKey, kMockSecretKey, kMockToken}},
       "Connection error: SigV4 params error: invalid region \"evil.example.com/x\""},
  };
  for (const auto& c : cases) {
    const auto before = requests().size();
    auto p =
        std::make_shared<BedrockProvider>(c.region, c.credentials, false, ProviderCompat{},
                                          "https://127.0.0.1:" + std::to_string(port_), limits());
    const auto result = run(p, bedrock_request());
    ASSERT_TRUE(result.error) << c.display;
    EXPECT_EQ(result.error->display(), c.display);
    EXPECT_EQ(requests().size(), before);
  }
}

TEST_F(BedrockMockTest, RefusalsCarryTheServiceMessageAndAHint) {
  // A wrong secret: the mock's botocore signature differs.
  const auto forged =
      run(provider({AwsCredentials::StaticKeys{kMockAccessKey, "wrong-secret", kMockToken}}),
          bedrock_request());
  ASSERT_TRUE(forged.error);
  EXPECT_FALSE(last_request().value("signature_ok", true));
  EXPECT_EQ(forged.error->kind(), ProviderError::Kind::Api);
  EXPECT_EQ(forged.error->status(), 403);
  EXPECT_TRUE(forged.error->message().starts_with(
      R"({"message": "The request signature we calculated does not match)"))
      << forged.error->message();
  EXPECT_TRUE(forged.error->message().ends_with(
      "\nHint: Check IAM permissions: the role/user needs bedrock:InvokeModelWithResponseStream. "
      "Also verify the model is enabled in the Bedrock console for your account."));
  EXPECT_EQ(forged.error->display().find("wrong-secret"), std::string::npos);

  struct Case {
    std::string model;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"no-such-model",
       "API error 404: {\"__type\": \"ResourceNotFoundException\", \"message\": \"Could not "
       "resolve "
       "the foundation model from the provided model identifier.\"} [ResourceNotFoundException]\n"
       "Hint: Model not found in this region. Verify the model ID and that it's available in "
       "your configured AWS region."},
      {"busy", "Rate limited, retry after 5000ms"},
      {"overloaded",
       "API error 503: slow down\nHint: Service overloaded or throttled. You may have exceeded "
       "your provisioned throughput quota. Retry after a moment or request a quota increase."},
      {"bad-schema",
       "API error 400: {\"message\":\"tools.0: Schema is invalid\"}\nHint: Request schema "
       "validation failed. If using tools, try enabling sanitize_schema=true in "
       "[providers.bedrock.compat]."},
  };
  for (const auto& c : cases) {
    const auto result = run(provider(), bedrock_request(c.model));
    ASSERT_TRUE(result.error) << c.model;
    EXPECT_TRUE(last_request().value("signature_ok", false)) << c.model;
    EXPECT_EQ(result.error->display(), c.display);
  }
}

TEST_F(BedrockMockTest, StreamFailuresAreOneErrorEvent) {
  // An exception frame: one Error, and the body's end is no failure.
  auto result = run(provider(), bedrock_request("exception"));
  ASSERT_FALSE(result.error) << result.error->display();
  EXPECT_EQ(result.events,
            (std::vector<LlmEvent>{ev::TextDelta{"a"}, ev::Error{"Too many tokens"},
                                   aws_done(types::StopReason::EndTurn, {10, 0, 0, 5})}))
      << aws_describe(result.events);

  // The body ends before the answer does.
  result = run(provider(), bedrock_request("cut-before-delta"));
  ASSERT_FALSE(result.error) << result.error->display();
  EXPECT_EQ(result.events,
            (std::vector<LlmEvent>{
                ev::TextDelta{"partial"},
                ev::Error{"Connection error: response body ended before the answer was complete"}}))
      << aws_describe(result.events);

  // The connection drops inside a frame: what came whole, then the error,
  // and no second request.
  const auto before = requests().size();
  result = run(provider(), bedrock_request("cut-mid-frame"));
  ASSERT_FALSE(result.error) << result.error->display();
  ASSERT_FALSE(result.events.empty());
  const auto* last = std::get_if<ev::Error>(&result.events.back());
  ASSERT_NE(last, nullptr) << aws_describe(result.events);
  EXPECT_TRUE(last->text.starts_with("Connection error: ")) << last->text;
  EXPECT_EQ(requests().size(), before + 1);
}

TEST_F(BedrockMockTest, ASilentServerFailsWithinTheIdleLimit) {
  const auto before = requests().size();
  const auto result =
      run(provider({AwsCredentials::StaticKeys{kMockAccessKey, kMockSecretKey, kMockToken}},
                   limits(800ms)),
          bedrock_request("silent"));
  ASSERT_FALSE(result.error) << result.error->display();
  ASSERT_EQ(result.events.size(), 1u) << aws_describe(result.events);
  const auto* error = std::get_if<ev::Error>(&result.events[0]);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->text.starts_with("Connection error: ")) << error->text;
  // Bedrock never re-sends.
  EXPECT_EQ(requests().size(), before + 1);
}

TEST_F(BedrockMockTest, TwoStreamsAtOnceEachGetTheirOwnAnswer) {
  auto shared = provider();
  BedrockRun first, second;
  std::thread other([&] { second = run(shared, bedrock_request("team/model?v=1")); });
  first = run(shared, bedrock_request("exception"));
  other.join();
  ASSERT_FALSE(first.error) << first.error->display();
  ASSERT_FALSE(second.error) << second.error->display();
  EXPECT_EQ(first.events.front(), LlmEvent(ev::TextDelta{"a"})) << aws_describe(first.events);
  EXPECT_EQ(second.events.size(), 5u) << aws_describe(second.events);
  EXPECT_EQ(second.events.front(), LlmEvent(ev::TextDelta{"Hel"}));
}

TEST_F(BedrockMockTest, DroppingTheReceiverEndsTheReaderQuietly) {
  auto p = provider();
  auto task = [](std::shared_ptr<const BedrockProvider> p) -> base::Task<bool> {
    auto request = bedrock_request();
    auto receiver = co_await p->stream(request);
    co_return receiver.has_value();
  };
  EXPECT_TRUE(loop_.run(task(p)));
  // The reader notices at its next send; no Error is logged as a failure.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(logs_->with_message("bedrock stream failed").empty());
}

}  // namespace
}  // namespace quro::providers::bedrock
