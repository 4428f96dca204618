#include "quroui_ai_agent/manager/process_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_common/timestamp.h"
#include "quroui_runtime/file_io.h"
#include "quroui_runtime/leftover_processes.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::process_registry {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::testing::LogCapture;
using runtime::testing::ScopedEnv;
using runtime::testing::write_sh_script;
using testkit::TempDir;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  auto text = runtime::read_text_file(path);
  return text ? *text : std::string("<unreadable: ") + text.error().message + ">";
}

void write_all(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(runtime::write_text_file(path, text));
}

// Every name in `dir`, for checking that nothing but the expected files
// (no temporary ones) is left there.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

RegisteredAgentProcess entry(std::uint32_t pid, std::string conversation = "c1") {
  return {pid, pid, std::move(conversation), "acp", "claude", "/bin/agent --acp", 1000};
}

std::vector<std::uint32_t> pids_in(const ProcessRegistry& registry) {
  std::vector<std::uint32_t> pids;
  for (const auto& p : registry.processes) pids.push_back(p.pid);
  return pids;
}

// ------------------------------------------------------------- file format

TEST(ProcessRegistryFormat, WritesPrettyJsonInDeclaredOrderWithoutTrailingNewline) {
  ProcessRegistry registry;
  registry.processes.push_back(
      {42, 42, "conv-1", "acp", "claude", "/usr/bin/claude-code-acp --verbose", 1734000000000});
  registry.processes.push_back({7, std::nullopt, "conv-2", "acp", std::nullopt, std::nullopt, 0});

  EXPECT_EQ(render_registry(registry),
            "{\n"
            "  \"version\": 1,\n"
            "  \"processes\": [\n"
            "    {\n"
            "      \"pid\": 42,\n"
            "      \"process_group_id\": 42,\n"
            "      \"conversation_id\": \"conv-1\",\n"
            "      \"agent_type\": \"acp\",\n"
            "      \"backend\": \"claude\",\n"
            "      \"command_preview\": \"/usr/bin/claude-code-acp --verbose\",\n"
            "      \"registered_at_ms\": 1734000000000\n"
            "    },\n"
            "    {\n"
            "      \"pid\": 7,\n"
            "      \"conversation_id\": \"conv-2\",\n"
            "      \"agent_type\": \"acp\",\n"
            "      \"registered_at_ms\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(render_registry(ProcessRegistry{}), "{\n  \"version\": 1,\n  \"processes\": []\n}");
}

TEST(ProcessRegistryFormat, ReadsWhatItWritesAndEveryAcceptedForm) {
  const RegisteredAgentProcess bare{9, std::nullopt, "c", "acp", std::nullopt, std::nullopt, 5};
  struct Case {
    const char* name;
    std::string text;
    ProcessRegistry expected;
  };
  const Case cases[] = {
      {"no optional keys",
       R"({"version":1,"processes":[{"pid":9,"conversation_id":"c",
        "agent_type":"acp","registered_at_ms":5}]})",
       {1, {bare}}},
      {"null group",
       R"({"version":1,"processes":[{"pid":9,"process_group_id":null,
        "conversation_id":"c","agent_type":"acp","registered_at_ms":5,"extra":true}]})",
       {1, {bare}}},
      {"array form", R"({"version":1,"processes":[[9,null,"c","acp",null,null,5]]})", {1, {bare}}},
      {"other version kept", R"({"processes":[],"version":7})", {7, {}}},
  };
  TempDir dir("process_registry_format");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(dir / "r.json", c.text);
    auto read = read_registry_file(dir / "r.json");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.expected);
  }

  ProcessRegistry full{1, {entry(1), entry(2, "c2"), bare}};
  ASSERT_TRUE(write_registry_file(dir / "rt.json", full));
  EXPECT_EQ(read_registry_file(dir / "rt.json"), full);

  auto missing = read_registry_file(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ProcessRegistry{});
}

TEST(ProcessRegistryFormat, RefusesTextThatIsNotARegistry) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"processes":[]})", "missing field `version`"},
      {R"({"version":1,"version":1,"processes":[]})", "duplicate field `version`"},
      {R"({"version":1,"processes":[{"pid":"9","conversation_id":"c","agent_type":"acp",
        "registered_at_ms":5}]})",
       "invalid type: string \"9\", expected u32"},
      {R"({"version":1,"processes":[{"pid":9,"agent_type":"acp","registered_at_ms":5}]})",
       "missing field `conversation_id`"},
  };
  TempDir dir("process_registry_refuse");
  const auto path = dir / "r.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_all(path, c.text);
    auto read = read_registry_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, std::errc::invalid_argument);
    EXPECT_TRUE(read.error().message.starts_with("Failed to parse process registry " +
                                                 path.string() + ": " + c.reason))
        << read.error().message;
  }
  write_all(path, "{not json");
  auto garbage = read_registry_file(path);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message.starts_with("Failed to parse process registry "));
}

