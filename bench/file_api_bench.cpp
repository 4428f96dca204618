// The workspace-file API on the real `pellixcore` binary in local mode,
// each request paired with a bare baseline in the same iteration, so both
// halves see the same machine load:
//
//   BM_ReadBuffer/<MiB>  POST /api/fs/read-buffer of a 1 MiB and a 64 MiB
//                        file, against a bare loopback server in this
//                        process that read(2)s the same file whole,
//                        Base64-encodes it into the same JSON envelope and
//                        sends it. Both answers are read by the same raw
//                        client on a fresh connection (the test client
//                        stops at 64 MiB bodies, and the 64 MiB file is
//                        some 85 MiB as Base64). The server's resident peak
//                        (VmHWM, reset before the runs) shows what one
//                        large read holds in memory.
//   BM_ListCold          POST /api/fs/list of a workspace of 20,000 files
//                        in 200 folders, against a bare nftw(3) walk that
//                        collects every file's relative path. "Cold" is the
//                        server's listing cache: a write into the workspace
//                        (untimed) drops it before every timed list, so each
//                        one walks the tree; the kernel's directory caches
//                        are warm for both sides alike.
//   BM_ZipLargeFile      POST /api/fs/zip of one sparse file of 2 GiB (64
//                        MiB in the smoke run), against this process
//                        reading the same file whole into memory, as a
//                        zip that holds its sources does before packing
//                        them. The figure is memory, not time: each side's
//                        resident peak (VmHWM, reset before) above its
//                        resident size before; peak_ratio is the server's
//                        growth over the baseline's.
//
// Every answer must be 200, and the first of each kind is checked in full
// (the decoded bytes equal the file, the list holds every file); a run that
// gets anything else stops with the answer instead of timing an error page.
//
// Counters: p50_us, p99_us of the server; base_p50_us, base_p99_us of the
// baseline; p50_ratio, p99_ratio (server / baseline); for the reads also
// start_MB (the server's VmRSS before) and peak_MB; for the zip start_MB,
// peak_MB, growth_MB (peak above start), base_growth_MB and peak_ratio.
// Figures come from the
// release build:
//   build/release/bench/file_api_bench --benchmark_min_time=2
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "latency.h"
#include "pellixcore_server.h"
#include "quroui_common/base64.h"
#include "smoke.h"
#include "support/process_memory.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quroui::testkit::ServerProcess;

constexpr int kListFolders = 200;
constexpr int kFilesPerFolder = 100;
// Every file of the workspace, the marker that the cache-dropping write
// rewrites included; also the most a listing returns, so none is cut off.
constexpr int kListFiles = kListFolders * kFilesPerFolder;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "file_api_bench: %s\n", what.c_str());
  std::abort();
}

const quroui::testkit::TempDir& scratch() {
  static const quroui::testkit::TempDir dir("quroui_file_api_bench");
  return dir;
}
fs::path base_dir() { return fs::canonical(scratch().path()); }

double elapsed_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}
double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

// --- fixtures -------------------------------------------------------------------------

// A file of `mebibytes` MiB of bytes that do not compress, made once.
fs::path data_file(int mebibytes) {
  const fs::path path = base_dir() / "files" / fmt::format("{}MiB.bin", mebibytes);
  if (fs::exists(path)) return path;
  fs::create_directories(path.parent_path());
  std::string bytes(static_cast<std::size_t>(mebibytes) << 20, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string slurp(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary)
      .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

fs::path list_root() { return base_dir() / "workspace"; }
fs::path marker_file() { return list_root() / "marker.txt"; }

// kListFiles small files: the marker and 200 folders of source-like files.
void make_list_tree() {
  if (fs::exists(list_root())) return;
  for (int d = 0; d < kListFolders; ++d) {
    const fs::path folder = list_root() / fmt::format("pkg{:03}", d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      if (d == 0 && f == 0) continue;  // the marker's place in the count
      std::ofstream(folder / fmt::format("module{:03}.ts", f)) << "export const x = 1;\n";
    }
  }
  std::ofstream(marker_file()) << "0";
}

// --- a raw HTTP/1.1 client ------------------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(fmt::format("send: {}", std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail(fmt::format("connect to port {}: {}", port, std::strerror(errno)));
  }
  return fd;
}

// The head's Content-Length, or -1 without one.
long long content_length(std::string_view head) {
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  return std::stoll(lower.substr(at + 17));
}

