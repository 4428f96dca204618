#include "quroui_runtime/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "quroui_runtime/descendants.h"
#include "quroui_runtime/plain_child.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using base::testing::run_task;
using runtime::testing::ScopedEnv;
using namespace std::chrono_literals;

// The process group of `pid` and whether it is still alive (a zombie counts
// as gone: it runs nothing), from /proc.
struct ProcInfo {
  pid_t pgrp = 0;
  bool alive = false;
};
std::optional<ProcInfo> proc_info(pid_t pid) {
  // Read with getline: a process that ends during the read fails it with
  // ESRCH, which a stream buffer iterator would throw.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return ProcInfo{pgrp, state != 'Z' && state != 'X'};
}

// Live processes whose group is `pgid`.
std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (auto info = proc_info(pid); info && info->alive && info->pgrp == pgid) out.push_back(pid);
  }
  return out;
}

// Polls `done` for up to five seconds: killed processes take a moment to go.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

bool is_reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Output run_ok(Builder builder) {
  auto out = run_task(builder.output());
  if (!out) ADD_FAILURE() << out.error().message();
  return out ? *out : Output{};
}

TEST(SpawnEnvironment, PresetsAndRemovalsReachTheChild) {
  ScopedEnv node_options("NODE_OPTIONS", "--inspect");
  ScopedEnv node_inspect("NODE_INSPECT", "1");
  ScopedEnv node_debug("NODE_DEBUG", "fs");
  ScopedEnv claudecode("CLAUDECODE", "1");
  ScopedEnv jwt("JWT_SECRET", "server-secret");
  ScopedEnv term("TERM", "xterm-256color");
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ScopedEnv keep("KEEP_ME", "yes");
  const std::vector<std::string> removed = {"NODE_OPTIONS", "NODE_INSPECT", "NODE_DEBUG",
                                            "CLAUDECODE", "JWT_SECRET"};

  struct Case {
    std::string label;
    std::function<Builder()> make;
    std::vector<std::string> present;  // whole lines of the child's `env`
    std::vector<std::string> absent;   // variable names
    std::string last_line;
  } cases[] = {
      {"clean_cli",
       [] {
         return std::move(Builder::clean_cli("sh").args(
             {"-c", "env; if read -r l; then echo STDIN-DATA; else echo STDIN-EOF; fi"}));
       },
       {"NO_COLOR=1", "TERM=dumb", "KEEP_ME=yes"},
       removed,
       "STDIN-EOF"},
      {"make leaves the terminal alone",
       [] {
         return std::move(Builder::make("sh").args({"-c", "env; echo done"}));
       },
       {"TERM=xterm-256color", "KEEP_ME=yes"},
       {"NODE_OPTIONS", "NODE_INSPECT", "NODE_DEBUG", "CLAUDECODE", "JWT_SECRET", "NO_COLOR"},
       "done"},
      {"from_resolved sets its pairs after the removals",
       [] {
         node_runtime::ResolvedCommand command{
             .program = "/bin/sh",
             .args = {"-c", "env; printf '%s|' \"$@\"; echo", "sh", "a", "b"},
             .env = {{"NODE_OPTIONS", "--max-old-space-size=64"}, {"X", "1"}, {"X", "2"}}};
         return std::move(Builder::from_resolved(command).arg("--version"));
       },
       {"NODE_OPTIONS=--max-old-space-size=64", "X=2", "KEEP_ME=yes"},
       {"NODE_INSPECT", "NODE_DEBUG", "CLAUDECODE", "JWT_SECRET"},
       "a|b|--version|"},
      {"env_clear keeps only later variables",
       [] { return std::move(Builder::make("/usr/bin/env").env_clear().env("ONLY", "1")); },
       {"ONLY=1"},
       {"KEEP_ME", "PATH", "TERM"},
       "ONLY=1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = run_ok(c.make());
    EXPECT_EQ(out.status, (ExitStatus{.code = 0})) << out.stderr_bytes;
    const auto lines = lines_of(out.stdout_bytes);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
    for (const auto& want : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
    for (const auto& name : c.absent) {
      for (const auto& line : lines) EXPECT_FALSE(line.starts_with(name + "=")) << line;
    }
  }
}

TEST(SpawnOutput, CollectsLargeOutputOnBothStreams) {
  // 8 MiB on stderr before anything on stdout: reading stdout alone first
  // would stall the child on a full stderr pipe.
  const auto out = run_ok(std::move(Builder::clean_cli("sh").args(
      {"-c",
       "head -c 8388608 /dev/zero | tr '\\0' e >&2; head -c 8388608 /dev/zero | tr '\\0' o"})));
  EXPECT_EQ(out.status, (ExitStatus{.code = 0}));
  ASSERT_EQ(out.stderr_bytes.size(), 8u << 20);
  ASSERT_EQ(out.stdout_bytes.size(), 8u << 20);
  EXPECT_EQ(std::count(out.stderr_bytes.begin(), out.stderr_bytes.end(), 'e'), 8 << 20);
  EXPECT_EQ(std::count(out.stdout_bytes.begin(), out.stdout_bytes.end(), 'o'), 8 << 20);
}

TEST(SpawnOutput, ReportsExitCodesSignalsAndSpawnErrors) {
  struct Case {
    std::string script;
    ExitStatus want;
  } cases[] = {
      {"exit 0", {.code = 0}},
      {"echo out; echo err >&2; exit 3", {.code = 3}},
      {"kill -TERM $$", {.signal = SIGTERM}},
      {"kill -KILL $$", {.signal = SIGKILL}},
  };
  for (const auto& c : cases) {
    const auto out = run_ok(std::move(Builder::clean_cli("sh").args({"-c", c.script})));
    EXPECT_EQ(out.status, c.want) << c.script;
    EXPECT_EQ(out.status.success(), c.want.code == 0) << c.script;
  }
  const auto texts =
      run_ok(std::move(Builder::clean_cli("sh").args({"-c", "echo out; echo err >&2"})));
  EXPECT_EQ(texts.stdout_bytes, "out\n");
  EXPECT_EQ(texts.stderr_bytes, "err\n");

  quroui::testkit::TempDir dir("quroui_spawn_test");
  const auto not_executable = dir / "data.txt";
  std::ofstream(not_executable) << "text";
  struct ErrorCase {
    std::string program;
    std::errc want;
  } errors[] = {
      {"/nonexistent/program", std::errc::no_such_file_or_directory},
      {"", std::errc::no_such_file_or_directory},
      {"no-such-tool-anywhere", std::errc::no_such_file_or_directory},
      {not_executable.string(), std::errc::permission_denied},
  };
  for (const auto& e : errors) {
    auto out = run_task(Builder::clean_cli(e.program).output());
    ASSERT_FALSE(out.has_value()) << e.program;
    EXPECT_TRUE(out.error() == e.want) << e.program << ": " << out.error().message();
    EXPECT_FALSE(Builder::make(e.program).spawn().has_value()) << e.program;
  }
}

TEST(SpawnProgram, BareNamesGoThroughTheLookup) {
  quroui::testkit::TempDir dir("quroui_spawn_test");
  fs::create_directories(dir / "bin");
  const auto tool = runtime::testing::write_sh_script(dir / "bin" / "mytool", "echo ran \"$@\"");
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");

  struct Case {
    std::string program;
    std::string want;
  } cases[] = {
      {"mytool", tool.string()},
      {"./bin/tool", "./bin/tool"},
      {"/usr/bin/env", "/usr/bin/env"},
      {"my\\tool", "my\\tool"},
      {"", ""},
      {"no-such-tool-anywhere", "no-such-tool-anywhere"},
      {"\xFFtool", "\xFFtool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Builder::make(c.program).program(), c.want) << c.program;
    EXPECT_EQ(Builder::clean_cli(c.program).program(), c.want) << c.program;
  }
  // from_resolved never looks up.
  EXPECT_EQ(Builder::from_resolved({.program = "mytool"}).program(), "mytool");

  const auto out = run_ok(std::move(Builder::clean_cli("mytool").arg("x")));
  EXPECT_EQ(out.stdout_bytes, "ran x\n");
}

TEST(SpawnChild, DroppedRunningChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    auto child = Builder::make("sleep").arg("300").spawn();
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ASSERT_TRUE(child->id().has_value());
    pid = *child->id();
    const auto info = proc_info(pid);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pgrp, pid);  // the leader of its own group
    EXPECT_TRUE(info->alive);
  }
  EXPECT_TRUE(eventually([pid] { return is_reaped(pid); })) << "pid " << pid;
}

// A child that starts a grandchild in its own group and writes both pids to
// `pid_file`, then waits.
Builder family(const fs::path& pid_file) {
  return std::move(Builder::clean_cli("sh").args(
      {"-c", "sleep 300 & echo $$ $! > '" + pid_file.string() + "'; wait"}));
}

std::pair<pid_t, pid_t> read_family(const fs::path& pid_file) {
  pid_t leader = 0, grandchild = 0;
  eventually([&] {
    std::ifstream in(pid_file);
    return static_cast<bool>(in >> leader >> grandchild);
  });
  return {leader, grandchild};
}

TEST(SpawnOutput, AbandonedRunKillsTheWholeGroup) {
  using namespace asio::experimental::awaitable_operators;
  // Each run is given up only once the child has written its pids, so that a
  // slow start on a loaded machine cannot end the run before there is a
  // grandchild to kill.
  struct Case {
    std::string label;
    // true when the run ended as expected
    std::function<bool(Builder, const fs::path& pid_file)> run;
  } cases[] = {
      {"time limit",
       [](Builder b, const fs::path&) {
         // Well past a loaded machine's start of `sh`; the case only shows
         // that the limit's end kills the group.
         auto out = run_task(b.time_limit(2s).output());
         return !out && out.error() == std::errc::timed_out;
       }},
      {"caller's cancellation",
       [](Builder b, const fs::path& pid_file) {
         return run_task([](Builder b, fs::path pid_file) -> base::Task<bool> {
           auto family_started = [](fs::path file) -> base::Task<void> {
             asio::steady_timer timer(co_await asio::this_coro::executor);
             while (!fs::exists(file) || fs::file_size(file) == 0) {
               timer.expires_after(10ms);
               co_await timer.async_wait(asio::use_awaitable);
             }
           };
           auto raced = co_await (b.output() || family_started(std::move(pid_file)));
           co_return raced.index() == 1;
         }(std::move(b), pid_file));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    quroui::testkit::TempDir dir("quroui_spawn_test");
    const auto pid_file = dir / "pids";
    EXPECT_TRUE(c.run(family(pid_file), pid_file));
    const auto [leader, grandchild] = read_family(pid_file);
    ASSERT_GT(leader, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually([leader] { return live_group_members(leader).empty(); }));
    EXPECT_TRUE(eventually([leader] { return is_reaped(leader); }));
  }
}

TEST(SpawnKill, ForceKillProcessTree) {
  struct Case {
    std::string label;
    std::function<std::optional<std::uint32_t>(pid_t)> group;
    bool grandchild_dies;
  } cases[] = {
      {"group id of the child", [](pid_t pid) { return std::uint32_t(pid); }, true},
      {"no group id", [](pid_t) { return std::nullopt; }, false},
      {"group id 0", [](pid_t) { return std::uint32_t(0); }, false},
  };
  // Group id 1 is not tried for real: were the guard against it broken, the
  // test would signal every process of the machine.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    quroui::testkit::TempDir dir("quroui_spawn_test");
    auto child = family(dir / "pids").spawn();
    ASSERT_TRUE(child.has_value());
    const auto [leader, grandchild] = read_family(dir / "pids");
    ASSERT_EQ(leader, *child->id());

    EXPECT_TRUE(force_kill_process_tree(leader, c.group(leader)).has_value());
    EXPECT_EQ(run_task(child->wait()), (ExitStatus{.signal = SIGKILL}));
    if (c.grandchild_dies) {
      EXPECT_TRUE(eventually([g = grandchild] { return !proc_info(g) || !proc_info(g)->alive; }));
    } else {
      const auto info = proc_info(grandchild);
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(info->alive);
      ::kill(grandchild, SIGKILL);
    }
  }

  // Already exited and reaped: both signals meet ESRCH, which is success.
  auto done = Builder::make("true").spawn();
  ASSERT_TRUE(done.has_value());
  const pid_t pid = *done->id();
  EXPECT_EQ(run_task(done->wait()), (ExitStatus{.code = 0}));
  EXPECT_FALSE(done->id().has_value());
  EXPECT_TRUE(force_kill_process_tree(pid, std::uint32_t(pid)).has_value());
  EXPECT_TRUE(force_kill_process_tree(pid, std::nullopt).has_value());
}

TEST(SpawnChild, PipesTalkAndStayOutOfOtherChildren) {
  auto cat = Builder::make("cat").stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).spawn();
  ASSERT_TRUE(cat.has_value());

  // While cat's pipes are open, a second child must not inherit them: it
  // would keep cat's input open (no end of file) and its output alive.
  const std::string cat_fds = "/proc/" + std::to_string(*cat->id()) + "/fd/";
  const auto cat_in = fs::read_symlink(cat_fds + "0").string();
  const auto cat_out = fs::read_symlink(cat_fds + "1").string();
  ASSERT_TRUE(cat_in.starts_with("pipe:") && cat_out.starts_with("pipe:"));
  const auto fds = run_ok(std::move(
      Builder::clean_cli("sh").args({"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"})));
  for (const auto& line : lines_of(fds.stdout_bytes)) {
    EXPECT_NE(line, cat_in);
    EXPECT_NE(line, cat_out);
  }

  auto in = cat->take_stdin();
  auto out = cat->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(cat->take_stdin().has_value());   // each end is taken once
  EXPECT_FALSE(cat->take_stderr().has_value());  // not piped
  std::string echoed;
  bool ended = false;
  run_task([](ChildPipe& in, ChildPipe& out, std::string& echoed, bool& ended) -> base::Task<void> {
    auto wrote = co_await in.write_all("hello\n");
    EXPECT_TRUE(wrote.has_value());
    in.close();
    // Bounded: a leaked write end would keep cat from ever seeing the end.
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    auto read = co_await (out.read_to_end(echoed) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(read.index(), 0u) << "cat never saw the end of its input";
    if (read.index() == 0) {
      EXPECT_TRUE(std::get<0>(read).has_value());
    }
    ended = read.index() == 0;
  }(*in, *out, echoed, ended));
  EXPECT_EQ(echoed, "hello\n");
  if (!ended) (void)cat->start_kill();
  EXPECT_EQ(run_task(cat->wait()), (ExitStatus{.code = 0}));
  const auto again = cat->try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional<ExitStatus>(ExitStatus{.code = 0}));
}

// A read takes what the child wrote already at once, waits for what it has
// not written yet, and reports the end once every byte was taken.
TEST(SpawnChild, PipeReadsTakeWhatWaitsWaitForTheRestAndEndAtTheEnd) {
  auto cat = Builder::make("cat").stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).spawn();
  ASSERT_TRUE(cat.has_value());
  auto in = cat->take_stdin();
  auto out = cat->take_stdout();
  ASSERT_TRUE(in && out);
  std::vector<std::string> reads;
  auto read_once = [&]() -> base::Task<void> {
    std::array<char, 64> buffer{};
    auto n = co_await out->read_some(buffer);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    reads.emplace_back(n ? std::string(buffer.data(), *n) : "<error>");
  };
  run_task([&]() -> base::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    EXPECT_TRUE((co_await in->write_all("one\n")).has_value());
    co_await read_once();
    // The pipe is empty now: this read waits until cat echoes the write
    // made after it began.
    auto write_two = [&]() -> base::Task<void> {
      EXPECT_TRUE((co_await in->write_all("two\n")).has_value());
    };
    co_await (read_once() && write_two());
    EXPECT_TRUE((co_await in->write_all("three\n")).has_value());
    in->close();
  }());
  // Gone: its last line and the end of file wait in the pipe.
  EXPECT_EQ(run_task(cat->wait()), (ExitStatus{.code = 0}));
  for (int i = 0; i < 3; ++i) run_task(read_once());
  EXPECT_EQ(reads, (std::vector<std::string>{"one\n", "two\n", "three\n", "", ""}));
}

