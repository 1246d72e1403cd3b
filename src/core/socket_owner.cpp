#include "core/socket_owner.h"
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvenor::core {
namespace {

// The kernel answers while handling the request; the bound only guards a
// kernel that never does.
constexpr int kAnswerWaitMs = 200;
// TCP states whose record carries no owner.
constexpr std::uint8_t kTimeWait = 6;
constexpr std::uint8_t kNewSynRecv = 12;

struct Endpoint {
  int family = AF_UNSPEC;
  std::uint16_t port = 0;   // network order
  std::uint32_t addr[4]{};  // network order, as inet_diag_sockid holds it
};

// An IPv4-mapped IPv6 address is the IPv4 socket the kernel keeps for it.
bool endpoint_of(const sockaddr_storage& s, Endpoint& out) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    out.family = AF_INET;
    out.port = a.sin_port;
    std::memcpy(&out.addr[0], &a.sin_addr, 4);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    out.port = a.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(&out.addr[0], a.sin6_addr.s6_addr + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.addr, &a.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

using Fd = platform::UniqueFd;

}  // namespace

std::optional<std::uint32_t> peer_socket_owner(int connected_fd) {
  sockaddr_storage peer_raw{};
  sockaddr_storage local_raw{};
  socklen_t len = sizeof peer_raw;
  if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer_raw), &len) != 0) return std::nullopt;
  len = sizeof local_raw;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&local_raw), &len) != 0) return std::nullopt;
  Endpoint peer;
  Endpoint local;
  if (!endpoint_of(peer_raw, peer) || !endpoint_of(local_raw, local) || peer.family != local.family)
    return std::nullopt;

  const Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;

  // The peer's socket: its local end is our remote one and the other way round.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = static_cast<std::uint8_t>(peer.family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = peer.port;
  ask.req.id.idiag_dport = local.port;
  std::memcpy(ask.req.id.idiag_src, peer.addr, sizeof peer.addr);
  std::memcpy(ask.req.id.idiag_dst, local.addr, sizeof local.addr);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    pollfd p{nl.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kAnswerWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket in time-wait no longer has an owner (the kernel says 0).
      if (m->idiag_state == kTimeWait || m->idiag_state == kNewSynRecv) return std::nullopt;
      // A lookup can fall back to a listener on that port: only the socket
      // connected to us is the peer.
      if (m->id.idiag_sport != peer.port || m->id.idiag_dport != local.port ||
          std::memcmp(m->id.idiag_dst, local.addr, peer.family == AF_INET ? 4 : 16) != 0)
        return std::nullopt;
      return m->idiag_uid;
    }
  }
}

}  // namespace talvenor::core
