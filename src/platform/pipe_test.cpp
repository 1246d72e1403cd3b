#include "platform/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../../tests/fixtures/scratch.h"

namespace talvenor::platform::pipe {
namespace {

using namespace std::chrono_literals;

TEST(PipeErrorTable, MapsTheErrnosPipeClientsCite) {
  struct Case {
    int err;
    Op op;
    int win;
  };
  const Case cases[] = {
      {ENOENT, Op::Other, 2},  {ECONNREFUSED, Op::Other, 2}, {EACCES, Op::Other, 5},  {EPERM, Op::Other, 5},
      {ECONNRESET, Op::Read, 109}, {EPIPE, Op::Read, 109},   {ETIMEDOUT, Op::Other, 121}, {EAGAIN, Op::Other, 231},
      {EPIPE, Op::Write, 232}, {EMSGSIZE, Op::Read, 234},    {EMFILE, Op::Other, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(winerror_for(c.err, c.op), c.win) << c.err;
  EXPECT_EQ(PipeError(EMFILE, 0, "x").pipe_winerror(), EMFILE);
  EXPECT_EQ(PipeError(EEXIST, 5, "x").pipe_winerror(), 5);
}

TEST(PipeName, MapsPipeNamesIntoThePipeFolderAndKeepsAbsolutePaths) {
  ::setenv("TALVENOR_PIPE_DIR", "/srv/pipes", 1);
  EXPECT_EQ(socket_path("\\\\.\\pipe\\TalvenorDurerCP"), std::filesystem::path("/srv/pipes/TalvenorDurerCP"));
  EXPECT_EQ(socket_path("/tmp/x/sock"), std::filesystem::path("/tmp/x/sock"));
  for (const char* bad : {"", "relative", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\..", "\\\\.\\pipe\\."}) {
    try {
      socket_path(bad);
      ADD_FAILURE() << bad;
    } catch (const PipeError& e) {
      EXPECT_EQ(e.pipe_winerror(), 87) << bad;
    }
  }
  ::unsetenv("TALVENOR_PIPE_DIR");
}

TEST(PipeSddl, ParsesTheFormsUsedAndFailsAsTheConversionDoes) {
  const AccessRule shipping = parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_TRUE(shipping.protected_dacl);
  EXPECT_TRUE(shipping.system);
  EXPECT_TRUE(shipping.admins);
  EXPECT_FALSE(shipping.interactive);
  EXPECT_EQ(file_mode(shipping), 0600u);

  const AccessRule dev = parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)");
  EXPECT_TRUE(dev.interactive);
  EXPECT_EQ(file_mode(dev), 0666u);
  EXPECT_EQ(parse_sddl("D:(A;;GA;;;S-1-5-18)"), (AccessRule{false, true, false, false}));
  EXPECT_EQ(parse_sddl("D:P"), (AccessRule{true, false, false, false}));

  struct Case {
    const char* sddl;
    int win;
  };
  const Case bad[] = {
      {"", 87},
      {"O:SY", 87},
      {"D:P(A;;GA;;;SY", 87},
      {"D:P(D;;GA;;;SY)", 87},
      {"D:P(A;;GR;;;SY)", 87},
      {"D:P(A;OI;GA;;;SY)", 87},
      {"D:P(A;;GA;;;SY;)", 87},
      {"D:P(A;;GA;;)", 87},
      {"D:P(A;;GA;;;SY)x", 87},
      {"D:P(A;;GA;;;sy)", 87},
      {"D:P(A;;GA;;;XX)", 1332},
      {"D:P(A;;GA;;;WD)", 1332},
      {"D:P(A;;GA;;;S-1-5-21-1-2-3-1001)", 1332},
  };
  for (const auto& c : bad) {
    try {
      parse_sddl(c.sddl);
      ADD_FAILURE() << c.sddl;
    } catch (const PipeError& e) {
      EXPECT_EQ(e.pipe_winerror(), c.win) << c.sddl;
    }
  }
}

TEST(PipeSddl, AdmitsSystemAdministratorsAndSessionUsersAsStated) {
  const AccessRule sy_ba = parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  const AccessRule sy = parse_sddl("D:P(A;;GA;;;SY)");
  const AccessRule ba = parse_sddl("D:P(A;;GA;;;BA)");
  const AccessRule iu = parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;IU)");
  const SessionProbe session_for_1000 = [](uid_t uid) { return uid == 1000; };
  const auto peer = [](uid_t uid) { return PeerCredentials{1, uid, uid}; };
  const uid_t own = 990;
  EXPECT_TRUE(admits(sy_ba, peer(0), own, session_for_1000));
  EXPECT_TRUE(admits(sy_ba, peer(own), own, session_for_1000));
  EXPECT_FALSE(admits(sy_ba, peer(1000), own, session_for_1000));
  EXPECT_TRUE(admits(sy, peer(own), own, session_for_1000));
  EXPECT_FALSE(admits(ba, peer(own), own, session_for_1000));
  EXPECT_TRUE(admits(ba, peer(0), own, session_for_1000));
  EXPECT_TRUE(admits(iu, peer(1000), own, session_for_1000));
  EXPECT_FALSE(admits(iu, peer(1001), own, session_for_1000));
  EXPECT_FALSE(admits(iu, peer(1000), own, [](uid_t) -> bool { throw std::runtime_error("bus down"); }));
  EXPECT_FALSE(admits(parse_sddl("D:P"), peer(0), own, session_for_1000));
}

class PipeSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVENOR_PIPE_DIR", (dir_.path() / "run").c_str(), 1);
    path_ = dir_.path() / "run" / "TestPipe";
    std::filesystem::create_directory(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0755);
  }
  void TearDown() override { ::unsetenv("TALVENOR_PIPE_DIR"); }

