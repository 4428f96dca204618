#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http_client.h"
#include "base/multipart.h"
#include "base/testing.h"
#include "quroui_shell/error.h"
#include "quroui_shell/stt_batch.h"
#include "quroui_shell/stt_config.h"
#include "support/loopback_http_server.h"

namespace quroui::shell {
namespace {

using base::Json;

std::optional<Json> stored(std::string_view text) { return Json::parse(text); }

TEST(SttConfig, StoredValuesReadOrFallBackToTheDisabledDefault) {
  struct Case {
    const char* name;
    std::optional<Json> current;
    std::optional<Json> legacy;
    bool enabled;
    bool warns;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, false, false},
      {"deepgram with key and model",
       stored(R"({"enabled":true,"provider":"deepgram","deepgram":{"api_key":"k","model":"m"}})"),
       std::nullopt, true, false},
      {"openai null section", stored(R"({"enabled":true,"provider":"openai","openai":null})"),
       std::nullopt, true, false},
      {"integer temperature",
       stored(
           R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m","temperature":1}})"),
       std::nullopt, true, false},
      {"only enabled", stored(R"({"enabled":true})"), std::nullopt, false, true},
      {"capital provider", stored(R"({"enabled":true,"provider":"OpenAI"})"), std::nullopt, false,
       true},
      {"openai section without model while deepgram is chosen",
       stored(
           R"({"enabled":true,"provider":"deepgram","openai":{"api_key":"k"},"deepgram":{"api_key":"k","model":"m"}})"),
       std::nullopt, false, true},
      {"string temperature",
       stored(
           R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m","temperature":"0.2"}})"),
       std::nullopt, false, true},
      {"a JSON string", Json("not json at all"), std::nullopt, false, true},
      {"camelCase apiKey",
       stored(R"({"enabled":true,"provider":"openai","openai":{"apiKey":"k","model":"m"}})"),
       std::nullopt, false, true},
      {"legacy key alone", std::nullopt, stored(R"({"enabled":true,"provider":"openai"})"), true,
       false},
      {"malformed current wins over a good legacy", stored(R"({"enabled":"yes"})"),
       stored(R"({"enabled":true,"provider":"openai"})"), false, true},
      {"current wins over legacy", stored(R"({"enabled":false,"provider":"openai"})"),
       stored(R"({"enabled":true,"provider":"openai"})"), false, false},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture logs;
    const auto config = stt_config_from(c.current, c.legacy);
    EXPECT_EQ(config.enabled, c.enabled) << c.name;
    const auto warnings = logs.events();
    std::size_t malformed = 0;
    for (const auto& e : warnings) {
      if (e.message.starts_with("ignoring malformed speechToText config: ")) ++malformed;
    }
    EXPECT_EQ(malformed, c.warns ? 1u : 0u) << c.name;
  }
  const auto deepgram = stt_config_from(
      stored(
          R"({"enabled":true,"provider":"deepgram","auto_sendX":1,"deepgram":{"api_key":"k","model":"m"}})"),
      std::nullopt);
  ASSERT_TRUE(deepgram.deepgram.has_value());
  EXPECT_FALSE(deepgram.deepgram->punctuate.has_value());
  EXPECT_FALSE(deepgram.auto_send.has_value());
}

TEST(SttErrors, TheResponseCarriesStatusCodeAndMessageInKeyOrder) {
  struct Case {
    SttError error;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {SttError::RequestFailed("boom"), 502,
       R"({"code":"STT_REQUEST_FAILED","error":"STT request failed: boom","success":false})"},
      {SttError(SttError::Kind::Disabled), 400,
       R"({"code":"STT_DISABLED","error":"STT is not enabled","success":false})"},
      {SttError(SttError::Kind::Unknown, "invalid MIME type: x"), 500,
       R"({"code":"STT_UNKNOWN","error":"STT unknown error: invalid MIME type: x","success":false})"},
      {SttError(SttError::Kind::StreamUnsupported), 400,
       R"({"code":"STT_STREAM_UNSUPPORTED","error":"STT streaming is not supported for this model or endpoint","success":false})"},
      {SttError(SttError::Kind::DeepgramNotConfigured), 400,
       R"({"code":"STT_DEEPGRAM_NOT_CONFIGURED","error":"Deepgram STT is not configured: missing API key","success":false})"},
  };
  for (const auto& c : cases) {
    const auto response = stt_error_response(c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

std::string form_body(const std::vector<base::http::FormPart>& parts, std::string& type) {
  auto encoded = base::http::encode_form(parts);
  type = encoded.content_type;
  return encoded.body;
}

TEST(SttUploadForm, PartsFillInEachOtherAndMissingOnesAreNamed) {
  using Part = base::http::FormPart;
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::string expected;  // "file|name|mime|hint" or the error's display text
  };
  const Case cases[] = {
      {"audio part alone",
       {Part{.name = "audio", .bytes = "RIFF", .file_name = "a.wav", .content_type = "audio/wav"}},
       "RIFF|a.wav|audio/wav|-"},
      {"fileName before and mimeType after win",
       {Part{.name = "fileName", .bytes = "b.webm"},
        Part{.name = "file", .bytes = "x", .file_name = "a.wav", .content_type = "audio/wav"},
        Part{.name = "mimeType", .bytes = "audio/webm;codecs=opus"}},
       "x|b.webm|audio/webm;codecs=opus|-"},
      {"empty hint ignored, later file replaces",
       {Part{.name = "file", .bytes = "1", .file_name = "a", .content_type = "t/a"},
        Part{.name = "languageHint", .bytes = "en-US"}, Part{.name = "languageHint", .bytes = ""},
        Part{.name = "other", .bytes = "z"}, Part{.name = "file", .bytes = "2"}},
       "2|a|t/a|en-US"},
      {"no file", {Part{.name = "fileName", .bytes = "a"}}, "Bad request: missing 'file' field"},
      {"no file name",
       {Part{.name = "file", .bytes = "x", .content_type = "audio/wav"}},
       "Bad request: missing 'fileName' field"},
      {"no mime type",
       {Part{.name = "file", .bytes = "x", .file_name = "a.wav"}},
       "Bad request: missing 'mimeType' field"},
  };
  for (const auto& c : cases) {
    std::string type;
    const std::string body = form_body(c.parts, type);
    auto upload = extract_stt_multipart(type, body, false);
    std::string got = upload ? upload->file + "|" + upload->file_name + "|" + upload->mime_type +
                                   "|" + upload->language_hint.value_or("-")
                             : upload.error().to_string();
    EXPECT_EQ(got, c.expected) << c.name;
  }
  std::string type;
  std::string body = form_body({Part{.name = "file", .bytes = "x"}}, type);
  body.resize(body.size() - 8);  // the closing delimiter cut off
  auto cut = extract_stt_multipart(type, body, false);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(), "Bad request: multipart error: missing closing boundary");
  EXPECT_FALSE(extract_stt_multipart("application/json", "{}", false).has_value());
}

TEST(SttUploadForm, EncodedFormReadsBackPartForPart) {
  using Part = base::http::FormPart;
  std::string type;
  const std::string body = form_body({Part{.name = "file",
                                           .bytes = std::string("\0\r\n--x", 6),
                                           .file_name = "a\"b.wav",
                                           .content_type = "audio/wav"},
                                      Part{.name = "model", .bytes = "whisper-1"}},
                                     type);
  auto boundary = base::multipart_boundary(type);
  ASSERT_TRUE(boundary.has_value()) << type;
  auto parts = base::read_multipart(body, *boundary);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "a%22b.wav");
  EXPECT_EQ((*parts)[0].bytes, std::string_view("\0\r\n--x", 6));
  EXPECT_EQ((*parts)[0].header("content-type"), "audio/wav");
  EXPECT_EQ((*parts)[1].name, "model");
  EXPECT_EQ((*parts)[1].bytes, "whisper-1");
}

TEST(SttBaseUrls, OpenAiDropsSlashesAndV1DeepgramOnlySlashes) {
  const std::string fallback = "https://api.openai.com";
  struct Case {
    std::optional<std::string> setting;
    std::string openai;
    std::string deepgram;
  };
  const Case cases[] = {
      {std::nullopt, fallback, fallback},
      {"   ", fallback, fallback},
      {" http://127.0.0.1:9/v1/ ", "http://127.0.0.1:9", "http://127.0.0.1:9/v1"},
      {"http://h/v1/v1//", "http://h", "http://h/v1/v1"},
      {"http://h", "http://h", "http://h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_openai_base_url(c.setting, fallback), c.openai) << c.setting.value_or("-");
    EXPECT_EQ(resolve_deepgram_base_url(c.setting, fallback), c.deepgram)
        << c.setting.value_or("-");
  }
}

TEST(SttDeepgram, ModelNameIsTheFirstModelInfoEntrysName) {
  EXPECT_EQ(deepgram_model_name(Json::parse(
                R"({"metadata":{"model_info":{"b":{"name":"second"},"a":{"name":"first"}}}})")),
            "first");
  EXPECT_EQ(deepgram_model_name(Json::parse(R"({"metadata":{"model_info":{"a":{"name":1}}}})")),
            std::nullopt);
  EXPECT_EQ(deepgram_model_name(Json::parse(R"({"metadata":{"model_info":[]}})")), std::nullopt);
  EXPECT_EQ(deepgram_model_name(Json::parse(R"([1])")), std::nullopt);
}

SpeechToTextConfig openai_config(std::string base) {
  SpeechToTextConfig config;
  config.enabled = true;
  config.provider = SpeechToTextProvider::OpenAi;
  config.openai = OpenAISpeechToTextConfig{.api_key = "sk-test",
                                           .base_url = std::move(base),
                                           .model = "whisper-1",
                                           .language = std::nullopt,
                                           .prompt = std::nullopt,
                                           .temperature = std::nullopt};
  return config;
}

SttUpload wav_upload() { return SttUpload{"RIFF", "a.wav", "audio/wav", std::nullopt}; }

TEST(SttService, AProviderThatGoesSilentFailsTheRequestAfterTheIdleBound) {
  testkit::LoopbackHttpServer server([&](int fd, const testkit::LoopbackHttpServer::Request&) {
    // A head, then nothing: the body never comes.
    testkit::LoopbackHttpServer::send_all(fd, testkit::LoopbackHttpServer::head(200, {}, 100));
    testkit::LoopbackHttpServer::wait_for_close(fd, std::chrono::seconds(10));
  });
  base::http::ClientOptions options;
  options.connect_timeout = kSttConnectTimeout;
  options.idle_timeout = std::chrono::milliseconds(300);
  SttService service(std::make_shared<const base::http::Client>(options), SttEndpoints{});
  auto result =
      base::testing::run_task(service.transcribe(openai_config(server.url("")), wav_upload()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status(), 502);
  EXPECT_TRUE(result.error().message().starts_with("STT request failed: OpenAI request error: "))
      << result.error().message();
}

TEST(SttService, SettingChecksComeBeforeAnyRequest) {
  SttService service(
      std::make_shared<const base::http::Client>(base::http::ClientOptions{}),
      SttEndpoints{.openai_base = "http://127.0.0.1:9", .deepgram_base = "http://127.0.0.1:9"});
  struct Case {
    SpeechToTextConfig config;
    SttError::Kind kind;
  };
  SpeechToTextConfig disabled = openai_config("http://127.0.0.1:9");
  disabled.enabled = false;
  SpeechToTextConfig no_key = openai_config("http://127.0.0.1:9");
  no_key.openai->api_key.clear();
  SpeechToTextConfig no_deepgram = openai_config("http://127.0.0.1:9");
  no_deepgram.provider = SpeechToTextProvider::Deepgram;
  SpeechToTextConfig bad_mime = openai_config("http://127.0.0.1:9");
  const Case cases[] = {{disabled, SttError::Kind::Disabled},
                        {no_key, SttError::Kind::OpenAiNotConfigured},
                        {no_deepgram, SttError::Kind::DeepgramNotConfigured}};
  for (const auto& c : cases) {
    auto result = base::testing::run_task(service.transcribe(c.config, wav_upload()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
  }
  auto upload = wav_upload();
  upload.mime_type = "not a type; x=y";
  auto mime = base::testing::run_task(service.transcribe(bad_mime, upload));
  ASSERT_FALSE(mime.has_value());
  EXPECT_EQ(mime.error().message(), "STT unknown error: invalid MIME type: not a type");
}

}  // namespace
}  // namespace quroui::shell
