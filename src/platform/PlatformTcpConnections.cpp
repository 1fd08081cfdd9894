/*
 * Finds the process's TCP connections by matching the socket inodes behind its open descriptors
 * with the kernel's dump of IPv4 TCP sockets, read over a netlink socket. Dump sends one request
 * and hands each received buffer to PlatformParseTcpDiagReply until that reports the end or an
 * error. The records gather in a local list, and those with an inode of the process's own are
 * copied to the caller. When the dump fails the caller's list stays empty.
 */
#include "PlatformTcpConnections.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The kernel's TCP states (1 established ... 11 closing) as the system's TCP table numbers them.
constexpr uint32_t kTableStates[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9};
// Serves as a bit number in the request's state mask, which keeps listeners out of the dump.
constexpr unsigned kKernelListen = 10;

// This process's socket inodes, sorted.
std::vector<uint64_t> OwnSocketInodes() {
  std::vector<uint64_t> inodes;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return inodes;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds.
    if (end == entry->d_name || *end || fd == own) continue;
    struct stat info;
    // A descriptor closed by another thread since readdir fails here and is left out.
    if (fstat(static_cast<int>(fd), &info) == 0 && S_ISSOCK(info.st_mode))
      inodes.push_back(info.st_ino);
  }
  closedir(dir);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

bool Dump(int socket, bool withStatistics, std::vector<PlatformTcpConnection>& all) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Bits 0 to 11 without bit 10 give 0xBFF.
  message.request.idiag_states = 0xFFF & ~(1u << kKernelListen);
  // Extensions are numbered from 1, so number n is asked for with bit n - 1.
  if (withStatistics) message.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0)
    return false;
  // On the heap, not thread-local: a module loaded at run time has little static TLS to spare.
  constexpr size_t kBufferSize = 64 * 1024;
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBufferSize]);
  for (;;) {
    const ssize_t got = recv(socket, buffer.get(), kBufferSize, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const int more = PlatformParseTcpDiagReply(buffer.get(), static_cast<size_t>(got), all);
    if (more <= 0) {
      // The parser sets no errno, so a rejected reply gets one here.
      if (more < 0) errno = EIO;
      return more == 0;
    }
  }
}

}  // namespace

// Headers and records are copied out with memcpy because the buffer need not be aligned for them.
// Records appended before a bad message stay in out when -1 is returned.
int PlatformParseTcpDiagReply(const uint8_t* data, size_t size,
                              std::vector<PlatformTcpConnection>& out) {
  size_t at = 0;
  while (size - at >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + at, sizeof header);
    // Keeps the message inside the buffer and ensures that the walk advances; a length of 0 would
    // otherwise loop forever.
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) return -1;
    if (header.nlmsg_type == NLMSG_DONE) return 0;
    if (header.nlmsg_type == NLMSG_ERROR) return -1;
    const uint8_t* payload = data + at + NLMSG_HDRLEN;
    const size_t length = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && length >= sizeof(inet_diag_msg)) {
      inet_diag_msg record;
      std::memcpy(&record, payload, sizeof record);
      if (record.idiag_family == AF_INET) {
        PlatformTcpConnection c;
        // Kernel state 1 becomes 5, established; a state past the table becomes 0.
        c.state =
            record.idiag_state < std::size(kTableStates) ? kTableStates[record.idiag_state] : 0;
        c.localAddress = record.id.idiag_src[0];
        c.remoteAddress = record.id.idiag_dst[0];
        c.localPort = ntohs(record.id.idiag_sport);
        c.remotePort = ntohs(record.id.idiag_dport);
        c.inode = record.idiag_inode;
        c.receiveQueue = record.idiag_rqueue;
        // The attributes after the record: take INET_DIAG_INFO, as long as it is and no longer.
        size_t a = NLMSG_ALIGN(sizeof record);
        // Alignment can push a past length, so that test must come before the unsigned
        // subtraction, which would wrap.
        while (a < length && length - a >= sizeof(nlattr)) {
          nlattr attribute;
          std::memcpy(&attribute, payload + a, sizeof attribute);
          if (attribute.nla_len < sizeof attribute || attribute.nla_len > length - a) break;
          if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO) {
            // The smaller size wins: a shorter tcp_info from the kernel leaves the remaining
            // fields 0, a longer one is cut. nla_len includes the attribute's header, hence the
            // subtraction.
            std::memcpy(&c.info, payload + a + NLA_HDRLEN,
                        std::min<size_t>(sizeof c.info, attribute.nla_len - NLA_HDRLEN));
            c.hasInfo = true;
          }
          a += NLA_ALIGN(attribute.nla_len);
        }
        out.push_back(c);
      }
    }
    const size_t step = NLMSG_ALIGN(header.nlmsg_len);
    // The last message may lack its padding, so the aligned step can exceed what is left; that
    // ends the buffer without an error.
    if (step > size - at) break;
    at += step;
  }
  return 1;
}

bool PlatformOwnTcpConnections(bool withStatistics, std::vector<PlatformTcpConnection>& out) {
  out.clear();
  const std::vector<uint64_t> inodes = OwnSocketInodes();
  // Without sockets nothing could match, so the kernel is not asked.
  if (inodes.empty()) return true;
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return false;
  std::vector<PlatformTcpConnection> all;
  const bool ok = Dump(diag, withStatistics, all);
  // close may overwrite errno, so the dump's value is saved first.
  const int error = errno;
  close(diag);
  if (!ok) {
    errno = error;
    return false;
  }
  for (const PlatformTcpConnection& c : all)
    if (std::binary_search(inodes.begin(), inodes.end(), c.inode)) out.push_back(c);
  return true;
}
