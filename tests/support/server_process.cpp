#include "support/server_process.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quroui::testkit {
namespace {

constexpr std::string_view kAnnouncement = "PELLIXCORE_LISTENING ";

std::optional<std::uint16_t> parse_announcement(const std::string& out) {
  auto pos = out.find(kAnnouncement);
  if (pos == std::string::npos) return std::nullopt;
  auto end = out.find('\n', pos);
  if (end == std::string::npos) return std::nullopt;
  auto port_pos = out.find("\"port\":", pos);
  if (port_pos == std::string::npos || port_pos > end) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(out.substr(port_pos + 7)));
}

std::vector<std::string> with_endpoint(std::vector<std::string> args, bool local,
                                       const std::filesystem::path& data_dir) {
  if (local) args.push_back("--local");
  for (const char* a : {"--host", "127.0.0.1", "--port", "0", "--data-dir"}) args.push_back(a);
  args.push_back(data_dir.string());
  // As the desktop host does: the server ends when the test process that
  // started it is gone, also when a crash skipped the test's own stop.
  if (std::find(args.begin(), args.end(), "--parent-pid") == args.end()) {
    args.push_back("--parent-pid");
    args.push_back(std::to_string(::getpid()));
  }
  return args;
}

}  // namespace

ServerProcess::ServerProcess(std::string binary, std::vector<std::string> args)
    : child_(
          [&] {
            args.insert(args.begin(), std::move(binary));
            return std::move(args);
          }(),
          ProcessOptions{.env = {"NO_COLOR=1"}}) {}

std::vector<std::string> ServerProcess::local_arguments(const std::filesystem::path& data_dir,
                                                        std::vector<std::string> extra) {
  return with_endpoint(std::move(extra), true, data_dir);
}

std::vector<std::string> ServerProcess::remote_arguments(const std::filesystem::path& data_dir,
                                                         std::vector<std::string> extra) {
  return with_endpoint(std::move(extra), false, data_dir);
}

bool ServerProcess::wait_for_announcement(std::chrono::milliseconds limit) {
  return child_.wait_for_output(
      [this](const std::string& out) {
        auto port = parse_announcement(out);
        if (port) port_ = *port;
        return port.has_value();
      },
      limit);
}

void ServerProcess::require_announcement() {
  if (!wait_for_announcement()) throw std::runtime_error("no announcement: " + err());
}

HttpResult ServerProcess::request(const std::string& method, const std::string& target,
                                  const HttpHeaders& headers, const std::string& body) {
  return http_request(port_, method, target, headers, body);
}

std::optional<int> ServerProcess::stop(int signal, std::chrono::milliseconds limit) {
  return child_.stop(signal, limit);
}

}  // namespace quroui::testkit