// ------------------------------------------------------- read-modify-write

class ProcessRegistryFileTest : public ::testing::Test {
 protected:
  std::expected<void, runtime::IoError> add(RegisteredAgentProcess e) {
    return base::testing::run_task(register_agent_process(data_.path(), std::move(e)));
  }
  std::expected<void, runtime::IoError> remove(std::uint32_t pid) {
    return base::testing::run_task(unregister_agent_process(data_.path(), pid));
  }
  ProcessRegistry current() {
    auto read = read_registry_file(path());
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : ProcessRegistry{};
  }
  fs::path path() const { return registry_path(data_.path()); }

  TempDir data_{"process_registry_data"};
};

TEST_F(ProcessRegistryFileTest, RegisterAndUnregisterKeepOneEntryPerPidInOrder) {
  ASSERT_TRUE(add(entry(10)));
  EXPECT_EQ(path(), data_.path() / "runtime" / "agent-process-registry.json");
  EXPECT_EQ(current(), (ProcessRegistry{1, {entry(10)}}));

  ASSERT_TRUE(add(entry(11)));
  ASSERT_TRUE(add(entry(10, "recycled")));  // a pid reused after an earlier run
  EXPECT_EQ(current(), (ProcessRegistry{1, {entry(11), entry(10, "recycled")}}));

  ASSERT_TRUE(remove(11));
  EXPECT_EQ(current(), (ProcessRegistry{1, {entry(10, "recycled")}}));
  ASSERT_TRUE(remove(10));
  EXPECT_EQ(read_all(path()), "{\n  \"version\": 1,\n  \"processes\": []\n}");
  EXPECT_EQ(names_in(path().parent_path()),
            std::vector<std::string>{"agent-process-registry.json"});
}

TEST_F(ProcessRegistryFileTest, UnregisteringAnAbsentPidWritesNothing) {
  ASSERT_TRUE(remove(5));
  EXPECT_FALSE(fs::exists(path().parent_path())) << "no file, no write";

  write_all(path(), R"({"version":3,"processes":[]})");
  const auto old_time = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(path(), old_time);
  ASSERT_TRUE(remove(5));
  EXPECT_EQ(fs::last_write_time(path()), old_time);
  EXPECT_EQ(read_all(path()), R"({"version":3,"processes":[]})");

  ASSERT_TRUE(add(entry(5)));
  EXPECT_EQ(current().version, 3u) << "a file's version is kept";
}

TEST_F(ProcessRegistryFileTest, UnreadableFileIsMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    std::string text;
    bool by_register;
    std::vector<std::uint32_t> pids_after;
  };
  const Case cases[] = {
      {"garbage, register", "\x01not json at all", true, {21}},
      {"half-written file, register", R"({"version":1,"processes":[{"pid":3,)", true, {21}},
      {"wrong shape, unregister", R"({"version":1})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path().parent_path());
    write_all(path(), c.text);
    LogCapture logs;
    const auto before = common::now_ms();
    ASSERT_TRUE(c.by_register ? add(entry(21)) : remove(21));

    EXPECT_EQ(pids_in(current()), c.pids_after);
    auto names = names_in(path().parent_path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "agent-process-registry.json");
    const std::string prefix = "agent-process-registry.json.corrupt-";
    ASSERT_TRUE(names[1].starts_with(prefix)) << names[1];
    EXPECT_GE(std::stoll(names[1].substr(prefix.size())), before);
    EXPECT_EQ(read_all(path().parent_path() / names[1]), c.text) << "the damaged bytes are kept";

    auto warned = logs.with_message("Moved unreadable process registry aside");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, "warning");
    EXPECT_EQ(warned[0].target, "quroui_ai_agent::manager::process_registry");
    EXPECT_EQ(warned[0].fields["path"], path().string());
  }
}

