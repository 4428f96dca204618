// The shell opener and speech-to-text routes through the real binary in
// local mode: programs on a PATH of the test's own (recording stubs that
// write their arguments to a file), spoken audio made by espeak-ng and sox,
// and providers mocked on loopback: plain HTTP for the one-shot upload, a
// Node `ws` server (plain or TLS with a throwaway CA) for the live stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `path` exists and holds a whole line (a detached stub writes
// it after the answer came).
std::string await_stub_record(const fs::path& path,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_whole(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read_whole(path);
}

class ShellSttServer : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bin_); }

  // A program on the server's PATH that writes each argument on a line of
  // <records>/<name> and then runs `tail` (shell text).
  void stub(const std::string& name, const std::string& tail = "exit 0\n") {
    const auto exe = bin_ / name;
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record(name).string() << "'\n"
                       << tail;
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  }
  fs::path record(const std::string& name) const { return dir_.path() / ("ran-" + name); }

  void start() {
    server_.emplace(ServerProcess::local(data_));
    server_->require_announcement();
  }

  HttpResult post_json(const std::string& target, const std::string& body) {
    return server_->request("POST", target, {{"Content-Type", "application/json"}}, body);
  }

  // The `error` of a refusal, checked to be a 400 BAD_REQUEST.
  std::string refusal(const HttpResult& r) {
    EXPECT_EQ(r.status, 400) << r.body;
    Json body = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("code", ""), "BAD_REQUEST") << r.body;
    return body.value("error", "<none>");
  }

  TempDir dir_{"e2e-shell"};
  fs::path data_ = dir_.path() / "data";
  fs::path bin_ = dir_.path() / "bin";
  // Only the stubs: no real opener, terminal or D-Bus client is reachable,
  // and no login shell adds the system's folders back.
  quroui::testkit::ScopedEnv path_{"PATH", bin_.string()};
  quroui::testkit::ScopedEnv shell_{"SHELL", "/bin/false"};
  std::optional<ServerProcess> server_;
};

