// The machine's processes as /proc lists them, for tests that check what a
// program under test started or left running.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::testkit {

// One process.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  bool live = false;    // neither a zombie nor dead
  std::string cmdline;  // the arguments joined by spaces
};

// Every process /proc shows now; one that ends while it is read is left out.
inline std::vector<ProcessEntry> list_processes() {
  namespace fs = std::filesystem;
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        }))
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    // A process that exits while it is read fails the read (ESRCH): the
    // stream insertion turns that into a failed stream instead of an
    // exception, and the entry keeps what was read.
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream read;
    read << cmd.rdbuf();
    std::string args = std::move(read).str();
    std::replace(args.begin(), args.end(), '\0', ' ');
    out.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid),
                   static_cast<pid_t>(pgrp), state != 'Z' && state != 'X', std::move(args)});
  }
  return out;
}

// Whether `pid` still runs: it exists and is neither a zombie nor dead.
inline bool process_live(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// The live processes below `root`, its children only or every descendant,
// whose command line holds `needle`, in ascending order.
inline std::vector<pid_t> live_processes_below(pid_t root, std::string_view needle,
                                               bool children_only) {
  const auto all = list_processes();
  std::multimap<pid_t, const ProcessEntry*> by_parent;
  for (const auto& p : all) by_parent.emplace(p.ppid, &p);
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    const auto [first, last] = by_parent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      const ProcessEntry& p = *it->second;
      if (p.live && p.cmdline.find(needle) != std::string::npos) found.push_back(p.pid);
      if (!children_only) parents.push_back(p.pid);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace quroui::testkit