TEST(SpawnChild, InheritsOnlyTheStandardStreams) {
  // Descriptors a server holds without close-on-exec (a library's file, a
  // socket opened by hand) must reach no child: an agent could read or
  // write them, or accept on a listening socket in the server's place.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(socket, 3);
  ASSERT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);

  // The shell lists its own table: `ls` is the only thing it opens.
  const std::string list_own_fds = "ls /proc/$$/fd";
  struct Case {
    std::string label;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"the builder",
       [&] {
         return run_ok(std::move(Builder::clean_cli("sh").args({"-c", list_own_fds}))).stdout_bytes;
       }},
      {"the plain child",
       [&] {
         PlainChildRun run{.argv = {"/bin/sh", "-c", list_own_fds},
                           .env = inherited_child_environment()};
         auto result = run_plain_child(run);
         EXPECT_EQ(result.outcome, PlainChildResult::Outcome::kExited) << result.error.message();
         return result.out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lines_of(c.run()), (std::vector<std::string>{"0", "1", "2"}));
  }
  ::close(socket);
  ::close(file);
}

TEST(SpawnChild, ANewSessionChildLeadsItsSessionAndGroupFromEitherStarter) {
  // Its pid, group and session, from its own /proc entry.
  const std::string report =
      "read -r pid comm state ppid pgrp session rest < /proc/$$/stat; echo $$ $pgrp $session";
  struct Case {
    const char* label;
    bool new_session;
    bool dies_with_backend;
  };
  for (const Case& c : {Case{"a group only", false, false}, Case{"a session", true, false},
                        Case{"a session, dying with the backend", true, true}}) {
    SCOPED_TRACE(c.label);
    auto builder = Builder::clean_cli("sh");
    builder.args({"-c", report});
    if (c.new_session) builder.new_session();
    if (c.dies_with_backend) builder.die_with_backend();
    const auto out = run_ok(std::move(builder));
    std::istringstream fields(out.stdout_bytes);
    pid_t pid = 0, group = 0, session = 0;
    ASSERT_TRUE(fields >> pid >> group >> session) << out.stdout_bytes << out.stderr_bytes;
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session == pid, c.new_session) << "session " << session << " of " << pid;
    if (!c.new_session) EXPECT_EQ(session, ::getsid(0));
  }
}

