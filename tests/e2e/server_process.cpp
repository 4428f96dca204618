#include "server_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "support/child_process.h"

namespace e2e {
namespace {

// The serve command prepares the managed Node runtime in the background as
// soon as it listens; in mode Download that is a real download. Unless a
// test chooses the mode itself, its servers look only for shipped resources
// (there are none beside a build), so the preparation fails at once.
std::vector<std::string> without_downloads(std::vector<std::string> extra) {
  for (const auto& a : extra) {
    if (a == "--managed-resources-mode") return extra;
  }
  extra.insert(extra.begin(), {"--managed-resources-mode", "bundled"});
  return extra;
}

}  // namespace

std::string server_binary() { return PELLIXCORE_BINARY; }

ServerProcess ServerProcess::local(const std::filesystem::path& data_dir,
                                   std::vector<std::string> extra) {
  ServerProcess p(local_arguments(data_dir, without_downloads(std::move(extra))));
  p.require_announcement();
  return p;
}

ServerProcess ServerProcess::remote(const std::filesystem::path& data_dir,
                                    std::vector<std::string> extra) {
  ServerProcess p(remote_arguments(data_dir, without_downloads(std::move(extra))));
  p.require_announcement();
  return p;
}

HttpResult ServerProcess::call(const std::string& method, const std::string& target,
                               const std::string& body) {
  quroui::testkit::HttpHeaders headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto r = request(method, target, headers, body);
  // Tests call the server from several threads at once; its output is
  // collected by one of them at a time.
  static std::mutex drain_mu;
  std::lock_guard lock(drain_mu);
  out();
  err();
  return r;
}

RunResult run_to_exit(std::vector<std::string> args, std::chrono::milliseconds limit) {
  args.insert(args.begin(), server_binary());
  return quroui::testkit::run_process(std::move(args), limit, {.env = {"NO_COLOR=1"}});
}

std::vector<std::string> files_holding(const std::filesystem::path& dir, std::string_view text) {
  std::vector<std::string> found;
  if (!std::filesystem::exists(dir)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

nlohmann::json success_data(const HttpResult& r, bool without_message) {
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 400);
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || body.value("success", false) != true || !body.contains("data")) {
    ADD_FAILURE() << "no success envelope: " << r.body.substr(0, 400);
    return nlohmann::json();
  }
  if (without_message) {
    EXPECT_FALSE(body.contains("message")) << r.body.substr(0, 400);
  }
  return body["data"];
}

nlohmann::json body_of(const HttpResult& r) {
  return nlohmann::json::parse(r.body, nullptr, false);
}

void expect_error(const HttpResult& r, int status, std::string_view code,
                  std::optional<std::string> error) {
  EXPECT_EQ(r.status, status) << r.body;
  const nlohmann::json body = body_of(r);
  ASSERT_TRUE(body.is_object()) << r.body;
  const std::string message = body.value("error", "");
  EXPECT_FALSE(message.empty()) << r.body;
  EXPECT_EQ(body, (nlohmann::json{
                      {"success", false}, {"error", error.value_or(message)}, {"code", code}}))
      << r.body;
}

std::string error_body(std::string_view error, std::string_view code) {
  return nlohmann::ordered_json{{"success", false}, {"error", error}, {"code", code}}.dump();
}

std::uint16_t unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace e2e
