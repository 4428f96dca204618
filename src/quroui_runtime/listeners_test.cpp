#include "quroui_runtime/listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quroui_runtime/scoped_fd.h"
#include "quroui_runtime/spawn.h"
#include "support/temp_dir.h"

namespace quroui::runtime {
namespace {

TEST(ListeningSockets, OnlyListenersOnThePortAreRead) {
  // Two listeners on 0x1F90 (8080), an established connection on it, a
  // listener elsewhere, and lines cut short or garbled.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 77 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 5151 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 6161 1 0000000000000000 100 0 0 10 0\n"
      "   4: 0100007F:1F90 00000000:0000 0A 00000000:00000000\n"
      "   5: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 x9\n"
      "   6: 0100007F:XYZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 99\n"
      "   7: 0100007F1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 98\n"
      // IPv6, as /proc/net/tcp6 prints it.
      "   8: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 8888 1 0000000000000000 100 0 0 "
      "10 0";
  EXPECT_EQ(listening_socket_inodes(table, 8080), (std::vector<std::uint64_t>{4242, 77, 8888}));
  EXPECT_EQ(listening_socket_inodes(table, 8081), (std::vector<std::uint64_t>{6161}));
  EXPECT_TRUE(listening_socket_inodes(table, 1).empty());
  // The first line is the header, whatever it holds.
  EXPECT_TRUE(listening_socket_inodes(table.substr(table.find("   0:")), 8080).size() == 2);
  EXPECT_TRUE(listening_socket_inodes("", 8080).empty());
}

// A listener of this process on a kernel-chosen loopback port.
std::pair<ScopedFd, std::uint16_t> own_listener() {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {std::move(fd), ntohs(addr.sin_port)};
}

// The owner is told apart by group: this process's listener is not the
// child's, nor the child's this process's, and a closed one is nobody's.
TEST(ListeningSockets, AListenerBelongsToTheGroupThatHoldsIt) {
  testkit::TempDir dir("listeners-test");
  const auto port_file = dir.path() / "port";
  auto child = Builder::make("python3")
                   .args({"-c",
                          "import socket, sys, time\n"
                          "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                          "open(sys.argv[1] + '.tmp', 'w').write(str(s.getsockname()[1]))\n"
                          "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                          "time.sleep(120)\n",
                          port_file.string()})
                   .kill_group_on_exit()
                   .spawn();
  ASSERT_TRUE(child) << child.error().message();
  const pid_t child_group = *child->id();
  unsigned child_port = 0;
  for (int i = 0; i < 600 && child_port == 0; ++i) {
    std::ifstream(port_file) >> child_port;
    if (child_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(child_port, 0u);
  auto [own, own_port] = own_listener();
  const pid_t self = ::getpgrp();
  EXPECT_TRUE(group_listens_on(self, own_port));
  EXPECT_FALSE(group_listens_on(child_group, own_port));
  EXPECT_TRUE(group_listens_on(child_group, static_cast<std::uint16_t>(child_port)));
  EXPECT_FALSE(group_listens_on(self, static_cast<std::uint16_t>(child_port)));
  EXPECT_FALSE(group_listens_on(0, own_port));
  (void)own.close();
  EXPECT_FALSE(group_listens_on(self, own_port));
}

}  // namespace
}  // namespace quroui::runtime
