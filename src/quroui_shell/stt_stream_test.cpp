#include "quroui_shell/stt_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing.h"
#include "base/ws_client.h"
#include "quroui_shell/stt_upstreams.h"
#include "support/loopback_http_server.h"

namespace quroui::shell {
namespace {

ClientFrame text_frame(std::string text) {
  return ClientFrame{ClientFrame::Kind::Text, std::move(text)};
}
ClientFrame binary_frame(std::string bytes) {
  return ClientFrame{ClientFrame::Kind::Binary, std::move(bytes)};
}

TEST(SttStartFrame, OnlyAPcm16MonoStartOpensTheStream) {
  struct Case {
    ClientFrame frame;
    std::string expected;  // "rate|hint", "closed" or the error message
  };
  const Case cases[] = {
      {text_frame(R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})"),
       "16000|-"},
      {text_frame(
           R"({"channels":1,"sampleRate":24000,"format":"pcm16","languageHint":null,"type":"start"})"),
       "24000|-"},
      {text_frame(
           R"({"type":"start","format":"pcm16","sampleRate":0,"channels":1,"languageHint":"de"})"),
       "0|de"},
      {binary_frame("\x01\x02"),
       "STT stream protocol error: expected start frame, got binary audio"},
      {ClientFrame{ClientFrame::Kind::Closed, {}}, "closed"},
      {text_frame(R"({"type":"stop"})"),
       "STT stream protocol error: expected start frame, got stop"},
      {text_frame(R"({"type":"start","format":"PCM16","sampleRate":16000,"channels":2})"),
       "STT stream protocol error: unsupported audio format: PCM16"},
      {text_frame(R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":2})"),
       "STT stream protocol error: unsupported channel count: 2 (expected 1)"},
      {text_frame(R"({"type":"start","format":"pcm16","sample_rate":16000,"channels":1})"),
       "STT stream protocol error: invalid control frame: missing field `sampleRate`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_start_frame(c.frame);
    std::string got;
    if (!parsed) {
      got = parsed.error().message();
    } else if (!*parsed) {
      got = "closed";
    } else {
      got = std::to_string((*parsed)->sample_rate) + "|" + (*parsed)->language_hint.value_or("-");
    }
    EXPECT_EQ(got, c.expected) << c.frame.data;
  }
  for (const char* unreadable :
       {R"({"type":"start","format":"pcm16","sampleRate":16000.0,"channels":1})",
        R"({"type":"start","format":"pcm16","sampleRate":"16000","channels":1})",
        R"({"type":"start","format":"pcm16","sampleRate":4294967296,"channels":1})",
        R"({"type":"begin"})", "not json"}) {
    auto parsed = parse_start_frame(text_frame(unreadable));
    ASSERT_FALSE(parsed.has_value()) << unreadable;
    EXPECT_TRUE(
        parsed.error().message().starts_with("STT stream protocol error: invalid control frame: "))
        << parsed.error().message();
  }
}

SpeechToTextConfig deepgram_settings(std::optional<std::string> language = std::nullopt) {
  SpeechToTextConfig config;
  config.enabled = true;
  config.provider = SpeechToTextProvider::Deepgram;
  config.deepgram = DeepgramSpeechToTextConfig{.api_key = "k",
                                               .base_url = std::nullopt,
                                               .model = "nova-2",
                                               .language = std::move(language),
                                               .detect_language = std::nullopt,
                                               .punctuate = std::nullopt,
                                               .smart_format = std::nullopt};
  return config;
}

SpeechToTextConfig openai_settings(std::string model) {
  SpeechToTextConfig config;
  config.enabled = true;
  config.openai = OpenAISpeechToTextConfig{.api_key = "k",
                                           .base_url = std::nullopt,
                                           .model = std::move(model),
                                           .language = std::nullopt,
                                           .prompt = std::nullopt,
                                           .temperature = std::nullopt};
  return config;
}

TEST(SttStreamSettings, ValidationAndLanguage) {
  auto disabled = deepgram_settings();
  disabled.enabled = false;
  auto no_key = deepgram_settings();
  no_key.deepgram->api_key.clear();
  auto openai_missing = deepgram_settings();
  openai_missing.provider = SpeechToTextProvider::OpenAi;
  struct Case {
    SpeechToTextConfig config;
    std::optional<SttError::Kind> error;
  };
  const Case cases[] = {{deepgram_settings(), std::nullopt},
                        {disabled, SttError::Kind::Disabled},
                        {no_key, SttError::Kind::DeepgramNotConfigured},
                        {openai_missing, SttError::Kind::OpenAiNotConfigured},
                        {openai_settings("whisper-1"), SttError::Kind::StreamUnsupported},
                        {openai_settings("gpt-4o-transcribe"), std::nullopt}};
  for (const auto& c : cases) {
    auto valid = validate_config(c.config);
    if (c.error) {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(valid.has_value());
    }
  }
  EXPECT_EQ(config_language(deepgram_settings("  en-US ")), "en-US");
  EXPECT_EQ(config_language(deepgram_settings("   ")), std::nullopt);
  EXPECT_EQ(config_language(openai_settings("m")), std::nullopt);
}

TEST(SttStreamFrames, ServerFramesAreCompactWithTypeFirst) {
  EXPECT_EQ(ready_frame(), R"({"type":"ready"})");
  EXPECT_EQ(done_frame(), R"({"type":"done"})");
  EXPECT_EQ(partial_frame("a \"b\""), R"({"type":"partial","text":"a \"b\""})");
  EXPECT_EQ(final_frame("ok"), R"({"type":"final","text":"ok"})");
  EXPECT_EQ(
      error_frame(SttError::Protocol("expected start frame, got stop")),
      R"({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: expected start frame, got stop"})");
}

