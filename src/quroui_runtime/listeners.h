// Who listens on a loopback port. A port picked free and handed to a child
// program can be taken by another process before the child binds it; a
// connection that succeeds then proves nothing, so the owner is looked up in
// the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6) and the file
// descriptors of the child's process group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quroui::runtime {

// The inodes of the listening sockets on `port` (any local address) in one
// socket table as /proc/net/tcp or /proc/net/tcp6 prints it: a header line,
// then a line per socket. Lines that do not read as a socket are skipped.
std::vector<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port);

// True when a process of group `pgid` holds a socket listening on `port`.
// False when none does, or when /proc cannot tell.
bool group_listens_on(pid_t pgid, std::uint16_t port);

}  // namespace quroui::runtime