TEST(SpawnChild, AGroupKilledOnExitTakesTheHelpersAlong) {
  struct Case {
    const char* label;
    bool kill_group;
  };
  const Case cases[] = {{"killed on exit", true}, {"left alone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A background job of a non-interactive shell stays in its group.
    auto builder =
        Builder::make("sh").args({"-c", "sleep 1000 & echo $!; exit 5"}).stdout_mode(Stdio::Pipe);
    if (c.kill_group) builder.kill_group_on_exit();
    auto child = builder.spawn();
    ASSERT_TRUE(child.has_value());
    const pid_t group = *child->id();
    auto out = child->take_stdout();
    ASSERT_TRUE(out.has_value());
    std::string text;
    // The helper keeps the pipe open: only the first line is awaited.
    run_task([](ChildPipe& pipe, std::string& text) -> base::Task<void> {
      std::array<char, 64> buffer{};
      while (text.find('\n') == std::string::npos) {
        auto n = co_await pipe.read_some(buffer);
        if (!n || *n == 0) co_return;
        text.append(buffer.data(), *n);
      }
    }(*out, text));
    const pid_t helper = std::stoi(text);
    ASSERT_GT(helper, 1);
    EXPECT_EQ(run_task(child->wait()), (ExitStatus{.code = 5}));
    if (c.kill_group) {
      EXPECT_TRUE(eventually([&] { return live_group_members(group).empty(); }));
    } else {
      EXPECT_EQ(live_group_members(group), std::vector<pid_t>{helper});
      ASSERT_TRUE(force_kill_process_tree(group, group).has_value());
      EXPECT_TRUE(eventually([&] { return live_group_members(group).empty(); }));
    }
  }
}

TEST(SpawnChild, TheReaperOfAdoptedChildrenLeavesTheBuildersChildrenAlone) {
  auto child = Builder::make("sh").args({"-c", "exit 7"}).spawn();
  ASSERT_TRUE(child.has_value());
  const pid_t started = *child->id();
  // A child nobody registered, as an adopted helper is.
  const pid_t stray = ::fork();
  ASSERT_GE(stray, 0);
  if (stray == 0) ::_exit(0);
  const auto exited = [](pid_t pid) {
    auto info = proc_info(pid);
    return info && !info->alive;
  };
  ASSERT_TRUE(eventually([&] { return exited(started) && exited(stray); }));

  EXPECT_GE(reap_adopted_children(), 1);
  EXPECT_TRUE(is_reaped(stray));
  EXPECT_FALSE(is_reaped(started));
  // Its status is still there for the builder's own wait.
  EXPECT_EQ(run_task(child->wait()), (ExitStatus{.code = 7}));
}

TEST(SpawnChild, IgnoredSignalsAreDefaultAgainInTheChild) {
  // The server ignores SIGPIPE; a child that inherited that would keep
  // writing into closed pipes instead of dying as tools expect.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // Spawned, and forked for a child that dies with the backend.
  for (bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "forked" : "spawned");
    auto builder = Builder::clean_cli("cat").arg("/proc/self/status");
    if (dies) builder.die_with_backend();
    const auto out = run_ok(std::move(builder));
    const auto at = out.stdout_bytes.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << out.stdout_bytes;
    const auto ignored = std::stoull(out.stdout_bytes.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
    // Signals are held off in the backend while a child is started; the
    // child must not keep them blocked.
    const auto blocked_at = out.stdout_bytes.find("SigBlk:\t");
    ASSERT_NE(blocked_at, std::string::npos) << out.stdout_bytes;
    EXPECT_EQ(out.stdout_bytes.substr(blocked_at + 8, 16), std::string(16, '0'));
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace quroui::runtime

namespace quroui::runtime {
namespace {

// A child that dies with the backend is forked instead of spawned: it must
// keep what every child gets (its own group, only the standard streams,
// its directory, default signals) and carry SIGKILL as its parent-death
// signal, which survives exec; a plain child carries none.
TEST(SpawnChild, ADyingWithTheBackendChildKeepsTheSpawnContract) {
  testkit::TempDir dir("spawn-pdeathsig");
  // Prints the parent-death signal, whether the child leads its group, its
  // descriptors and its directory.
  const std::string report =
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None)\n"
      "sig = ctypes.c_int(-1)\n"
      "libc.prctl(2, ctypes.byref(sig), 0, 0, 0)\n"
      "print(sig.value, os.getpgrp() == os.getpid(), sorted(os.listdir('/proc/self/fd')), "
      "os.getcwd())\n";
  struct Case {
    const char* label;
    bool dies;
    const char* expected;
  };
  for (const Case& c :
       {Case{"plain", false, "0 True"}, Case{"dies with the backend", true, "9 True"}}) {
    SCOPED_TRACE(c.label);
    auto builder = Builder::clean_cli("/usr/bin/python3");
    builder.args({"-c", report}).current_dir(dir.path());
    if (c.dies) builder.die_with_backend();
    const auto out = run_ok(std::move(builder));
    // listdir opens one descriptor of its own (3).
    EXPECT_EQ(out.stdout_bytes, std::string(c.expected) + " ['0', '1', '2', '3'] " +
                                    fs::canonical(dir.path()).string() + "\n")
        << out.stderr_bytes;
  }

  auto missing = Builder::make("no-such-program-anywhere").die_with_backend().spawn();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  const fs::path plain_file = dir.path() / "not-a-program";
  std::ofstream(plain_file) << "text";
  auto not_runnable = Builder::make(plain_file.string()).die_with_backend().spawn();
  ASSERT_FALSE(not_runnable.has_value());
  EXPECT_EQ(not_runnable.error(), std::errc::permission_denied);
  // A step before the exec that fails is reported with its own error.
  auto no_dir =
      Builder::make("/bin/true").current_dir(dir.path() / "missing").die_with_backend().spawn();
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error(), std::errc::no_such_file_or_directory);
  // A failed exec leaves no child behind.
  auto status =
      run_task(Builder::make("sh").args({"-c", "exit 3"}).die_with_backend().spawn()->wait());
  EXPECT_EQ(status, (ExitStatus{.code = 3}));
}

}  // namespace
}  // namespace quroui::runtime