TEST(SttDeepgramLive, UrlCarriesTheSessionsAudioAndLanguage) {
  auto plain = deepgram_settings();
  EXPECT_EQ(deepgram_ws_url(*plain.deepgram, 16000, std::nullopt, "https://api.deepgram.com"),
            "wss://api.deepgram.com/v1/listen?encoding=linear16&sample_rate=16000&channels=1&"
            "interim_results=true&model=nova-2&language=multi&endpointing=100");
  auto local = deepgram_settings("fr");
  local.deepgram->base_url = " http://127.0.0.1:8080/ ";
  local.deepgram->model = "a b+c";
  local.deepgram->punctuate = true;
  local.deepgram->smart_format = true;
  EXPECT_EQ(deepgram_ws_url(*local.deepgram, 8000, std::string("en-US"), "unused"),
            "ws://127.0.0.1:8080/v1/listen?encoding=linear16&sample_rate=8000&channels=1&"
            "interim_results=true&model=a%20b%2Bc&language=en-US&punctuate=true&smart_format=true");
  EXPECT_EQ(deepgram_ws_url(*local.deepgram, 8000, std::nullopt, "unused"),
            "ws://127.0.0.1:8080/v1/listen?encoding=linear16&sample_rate=8000&channels=1&"
            "interim_results=true&model=a%20b%2Bc&language=fr&punctuate=true&smart_format=true");
  local.deepgram->base_url = "wss://dg.test";
  EXPECT_TRUE(deepgram_ws_url(*local.deepgram, 1, std::nullopt, "x")
                  .starts_with("wss://dg.test/v1/listen?"));
  EXPECT_EQ(encode_query_value("a-._~ +/é"), "a-._~%20%2B%2F%C3%A9");
}

TEST(SttDeepgramLive, ResultsBecomePartialOrFinalAndTheRestIsSkipped) {
  struct Case {
    std::string message;
    std::string expected;  // "partial:x", "final:x" or "-"
  };
  const Case cases[] = {
      {R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hello"}]}})",
       "final:hello"},
      {R"({"type":"Results","is_final":false,"channel":{"alternatives":[{"transcript":" hi "}]}})",
       "partial: hi "},
      {R"({"type":"Results","is_final":"true","channel":{"alternatives":[{"transcript":"x"}]}})",
       "partial:x"},
      {R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"  "}]}})",
       "-"},
      {R"({"type":"Results","channel":{"alternatives":[]}})", "-"},
      {R"({"type":"UtteranceEnd"})", "-"},
      {R"({"type":"Mystery"})", "-"},
      {R"({"no":"type"})", "-"},
      {"{broken", "-"},
  };
  for (const auto& c : cases) {
    auto event = parse_deepgram_message(c.message);
    std::string got = "-";
    if (event)
      got = (event->kind == UpstreamEvent::Kind::Final ? "final:" : "partial:") + event->text;
    EXPECT_EQ(got, c.expected) << c.message;
  }
}