TEST_F(ProcessRegistryFileTest, OtherReadErrorsFailWithoutTouchingAnything) {
  fs::create_directories(path());  // a directory where the file belongs
  auto added = add(entry(1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, std::errc::is_a_directory);
  EXPECT_EQ(names_in(path().parent_path()),
            std::vector<std::string>{"agent-process-registry.json"});
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(ProcessRegistryFileTest, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  ASSERT_TRUE(add(entry(1)));
  const auto before = read_all(path());
  // A file-size limit below the new text makes the write fail even for
  // root; the old file, already larger, is never written again.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto added = add(entry(2));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, std::errc::file_too_large);
  EXPECT_EQ(read_all(path()), before);
  EXPECT_EQ(names_in(path().parent_path()),
            std::vector<std::string>{"agent-process-registry.json"});
  // What failed to register is not written by the next change either.
  ASSERT_TRUE(add(entry(3)));
  EXPECT_EQ(pids_in(current()), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(ProcessRegistryFileTest, ConcurrentRegistrationsAllLand) {
  constexpr std::uint32_t kAgents = 48;
  asio::io_context io;
  std::vector<std::future<std::expected<void, runtime::IoError>>> done;
  for (std::uint32_t pid = 1; pid <= kAgents; ++pid) {
    done.push_back(asio::co_spawn(io, register_agent_process(data_.path(), entry(1000 + pid)),
                                  asio::use_future));
  }
  base::async_test::run_on_threads(io, 4);
  for (auto& d : done) ASSERT_TRUE(d.get());
  // Then a quarter of them go, just as concurrently.
  done.clear();
  io.restart();
  for (std::uint32_t pid = 1; pid <= kAgents; pid += 4) {
    done.push_back(
        asio::co_spawn(io, unregister_agent_process(data_.path(), 1000 + pid), asio::use_future));
  }
  base::async_test::run_on_threads(io, 4);
  for (auto& d : done) ASSERT_TRUE(d.get());

  std::vector<std::uint32_t> expected;
  for (std::uint32_t pid = 1; pid <= kAgents; ++pid) {
    if ((pid - 1) % 4 != 0) expected.push_back(1000 + pid);
  }
  auto pids = pids_in(current());
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, expected);
  EXPECT_EQ(names_in(path().parent_path()),
            std::vector<std::string>{"agent-process-registry.json"});
}

// A burst of registrations, all at once on a few threads: each one's entry
// is in the file, whole and readable, by the time its registration returns
// (a kill then cannot lose it), and the burst takes a few writes of the
// file, not one per registration (counted as the temporary files each
// write makes beside it; inotify would merge the renames onto one name).
TEST_F(ProcessRegistryFileTest, ABurstIsOnDiskAsEachReturnsInAFewWrites) {
  constexpr std::uint32_t kAgents = 200;
  ASSERT_TRUE(add(entry(1)));  // the file as known before the burst
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path().parent_path().c_str(), IN_CREATE), 0);

  asio::io_context io;
  std::vector<std::future<bool>> listed_on_return;
  for (std::uint32_t pid = 2; pid <= kAgents + 1; ++pid) {
    auto registering = [](fs::path data, fs::path file, std::uint32_t pid) -> base::Task<bool> {
      auto registered = co_await register_agent_process(data, entry(pid));
      if (!registered) co_return false;
      auto now = read_registry_file(file);
      co_return now&& std::ranges::count(pids_in(*now), pid) == 1;
    };
    listed_on_return.push_back(
        asio::co_spawn(io, registering(data_.path(), path(), pid), asio::use_future));
  }
  base::async_test::run_on_threads(io, 4);
  for (auto& listed : listed_on_return) EXPECT_TRUE(listed.get());
  EXPECT_EQ(current().processes.size(), kAgents + 1);

  int writes = 0;
  alignas(inotify_event) char events[64 * 1024];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 &&
          std::string_view(event->name).starts_with(".agent-process-registry.json.tmp-")) {
        ++writes;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_GE(writes, 1);
  EXPECT_LT(writes, static_cast<int>(kAgents / 4)) << "one write per registration";
}

// ----------------------------------------------------------------- liveness

pid_t reaped_child_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(ProcessRegistryLiveness, ProbesThePidAndARealGroup) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto own_group = static_cast<std::uint32_t>(::getpgrp());
  const auto dead = static_cast<std::uint32_t>(reaped_child_pid());
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::optional<std::uint32_t> group;
    bool alive;
  };
  const Case cases[] = {
      {"live pid", self, std::nullopt, true},
      {"dead pid", dead, std::nullopt, false},
      {"dead pid, live group", dead, own_group, true},
      {"group 0 is not probed", dead, 0u, false},
      {"group 1 is not probed", dead, 1u, false},
      {"someone else's process (EPERM or alive)", 1, std::nullopt, true},
      {"pid beyond pid_t", 0xFFFFFFFFu, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_registered_process_tree_alive(c.pid, c.group), c.alive) << c.name;
  }
}