// POST `body` to `target` on a fresh connection; the whole answer, whose
// length the server must give (both servers here do).
Answer post(std::uint16_t port, const std::string& target, const std::string& body) {
  const int fd = connect_loopback(port);
  write_all(fd, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                            "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                            target, port, body.size()));
  write_all(fd, body);
  std::string in;
  std::array<char, 256 * 1024> buffer{};
  std::size_t head_end = std::string::npos;
  long long length = -1;
  for (;;) {
    if (head_end != std::string::npos && in.size() - head_end >= static_cast<std::size_t>(length)) {
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(fmt::format("recv: {}", std::strerror(errno)));
    if (n == 0) fail(fmt::format("{}: the connection closed mid-answer", target));
    in.append(buffer.data(), static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      const auto at = in.find("\r\n\r\n");
      if (at == std::string::npos) continue;
      head_end = at + 4;
      length = content_length(std::string_view(in).substr(0, at));
      if (length < 0) fail(fmt::format("{}: an answer without Content-Length", target));
      in.reserve(head_end + static_cast<std::size_t>(length));
    }
  }
  ::close(fd);
  Answer answer;
  if (in.compare(0, 9, "HTTP/1.1 ") != 0) fail(target + ": not an HTTP answer");
  answer.status = std::stoi(in.substr(9, 3));
  answer.body = in.substr(head_end, static_cast<std::size_t>(length));
  return answer;
}

// --- the servers ----------------------------------------------------------------------

class Server {
 public:
  Server()
      : process_(PELLIXCORE_BINARY,
                 ServerProcess::local_arguments(base_dir() / "server",
                                                {"--managed-resources-mode", "bundled"}),
                 "file_api_bench") {}

  // The answer's body; anything but 200 ends the run with the answer.
  std::string call(const std::string& target, const nlohmann::json& body) const {
    Answer answer = post(process_.port(), target, body.dump());
    if (answer.status != 200) {
      fail(fmt::format("{} answered {}: {}", target, answer.status, answer.body.substr(0, 400)));
    }
    return std::move(answer.body);
  }
  pid_t pid() const { return process_.pid(); }

 private:
  bench::PellixcoreServer process_;
};

Server& server() {
  static Server instance;
  return instance;
}

// The baseline of a read: one connection at a time, the request's "path"
// read(2) whole, Base64-encoded into the envelope the API answers with.
class BareReadServer {
 public:
  BareReadServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      fail(fmt::format("bare server: {}", std::strerror(errno)));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareReadServer() {
    stop_ = true;
    ::close(connect_loopback(port_));  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  BareReadServer(const BareReadServer&) = delete;
  BareReadServer& operator=(const BareReadServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<std::uint8_t> bytes;
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      answer(fd, bytes);
      ::close(fd);
    }
  }

  static void answer(int fd, std::vector<std::uint8_t>& bytes) {
    std::string in;
    std::array<char, 4096> buffer{};
    std::size_t head_end = std::string::npos;
    long long length = 0;
    while (head_end == std::string::npos ||
           in.size() - head_end < static_cast<std::size_t>(length)) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      in.append(buffer.data(), static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        const auto at = in.find("\r\n\r\n");
        if (at == std::string::npos) continue;
        head_end = at + 4;
        length = std::max(0LL, content_length(std::string_view(in).substr(0, at)));
      }
    }
    const auto request = nlohmann::json::parse(in.substr(head_end));
    const std::string path = request.at("path").get<std::string>();
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) fail("bare read: cannot open " + path);
    bytes.resize(static_cast<std::size_t>(fs::file_size(path)));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(file, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fail("bare read: short read of " + path);
      done += static_cast<std::size_t>(n);
    }
    ::close(file);
    const std::string body =
        R"({"success":true,"data":")" + quroui::common::base64_encode(bytes) + R"("})";
    write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: {}\r\nConnection: close\r\n\r\n",
                              body.size()));
    write_all(fd, body);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the bare walk --------------------------------------------------------------------

std::vector<std::string>* g_walked = nullptr;
std::size_t g_root_length = 0;

int collect(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_F) g_walked->emplace_back(path + g_root_length);
  return 0;
}

std::size_t bare_walk(std::vector<std::string>& out) {
  out.clear();
  const std::string root = list_root().string() + "/";
  g_walked = &out;
  g_root_length = root.size();
  if (::nftw(root.c_str(), collect, 64, FTW_PHYS) != 0) fail("nftw failed");
  return out.size();
}

// --- benchmarks -----------------------------------------------------------------------

