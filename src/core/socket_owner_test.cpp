/*
 * Checks peer_socket_owner against real TCP connections on the loopback interface. A forked child,
 * running as a known uid, connects to a listener in the parent; the parent accepts and expects the
 * kernel to report that uid. The child keeps its socket open until the parent closes the accepted
 * end, so the lookup finds a live socket. A second test passes descriptors that have no TCP peer.
 */
#include "core/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace talvenor::core {
namespace {

// Sole owner of a descriptor, closed at scope end; a negative value means there is nothing to
// close. Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// Port 0, the default, lets the kernel pick a free port at bind; port_of then reads the chosen one
// back in host order.
Address address(int family, const char* text, std::uint16_t port = 0) {
  Address a;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
    a.len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    a.len = sizeof in6;
  }
  return a;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
}

// Connects from a child running as `uid` (no change when it is ours); the
// child holds the connection until the parent closes its end.
pid_t connect_as(std::uint32_t uid, const Address& to, int family) {
  // The parent gets the child's pid, or -1 when fork fails. The child never returns from here: it
  // leaves through _exit, so it neither runs the rest of the tests nor flushes output buffers
  // copied from the parent.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Exit status 2 means the uid change failed and 3 that the socket or connection did, which the
  // parent prints when its check fails.
  if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(2);
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.len) != 0) ::_exit(3);
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
  ::_exit(0);
}

TEST(PeerSocketOwner, TheKernelNamesTheUserOfALoopbackPeer) {
  struct Case {
    const char* name;
    int listen_family;
    const char* listen_on;
    int connect_family;
    const char* connect_to;
  } cases[] = {
      {"ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"ipv4 elsewhere in 127/8", AF_INET, "0.0.0.0", AF_INET, "127.0.0.2"},
      {"ipv6", AF_INET6, "::1", AF_INET6, "::1"},
      {"ipv4 peer of a dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
  };
  std::vector<std::uint32_t> users = {::getuid()};
  // As root the four cases run twice, making eight connections; otherwise they run once under the
  // current uid.
  if (::getuid() == 0) users.push_back(65534);  // nobody: only root can be another user here
  for (const auto& c : cases) {
    for (const std::uint32_t uid : users) {
      SCOPED_TRACE(std::string(c.name) + " uid " + std::to_string(uid));
      Fd listener(::socket(c.listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_GE(listener.get(), 0);
      if (c.listen_family == AF_INET6) {
        const int off = 0;
        ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      }
      const Address bind_to = address(c.listen_family, c.listen_on);
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&bind_to.storage), bind_to.len), 0)
          << std::strerror(errno);
      ASSERT_EQ(::listen(listener.get(), 4), 0);
      const pid_t child = connect_as(uid, address(c.connect_family, c.connect_to, port_of(listener.get())),
                                     c.connect_family);
      ASSERT_GT(child, 0);
      {
        // The inner scope closes this descriptor before waitpid. Left open, the child's read would
        // never see end of file and both processes would wait forever.
        Fd accepted(::accept(listener.get(), nullptr, nullptr));
        ASSERT_GE(accepted.get(), 0);
        EXPECT_EQ(peer_socket_owner(accepted.get()), std::optional<std::uint32_t>(uid));
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

TEST(PeerSocketOwner, NoOwnerForWhatIsNotAConnectedPeer) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]);
  Fd w(p[1]);
  // The pipe is not a socket, the next socket has no peer and -1 is no descriptor, so getpeername
  // fails in all three before the kernel is asked for an owner.
  EXPECT_EQ(peer_socket_owner(r.get()), std::nullopt);
  Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(peer_socket_owner(unconnected.get()), std::nullopt);
  EXPECT_EQ(peer_socket_owner(-1), std::nullopt);
}

}  // namespace
}  // namespace talvenor::core