TEST(SttOpenAiLive, UrlLanguageAndSessionUpdate) {
  EXPECT_EQ(openai_ws_url(std::string("http://127.0.0.1:9/v1/"), "x"),
            "ws://127.0.0.1:9/v1/realtime?intent=transcription");
  EXPECT_EQ(openai_ws_url(std::nullopt, "https://api.openai.com"),
            "wss://api.openai.com/v1/realtime?intent=transcription");
  EXPECT_EQ(openai_ws_url(std::string("wss://rt.test"), "x"),
            "wss://rt.test/v1/realtime?intent=transcription");

  EXPECT_EQ(resolve_realtime_language(std::string("en-US"), std::nullopt), "en");
  EXPECT_EQ(resolve_realtime_language(std::string("en-US"), std::string(" de-AT ")), "de");
  EXPECT_EQ(resolve_realtime_language(std::string(" "), std::string("  ")), std::nullopt);
  EXPECT_EQ(resolve_realtime_language(std::string("-x"), std::nullopt), "");

  EXPECT_EQ(session_update_payload("gpt-4o-transcribe", 16000, std::nullopt, std::nullopt),
            R"({"session":{"audio":{"input":{"format":{"rate":16000,"type":"audio/pcm"},)"
            R"("transcription":{"model":"gpt-4o-transcribe"}}},"type":"transcription"},)"
            R"("type":"session.update"})");
  EXPECT_EQ(session_update_payload("m", 24000, std::string("en"), std::string("names")),
            R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},)"
            R"("transcription":{"language":"en","model":"m","prompt":"names"}}},)"
            R"("type":"transcription"},"type":"session.update"})");
}

std::string describe_event(const std::optional<SttResult<UpstreamEvent>>& result) {
  if (!result) return "-";
  if (!*result) return "error:" + result->error().message();
  return (**result).kind == UpstreamEvent::Kind::Final ? "final:" + (**result).text
                                                       : "partial:" + (**result).text;
}

TEST(SttOpenAiLive, DeltasAccumulatePerItemAndTheCommitIsAcknowledged) {
  RealtimeTranscriptState state;
  const std::pair<std::string, std::string> steps[] = {
      {R"({"type":"session.updated"})", "-"},
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":"A"})",
       "partial:A"},
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i2","delta":"x"})",
       "partial:x"},
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":"B"})",
       "partial:AB"},
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":""})",
       "-"},
      {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i1","transcript":"AB."})",
       "final:AB."},
      {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i2","transcript":" "})",
       "-"},
      {"not json", "-"},
  };
  for (const auto& [message, expected] : steps)
    EXPECT_EQ(describe_event(state.on_text(message)), expected) << message;
  EXPECT_TRUE(state.pending_items.empty());
  EXPECT_TRUE(state.partials.empty());
  EXPECT_FALSE(state.ready_to_close());
  state.commit_requested = true;
  EXPECT_EQ(
      describe_event(state.on_text(R"({"type":"input_audio_buffer.committed","item_id":"i3"})")),
      "-");
  EXPECT_FALSE(state.ready_to_close());  // i3 is pending
  EXPECT_EQ(
      describe_event(state.on_text(
          R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i3","transcript":"C"})")),
      "final:C");
  EXPECT_TRUE(state.ready_to_close());

  RealtimeTranscriptState empty;
  empty.commit_requested = true;
  EXPECT_EQ(describe_event(empty.on_text(
                R"({"type":"error","error":{"code":"input_audio_buffer_commit_empty"}})")),
            "-");
  EXPECT_TRUE(empty.ready_to_close());
  EXPECT_EQ(
      describe_event(empty.on_text(R"({"type":"error","error":{"code":"bad","message":"nope"}})")),
      "error:STT request failed: OpenAI realtime error (bad): nope");
  EXPECT_EQ(describe_event(empty.on_text(R"({"type":"error","error":{"code":7}})")),
            "error:STT request failed: OpenAI realtime error (): unknown error");
  EXPECT_EQ(
      describe_event(empty.on_text(
          R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"z","error":{}})")),
      "error:STT request failed: OpenAI transcription failed: unknown error");
}

// ------------------------------------------------------------ the session

// A scripted provider: records what the session sends and answers with
// the events the test queues, or waits for ever.
struct FakeUpstreamLog {
  std::vector<std::string> sent;
  bool finished = false;
  bool destroyed = false;
  std::deque<std::optional<SttResult<UpstreamEvent>>> events;
  // Events released only after finish().
  std::deque<std::optional<SttResult<UpstreamEvent>>> after_finish;
  std::optional<SttError> connect_error;
  std::optional<std::string> language;
};

class FakeUpstream final : public UpstreamStream {
 public:
  explicit FakeUpstream(std::shared_ptr<FakeUpstreamLog> log) : log_(std::move(log)) {}
  ~FakeUpstream() override { log_->destroyed = true; }
  base::Task<SttResult<void>> send_audio(std::string chunk) override {
    log_->sent.push_back(std::move(chunk));
    co_return SttResult<void>{};
  }
  base::Task<SttResult<void>> finish() override {
    log_->finished = true;
    for (auto& e : log_->after_finish) log_->events.push_back(std::move(e));
    log_->after_finish.clear();
    co_return SttResult<void>{};
  }
  base::Task<std::optional<SttResult<UpstreamEvent>>> next_event() override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (log_->events.empty()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto e = std::move(log_->events.front());
    log_->events.pop_front();
    co_return e;
  }