// ------------------------------------------------- agents and their watcher

// The login-shell environment is captured once per process; a fake shell
// keeps the user's own out of the agents these tests spawn.
void prime_login_shell_env() {
  static const bool primed = [] {
    static TempDir dir("process_registry_shell");
    auto shell = write_sh_script(dir / "fake-shell", "printf 'PRIMED=1\\n'");
    ScopedEnv env("SHELL", shell.string());
    base::testing::run_task(runtime::full_shell_env());
    return true;
  }();
  (void)primed;
}

// Agents run beside the test on a running loop, as in the server, so that
// the watchers keep polling between the test's calls.
class SessionProcessTest : public ProcessRegistryFileTest {
 protected:
  void SetUp() override { prime_login_shell_env(); }

  template <class T>
  T run(base::Task<T> task) {
    return loop_.run(std::move(task));
  }

  std::shared_ptr<CliAgentProcess> spawn_script(const std::string& body) {
    auto script = write_sh_script(scripts_ / "agent", body);
    auto process = run(CliAgentProcess::spawn_for_sdk(
        api_types::CommandSpec{script.string(), {}, {}, std::nullopt}, data_.path()));
    EXPECT_TRUE(process) << process.error().to_string();
    return process ? *process : nullptr;
  }

  std::expected<void, AgentError> register_session(std::shared_ptr<CliAgentProcess> process) {
    return run(register_session_process(data_.path(), std::move(process), "conv-9",
                                        common::AgentType::Acp, "codex",
                                        "/usr/bin/codex-acp --flag"));
  }

  // Whether the file stops listing `pid` within `limit`. Once it has, the
  // watcher may still be finishing its file job on the blocking pool; a
  // later turn of the registry lock (a no-op unregistration) waits for it,
  // so the loop never goes away under that job.
  bool unlisted_within(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto pids = pids_in(current());
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
        EXPECT_TRUE(run(unregister_agent_process(data_.path(), 0)));
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir scripts_{"process_registry_scripts"};
  base::async_test::BackgroundLoop loop_;
};

TEST_F(SessionProcessTest, RegistersTheSpawnedAgentAndForgetsItWhenItExits) {
  auto process = spawn_script("read line");  // runs until its stdin closes
  ASSERT_TRUE(process);
  const auto before = static_cast<std::uint64_t>(common::now_ms());
  ASSERT_TRUE(register_session(process));
  const auto after = static_cast<std::uint64_t>(common::now_ms());

  auto listed = current().processes;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_GE(listed[0].registered_at_ms, before);
  EXPECT_LE(listed[0].registered_at_ms, after);
  const auto pid = process->pid();
  // The record's own keys in their order, then the marks that tell this
  // server's leftovers apart after a crash.
  const std::string written = read_all(path());
  const std::string head =
      fmt::format("{{\n  \"version\": 1,\n  \"processes\": [\n    {{\n"
                  "      \"pid\": {0},\n      \"process_group_id\": {0},\n"
                  "      \"conversation_id\": \"conv-9\",\n      \"agent_type\": \"acp\",\n"
                  "      \"backend\": \"codex\",\n"
                  "      \"command_preview\": \"/usr/bin/codex-acp --flag\",\n"
                  "      \"registered_at_ms\": {1},\n",
                  pid, listed[0].registered_at_ms);
  EXPECT_EQ(written.substr(0, head.size()), head);
  const auto entry = nlohmann::json::parse(written)["processes"][0];
  for (const std::string_view mark : {process_registry::kMarkStartTicks,
                                      process_registry::kMarkSession, process_registry::kMarkBootId,
                                      process_registry::kMarkServerPid,
                                      process_registry::kMarkServerStartTicks,
                                      process_registry::kMarkRun}) {
    EXPECT_TRUE(entry.contains(std::string(mark))) << mark << " in " << written;
  }

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pids_in(current()), std::vector<std::uint32_t>{pid}) << "still running";

  process->close_stdin();
  EXPECT_TRUE(unlisted_within(pid, 30s));
  EXPECT_EQ(names_in(path().parent_path()),
            std::vector<std::string>{"agent-process-registry.json"});
}