TEST_F(ShellSttServer, OpenExternalPassesOnlyWebAndMailUrlsUnchanged) {
  stub("xdg-open");
  start();
  EXPECT_EQ(refusal(post_json("/api/shell/open-external", R"({"url":"file:///etc/passwd"})")),
            "invalid URL: scheme 'file' is not allowed");
  EXPECT_EQ(refusal(post_json("/api/shell/open-external", R"({"url":"nope"})")),
            "invalid URL: nope");
  EXPECT_FALSE(fs::exists(record("xdg-open")));
  auto opened = post_json("/api/shell/open-external", R"({"url":"HTTPS://x.test/a"})");
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, R"({"success":true})");
  EXPECT_EQ(await_stub_record(record("xdg-open")), "HTTPS://x.test/a\n");
}

TEST_F(ShellSttServer, ATextWithANulByteIsRefusedBeforeAnyOpenerRuns) {
  for (const char* program : {"xdg-open", "dbus-send", "code", "konsole"}) stub(program);
  start();
  const fs::path folder = fs::canonical(dir_.path()) / "docs";
  fs::create_directories(folder);
  std::ofstream(folder / "real.txt") << "x";
  // Each text is valid up to its NUL, and what comes before it exists: an
  // opener handed the text would act on that part.
  const std::string tail("\0;touch x", 9);
  const std::string file = (folder / "real.txt").string();
  const std::string cause = "': Invalid argument (os error 22)";
  struct Case {
    std::string route;
    Json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"open-external",
       {{"url", "https://example.invalid/a" + tail}},
       "invalid URL: https://example.invalid/a\\0;touch x"},
      {"open-file",
       {{"file_path", file + tail}},
       "cannot resolve path '" + file + "\\0;touch x" + cause},
      {"show-item-in-folder",
       {{"file_path", file + tail}},
       "cannot resolve path '" + file + "\\0;touch x" + cause},
      {"open-folder-with",
       {{"folder_path", folder.string() + tail}, {"tool", "explorer"}},
       "cannot resolve path '" + folder.string() + "\\0;touch x" + cause},
      {"open-folder-with",
       {{"folder_path", folder.string() + tail}, {"tool", "vscode"}},
       "cannot resolve path '" + folder.string() + "\\0;touch x" + cause},
      {"open-folder-with",
       {{"folder_path", folder.string() + tail}, {"tool", "terminal"}},
       "cannot resolve path '" + folder.string() + "\\0;touch x" + cause},
      {"check-tool-installed", {{"tool", "vscode" + tail}}, "Invalid JSON request body."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    EXPECT_EQ(refusal(post_json("/api/shell/" + c.route, c.body.dump())), c.error);
  }
  for (const char* program : {"xdg-open", "dbus-send", "code", "konsole"}) {
    EXPECT_FALSE(fs::exists(record(program))) << program << " ran";
  }
}

TEST_F(ShellSttServer, OpenFileTakesRegularFilesAndFollowsLinks) {
  stub("xdg-open");
  start();
  const fs::path folder = dir_.path() / "docs";
  fs::create_directories(folder);
  std::ofstream(folder / "real.txt") << "x";
  fs::create_symlink(folder / "real.txt", dir_.path() / "link.txt");

  const std::string as_sent = folder.string() + "/";
  EXPECT_EQ(refusal(post_json("/api/shell/open-file", Json{{"file_path", as_sent}}.dump())),
            "file not found: " + as_sent);
  auto opened = post_json("/api/shell/open-file",
                          Json{{"file_path", (dir_.path() / "link.txt").string()}}.dump());
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(await_stub_record(record("xdg-open")),
            fs::canonical(folder / "real.txt").string() + "\n");
}

TEST_F(ShellSttServer, ShowItemAsksTheFileManagerAndWithoutDbusOpensTheParent) {
  stub("dbus-send");
  stub("xdg-open");
  start();
  const fs::path folder = dir_.path() / "a folder";
  fs::create_directories(folder);
  const std::string canonical = fs::canonical(folder).string();
  std::string uri = "file://";
  for (char c : canonical) uri += c == ' ' ? std::string("%20") : std::string(1, c);

  auto shown = post_json("/api/shell/show-item-in-folder", Json{{"file_path", folder}}.dump());
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(read_whole(record("dbus-send")),
            "--session\n--print-reply\n--dest=org.freedesktop.FileManager1\n"
            "--type=method_call\n/org/freedesktop/FileManager1\n"
            "org.freedesktop.FileManager1.ShowItems\narray:string:" +
                uri + "\nstring:\n");

  fs::remove(bin_ / "dbus-send");
  auto fallback = post_json("/api/shell/show-item-in-folder", Json{{"file_path", folder}}.dump());
  EXPECT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(await_stub_record(record("xdg-open")),
            fs::path(canonical).parent_path().string() + "\n");
}

TEST_F(ShellSttServer, TerminalsStartDetachedAndTheAnswerComesWhileTheyRun) {
  start();
  const std::string folder = fs::canonical(dir_.path()).string();
  EXPECT_EQ(refusal(post_json("/api/shell/open-folder-with",
                              Json{{"folder_path", folder}, {"tool", "terminal"}}.dump())),
            "tool not installed: terminal emulator");

  const fs::path pid_file = dir_.path() / "konsole.pid";
  stub("konsole", "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 60\n");
  stub("xfce4-terminal");
  const auto sent = std::chrono::steady_clock::now();
  auto opened = post_json("/api/shell/open-folder-with",
                          Json{{"folder_path", folder}, {"tool", "terminal"}}.dump());
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(30))
      << "the answer waited for the terminal";
  EXPECT_EQ(await_stub_record(record("konsole")), "--workdir\n" + folder + "\n");
  EXPECT_FALSE(fs::exists(record("xfce4-terminal")));
  const std::string pid_text = await_stub_record(pid_file);
  const pid_t pid = std::atoi(pid_text.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the terminal was not left running";
  ::kill(pid, SIGKILL);

  EXPECT_EQ(refusal(post_json("/api/shell/open-folder-with",
                              Json{{"folder_path", folder}, {"tool", "Terminal"}}.dump())),
            "Invalid JSON request body.");
}

TEST_F(ShellSttServer, TheEditorExitingWithAnErrorStillSucceedsAndIsLogged) {
  stub("code", "echo 'code: cannot open display' >&2\nexit 1\n");
  start();
  auto installed = post_json("/api/shell/check-tool-installed", R"({"tool":"vscode"})");
  EXPECT_EQ(installed.body, R"({"success":true,"data":{"installed":true}})");
  const std::string folder = fs::canonical(dir_.path()).string();
  auto opened = post_json("/api/shell/open-folder-with",
                          Json{{"folder_path", folder}, {"tool", "vscode"}}.dump());
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, R"({"success":true})");
  EXPECT_EQ(read_whole(record("code")), folder + "\n");
  ASSERT_TRUE(server_->wait_for_output(
      [](const std::string& out) {
        return out.find("command exited with non-zero status") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << server_->out();
  const std::string& log = server_->out();
  const auto at = log.find("command exited with non-zero status");
  const auto start = log.rfind('\n', at) + 1;
  const std::string line = log.substr(start, log.find('\n', at) - start);
  EXPECT_NE(line.find(" WARN "), std::string::npos) << line;
  EXPECT_NE(line.find("code: cannot open display"), std::string::npos) << line;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Spoken audio of `words`: a WAV file, and the same as raw pcm16 mono at
// 16 kHz, as the UI records them.
struct SpokenAudio {
  std::string wav;
  std::string pcm;
};

std::optional<SpokenAudio> speak(const fs::path& dir, const std::string& words) {
  if (!fs::exists("/usr/bin/espeak-ng") || !fs::exists("/usr/bin/sox")) return std::nullopt;
  const fs::path wav = dir / "speech.wav";
  const fs::path pcm = dir / "speech.pcm";
  auto spoken = quroui::testkit::run_process({"/usr/bin/espeak-ng", "-w", wav.string(), words},
                                             std::chrono::seconds(30));
  if (spoken.status != 0) return std::nullopt;
  auto converted =
      quroui::testkit::run_process({"/usr/bin/sox", wav.string(), "-r", "16000", "-c", "1", "-b",
                                    "16", "-e", "signed-integer", "-t", "raw", pcm.string()},
                                   std::chrono::seconds(30));
  if (converted.status != 0) return std::nullopt;
  return SpokenAudio{read_whole(wav), read_whole(pcm)};
}

struct FormField {
  std::string name;
  std::string bytes;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

std::string multipart(const std::vector<FormField>& fields, const std::string& boundary) {
  std::string out;
  for (const auto& f : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.file_name) out += "; filename=\"" + *f.file_name + "\"";
    out += "\r\n";
    if (f.content_type) out += "Content-Type: " + *f.content_type + "\r\n";
    out += "\r\n" + f.bytes + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

constexpr const char* kSecretKey = "sk-e2e-secret-4f1c";

class SttServer : public testing::Test {
 protected:
  void SetUp() override {
    audio_ = speak(dir_.path(), "hello world");
    if (!audio_) GTEST_SKIP() << "espeak-ng or sox is not installed";
    server_.emplace(ServerProcess::local(data_));
    server_->require_announcement();
  }

  void set_stt(const Json& setting) {
    auto r = server_->request("PUT", "/api/settings/client", {{"Content-Type", "application/json"}},
                              Json{{"tools.speechToText", setting}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  HttpResult upload(const std::vector<FormField>& fields) {
    const std::string boundary = "e2e-boundary-7d9";
    return server_->request("POST", "/api/stt",
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                            multipart(fields, boundary));
  }

  std::vector<FormField> webm_upload(std::optional<std::string> hint) {
    std::vector<FormField> fields = {
        {"file", audio_->wav, "speech.webm", "audio/webm;codecs=opus"}};
    if (hint) fields.push_back({"languageHint", *hint, std::nullopt, std::nullopt});
    return fields;
  }

  TempDir dir_{"e2e-stt"};
  fs::path data_ = dir_.path() / "data";
  std::optional<SpokenAudio> audio_;
  std::optional<ServerProcess> server_;
};

TEST_F(SttServer, WithoutASettingTheUploadIsDisabledButTheFormIsCheckedFirst) {
  auto disabled = upload(webm_upload(std::nullopt));
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(disabled.body,
            R"({"code":"STT_DISABLED","error":"STT is not enabled","success":false})");
  auto no_file = upload({{"fileName", "a.wav", std::nullopt, std::nullopt}});
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(
      no_file.body,
      R"({"code":"BAD_REQUEST","error":"Bad request: missing 'file' field","success":false})");
}

// A provider that records every request and answers with `answer`.
struct RecordingProvider {
  explicit RecordingProvider(std::string answer, int status = 200)
      : server([this, answer, status](int fd, const LoopbackHttpServer::Request& r) {
          {
            std::lock_guard lock(mu);
            requests.push_back(r);
          }
          LoopbackHttpServer::send_all(
              fd,
              LoopbackHttpServer::head(status, {"Content-Type: application/json"}, answer.size()) +
                  answer);
        }) {}
  std::vector<LoopbackHttpServer::Request> taken() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<LoopbackHttpServer::Request> requests;
  LoopbackHttpServer server;
};

bool has_text_part(const std::string& body, const std::string& name, const std::string& value) {
  return body.find("name=\"" + name + "\"\r\n\r\n" + value + "\r\n") != std::string::npos;
}

TEST_F(SttServer, OpenAiGetsOneUrlForEveryBaseSpellingAndTheTrimmedForm) {
  RecordingProvider provider(R"({"text":"hello world"})");
  const std::string bare = provider.server.url("");
  for (const std::string& base : {bare + "/v1/", "  " + bare + "  ", bare}) {
    set_stt({{"enabled", true},
             {"provider", "openai"},
             {"openai",
              {{"api_key", kSecretKey},
               {"base_url", base},
               {"model", "whisper-1"},
               {"temperature", 0.2}}}});
    auto r = upload(webm_upload("en-US"));
    ASSERT_EQ(r.status, 200) << base << ": " << r.body;
    EXPECT_EQ(
        r.body,
        R"({"data":{"language":"en","model":"whisper-1","provider":"openai","text":"hello world"},"success":true})");
  }
  const auto requests = provider.taken();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_NE(request.head.find(std::string("Authorization: Bearer ") + kSecretKey),
              std::string::npos);
    EXPECT_NE(request.head.find("multipart/form-data; boundary="), std::string::npos);
    const std::string& body = request.body;
    EXPECT_NE(
        body.find("name=\"file\"; filename=\"speech.webm\"\r\nContent-Type: audio/webm\r\n\r\n" +
                  audio_->wav + "\r\n"),
        std::string::npos);
    EXPECT_TRUE(has_text_part(body, "model", "whisper-1"));
    EXPECT_TRUE(has_text_part(body, "language", "en"));
    EXPECT_TRUE(has_text_part(body, "temperature", "0.2"));
    EXPECT_EQ(body.find("name=\"prompt\""), std::string::npos);
  }
}

TEST_F(SttServer, DeepgramGetsTheRawAudioWithTheFullTypeAndItsQuery) {
  RecordingProvider provider(
      R"({"metadata":{"model_info":{"x":{"name":"nova-2-general"}}},"results":{"channels":[{"alternatives":[{"transcript":"hello world"}]}]}})");
  set_stt({{"enabled", true},
           {"provider", "deepgram"},
           {"deepgram",
            {{"api_key", kSecretKey},
             {"base_url", provider.server.url("/")},
             {"model", "m"},
             {"detect_language", true},
             {"punctuate", true},
             {"smart_format", false}}}});
  auto r = upload(webm_upload("en-US"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"data":{"language":"en-US","model":"nova-2-general","provider":"deepgram","text":"hello world"},"success":true})");
  const auto requests = provider.taken();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/listen?model=m&language=en-US&punctuate=true");
  EXPECT_NE(requests[0].head.find(std::string("Authorization: Token ") + kSecretKey),
            std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Type: audio/webm;codecs=opus"), std::string::npos);
  EXPECT_EQ(requests[0].body, audio_->wav);
}

TEST_F(SttServer, AProviderRefusalIsABadGatewayWithItsStatusAndBody) {
  RecordingProvider provider(R"({"error":"invalid key"})", 401);
  set_stt({{"enabled", true},
           {"provider", "openai"},
           {"openai",
            {{"api_key", kSecretKey}, {"base_url", provider.server.url("")}, {"model", "m"}}}});
  auto r = upload(webm_upload(std::nullopt));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      R"({"code":"STT_REQUEST_FAILED","error":"STT request failed: OpenAI API returned 401 Unauthorized: {\"error\":\"invalid key\"}","success":false})");
  EXPECT_EQ(server_->out().find(kSecretKey), std::string::npos);
}

// A provider that takes connections and reads what comes, but never
// answers; it counts the connections still open.
class SilentSttProvider {
 public:
  SilentSttProvider() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentSttProvider() {
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t open() const { return open_count_.load(); }

 private:
  void run() {
    char buffer[65536];
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : open_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if ((fds[1].revents & POLLIN) != 0) {
        if (int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          open_.push_back(fd);
          ++accepted_;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (::recv(fds[i].fd, buffer, sizeof buffer, 0) <= 0) {
          ::close(fds[i].fd);
          std::erase(open_, fds[i].fd);
        }
      }
      open_count_ = open_.size();
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<int> open_;
  std::atomic<std::size_t> accepted_{0}, open_count_{0};
  std::thread thread_;
};

// Waits up to `limit` for `done`; whether it came.
template <typename Done>
bool comes_within(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A caller that leaves before the provider answers ends the provider's
// request: more abandoned uploads than a pool of connections would keep,
// for both providers, and none is left open a second after they left.
TEST_F(SttServer, ACallerThatLeavesEndsTheProviderRequest) {
  for (const char* provider : {"openai", "deepgram"}) {
    SCOPED_TRACE(provider);
    SilentSttProvider silent;
    set_stt({{"enabled", true},
             {"provider", provider},
             {provider, {{"api_key", kSecretKey}, {"base_url", silent.url()}, {"model", "m"}}}});
    const std::string boundary = "e2e-boundary-7d9";
    const std::string body = multipart(webm_upload(std::nullopt), boundary);
    const std::string request =
        "POST /api/stt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
        "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    constexpr std::size_t kCallers = 11;
    std::vector<int> callers;
    for (std::size_t i = 0; i < kCallers; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      callers.push_back(fd);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(server_->port());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    ASSERT_TRUE(
        comes_within(std::chrono::seconds(30), [&] { return silent.accepted() >= kCallers; }))
        << silent.accepted() << " of " << kCallers << " requests reached the provider";
    EXPECT_EQ(silent.open(), kCallers);
    for (int fd : callers) ::close(fd);
    EXPECT_TRUE(comes_within(std::chrono::seconds(1), [&] { return silent.open() == 0; }))
        << silent.open() << " provider connections are still open";
  }
  // The server goes on answering.
  RecordingProvider answering(R"({"text":"hello world"})");
  set_stt({{"enabled", true},
           {"provider", "openai"},
           {"openai",
            {{"api_key", kSecretKey}, {"base_url", answering.server.url("")}, {"model", "m"}}}});
  EXPECT_EQ(upload(webm_upload(std::nullopt)).status, 200);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The Node mock of a provider's live socket (stt_provider_mock.mjs).
class LiveProviderMock {
 public:
  LiveProviderMock(const fs::path& dir, const std::string& mode,
                   std::optional<std::pair<fs::path, fs::path>> tls = std::nullopt)
      : log_(dir / ("mock-" + mode + ".log")), child_(arguments(mode, log_, tls)) {
    if (!child_.wait_for_output(
            [](const std::string& out) { return out.find('\n') != std::string::npos; },
            std::chrono::seconds(20))) {
      throw std::runtime_error("the provider mock did not start: " + child_.err());
    }
    port_ = Json::parse(child_.out().substr(0, child_.out().find('\n')))["port"].get<int>();
  }

  int port() const { return port_; }
  // The events recorded so far.
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::istringstream lines(read_whole(log_));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Waits until an event of `kind` is recorded.
  bool await_event(const std::string& kind,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : events()) {
        if (e["event"] == kind) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static std::vector<std::string> arguments(
      const std::string& mode, const fs::path& log,
      const std::optional<std::pair<fs::path, fs::path>>& tls) {
    std::vector<std::string> argv = {
        "/usr/bin/node", std::string(QUROUI_SOURCE_DIR) + "/tests/e2e/stt_provider_mock.mjs",
        std::string(QUROUI_SOURCE_DIR) + "/.node-peers/node_modules/ws", mode, log.string()};
    if (tls) {
      argv.push_back(tls->first.string());
      argv.push_back(tls->second.string());
    }
    return argv;
  }

  fs::path log_;
  quroui::testkit::ChildProcess child_;
  int port_ = 0;
};

std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

constexpr const char* kLiveStart =
    R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})";

class LiveStt : public SttServer {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/node") ||
        !fs::exists(fs::path(QUROUI_SOURCE_DIR) / ".node-peers/node_modules/ws/wrapper.mjs")) {
      GTEST_SKIP() << "node or the ws package is not installed";
    }
    SttServer::SetUp();
  }

  WsClient open_stream() {
    WsClient::Options options;
    options.target = "/api/stt/stream";
    auto ws = WsClient::connect(server_->port(), options);
    EXPECT_TRUE(ws.upgraded()) << ws.error();
    return ws;
  }

  void use_deepgram(const std::string& base) {
    set_stt({{"enabled", true},
             {"provider", "deepgram"},
             {"deepgram", {{"api_key", kSecretKey}, {"base_url", base}, {"model", "nova-2"}}}});
  }
  void use_openai(const std::string& base, const std::string& model = "gpt-4o-transcribe") {
    set_stt({{"enabled", true},
             {"provider", "openai"},
             {"openai", {{"api_key", kSecretKey}, {"base_url", base}, {"model", model}}}});
  }

  // The audio as the UI frames it: 20 ms of pcm16 at 16 kHz per frame.
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < audio_->pcm.size(); at += 640)
      out.push_back(audio_->pcm.substr(at, 640));
    return out;
  }

  // Every text frame until the server's Close, and the Close's code.
  std::pair<std::vector<std::string>, int> read_to_close(WsClient& ws,
                                                         std::chrono::milliseconds limit) {
    std::vector<std::string> frames;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      auto frame = ws.read_text(left);
      if (!frame) break;
      frames.push_back(*frame);
    }
    return {frames, ws.close_frame() ? ws.close_frame()->code : -1};
  }
};

TEST_F(LiveStt, BinaryFirstIsAProtocolErrorAndNoProviderIsAsked) {
  LiveProviderMock mock(dir_.path(), "deepgram");
  use_deepgram("http://127.0.0.1:" + std::to_string(mock.port()));
  auto ws = open_stream();
  ASSERT_TRUE(ws.send_binary(audio_->pcm.substr(0, 640)));
  auto [frames, close] = read_to_close(ws, std::chrono::seconds(10));
  EXPECT_EQ(
      frames,
      std::vector<std::string>{
          R"({"type":"error","code":"STT_STREAM_PROTOCOL","msg":"STT stream protocol error: expected start frame, got binary audio"})"});
  // A Close without status: its payload is empty, which the client reads
  // as code 0 ("none"); the Node mock below sees the same as 1005.
  EXPECT_EQ(close, 0);
  EXPECT_TRUE(mock.events().empty());

  use_openai("http://127.0.0.1:9", "whisper-1");
  auto whisper = open_stream();
  ASSERT_TRUE(whisper.send_text(kLiveStart));
  auto [refused, refused_close] = read_to_close(whisper, std::chrono::seconds(10));
  EXPECT_EQ(
      refused,
      std::vector<std::string>{
          R"({"type":"error","code":"STT_STREAM_UNSUPPORTED","msg":"STT streaming is not supported for this model or endpoint"})"});
  EXPECT_EQ(refused_close, 0);
}

TEST_F(LiveStt, DeepgramGetsEveryByteInOrderAndTheTranscriptComesBack) {
  LiveProviderMock mock(dir_.path(), "deepgram");
  use_deepgram("http://127.0.0.1:" + std::to_string(mock.port()) + "/");
  auto ws = open_stream();
  const auto audio = chunks();
  ASSERT_GT(audio.size(), 20u);
  ASSERT_TRUE(ws.send_text(kLiveStart));
  // Some audio before ready: it waits in the queue, in order.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(ws.send_binary(audio[i]));
  std::vector<std::string> frames;
  while (true) {
    auto frame = ws.read_text(std::chrono::seconds(10));
    ASSERT_TRUE(frame.has_value()) << ws.error();
    frames.push_back(*frame);
    if (*frame == R"({"type":"ready"})") break;
  }
  for (std::size_t i = 5; i < audio.size(); ++i) ASSERT_TRUE(ws.send_binary(audio[i]));
  ASSERT_TRUE(ws.send_text(R"({"type":"stop"})"));
  auto [rest, close] = read_to_close(ws, std::chrono::seconds(20));
  frames.insert(frames.end(), rest.begin(), rest.end());
  EXPECT_EQ(close, 0);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front(), R"({"type":"ready"})");
  EXPECT_EQ(frames.back(), R"({"type":"done"})");
  EXPECT_EQ(frames[frames.size() - 2], R"({"type":"final","text":"hello world"})");
  EXPECT_EQ(frames[1], R"({"type":"partial","text":"partial 1"})");

  ASSERT_TRUE(mock.await_event("close"));
  const auto events = mock.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["url"],
            "/v1/listen?encoding=linear16&sample_rate=16000&channels=1&interim_results=true&"
            "model=nova-2&language=multi&endpointing=100");
  EXPECT_EQ(events[0]["headers"]["authorization"], std::string("Token ") + kSecretKey);
  std::string relayed;
  std::vector<std::string> texts;
  for (const auto& e : events) {
    if (e["event"] == "binary") relayed += decode_base64(e["data"].get<std::string>());
    if (e["event"] == "text") texts.push_back(e["data"]);
  }
  EXPECT_TRUE(relayed == audio_->pcm)
      << "relayed " << relayed.size() << " of " << audio_->pcm.size();
  EXPECT_EQ(texts, std::vector<std::string>{R"({"type":"CloseStream"})"});
  EXPECT_EQ(server_->out().find(kSecretKey), std::string::npos);
}

TEST_F(LiveStt, OpenAiGetsTheSessionUpdateAndDeltasBuildThePartials) {
  LiveProviderMock mock(dir_.path(), "openai");
  use_openai("http://127.0.0.1:" + std::to_string(mock.port()) + "/v1/");
  auto ws = open_stream();
  ASSERT_TRUE(ws.send_text(kLiveStart));
  EXPECT_EQ(ws.read_text(std::chrono::seconds(10)), R"({"type":"ready"})");
  const auto audio = chunks();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(ws.send_binary(audio[i]));
  EXPECT_EQ(ws.read_text(std::chrono::seconds(10)), R"({"type":"partial","text":"A"})");
  EXPECT_EQ(ws.read_text(std::chrono::seconds(10)), R"({"type":"partial","text":"AB"})");
  ASSERT_TRUE(ws.send_text(R"({"type":"stop"})"));
  auto [rest, close] = read_to_close(ws, std::chrono::seconds(20));
  EXPECT_EQ(rest,
            (std::vector<std::string>{R"({"type":"final","text":"AB."})", R"({"type":"done"})"}));
  EXPECT_EQ(close, 0);

  ASSERT_TRUE(mock.await_event("close"));
  const auto events = mock.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["url"], "/v1/realtime?intent=transcription");
  EXPECT_EQ(events[0]["headers"]["authorization"], std::string("Bearer ") + kSecretKey);
  EXPECT_EQ(events[1]["data"],
            R"({"session":{"audio":{"input":{"format":{"rate":16000,"type":"audio/pcm"},)"
            R"("transcription":{"model":"gpt-4o-transcribe"}}},"type":"transcription"},)"
            R"("type":"session.update"})");
  std::size_t appends = 0;
  for (const auto& e : events) {
    if (e["event"] != "text") continue;
    const auto message = Json::parse(e["data"].get<std::string>());
    if (message["type"] == "input_audio_buffer.append") {
      EXPECT_EQ(decode_base64(message["audio"].get<std::string>()), audio[appends]);
      ++appends;
    }
  }
  EXPECT_EQ(appends, 3u);
  EXPECT_EQ(events.back()["event"], "close");
  EXPECT_EQ(events.back()["code"], 1005);  // our Close, without status
  const std::string& log = server_->out();
  const auto warned = log.find("non-standard sample rate for audio/pcm input");
  ASSERT_NE(warned, std::string::npos) << log;
  EXPECT_EQ(log.find(kSecretKey), std::string::npos);
}

TEST_F(LiveStt, StopWithoutAudioAndAnEarlyUpstreamClose) {
  {
    LiveProviderMock mock(dir_.path(), "openai-empty");
    use_openai("http://127.0.0.1:" + std::to_string(mock.port()));
    auto ws = open_stream();
    ASSERT_TRUE(ws.send_text(kLiveStart));
    ASSERT_TRUE(ws.send_text(R"({"type":"stop"})"));
    auto [frames, close] = read_to_close(ws, std::chrono::seconds(20));
    EXPECT_EQ(frames, (std::vector<std::string>{R"({"type":"ready"})", R"({"type":"done"})"}));
    EXPECT_EQ(close, 0);
  }
  {
    LiveProviderMock mock(dir_.path(), "close-early");
    use_deepgram("http://127.0.0.1:" + std::to_string(mock.port()));
    auto ws = open_stream();
    ASSERT_TRUE(ws.send_text(kLiveStart));
    auto [frames, close] = read_to_close(ws, std::chrono::seconds(20));
    EXPECT_EQ(
        frames,
        (std::vector<std::string>{
            R"({"type":"ready"})",
            R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: upstream closed unexpectedly"})"}));
  }
}

// The descriptors the server process holds open.
std::size_t stt_open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    ++n;
  }
  return n;
}

// However the client's side ends (a message over the size limit, which is
// closed 1009 while the client still sends, or the client just going), the
// provider's socket goes with it and the session's descriptors are freed.
TEST_F(LiveStt, EveryEndOfTheClientClosesTheProvidersSocket) {
  LiveProviderMock mock(dir_.path(), "deepgram");
  use_deepgram("http://127.0.0.1:" + std::to_string(mock.port()));
  {
    // One session first, so that what the server opens once is open.
    auto ws = open_stream();
    ASSERT_TRUE(ws.send_text(kLiveStart));
    ASSERT_EQ(ws.read_text(std::chrono::seconds(10)), R"({"type":"ready"})");
    ws.close();
    ASSERT_TRUE(mock.await_event("close"));
  }
  const std::size_t before = stt_open_descriptors(server_->pid());
  const auto closes = [&] {
    std::size_t n = 0;
    for (const auto& e : mock.events()) n += e["event"] == "close";
    return n;
  };
  const std::size_t closes_before = closes();
  // Three clients send over the 16 MiB limit and then neither read nor
  // answer the server's close: the server must not wait for them to.
  std::vector<WsClient> clients;
  for (int round = 0; round < 3; ++round) {
    clients.push_back(open_stream());
    WsClient& ws = clients.back();
    ASSERT_TRUE(ws.send_text(kLiveStart));
    ASSERT_EQ(ws.read_text(std::chrono::seconds(10)), R"({"type":"ready"})");
    ws.send_binary(std::string((16u << 20) + 4096, '\x01'), std::chrono::seconds(10));
  }
  // Each session's provider socket was closed by the server.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (closes() < closes_before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(closes(), closes_before + 3);
  // What the clients were told, once they read.
  for (auto& ws : clients) {
    const auto close = ws.wait_for_close(std::chrono::seconds(10));
    ASSERT_TRUE(close) << ws.error();
    EXPECT_EQ(close->code, 1009);
  }
  clients.clear();
  const auto fd_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (stt_open_descriptors(server_->pid()) > before &&
         std::chrono::steady_clock::now() < fd_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(stt_open_descriptors(server_->pid()), before);
}

TEST_F(LiveStt, AProviderThatAnswersTheUpgradeWithAnErrorIsNamed) {
  LiveProviderMock mock(dir_.path(), "refuse");
  use_deepgram("http://127.0.0.1:" + std::to_string(mock.port()));
  auto ws = open_stream();
  ASSERT_TRUE(ws.send_text(kLiveStart));
  auto [frames, close] = read_to_close(ws, std::chrono::seconds(20));
  EXPECT_EQ(
      frames,
      std::vector<std::string>{
          R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: Deepgram WS handshake returned 401 Unauthorized: {\"err\":\"bad key\"}"})"});
}

// A throwaway CA and a certificate it signed for 127.0.0.1.
std::optional<std::pair<fs::path, fs::path>> make_throwaway_ca(const fs::path& dir,
                                                               fs::path& ca_cert) {
  if (!fs::exists("/usr/bin/openssl")) return std::nullopt;
  ca_cert = dir / "ca.pem";
  const fs::path ca_key = dir / "ca.key", key = dir / "server.key", csr = dir / "server.csr",
                 cert = dir / "server.pem", ext = dir / "san.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=e2e throwaway CA", "-keyout", ca_key.string(), "-out", ca_cert.string()},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
       "-keyout", key.string(), "-out", csr.string()},
      {"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey",
       ca_key.string(), "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out",
       cert.string()},
  };
  for (const auto& step : steps) {
    if (quroui::testkit::run_process(step, std::chrono::seconds(60)).status != 0)
      return std::nullopt;
  }
  return std::make_pair(cert, key);
}

class LiveSttTls : public LiveStt {
 protected:
  void SetUp() override {
    tls_ = make_throwaway_ca(dir_.path(), ca_);
    if (!tls_) GTEST_SKIP() << "openssl is not installed";
    cert_file_.emplace("SSL_CERT_FILE", ca_.string());
    LiveStt::SetUp();
  }
  fs::path ca_;
  std::optional<std::pair<fs::path, fs::path>> tls_;
  std::optional<quroui::testkit::ScopedEnv> cert_file_;
};

TEST_F(LiveSttTls, ASessionOverWssTrustsTheConfiguredRoots) {
  LiveProviderMock mock(dir_.path(), "deepgram", tls_);
  use_deepgram("https://127.0.0.1:" + std::to_string(mock.port()));
  auto ws = open_stream();
  ASSERT_TRUE(ws.send_text(kLiveStart));
  EXPECT_EQ(ws.read_text(std::chrono::seconds(10)), R"({"type":"ready"})");
  ASSERT_TRUE(ws.send_binary(chunks()[0]));
  ASSERT_TRUE(ws.send_text(R"({"type":"stop"})"));
  auto [frames, close] = read_to_close(ws, std::chrono::seconds(20));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"({"type":"done"})");
  ASSERT_TRUE(mock.await_event("binary"));
}

TEST_F(LiveStt, AProviderSilentAfterTheStopIsGivenUpAfterItsBound) {
  LiveProviderMock mock(dir_.path(), "silent");
  use_deepgram("http://127.0.0.1:" + std::to_string(mock.port()));
  auto ws = open_stream();
  ASSERT_TRUE(ws.send_text(kLiveStart));
  EXPECT_EQ(ws.read_text(std::chrono::seconds(10)), R"({"type":"ready"})");
  ASSERT_TRUE(ws.send_text(R"({"type":"stop"})"));
  // The bound is 30 s; the frame must come soon after it, not never.
  auto [frames, close] = read_to_close(ws, std::chrono::seconds(45));
  EXPECT_EQ(
      frames,
      std::vector<std::string>{
          R"({"type":"error","code":"STT_REQUEST_FAILED","msg":"STT request failed: upstream did not close after stop"})"});
  EXPECT_EQ(close, 0);
}

}  // namespace
}  // namespace e2e
