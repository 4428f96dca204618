// Protocol detection through a local-mode server against a loopback
// endpoint scripted per test: the repaired "/v1" base, a preference the
// endpoint does not speak, refused keys, an answer that is no model list,
// an endpoint that is not there or a time limit of zero, and the test of
// seven keys with at most five at the endpoint at once. The server logs at
// debug level, so that the lines of failed probes (which carry the
// endpoint's own texts) are written too; none of them, nor anything else the
// server writes, may hold a key the test used.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Endpoint = quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;

constexpr std::string_view kDetectRoute = "/api/providers/detect-protocol";

const Json kCheckKey = {
    {"type", "check_key"},
    {"message", "Could not detect protocol. Please check your API key and URL."},
    {"i18n_key", "settings.protocolDetectionFailed"}};
const Json kNothingDetected = {
    {"protocol", "unknown"}, {"confidence", 0}, {"suggestion", kCheckKey}};

// The value of request header `name` (as the client wrote it), or "".
std::string header_value(const std::string& head, std::string_view name) {
  const std::string marker = "\r\n" + std::string(name) + ": ";
  const auto at = head.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Set by ScriptedEndpoint on the thread that serves a request: a request
// stops counting as held the moment its answer starts to go out. The
// client may send its next request as soon as it has read this one's
// answer, before the serving thread has returned.
thread_local std::function<void()> detection_answering;

void answer(int fd, int status, const std::string& body) {
  if (detection_answering) std::exchange(detection_answering, nullptr)();
  Endpoint::send_all(
      fd, Endpoint::head(status, {"Content-Type: application/json"}, body.size()) + body);
}

// One endpoint of a test: its script decides each answer; every request is
// kept as "<target> <credential header>", and the most requests it held at
// once is counted.
class ScriptedEndpoint {
 public:
  using Script = std::function<void(int fd, const Endpoint::Request& r)>;

  explicit ScriptedEndpoint(Script script)
      : script_(std::move(script)), server_([this](int fd, const Endpoint::Request& r) {
          const int now = ++in_flight_;
          int seen = most_at_once_.load();
          while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(mu_);
            std::string credential = header_value(r.head, "Authorization");
            if (credential.empty()) credential = header_value(r.head, "x-api-key");
            requests_.push_back(r.target + " " + credential);
          }
          detection_answering = [this] { --in_flight_; };
          script_(fd, r);
          if (detection_answering) std::exchange(detection_answering, nullptr)();
        }) {}

  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "") const { return server_.url(path); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int most_at_once() const { return most_at_once_; }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_at_once_{0};
  Endpoint server_;
};

