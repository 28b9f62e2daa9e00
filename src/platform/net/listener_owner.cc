/*
 * Finds the sockets listening on a port in the kernel's TCP tables, then checks whether one
 * process holds them all. The inode number joins the two halves: a table row carries it in its
 * tenth column, and a link under /proc/<pid>/fd shows it as "socket:[N]". The overload without
 * tables copies the process-wide pair under a mutex and passes the copy on, so no file is read
 * while the lock is held.
 */
#include "platform/net/listener_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zarvo::platform::net {
namespace {

constexpr const char* kListenState = "0A";

// Local addresses, as /proc/net/tcp{,6} print them, that a connection to
// 127.0.0.1 can reach.
bool reaches_loopback(const std::string& address) {
  // Each 32-bit word is printed as the hex of its value in memory, so on a little-endian machine
  // the bytes 7F 00 00 01 read "0100007F". The match is on the exact text, digits in upper case.
  static const std::set<std::string> kReached = {
      "0100007F",                          // 127.0.0.1
      "00000000",                          // 0.0.0.0
      "00000000000000000000000000000000",  // ::
      "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
      "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
  };
  return kReached.contains(address);
}

// Inodes of listening sockets on `port` that 127.0.0.1 reaches, from one
// table. A missing table that may be missing (no IPv6) holds none.
Status collect_listeners(const char* table, bool may_be_missing, std::uint16_t port,
                         std::vector<unsigned long>& inodes) {
  std::ifstream in(table);
  if (!in) {
    // Saved at once, since later library calls may overwrite errno.
    const int errnum = errno;
    if (may_be_missing && errnum == ENOENT) return ok();
    return make_errorf(ErrorKind::kIo, "failed to read {}: {}", table, std::strerror(errnum));
  }
  std::string line;
  std::getline(in, line);  // header
  // The tables print ports as four upper-case hex digits: 8080 is looked for as "1F90", 80 as
  // "0050".
  const std::string wanted_port = fmt::format("{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      // A row with too few columns or no numeric inode is passed over and does not fail the read.
      continue;
    }
    // IPv6 addresses are printed here without colons, so the first colon separates address and
    // port, as in "0100007F:1F90".
    const auto colon = local.find(':');
    if (colon == std::string::npos || state != kListenState) continue;
    if (local.substr(colon + 1) != wanted_port || !reaches_loopback(local.substr(0, colon))) continue;
    inodes.push_back(inode);
  }
  // The loop ends the same way at end of file and on a read error; a table cut short would look
  // like one with fewer listeners.
  if (in.bad()) return make_errorf(ErrorKind::kIo, "failed to read {}: {}", table, std::strerror(errno));
  return ok();
}

Result<std::set<unsigned long>> socket_inodes_of(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    return make_errorf(ErrorKind::kIo, "failed to list the descriptors of process {}: {}", pid,
                       std::strerror(errno));
  }
  std::set<unsigned long> inodes;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = dir + "/" + entry->d_name;
    // readlink adds no terminator; the zeroed buffer and the byte held back provide the one sscanf
    // needs.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    // A descriptor may be closed between the listing and this call, so a failed link is skipped.
    if (n <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(listing);
  return inodes;
}

}  // namespace

Result<LoopbackListener> loopback_listener_owner(pid_t pid, std::uint16_t port, const SocketTables& tables) {
  std::vector<unsigned long> listeners;
  ZARVO_TRY(collect_listeners(tables.tcp, false, port, listeners));
  ZARVO_TRY(collect_listeners(tables.tcp6, true, port, listeners));
  // Decided before /proc/<pid>/fd is opened, so with no listener the pid is not looked at.
  if (listeners.empty()) return LoopbackListener::kNone;
  ZARVO_ASSIGN_OR_RETURN(const std::set<unsigned long> own, socket_inodes_of(pid));
  for (unsigned long inode : listeners) {
    // One foreign socket settles it: listeners 100 and 200 with only 100 held by the process give
    // kOther.
    if (!own.contains(inode)) return LoopbackListener::kOther;
  }
  return LoopbackListener::kOwnedBy;
}

namespace {
std::mutex g_tables_mu;
SocketTables g_tables;  // guarded by g_tables_mu
}  // namespace

Result<LoopbackListener> loopback_listener_owner(pid_t pid, std::uint16_t port) {
  SocketTables tables;
  {
    std::lock_guard lock(g_tables_mu);
    tables = g_tables;
  }
  return loopback_listener_owner(pid, port, tables);
}

// Returns the previous pair so a test can put it back. Only the pointers are stored, so the names
// must outlive their use here.
SocketTables set_socket_tables_for_testing(SocketTables tables) {
  std::lock_guard lock(g_tables_mu);
  return std::exchange(g_tables, tables);
}

}  // namespace zarvo::platform::net
