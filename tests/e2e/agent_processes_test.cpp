// What an agent process gets from the server and what it leaves behind,
// seen from the agent's side: a hostile agent finds no descriptor of the
// server (listening socket, connections, log and database files) in the
// registration probe, the connection test or a conversation; an agent that
// exits while helpers it started still hold its output ends its turn at
// once; and neither its own process group nor a helper that left the group
// outlives the conversation's deletion or the server's stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "support/process_table.h"

namespace e2e {
namespace agent_processes_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::process_live;
using std::chrono::seconds;

// The open descriptors as `ls -l /proc/<pid>/fd` lists them: number ->
// target.
std::map<std::string, std::string> listed_descriptors(const fs::path& listing) {
  std::map<std::string, std::string> fds;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name_at = line.rfind(' ', arrow - 1);
    fds[line.substr(name_at + 1, arrow - name_at - 1)] = line.substr(arrow + 4);
  }
  return fds;
}

pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// The open descriptors of a running process: number -> target.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    fds[std::stoi(entry.path().filename().string())] = fs::read_symlink(entry.path(), ec).string();
  }
  return fds;
}

class AgentProcesses : public ChatFixture {
 protected:
  // A program on PATH, `name`, that writes its pid to `pid_file` and then
  // becomes `sleep`, which keeps nothing open: what it holds while it
  // sleeps is what it inherited. The test ends it once it has looked; the
  // probe gives up on it when it exits.
  void install_sleeper(const std::string& name, const fs::path& pid_file) {
    std::ofstream(bin_ / name) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '"
                               << pid_file.string() << ".tmp' '" << pid_file.string()
                               << "'\nexec sleep 60\n";
    ASSERT_EQ(::chmod((bin_ / name).c_str(), 0755), 0);
  }
};

TEST_F(AgentProcesses, ProbedAgentsInheritOnlyTheirStandardStreams) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Each request holds a live connection, and the server has its listening
  // socket, log files and database open while the agent runs.
  struct Case {
    std::string name;
    std::string target;
    Json body;
  };
  const Case cases[] = {
      {"probed-sleeper", "/api/agents/custom/try-connect", {{"command", "probed-sleeper"}}},
      {"added-sleeper", "/api/agents/custom", {{"name", "Sleeper"}, {"command", "added-sleeper"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path pid_file = dir_ / (c.name + ".pid");
    install_sleeper(c.name, pid_file);
    auto answer =
        std::async(std::launch::async, [&] { return call("POST", c.target, c.body.dump()); });
    ASSERT_TRUE(eventually([&] { return pid_in(pid_file) > 1; }, seconds(20)))
        << "the agent never ran";
    const pid_t agent = pid_in(pid_file);
    // Once it runs sleep (its command line no longer names the script).
    ASSERT_TRUE(eventually([&] {
      std::ifstream cmdline("/proc/" + std::to_string(agent) + "/cmdline");
      std::string argv0;
      std::getline(cmdline, argv0, '\0');
      return argv0 == "sleep";
    }));
    // The loader and `sleep` itself open files for a moment as it starts
    // (libraries, the locale); an inherited descriptor stays for its whole
    // life. So the table is read until it holds the standard streams only,
    // and what it last held is judged.
    std::map<int, std::string> fds;
    eventually(
        [&] {
          fds = descriptors_of(agent);
          return fds.size() == 3 && fds.contains(0) && fds.contains(1) && fds.contains(2);
        },
        seconds(10));
    ::kill(agent, SIGKILL);
    std::string shown;
    for (const auto& [fd, target] : fds) shown += std::to_string(fd) + " -> " + target + "\n";
    std::vector<int> numbers;
    for (const auto& [fd, target] : fds) {
      numbers.push_back(fd);
      EXPECT_FALSE(target.starts_with("socket:")) << fd << " -> " << target;
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2})) << shown;
    answer.wait();
  }
}