TEST_F(SessionProcessTest, StaysListedWhileAMemberOfItsGroupRuns) {
  // Orphans come back to this process, which reaps the grandchild itself;
  // otherwise a container's init that never reaps would leave it a zombie
  // whose group still answers signal 0.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto gpid_file = scripts_ / "grandchild";
  auto process = spawn_script("sleep 1 </dev/null >/dev/null 2>&1 &\necho $! > '" +
                              gpid_file.string() + "'\nexit 0");
  ASSERT_TRUE(process);
  const auto pid = process->pid();
  ASSERT_TRUE(register_session(process));
  run(process->wait_for_exit());
  pid_t grandchild = 0;
  std::ifstream(gpid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);

  std::this_thread::sleep_for(400ms);  // two polls after the exit
  EXPECT_EQ(pids_in(current()), std::vector<std::uint32_t>{pid});
  EXPECT_EQ(::getpgid(grandchild), static_cast<pid_t>(pid)) << "the grandchild is in the group";

  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(unlisted_within(pid, 30s));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(SessionProcessTest, ARegistryThatCannotBeWrittenFailsTheRegistration) {
  write_all(data_.path() / "runtime", "a file where the directory belongs");
  auto process = spawn_script("exit 0");
  ASSERT_TRUE(process);
  auto registered = register_session(process);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind(), AgentError::Kind::Internal);
  EXPECT_TRUE(registered.error().text().starts_with(
      fmt::format("Failed to register agent process {} in runtime registry: ", process->pid())))
      << registered.error().text();
}

}  // namespace
}  // namespace quroui::ai_agent::process_registry

namespace quroui::ai_agent::process_registry {
namespace {

// A `sleep` in a group of its own, standing for an agent an earlier run
// left; killed and reaped at the end.
struct LeftoverAgent {
  LeftoverAgent() {
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "600", nullptr);
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~LeftoverAgent() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  pid_t pid = -1;
  bool reaped = false;
};

// An entry for `agent` as a server `server_pid` (started at
// `server_ticks`) wrote it.
RegisteredAgentProcess written_by(const LeftoverAgent& agent, std::uint64_t server_pid,
                                  std::uint64_t server_ticks) {
  const auto mark = runtime::identify_process(agent.pid);
  RegisteredAgentProcess e = entry(static_cast<std::uint32_t>(agent.pid));
  e.marks = {{std::string(kMarkStartTicks), mark->start_ticks},
             {std::string(kMarkSession), static_cast<std::uint64_t>(mark->session)},
             {std::string(kMarkBootId), runtime::current_boot_id()},
             {std::string(kMarkServerPid), server_pid},
             {std::string(kMarkServerStartTicks), server_ticks}};
  return e;
}

// The start-up sweep ends the groups of a server that is gone and keeps
// those of a server still running (here: this process), and entries
// without marks.
TEST(ProcessRegistrySweep, EndsTheGroupsOfAServerThatIsGoneOnly) {
  TempDir dir("process_registry_sweep");
  LeftoverAgent orphaned;
  LeftoverAgent running_servers;
  const auto self = runtime::identify_process(::getpid());
  ASSERT_TRUE(self);
  // Same pid as this process, another start time: a server that is gone
  // whose pid was handed out again.
  const ProcessRegistry before{
      1,
      {written_by(orphaned, static_cast<std::uint64_t>(::getpid()), self->start_ticks + 1),
       written_by(running_servers, static_cast<std::uint64_t>(::getpid()), self->start_ticks),
       entry(4242)}};
  ASSERT_TRUE(write_registry_file(registry_path(dir.path()), before));
  LogCapture logs;

  auto swept = end_leftovers_of_earlier_runs(dir.path());
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(*swept, 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(orphaned.pid, &status, 0), orphaned.pid);
  orphaned.reaped = true;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(running_servers.running());
  auto after = read_registry_file(registry_path(dir.path()));
  ASSERT_TRUE(after);
  EXPECT_EQ(pids_in(*after), (std::vector<std::uint32_t>{
                                 static_cast<std::uint32_t>(running_servers.pid), 4242}));
  EXPECT_EQ(logs.with_message("Ended agent processes an earlier run left behind").size(), 1u);
  // Nothing is left to end the second time.
  EXPECT_EQ(end_leftovers_of_earlier_runs(dir.path()), 0u);
}

}  // namespace
}  // namespace quroui::ai_agent::process_registry