void BM_ReadBuffer(benchmark::State& state) {
  const Server& s = server();
  // The smoke run reads 4 MiB for the large arm: the same path through the
  // server, without checking 85 MB of JSON in an unoptimised client.
  const int mebibytes = static_cast<int>(state.range(0));
  const fs::path file = data_file(bench::smoke_mode() ? std::min(mebibytes, 4) : mebibytes);
  BareReadServer bare;
  const nlohmann::json request = {{"path", file.string()}};

  // The first answers in full: the server's bytes are the file's, and the
  // baseline sends exactly as much.
  const std::string first = s.call("/api/fs/read-buffer", request);
  const auto data = nlohmann::json::parse(first).at("data").get<std::string>();
  const auto decoded = quroui::common::base64_decode(data);
  const std::string expected = slurp(file);
  if (!decoded || std::string(decoded->begin(), decoded->end()) != expected) {
    fail("read-buffer: the data is not the file's bytes");
  }
  const Answer bare_first = post(bare.port(), "/api/fs/read-buffer", request.dump());
  if (bare_first.status != 200 || bare_first.body.find(data) == std::string::npos) {
    fail("bare read: not the same data");
  }

  const std::int64_t start_kib = quroui::testkit::process_memory_kib(s.pid(), "VmRSS");
  if (!quroui::testkit::reset_resident_peak(s.pid())) fail("cannot reset the server's peak");
  std::vector<double> server_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string body = s.call("/api/fs/read-buffer", request);
    const double ours = elapsed_us(start);
    if (body.size() != first.size()) fail("read-buffer: an answer of another size");
    start = Clock::now();
    const Answer other = post(bare.port(), "/api/fs/read-buffer", request.dump());
    bare_us.push_back(elapsed_us(start));
    if (other.body.size() != bare_first.body.size()) fail("bare read: an answer of another size");
    server_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  const std::int64_t peak_kib = quroui::testkit::process_memory_kib(s.pid(), "VmHWM");
  bench::report_against_baseline(state, std::move(server_us), std::move(bare_us));
  state.counters["start_MB"] = mib(start_kib);
  state.counters["peak_MB"] = mib(peak_kib);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
}
BENCHMARK(BM_ReadBuffer)->Arg(1)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListCold(benchmark::State& state) {
  const Server& s = server();
  make_list_tree();
  const std::string root = list_root().string();
  const nlohmann::json list = {{"root", root}};
  auto drop_cache = [&, n = 0]() mutable {
    s.call("/api/fs/write",
           {{"path", marker_file().string()}, {"data", std::to_string(++n)}, {"workspace", root}});
  };

  drop_cache();
  const std::string first = s.call("/api/fs/list", list);
  const auto files = nlohmann::json::parse(first).at("data");
  if (!files.is_array() || files.size() != kListFiles) {
    fail(fmt::format("list: {} entries instead of {}", files.size(), kListFiles));
  }
  std::vector<std::string> walked;
  if (bare_walk(walked) != kListFiles) fail("nftw: not every file");

  std::vector<double> server_us;
  std::vector<double> bare_us;
  for (auto _ : state) {
    drop_cache();
    auto start = Clock::now();
    const std::string body = s.call("/api/fs/list", list);
    const double ours = elapsed_us(start);
    if (body.size() != first.size()) fail("list: an answer of another size");
    start = Clock::now();
    const std::size_t n = bare_walk(walked);
    bare_us.push_back(elapsed_us(start));
    benchmark::DoNotOptimize(walked.data());
    if (n != kListFiles) fail("nftw: not every file");
    server_us.push_back(ours);
    state.SetIterationTime(ours / 1e6);
  }
  bench::report_against_baseline(state, std::move(server_us), std::move(bare_us));
  state.SetItemsProcessed(state.iterations() * kListFiles);
}
BENCHMARK(BM_ListCold)->UseManualTime()->Unit(benchmark::kMillisecond);

// A sparse file of `mebibytes` MiB: no disk space, every byte zero.
fs::path sparse_file(std::int64_t mebibytes) {
  const fs::path path = list_root().parent_path() / "zip" / fmt::format("{}MiB.sparse", mebibytes);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc);
  fs::resize_file(path, static_cast<std::uintmax_t>(mebibytes) << 20);
  return path;
}

void BM_ZipLargeFile(benchmark::State& state) {
  const Server& s = server();
  const std::int64_t mebibytes = bench::smoke_mode() ? 64 : state.range(0);
  const fs::path file = sparse_file(mebibytes);
  const fs::path archive = file.parent_path() / "large.zip";
  const nlohmann::json request = {
      {"path", archive.string()},
      {"files", {{{"name", "large.bin"}, {"file_path", file.string()}}}}};
  double growth_mib = 0;
  double base_growth_mib = 0;
  double start_mib = 0;
  double peak_mib = 0;
  for (auto _ : state) {
    const std::int64_t start_kib = quroui::testkit::process_memory_kib(s.pid(), "VmRSS");
    if (!quroui::testkit::reset_resident_peak(s.pid())) fail("cannot reset the server's peak");
    s.call("/api/fs/zip", request);
    const std::int64_t peak_kib = quroui::testkit::process_memory_kib(s.pid(), "VmHWM");
    if (!fs::is_regular_file(archive) || fs::file_size(archive) == 0) fail("zip: no archive");
    growth_mib = mib(peak_kib - start_kib);
    start_mib = mib(start_kib);
    peak_mib = mib(peak_kib);

    const pid_t self = ::getpid();
    const std::int64_t base_start_kib = quroui::testkit::process_memory_kib(self, "VmRSS");
    if (!quroui::testkit::reset_resident_peak(self)) fail("cannot reset this process's peak");
    {
      const std::string whole = slurp(file);
      benchmark::DoNotOptimize(whole.data());
      if (whole.size() != fs::file_size(file)) fail("bare read: short");
    }
    base_growth_mib = mib(quroui::testkit::process_memory_kib(self, "VmHWM") - base_start_kib);
  }
  state.counters["start_MB"] = start_mib;
  state.counters["peak_MB"] = peak_mib;
  state.counters["growth_MB"] = growth_mib;
  state.counters["base_growth_MB"] = base_growth_mib;
  state.counters["peak_ratio"] = base_growth_mib > 0 ? growth_mib / base_growth_mib : 0;
  state.SetBytesProcessed(state.iterations() * (mebibytes << 20));
}
BENCHMARK(BM_ZipLargeFile)->Arg(2048)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