TEST_F(AgentProcesses, AConversationsAgentInheritsOnlyItsStandardStreams) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path listing = dir_ / "turn.fds";
  // The prompt lists the agent's own table (the shell's parent is node).
  const std::string id = chat_with(
      "turn-lister",
      {{"methods",
        {{"session/prompt",
          Json::array(
              {{{"step", "spawn_child"},
                {"pid_file", (dir_ / "lister.pid").string()},
                {"command", Json::array({"/bin/sh", "-c",
                                         "ls -l /proc/$PPID/fd > '" + listing.string() + "'"})}},
               {{"step", "sleep"}, {"ms", 500}},
               {{"step", "chunks"}, {"count", 1}, {"text", "listed"}},
               {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  ASSERT_EQ(send_text(id, "list").status, 202);
  bool completed = false;
  read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->out();
  ASSERT_TRUE(fs::exists(listing));
  // Node opens descriptors of its own (its event loop, the script's log),
  // so only what would have come from the server is looked for: its log
  // files and its database, all under its data directory.
  const auto fds = listed_descriptors(listing);
  ASSERT_GE(fds.size(), 3u);
  for (const auto& [fd, target] : fds) {
    EXPECT_FALSE(target.starts_with(fs::weakly_canonical(data_).string()))
        << fd << " -> " << target;
  }
}

TEST_F(AgentProcesses, AnAgentsExitEndsItsTurnAndNothingOfItSurvives) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path in_group = dir_ / "in-group.pid";
  const fs::path detached = dir_ / "detached.pid";
  // The first prompt leaves two helpers holding the agent's stdout, one in
  // its process group and one in a session of its own, and exits.
  const Json first_prompt = Json::array(
      {{{"step", "chunks"}, {"count", 1}, {"text", "leaving "}},
       {{"step", "spawn_child"}, {"pid_file", in_group.string()}, {"hold_stdout", true}},
       {{"step", "spawn_child"},
        {"pid_file", detached.string()},
        {"hold_stdout", true},
        {"detached", true}},
       {{"step", "exit"}, {"code", 7}}});
  const std::string id = chat_with(
      "leaving-agent",
      {{"methods",
        {{"session/prompt",
          {{"calls", Json::array({first_prompt})},
           {"default",
            Json::array({{{"step", "chunks"}, {"count", 1}, {"text", "back"}},
                         {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  ASSERT_EQ(send_text(id, "go").status, 202);
  ASSERT_TRUE(eventually([&] { return pid_in(detached) > 1; }, seconds(30))) << server_->out();

  // The turn ends with the agent's exit; one that waited for the helpers'
  // hold on its stdout would last their 1000 s of sleep.
  bool completed = false;
  const auto events = read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << "the turn still runs after the agent's exit\n" << server_->out();
  std::vector<Json> errors;
  for (Json e : named(events, "message.stream"))
    if (e["type"] == "error") errors.push_back(e);
  EXPECT_EQ(errors.size(), 1u) << "ends as an agent failure";

  const pid_t group_helper = pid_in(in_group);
  const pid_t lone_helper = pid_in(detached);
  ASSERT_GT(group_helper, 1);
  ASSERT_GT(lone_helper, 1);
  EXPECT_TRUE(eventually([&] { return !process_live(group_helper); }, seconds(30)))
      << "the agent's group outlived it";

  // The conversation takes a new message.
  auto again = send_text(id, "again");
  EXPECT_EQ(again.status, 202) << again.body;
  read_turn(ws, id, seconds(30), &completed);
  EXPECT_TRUE(completed) << server_->out();

  ws.close();  // an open WebSocket would hold the shutdown's drain
  ASSERT_TRUE(server_->stop(SIGTERM).has_value()) << "the server did not stop";
  EXPECT_FALSE(process_live(lone_helper)) << "a helper that left the group survived the server";
  EXPECT_FALSE(process_live(group_helper));
}

TEST_F(AgentProcesses, DeletingTheConversationEndsTheAgentsGroup) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path helper_file = dir_ / "helper.pid";
  const fs::path agent_file = dir_ / "agent.pid";
  const std::string id = chat_with(
      "busy-agent",
      {{"pid_file", agent_file.string()},
       {"methods",
        {{"session/prompt",
          Json::array({{{"step", "spawn_child"}, {"pid_file", helper_file.string()}},
                       {{"step", "chunks"}, {"count", 1}, {"text", "started a helper"}},
                       {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  ASSERT_EQ(send_text(id, "start").status, 202);
  bool completed = false;
  read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->out();
  const pid_t helper = pid_in(helper_file);
  const pid_t agent = pid_in(agent_file);
  ASSERT_GT(helper, 1);
  ASSERT_GT(agent, 1);
  ASSERT_TRUE(process_live(helper));

  const auto deleted = call("DELETE", "/api/conversations/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(eventually([&] { return !process_live(agent); }, seconds(10)));
  EXPECT_TRUE(eventually([&] { return !process_live(helper); }, seconds(10)))
      << "the agent's helper outlived the conversation";
}

// An agent is in the process registry before it is handed its handshake,
// so a server killed (SIGKILL) the moment its agent starts leaves an entry
// that the next start's sweep finds: the helper the agent started in its
// group as the handshake began, which the kill leaves running, is ended
// by the next start.
TEST_F(AgentProcesses, AServerKilledAsItsAgentStartsHasTheAgentsGroupEndedByTheNextStart) {
  const fs::path helper_file = dir_ / "helper.pid";
  struct AtExit {
    fs::path file;
    ~AtExit() {
      if (const pid_t helper = pid_in(file); helper > 1) ::kill(helper, SIGKILL);
    }
  } kill_helper{helper_file};
  start();
  ASSERT_FALSE(HasFatalFailure());
  script_agent("starting-agent", Json::object());
  const std::string agent_id = add_custom_agent("starting-agent");
  ASSERT_FALSE(agent_id.empty());
  ASSERT_TRUE(eventually([&] { return agent_pids("starting-agent").empty(); }, seconds(15)))
      << "the checked agent still runs";
  // From here on the agent starts its helper when the handshake arrives.
  script_agent(
      "starting-agent",
      {{"methods",
        {{"initialize",
          Json::array({{{"step", "spawn_child"}, {"pid_file", helper_file.string()}}})}}}});
  const std::string id = create_conversation({{"backend", "claude"}, {"agent_id", agent_id}});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(send_text(id, "go").status, 202);
  ASSERT_TRUE(eventually([&] { return pid_in(helper_file) > 1; }, seconds(30))) << server_->out();
  ASSERT_TRUE(server_->stop(SIGKILL).has_value());
  server_.reset();
  const pid_t helper = pid_in(helper_file);
  ASSERT_TRUE(process_live(helper)) << "the kill alone ended the helper";

  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(eventually([&] { return !process_live(helper); }, seconds(30)))
      << "the next start left the agent's group running\n"
      << server_->out();
}

}  // namespace agent_processes_e2e
}  // namespace e2e