class ProtocolDetectionApi : public testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(ServerProcess::local(data_.path(), {"--log-level", "debug"}));
  }

  // Stops the server, so that its log files are complete, and answers
  // everything it wrote: its output and its log files.
  std::string written() {
    server_->stop();
    std::string text = server_->out() + server_->err();
    const fs::path logs = data_.path() / "logs";
    if (!fs::exists(logs)) return text;
    for (const auto& entry : fs::recursive_directory_iterator(logs)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  // Searches everything the server wrote for the keys the test used.
  void TearDown() override {
    if (!server_) return;
    const std::string text = written();
    EXPECT_NE(text.find("Protocol detection: built test order"), std::string::npos)
        << "the debug lines were not written, so the search below proves nothing";
    for (const auto& key : keys_used_) {
      EXPECT_EQ(text.find(key), std::string::npos) << "key " << key << " in the server's output";
    }
  }

  // POSTs `body`; every key in its api_key is remembered for the search.
  HttpResult detect(const Json& body) {
    std::stringstream keys(body.value("api_key", ""));
    for (std::string key; std::getline(keys, key, ',');) {
      key.erase(0, key.find_first_not_of(" \n"));
      key.erase(key.find_last_not_of(" \n") + 1);
      if (key.size() > 4) keys_used_.push_back(key);
    }
    return server_->call("POST", std::string(kDetectRoute), body.dump());
  }
  Json detected(const Json& body) { return success_data(detect(body), true); }

  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
  TempDir data_;
  std::optional<ServerProcess> server_;
  std::vector<std::string> keys_used_;
};

TEST_F(ProtocolDetectionApi, AListOnlyUnderV1RepairsTheBaseUrl) {
  ScriptedEndpoint endpoint([](int fd, const Endpoint::Request& r) {
    if (r.target == "/v1/models" && header_value(r.head, "Authorization") == "Bearer sk-proj-v1") {
      answer(fd, 200, R"({"object":"list","data":[{"id":"gpt-v1"},{"id":"gpt-v2"}]})");
    } else {
      answer(fd, 404, R"({"error":"not here"})");
    }
  });
  const Json data = detected(
      {{"base_url", endpoint.url("//")}, {"api_key", " sk-proj-v1 "}, {"test_all_keys", true}});
  EXPECT_EQ(data, (Json{{"protocol", "openai"},
                        {"confidence", 80},
                        {"fixed_base_url", endpoint.url("/v1")},
                        {"models", {"gpt-v1", "gpt-v2"}},
                        {"suggestion",
                         {{"type", "none"},
                          {"message", "Detected OpenAI protocol"},
                          {"i18n_key", "settings.protocolDetected"}}}}))
      << data.dump();
  // One key: nothing more was asked after the probe.
  EXPECT_EQ(endpoint.requests(), (std::vector<std::string>{"/models Bearer sk-proj-v1",
                                                           "/v1/models Bearer sk-proj-v1"}));
}

TEST_F(ProtocolDetectionApi, APreferenceTheEndpointDoesNotSpeakSuggestsSwitching) {
  ScriptedEndpoint endpoint([](int fd, const Endpoint::Request& r) {
    if (r.target == "/models") {
      answer(fd, 200, R"({"data":[{"id":"gpt-4o"}]})");
    } else {
      answer(fd, 404, "{}");
    }
  });
  const Json data = detected({{"base_url", endpoint.url()},
                              {"api_key", "sk-pref-12345"},
                              {"preferred_protocol", "gemini"},
                              {"timeout", nullptr}});
  EXPECT_EQ(data["protocol"], "openai") << data.dump();
  EXPECT_EQ(data["confidence"], 90);
  EXPECT_FALSE(data.contains("fixed_base_url"));
  EXPECT_EQ(data["models"], Json({"gpt-4o"}));
  EXPECT_EQ(data["suggestion"],
            (Json{{"type", "switch_platform"},
                  {"message", "Detected OpenAI protocol, but preferred was Gemini"},
                  {"i18n_key", "settings.protocolMismatch"}}));
  // Gemini was asked first, with the key in its query.
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "/v1beta/models?key=sk-pref-12345 ");
  EXPECT_EQ(requests[1], "/models Bearer sk-pref-12345");
}

