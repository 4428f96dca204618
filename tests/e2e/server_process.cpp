#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

std::optional<std::uint16_t> parse_announcement(const std::string& out) {
  const std::string tag = "PELLIXCORE_LISTENING ";
  auto pos = out.find(tag);
  if (pos == std::string::npos) return std::nullopt;
  auto end = out.find('\n', pos);
  if (end == std::string::npos) return std::nullopt;
  auto port_pos = out.find("\"port\":", pos);
  if (port_pos == std::string::npos || port_pos > end) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(out.substr(port_pos + 7)));
}

bool read_some(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

std::string server_binary() { return PELLIXCORE_BINARY; }

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("pellixcore-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

ServerProcess::ServerProcess(std::vector<std::string> args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  args.insert(args.begin(), server_binary());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("NO_COLOR", "1", 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      port_(other.port_),
      exit_status_(other.exit_status_) {}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

ServerProcess ServerProcess::local(const std::filesystem::path& data_dir,
                                   std::vector<std::string> extra) {
  std::vector<std::string> args = std::move(extra);
  for (std::string a : {"--local", "--host", "127.0.0.1", "--port", "0", "--data-dir"})
    args.push_back(a);
  args.push_back(data_dir.string());
  ServerProcess p(std::move(args));
  if (!p.wait_for_announcement()) throw std::runtime_error("no announcement: " + p.err());
  return p;
}

ServerProcess ServerProcess::remote(const std::filesystem::path& data_dir,
                                    std::vector<std::string> extra) {
  std::vector<std::string> args = std::move(extra);
  for (std::string a : {"--host", "127.0.0.1", "--port", "0", "--data-dir"}) args.push_back(a);
  args.push_back(data_dir.string());
  ServerProcess p(std::move(args));
  if (!p.wait_for_announcement()) throw std::runtime_error("no announcement: " + p.err());
  return p;
}

bool ServerProcess::wait_for_announcement(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto port = parse_announcement(out_)) {
      port_ = *port;
      return true;
    }
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    ::poll(fds, 2, 50);
    bool got = false;
    if (fds[0].revents & (POLLIN | POLLHUP)) got |= read_some(out_fd_, out_);
    if (fds[1].revents & (POLLIN | POLLHUP)) got |= read_some(err_fd_, err_);
    if (!got && (fds[0].revents & POLLHUP) && (fds[1].revents & POLLHUP)) return false;
  }
  return false;
}

void ServerProcess::drain(bool block_until_eof) {
  bool out_open = out_fd_ >= 0, err_open = err_fd_ >= 0;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, block_until_eof ? 1000 : 0);
    if (n <= 0) return;
    if (fds[0].revents & (POLLIN | POLLHUP)) out_open = read_some(out_fd_, out_);
    if (fds[1].revents & (POLLIN | POLLHUP)) err_open = read_some(err_fd_, err_);
  }
}

const std::string& ServerProcess::out() {
  drain(exit_status_.has_value());
  return out_;
}

const std::string& ServerProcess::err() {
  drain(exit_status_.has_value());
  return err_;
}

std::optional<int> ServerProcess::wait(std::chrono::milliseconds limit) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    drain(false);
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drain(true);
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<int> ServerProcess::stop(int signal, std::chrono::milliseconds limit) {
  if (!exit_status_) ::kill(pid_, signal);
  return wait(limit);
}

HttpResult ServerProcess::request(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser);
  HttpResult result;
  result.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    result.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  result.body = parser.get().body();
  return result;
}

RunResult run_to_exit(std::vector<std::string> args, std::chrono::milliseconds limit) {
  ServerProcess p(std::move(args));
  RunResult r;
  auto status = p.wait(limit);
  if (!status) status = p.stop(SIGKILL);
  r.status = status.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace e2e