 private:
  std::shared_ptr<FakeUpstreamLog> log_;
};

class FakeFactory final : public UpstreamFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeUpstreamLog> log) : log_(std::move(log)) {}
  base::Task<SttResult<std::unique_ptr<UpstreamStream>>> connect(
      SpeechToTextConfig, std::uint32_t, std::optional<std::string> language) const override {
    log_->language = std::move(language);
    if (log_->connect_error) co_return std::unexpected(*log_->connect_error);
    co_return std::make_unique<FakeUpstream>(log_);
  }

 private:
  std::shared_ptr<FakeUpstreamLog> log_;
};

UpstreamEvent closed_event() { return UpstreamEvent{UpstreamEvent::Kind::Closed, {}}; }

// Runs a session over `frames` (sent in order, the queue then left open
// unless `close_client`) and returns the server messages.
std::vector<std::string> run_session(std::vector<ClientFrame> frames, SpeechToTextConfig config,
                                     std::shared_ptr<FakeUpstreamLog> log,
                                     bool close_client = false, StreamLimits limits = {}) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  auto [ftx, frx] = base::bounded_queue<ClientFrame>(kSttStreamQueueCapacity);
  auto [mtx, mrx] = base::bounded_queue<std::string>(kSttStreamQueueCapacity);
  for (auto& f : frames) EXPECT_TRUE(ftx.try_send(std::move(f)).has_value());
  std::optional<base::QueueSender<ClientFrame>> keep;
  if (close_client) {
    EXPECT_TRUE(ftx.try_send(ClientFrame{ClientFrame::Kind::Closed, {}}).has_value());
  }
  keep.emplace(std::move(ftx));
  auto session = run_stream_session(std::move(frx), std::move(mtx), std::move(config),
                                    std::make_shared<FakeFactory>(log), limits);
  auto done = boost::asio::co_spawn(strand, std::move(session), boost::asio::use_future);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::vector<std::string> out;
  while (auto m = mrx.try_recv()) out.push_back(std::move(*m));
  return out;
}

const char* kStreamStartFrame =
    R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1,"languageHint":" pt "})";

TEST(SttStreamSession, AudioIsRelayedInOrderAndTheStopEndsWithDone) {
  auto log = std::make_shared<FakeUpstreamLog>();
  log->events.push_back(UpstreamEvent{UpstreamEvent::Kind::Partial, "he"});
  log->after_finish.push_back(UpstreamEvent{UpstreamEvent::Kind::Final, "hello"});
  log->after_finish.push_back(closed_event());
  auto messages =
      run_session({text_frame(kStreamStartFrame), binary_frame("a"), binary_frame("b"),
                   binary_frame("c"), text_frame(R"({"type":"stop"})"), binary_frame("after stop")},
                  deepgram_settings(), log);
  EXPECT_EQ(log->sent, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(log->finished);
  EXPECT_TRUE(log->destroyed);
  EXPECT_EQ(log->language, "pt");
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), ready_frame());
  EXPECT_EQ(messages.back(), done_frame());
  EXPECT_EQ(messages[messages.size() - 2], final_frame("hello"));
}