  // A listener that admits this process.
  std::unique_ptr<Listener> listen() { return Listener::bind(path_, parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)")); }

  std::unique_ptr<Connection> accept(Listener& l) {
    for (int i = 0; i < 100; ++i) {
      auto a = l.accept_one();
      if (a.status == Listener::AcceptStatus::Connected) return std::move(a.connection);
      l.wait(20ms, -1);
    }
    return nullptr;
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
};

TEST_F(PipeSockets, CarriesWholeMessagesUpToTheBufferInBothDirections) {
  auto listener = listen();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = connect(path_);
  auto server = accept(*listener);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->peer());
  EXPECT_EQ(server->peer()->uid, ::geteuid());

  std::vector<std::uint8_t> big(MESSAGE_MAX, 0x41);
  EXPECT_EQ(client->write(big, 3000ms), 0);
  EXPECT_EQ(client->write(std::vector<std::uint8_t>{1, 2, 3}, 3000ms), 0);
  std::vector<std::uint8_t> buf;
  auto r = server->read(1000ms, buf);
  ASSERT_EQ(r.status, Connection::ReadStatus::Message);
  EXPECT_EQ(r.size, MESSAGE_MAX);
  r = server->read(1000ms, buf);
  ASSERT_EQ(r.status, Connection::ReadStatus::Message);
  EXPECT_EQ(r.size, 3u);
  EXPECT_EQ(buf[2], 3);

  EXPECT_EQ(server->write(std::vector<std::uint8_t>{9}, 3000ms), 0);
  r = client->read(1000ms, buf);
  ASSERT_EQ(r.status, Connection::ReadStatus::Message);
  EXPECT_EQ(r.size, 1u);

  // Nothing queued: the read waits its time and gives nothing.
  EXPECT_EQ(server->read(20ms, buf).status, Connection::ReadStatus::Nothing);
  // Over the buffer: refused by the writer, and a raw longer message is TooLong for the reader.
  EXPECT_EQ(client->write(std::vector<std::uint8_t>(MESSAGE_MAX + 1), 100ms), EMSGSIZE);
  std::vector<std::uint8_t> longer(MESSAGE_MAX + 1, 0);
  ASSERT_EQ(::send(client->fd(), longer.data(), longer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(longer.size()));
  r = server->read(1000ms, buf);
  EXPECT_EQ(r.status, Connection::ReadStatus::TooLong);
  EXPECT_EQ(r.winerror(), ERROR_MORE_DATA);

  client->disconnect();
  r = server->read(1000ms, buf);
  EXPECT_EQ(r.status, Connection::ReadStatus::Gone);
  EXPECT_EQ(r.winerror(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(server->write(std::vector<std::uint8_t>{1}, 100ms), EPIPE);
  EXPECT_EQ(winerror_for(EPIPE, Op::Write), ERROR_NO_DATA);
  server->disconnect();
  EXPECT_EQ(server->read(0ms, buf).status, Connection::ReadStatus::Failed);
  EXPECT_EQ(server->write(std::vector<std::uint8_t>{1}, 0ms), EBADF);
}

TEST_F(PipeSockets, AWriteToAPeerThatDoesNotReadTimesOutWholeOrNothing) {
  auto listener = listen();
  auto client = connect(path_);
  auto server = accept(*listener);
  ASSERT_TRUE(server);
  std::vector<std::uint8_t> frame(MESSAGE_MAX, 7);
  int rc = 0;
  int sent = 0;
  while ((rc = server->write(frame, 50ms)) == 0 && sent < 1000) ++sent;
  EXPECT_EQ(rc, ETIMEDOUT);
  // Every message that went out arrives whole.
  std::vector<std::uint8_t> buf;
  for (int i = 0; i < sent; ++i) {
    const auto r = client->read(1000ms, buf);
    ASSERT_EQ(r.status, Connection::ReadStatus::Message);
    ASSERT_EQ(r.size, MESSAGE_MAX);
  }
  EXPECT_EQ(client->read(20ms, buf).status, Connection::ReadStatus::Nothing);
}

TEST_F(PipeSockets, ALiveListenerOrANonSocketKeepsTheNameAndAStaleSocketIsReplaced) {
  auto first = listen();
  try {
    listen();
    ADD_FAILURE() << "second listener bound";
  } catch (const PipeError& e) {
    EXPECT_EQ(e.pipe_winerror(), ERROR_ACCESS_DENIED);
  }
  EXPECT_TRUE(std::filesystem::exists(path_));

  // A stale socket: bound and closed without removing the name.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the listener removes its own name";
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path_));
  auto replaced = listen();
  auto client = connect(path_);
  EXPECT_TRUE(accept(*replaced));
  replaced.reset();

  { std::ofstream(path_) << "not a socket"; }
  try {
    listen();
    ADD_FAILURE() << "bound over a file";
  } catch (const PipeError& e) {
    EXPECT_EQ(e.pipe_winerror(), ERROR_ACCESS_DENIED);
  }
  std::ifstream in(path_);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");
}

// Whether a name is held is asked without a connection: the holder accepts
// nothing, so a second server's tries cost the first nothing it could log.
TEST_F(PipeSockets, AHeldNameIsRefusedWithItsHolderAndTheHolderSeesNoClient) {
  auto first = listen();
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      listen();
      ADD_FAILURE() << "second listener bound";
    } catch (const NameHeld& e) {
      EXPECT_EQ(e.pipe_winerror(), ERROR_ACCESS_DENIED);
      EXPECT_EQ(e.holder(), std::optional<uid_t>(::geteuid()));
    }
  }
  EXPECT_EQ(first->wait(50ms, -1), Listener::Readiness::TimedOut);
  EXPECT_EQ(first->accept_one().status, Listener::AcceptStatus::Pending) << "a probe reached the holder";
  // A datagram socket on the name is as live as a listener.
  first.reset();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_THROW(listen(), NameHeld);
  ::close(fd);
  EXPECT_TRUE(listen()) << "the stale name is replaced once its socket is closed";
}

// The close takes the name lock the bind took: a pipe folder named otherwise by then
// (a test's fixture restoring its variable, a caller's scope ending) gets no lock folder.
TEST_F(PipeSockets, AListenerClosesUnderTheLockItWasBoundUnder) {
  auto listener = listen();
  const auto elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  ::setenv("TALVENOR_PIPE_DIR", elsewhere.c_str(), 1);
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the listener removes its own name";
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "locks"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A folder bind must not use is refused as a folder (FolderRefused, 5) and
// left as it is, so a caller may wait for it to be put right; once it is,
// the same bind succeeds.
TEST_F(PipeSockets, RefusesAFolderItMustNotUseAndBindsOnceItIsPutRight) {
  const auto run = dir_.path() / "run";
  const auto locks = run / "locks";
  struct Case {
    const char* what;
    std::filesystem::path socket;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* said;  // what the refusal begins with
  };
  std::vector<Case> cases = {
      {"a symlinked pipe folder", dir_.path() / "link" / "P",
       [&] {
         std::filesystem::create_directory(dir_.path() / "real");
         std::filesystem::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
       },
       [&] {
         std::filesystem::remove(dir_.path() / "link");
         std::filesystem::create_directory(dir_.path() / "link");
       },
       "refusing symlinked folder"},
      {"a world-writable pipe folder", dir_.path() / "open" / "P",
       [&] {
         std::filesystem::create_directory(dir_.path() / "open");
         ::chmod((dir_.path() / "open").c_str(), 0777);
       },
       [&] { ::chmod((dir_.path() / "open").c_str(), 0755); }, "refusing world-writable folder"},
      {"a locks folder others may enter", path_, [&] {
         std::filesystem::create_directory(locks);
         ::chmod(locks.c_str(), 0755);
       },
       [&] { ::chmod(locks.c_str(), 0700); }, "pipe name lock: refusing locks folder with mode 0755"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a locks folder a former account left", path_,
                     [&] {
                       std::filesystem::remove_all(locks);
                       std::filesystem::create_directory(locks);
                       ::chmod(locks.c_str(), 0700);
                       ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
                     },
                     [&] { ASSERT_EQ(::chown(locks.c_str(), 0, 0), 0); },
                     "pipe name lock: refusing folder owned by uid 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    struct stat before {};
    ASSERT_EQ(::stat(c.socket.parent_path().c_str(), &before), 0);
    try {
      Listener::bind(c.socket, parse_sddl("D:P(A;;GA;;;SY)"));
      ADD_FAILURE() << "bound";
    } catch (const FolderRefused& e) {
      EXPECT_EQ(e.pipe_winerror(), ERROR_ACCESS_DENIED);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.said)) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not refused as a folder: " << e.what();
    }
    struct stat after {};
    ASSERT_EQ(::stat(c.socket.parent_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the folder was changed";
    EXPECT_EQ(after.st_uid, before.st_uid);
    c.mend();
    EXPECT_NO_THROW(Listener::bind(c.socket, parse_sddl("D:P(A;;GA;;;SY)")));
  }
}

TEST_F(PipeSockets, RefusedPeersAreClosedAtOnceAndTheWaitWakesOnItsEvent) {
  // A rule that admits nobody this process can be.
  auto listener = Listener::bind(path_, parse_sddl("D:P(A;;GA;;;IU)"), [](uid_t) { return false; });
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto client = connect(path_);
  ASSERT_EQ(listener->wait(1000ms, -1), Listener::Readiness::Ready);
  auto a = listener->accept_one();
  EXPECT_EQ(a.status, Listener::AcceptStatus::Refused);
  EXPECT_EQ(a.peer.uid, ::geteuid());
  std::vector<std::uint8_t> buf;
  EXPECT_EQ(client->read(1000ms, buf).status, Connection::ReadStatus::Gone);
  EXPECT_EQ(listener->accept_one().status, Listener::AcceptStatus::Pending);

  WakeEvent wake;
  EXPECT_EQ(listener->wait(10ms, wake.fd()), Listener::Readiness::TimedOut);
  wake.set();
  EXPECT_EQ(listener->wait(1000ms, wake.fd()), Listener::Readiness::Woken);
  wake.reset();
  EXPECT_EQ(listener->wait(10ms, wake.fd()), Listener::Readiness::TimedOut);
}

// A peer the gate turns away is closed before the session probe is asked;
// one it lets through meets the rule as before.
TEST_F(PipeSockets, AGateTurnsAPeerAwayBeforeTheSessionProbe) {
  int probes = 0;
  auto listener = Listener::bind(path_, parse_sddl("D:P(A;;GA;;;IU)"), [&](uid_t) {
    ++probes;
    return true;
  });
  int asked = 0;
  std::optional<uid_t> asked_uid;
  const Listener::Gate gate = [&](const PeerCredentials& peer) {
    asked_uid = peer.uid;
    return ++asked > 1;
  };
  // This process is SY to its own listener only through its uid, which IU
  // does not name: each admission asks the probe.
  auto turned = connect(path_);
  ASSERT_EQ(listener->wait(1000ms, -1), Listener::Readiness::Ready);
  auto a = listener->accept_one(gate);
  EXPECT_EQ(a.status, Listener::AcceptStatus::Refused);
  EXPECT_TRUE(a.limited);
  EXPECT_EQ(a.peer.uid, ::geteuid());
  EXPECT_EQ(a.connection, nullptr);
  EXPECT_EQ(probes, 0);
  std::vector<std::uint8_t> buf;
  EXPECT_EQ(turned->read(1000ms, buf).status, Connection::ReadStatus::Gone);

  auto let = connect(path_);
  ASSERT_EQ(listener->wait(1000ms, -1), Listener::Readiness::Ready);
  auto b = listener->accept_one(gate);
  EXPECT_EQ(b.status, Listener::AcceptStatus::Connected);
  EXPECT_FALSE(b.limited);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(asked_uid, ::geteuid());
}

TEST_F(PipeSockets, ClientConnectReportsAnAbsentPipeAsFileNotFound) {
  try {
    connect(path_, 60ms);
    ADD_FAILURE() << "connected to nothing";
  } catch (const PipeError& e) {
    EXPECT_EQ(e.pipe_winerror(), ERROR_FILE_NOT_FOUND);
  }
  // A listener that comes up while the client waits is reached.
  std::unique_ptr<Listener> late;
  std::thread starter([&] {
    std::this_thread::sleep_for(50ms);
    late = listen();
  });
  auto client = connect(path_, 10000ms);
  starter.join();
  EXPECT_TRUE(client);
}

TEST(PipeBuffers, AMessageOverTheDefaultSendBufferNeedsTheBuffersFitted) {
  constexpr std::size_t kLimit = 262144;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  const int wmem_default = [] {
    std::ifstream in("/proc/sys/net/core/wmem_default");
    int v = 0;
    in >> v;
    return v;
  }();
  std::vector<std::uint8_t> big(kLimit, 0x5a);
  if (wmem_default > 0 && static_cast<std::size_t>(wmem_default) < kLimit + 32) {
    errno = 0;
    EXPECT_EQ(::send(fds[0], big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EMSGSIZE) << "the kernel refuses a message over the send buffer";
  }
  EXPECT_TRUE(fit_buffers(fds[0], kLimit));
  EXPECT_TRUE(fit_buffers(fds[1], kLimit));
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ASSERT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_GE(static_cast<std::size_t>(sndbuf), kLimit + 32);
  ASSERT_EQ(::send(fds[0], big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kLimit));
  std::vector<std::uint8_t> got(kLimit + 1);
  EXPECT_EQ(::recv(fds[1], got.data(), got.size(), 0), static_cast<ssize_t>(kLimit));

  // Fitting never lowers a buffer that is already larger.
  const int before = sndbuf;
  EXPECT_TRUE(fit_buffers(fds[0], 100));
  ASSERT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_EQ(sndbuf, before);

  // A mebibyte: over the kernel's usual maximum; the FORCE forms lift it as root.
  if (::geteuid() == 0) {
    EXPECT_TRUE(fit_buffers(fds[0], 1u << 20));
    std::vector<std::uint8_t> mib(1u << 20, 1);
    EXPECT_EQ(::send(fds[0], mib.data(), mib.size(), MSG_NOSIGNAL), static_cast<ssize_t>(mib.size()));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(PipeSockets, AnEndpointLimitIsCarriedByItsConnectionsExactlyBothWays) {
  constexpr std::size_t kLimit = 262144;
  auto listener = Listener::bind(path_, parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)"), has_logind_session, 16, kLimit);
  EXPECT_EQ(listener->message_limit(), kLimit);
  auto client = connect(path_, 0ms, kLimit);
  auto server = accept(*listener);
  ASSERT_TRUE(server);
  EXPECT_EQ(client->message_limit(), kLimit);
  EXPECT_EQ(server->message_limit(), kLimit);

  std::vector<std::uint8_t> exact(kLimit, 0x41);
  exact.back() = 0x42;
  std::vector<std::uint8_t> buf;
  ASSERT_EQ(client->write(exact, 3000ms), 0);
  auto r = server->read(3000ms, buf);
  ASSERT_EQ(r.status, Connection::ReadStatus::Message);
  ASSERT_EQ(r.size, kLimit);
  EXPECT_EQ(buf[kLimit - 1], 0x42);
  ASSERT_EQ(server->write(exact, 3000ms), 0);
  r = client->read(3000ms, buf);
  ASSERT_EQ(r.status, Connection::ReadStatus::Message);
  EXPECT_EQ(r.size, kLimit);

  // One byte more: the writer refuses it, and a raw one reaches the reader as too long, whole length told.
  std::vector<std::uint8_t> over(kLimit + 1, 0x43);
  EXPECT_EQ(client->write(over, 100ms), EMSGSIZE);
  ASSERT_EQ(::send(client->fd(), over.data(), over.size(), MSG_NOSIGNAL), static_cast<ssize_t>(over.size()));
  r = server->read(3000ms, buf);
  EXPECT_EQ(r.status, Connection::ReadStatus::TooLong);
  EXPECT_EQ(r.size, kLimit + 1);
  // The tail is gone with it: the next message reads whole.
  ASSERT_EQ(client->write(std::vector<std::uint8_t>{7}, 100ms), 0);
  r = server->read(3000ms, buf);
  ASSERT_EQ(r.status, Connection::ReadStatus::Message);
  EXPECT_EQ(r.size, 1u);

  // The logon pipe's endpoints keep their own limit.
  listener.reset();
  auto plain = listen();
  EXPECT_EQ(plain->message_limit(), MESSAGE_MAX);
  auto plain_client = connect(path_);
  auto plain_server = accept(*plain);
  ASSERT_TRUE(plain_server);
  EXPECT_EQ(plain_client->message_limit(), MESSAGE_MAX);
  EXPECT_EQ(plain_server->message_limit(), MESSAGE_MAX);
  EXPECT_EQ(plain_client->write(std::vector<std::uint8_t>(MESSAGE_MAX + 1), 100ms), EMSGSIZE);
}

TEST_F(PipeSockets, ASingleConnectAttemptReportsAnAbsentOrBusyPipeAtOnce) {
  // Absent: one attempt, 2, however soon a listener would come.
  const auto started = std::chrono::steady_clock::now();
  try {
    connect_once(path_);
    ADD_FAILURE() << "connected to nothing";
  } catch (const PipeError& e) {
    EXPECT_EQ(e.pipe_winerror(), ERROR_FILE_NOT_FOUND);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

  // Busy: a backlog of one held by a client nobody accepts.
  auto listener = Listener::bind(path_, parse_sddl("D:P(A;;GA;;;SY)"), has_logind_session, 0, 262144);
  std::vector<std::unique_ptr<Connection>> queued;
  int busy = 0;
  for (int i = 0; i < 8 && !busy; ++i) {
    try {
      queued.push_back(connect_once(path_, 262144));
    } catch (const PipeError& e) {
      busy = e.pipe_winerror();
    }
  }
  EXPECT_EQ(busy, ERROR_PIPE_BUSY);
  EXPECT_FALSE(queued.empty());
  auto first = accept(*listener);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_limit(), 262144u);
}

}  // namespace
}  // namespace talvenor::platform::pipe