// A refusal names the protocol that refused first in the order; the key's
// form decides that order.
TEST_F(ProtocolDetectionApi, RefusedKeysNameTheFirstProtocolThatRefused) {
  ScriptedEndpoint endpoint(
      [](int fd, const Endpoint::Request&) { answer(fd, 401, R"({"error":"bad key"})"); });
  struct Case {
    std::string key;
    Json answer;
  };
  const Case cases[] = {
      // Both OpenAI-compatible candidates refused: the later one's repair
      // stands.
      {"sk-refused-1",
       {{"protocol", "openai"},
        {"confidence", 50},
        {"fixed_base_url", endpoint.url("/v1")},
        {"suggestion", kCheckKey}}},
      {"sk-ant-refused-2",
       {{"protocol", "anthropic"}, {"confidence", 50}, {"suggestion", kCheckKey}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(detected({{"base_url", endpoint.url()}, {"api_key", c.key}}), c.answer);
  }
  // Every protocol was still asked each time: four requests per detection.
  EXPECT_EQ(endpoint.requests().size(), 8u);
}

// A 2xx answer that is no model list ends the OpenAI-compatible probe at
// its first candidate (the second would have answered); Anthropic is asked
// next and answers.
TEST_F(ProtocolDetectionApi, AnAnswerThatIsNoModelListEndsThatProbe) {
  ScriptedEndpoint endpoint([](int fd, const Endpoint::Request& r) {
    if (r.target == "/models") {
      answer(fd, 200, "<html>welcome</html>");
    } else if (r.target == "/v1/models" && !header_value(r.head, "x-api-key").empty()) {
      answer(fd, 200, R"({"data":[{"id":"claude-x"}]})");
    } else if (r.target == "/v1/models") {
      answer(fd, 200, R"({"data":[{"id":"never-asked"}]})");
    } else {
      answer(fd, 404, "{}");
    }
  });
  const Json data = detected({{"base_url", endpoint.url()}, {"api_key", "sk-html-777"}});
  EXPECT_EQ(data, (Json{{"protocol", "anthropic"},
                        {"confidence", 95},
                        {"models", {"claude-x"}},
                        {"suggestion",
                         {{"type", "none"},
                          {"message", "Detected Anthropic protocol"},
                          {"i18n_key", "settings.protocolDetected"}}}}))
      << data.dump();
  EXPECT_EQ(endpoint.requests(),
            (std::vector<std::string>{"/models Bearer sk-html-777", "/v1/models sk-html-777"}));
  const std::string text = written();
  const auto line = text.find("Protocol probe failed");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_NE(text.find("Parse failed: ", line), std::string::npos) << text.substr(line, 400);
}

// Nothing to detect: an endpoint that is not there, or a time limit of zero,
// which fails every request before it is sent. The key test is left out.
TEST_F(ProtocolDetectionApi, NoAnswerDetectsNothingAndZeroTimeSendsNothing) {
  ScriptedEndpoint endpoint([](int fd, const Endpoint::Request&) {
    answer(fd, 200, R"({"data":[{"id":"m"}],"models":[{"name":"models/m"}]})");
  });
  const Json cases[] = {
      {{"base_url", "http://127.0.0.1:9"},
       {"api_key", "sk-port9-aaaa, sk-port9-bbbb"},
       {"test_all_keys", true}},
      {{"base_url", endpoint.url()},
       {"api_key", "AIzaZeroTime1,AIzaZeroTime2"},
       {"timeout", 0},
       {"test_all_keys", true}},
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(detected(body), kNothingDetected);
  }
  EXPECT_TRUE(endpoint.requests().empty());
}

// Seven keys: the probe with the first, then every key tested with at most
// five at the endpoint at once; the details come sorted by index whatever
// order the tests ended in, the keys masked, the refusals with their text.
TEST_F(ProtocolDetectionApi, SevenKeysAreTestedFiveAtATime) {
  const std::vector<std::string> keys = {"sk-proj-abcdwxyz", "plainkeyabcd",    "sk-bad-key-0002",
                                         "sk-ok-key-0003",   "sk-bad-key-0004", "sk-ok-key-0005",
                                         "sk-ok-key-0006"};
  ScriptedEndpoint endpoint([&](int fd, const Endpoint::Request& r) {
    const std::string key = header_value(r.head, "Authorization").substr(7);
    const auto index = std::find(keys.begin(), keys.end(), key) - keys.begin();
    // The earlier keys answer later, so the tests end out of order; the
    // first five overlap for long enough to be seen together.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 - 80 * index));
    if (key.find("-bad-") != std::string::npos) {
      answer(fd, 401, R"({"error":"Incorrect API key provided: )" + key + R"("})");
    } else {
      answer(fd, 200, R"({"data":[{"id":"gpt-4o-mini"}]})");
    }
  });
  std::string api_key = keys[0];
  for (std::size_t i = 1; i < keys.size(); ++i) api_key += (i % 2 ? ",\n " : " , ") + keys[i];
  const Json data = detected({{"base_url", endpoint.url()},
                              {"api_key", api_key},
                              {"test_all_keys", true},
                              {"timeout", 20000}});
  EXPECT_EQ(data["protocol"], "openai") << data.dump();
  EXPECT_EQ(data["confidence"], 90);
  const Json& multi = data["multi_key_result"];
  EXPECT_EQ(multi["total"], 7);
  EXPECT_EQ(multi["valid"], 5);
  EXPECT_EQ(multi["invalid"], 2);
  const std::vector<std::string> masks = {
      "sk-proj-***wxyz",    "***abcd",           "sk-bad-key-***0002", "sk-ok-key-***0003",
      "sk-bad-key-***0004", "sk-ok-key-***0005", "sk-ok-key-***0006"};
  ASSERT_EQ(multi["details"].size(), 7u) << multi.dump();
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const Json& detail = multi["details"][i];
    EXPECT_EQ(detail["index"], i);
    EXPECT_EQ(detail["masked_key"], masks[i]);
    EXPECT_TRUE(detail["latency"].is_number_unsigned()) << detail.dump();
    const bool bad = keys[i].find("-bad-") != std::string::npos;
    EXPECT_EQ(detail["valid"], !bad);
    if (bad) {
      EXPECT_EQ(detail["error"], "Bad gateway: Status: 401 Unauthorized");
    } else {
      EXPECT_FALSE(detail.contains("error"));
    }
  }
  EXPECT_EQ(endpoint.requests().size(), 8u);
  EXPECT_EQ(endpoint.most_at_once(), 5);
}

// Refusals before any probe: nothing reaches the endpoint.
TEST_F(ProtocolDetectionApi, BlankUrlsKeysAndBadBodiesAreRefused) {
  ScriptedEndpoint endpoint([](int fd, const Endpoint::Request&) { answer(fd, 200, "{}"); });
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"base_url":"  ","api_key":"sk-blank-url"})", "baseUrl is required"},
      {R"({"base_url":")" + endpoint.url() + R"(","api_key":" \n "})", "apiKey is required"},
      {R"({"base_url":")" + endpoint.url() + R"(","api_key":" ,\n, "})", "apiKey is required"},
      {R"({"base_url":")" + endpoint.url() + R"(","api_key":"sk-neg","timeout":-1})",
       "Invalid JSON request body."},
      {R"({"base_url":")" + endpoint.url() +
           R"(","api_key":"sk-bad-pref",)"
           R"("preferred_protocol":"OpenAI"})",
       "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = server_->call("POST", std::string(kDetectRoute), c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              (Json{{"success", false}, {"error", c.error}, {"code", "BAD_REQUEST"}}))
        << r.body;
  }
  EXPECT_TRUE(endpoint.requests().empty());
  // The refusals above wrote no debug line; one detection does, for the
  // search at the end.
  EXPECT_EQ(detected({{"base_url", "http://127.0.0.1:9"}, {"api_key", "sk-port9-cccc"}}),
            kNothingDetected);
}

// An endpoint that quotes the key back in an answer that is no model list,
// and one that drops the connection: the probe lines carry those failures,
// never the key (the search runs at the end).
TEST_F(ProtocolDetectionApi, KeysEchoedOrInTheQueryNeverReachTheLog) {
  ScriptedEndpoint endpoint([](int fd, const Endpoint::Request& r) {
    if (r.target.starts_with("/v1beta/")) return;  // closed without an answer
    std::string key = header_value(r.head, "Authorization");
    if (key.empty()) key = header_value(r.head, "x-api-key");
    answer(fd, 200, Json(key).dump());
  });
  EXPECT_EQ(detected({{"base_url", endpoint.url()}, {"api_key", "AIzaSyEchoedKey01"}}),
            kNothingDetected);
  EXPECT_EQ(endpoint.requests().size(), 3u);
}

}  // namespace
}  // namespace e2e