TEST(SttStreamSession, EndingsAndRefusals) {
  struct Case {
    const char* name;
    std::vector<ClientFrame> frames;
    SpeechToTextConfig config;
    std::function<void(FakeUpstreamLog&)> script;
    std::vector<std::string> expected;
    bool close_client = false;
  };
  const std::string early = error_frame(SttError::RequestFailed("upstream closed unexpectedly"));
  const std::string silent =
      error_frame(SttError::RequestFailed("upstream did not close after stop"));
  const std::string violation =
      error_frame(SttError::Protocol("unexpected control frame mid-session"));
  Case cases[] = {
      {"binary first",
       {binary_frame("x")},
       deepgram_settings(),
       {},
       {error_frame(SttError::Protocol("expected start frame, got binary audio"))}},
      {"disabled",
       {text_frame(kStreamStartFrame)},
       SpeechToTextConfig{},
       {},
       {error_frame(SttError(SttError::Kind::Disabled))}},
      {"whisper-1",
       {text_frame(kStreamStartFrame)},
       openai_settings("whisper-1"),
       {},
       {error_frame(SttError(SttError::Kind::StreamUnsupported))}},
      {"connect fails",
       {text_frame(kStreamStartFrame)},
       deepgram_settings(),
       [](FakeUpstreamLog& l) {
         l.connect_error = SttError::RequestFailed("Deepgram WS connect error: x");
       },
       {error_frame(SttError::RequestFailed("Deepgram WS connect error: x"))}},
      {"upstream closes before stop",
       {text_frame(kStreamStartFrame)},
       deepgram_settings(),
       [](FakeUpstreamLog& l) { l.events.push_back(closed_event()); },
       {ready_frame(), early}},
      {"upstream error",
       {text_frame(kStreamStartFrame)},
       deepgram_settings(),
       [](FakeUpstreamLog& l) {
         l.events.push_back(std::unexpected(SttError::RequestFailed("boom")));
       },
       {ready_frame(), error_frame(SttError::RequestFailed("boom"))}},
      {"second start",
       {text_frame(kStreamStartFrame), text_frame(kStreamStartFrame)},
       deepgram_settings(),
       {},
       {ready_frame(), violation}},
      {"unreadable text mid-session",
       {text_frame(kStreamStartFrame), text_frame("{")},
       deepgram_settings(),
       {},
       {ready_frame(), violation}},
      {"silence after stop",
       {text_frame(kStreamStartFrame), text_frame(R"({"type":"stop"})")},
       deepgram_settings(),
       {},
       {ready_frame(), silent}},
      {"client closes while streaming",
       {text_frame(kStreamStartFrame)},
       deepgram_settings(),
       {},
       {ready_frame()},
       true},
      {"client closes while finishing",
       {text_frame(kStreamStartFrame), text_frame(R"({"type":"stop"})")},
       deepgram_settings(),
       {},
       {ready_frame()},
       true},
      {"client gone before anything", {}, deepgram_settings(), {}, {}, true},
  };
  for (auto& c : cases) {
    auto log = std::make_shared<FakeUpstreamLog>();
    if (c.script) c.script(*log);
    StreamLimits limits;
    limits.close_after_stop = std::chrono::milliseconds(200);
    auto messages = run_session(std::move(c.frames), c.config, log, c.close_client, limits);
    EXPECT_EQ(messages, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quroui::shell

namespace quroui::shell {
namespace {

// Runs `task` on a strand, as a server connection's coroutines run.
template <class T>
T run_on_strand(base::Task<T> task) {
  boost::asio::io_context io;
  auto future =
      boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(WsClient, AServerThatNeverAnswersTheUpgradeFailsWithinTheConnectBound) {
  std::unique_ptr<testkit::LoopbackHttpServer> silent;
  silent = std::make_unique<testkit::LoopbackHttpServer>(
      [&](int fd, const testkit::LoopbackHttpServer::Request&) {
        testkit::LoopbackHttpServer::wait_for_close(fd, std::chrono::seconds(120));
      });
  auto target =
      base::parse_ws_url("ws://127.0.0.1:" + std::to_string(silent->port()) + "/v1/listen");
  ASSERT_TRUE(target.has_value());
  auto connector = base::build_ws_connector();
  ASSERT_TRUE(connector.has_value()) << connector.error();
  base::WsClientLimits limits;
  limits.connect = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto ws = run_on_strand(base::WsClient::connect(*target, {}, *connector, limits));
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().message, "timed out");
  EXPECT_FALSE(ws.error().status.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(WsClient, UrlsAndHeaderValues) {
  auto plain = base::parse_ws_url("ws://127.0.0.1:8080/v1/listen?a=1&b=%20");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, "8080");
  EXPECT_EQ(plain->host_header, "127.0.0.1:8080");
  EXPECT_EQ(plain->target, "/v1/listen?a=1&b=%20");
  auto secure = base::parse_ws_url("wss://api.deepgram.com");
  ASSERT_TRUE(secure.has_value());
  EXPECT_TRUE(secure->tls);
  EXPECT_EQ(secure->port, "443");
  EXPECT_EQ(secure->target, "/");
  auto v6 = base::parse_ws_url("ws://[::1]:9/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_FALSE(base::parse_ws_url("https://x.test/").has_value());
  EXPECT_FALSE(base::parse_ws_url("ws:///nohost").has_value());
  EXPECT_FALSE(base::parse_ws_url("not a url").has_value());

  EXPECT_TRUE(base::valid_header_value("Token abc\tdef\x80"));
  EXPECT_FALSE(base::valid_header_value("Token abc\ndef"));
  EXPECT_FALSE(base::valid_header_value(std::string("Token \0", 7)));
  EXPECT_FALSE(base::valid_header_value("Token \x7f"));
}

}  // namespace
}  // namespace quroui::shell
