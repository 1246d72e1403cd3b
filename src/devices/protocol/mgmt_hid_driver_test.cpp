#include "devices/protocol/mgmt_hid_driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "platform/named_mutex.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::devices {
namespace {

namespace md = mgmt_hid_driver;
using namespace std::chrono_literals;
using platform::hid::VirtualHidBus;
using testing::MgmtReply;
using testing::MgmtRequest;
using testing::MgmtScriptedDevice;

const std::string MAC_A("\x0A\x1B\x2C\x3D\x4E\x5F", 6);
const std::string MAC_B("\x11\x22\x33\x44\x55\x66", 6);
// Lock bindings last for the process: each test that needs a fresh one takes its own MAC.
const std::string MAC_C("\x0C\x0C\x0C\x0C\x0C\x0C", 6);

// A pipe folder of this test's own, so lock files never meet another run's.
class PipeDir {
 public:
  PipeDir() {
    char tmpl[] = "/tmp/mgmt-driver-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (const char* old = std::getenv("TALVENOR_PIPE_DIR")) old_ = old;
    ::setenv("TALVENOR_PIPE_DIR", (dir_ / "run").c_str(), 1);
  }
  ~PipeDir() {
    // Later tests must not inherit a pipe folder that is about to go.
    if (old_) {
      ::setenv("TALVENOR_PIPE_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TALVENOR_PIPE_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path lock_file(const std::string& name) const {
    return dir_ / "run" / "locks" / (platform::mutex_file_stem(name) + ".lock");
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

std::string routes_payload(const std::vector<std::tuple<int, std::string, bool>>& routes) {
  std::string p(1, static_cast<char>(routes.size()));
  for (const auto& [slot, mac, connected] : routes) {
    p.push_back(static_cast<char>(slot));
    p += mac;
    p += std::string{1, 2, static_cast<char>(connected ? 1 : 0), static_cast<char>(-40), 0};
    p += std::string(8, '\0');
  }
  return p;
}

// A bridge whose route list the test sets and whose forwards answer OK with the blob.
struct DriverRig {
  DriverRig()
      : dev(bus,
            [this](const MgmtRequest& r) -> MgmtReply {
              std::lock_guard lock(mu);
              if (r.op == OP_ROUTE_LIST) return MgmtReply::ok(routes);
              if (r.op == OP_TUNNEL_FORWARD) {
                forwards.push_back(r.payload);
                return MgmtReply::ok(std::string{0, 1, 0, 'k'});
              }
              return MgmtReply::ok(r.payload);
            }),
        driver(std::make_shared<MgmtHidClient>(bus.open(dev.path(), 240), bus.open(dev.path(), 240), 64,
                                               "mgmt-hid-reader", MgmtHidClientOptions{&clock, nullptr})) {}
  void set_routes(const std::vector<std::tuple<int, std::string, bool>>& r) {
    std::lock_guard lock(mu);
    routes = routes_payload(r);
  }
  std::size_t route_queries() const { return dev.request_count(OP_ROUTE_LIST); }

  PipeDir pipe;
  core::FakeClock clock;
  VirtualHidBus bus;
  std::mutex mu;
  std::string routes = routes_payload({{1, MAC_A, true}});
  std::vector<std::string> forwards;
  MgmtScriptedDevice dev;
  MgmtHidDriver driver;
};

TEST(MgmtHidDriver, BadgeLockNames) {
  EXPECT_EQ(md::badge_lock_name(MAC_A), "Global\\ZrBadgeTunnel_0A1B2C3D4E5F");
  for (std::size_t n : {5u, 7u}) {
    try {
      md::badge_lock_name(std::string(n, 'a'));
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "mac must be 6 bytes, got " + std::to_string(n));
    }
  }
}

TEST(MgmtHidDriver, RouteListIsReusedForTwoSecondsFromTheQueryStart) {
  DriverRig rig;
  auto first = rig.driver.list_routes();
  first.clear();  // the caller's copy
  EXPECT_EQ(rig.driver.list_routes().size(), 1u);
  EXPECT_EQ(rig.route_queries(), 1u);
  rig.clock.advance(1999ms);
  rig.driver.list_routes();
  EXPECT_EQ(rig.route_queries(), 1u);
  rig.clock.advance(1ms);
  rig.driver.list_routes();
  EXPECT_EQ(rig.route_queries(), 2u);
  rig.driver.list_routes(true);
  EXPECT_EQ(rig.route_queries(), 3u);
  rig.set_routes({});
  rig.driver.list_routes(true);
  rig.driver.list_routes();
  rig.driver.list_routes();
  EXPECT_EQ(rig.route_queries(), 6u);  // an empty list is asked for every time
}

TEST(MgmtHidDriver, RoutesResolveToTheirBadgeMac) {
  DriverRig rig;
  rig.set_routes({{1, MAC_A, false}, {2, MAC_B, true}});
  // By MAC: no route query at all; a bad MAC is refused before anything.
  EXPECT_EQ(rig.driver.resolve_to_mac(ROUTE_BY_MAC, MAC_B), MAC_B);
  for (const std::optional<std::string>& bad : {std::optional<std::string>(), std::optional<std::string>("12345")}) {
    try {
      rig.driver.tunnel_forward(ROUTE_BY_MAC, "x", {.mac = bad});
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "ROUTE_BY_MAC requires a 6-byte mac");
    }
  }
  EXPECT_EQ(rig.route_queries(), 0u);
  EXPECT_EQ(rig.driver.resolve_to_mac(ROUTE_SLOT_SECONDARY, std::nullopt), MAC_B);
  try {
    rig.driver.resolve_to_mac(ROUTE_SLOT_PRIMARY, std::nullopt);
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "route 0x0100 not connected");
  }
  EXPECT_EQ(rig.route_queries(), 1u);  // no refresh for a route the list has
  rig.set_routes({{1, MAC_A, true}});
  try {
    rig.driver.resolve_to_mac(ROUTE_SLOT_SECONDARY + 1, std::nullopt);
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "route 0x0102 not found / not connected");
  }
  EXPECT_EQ(rig.route_queries(), 2u);  // exactly one forced refresh
  try {
    rig.driver.resolve_to_mac(0x12345, std::nullopt);
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "route 0x12345 not found / not connected");
  }
}

TEST(MgmtHidDriver, ForwardCarriesTheResolvedMacAndFreesSessionAndMutex) {
  DriverRig rig;
  const TunnelResult r = rig.driver.tunnel_forward_primary("blob");
  EXPECT_EQ(r, (TunnelResult{TUNNEL_OK, "k"}));
  ASSERT_EQ(rig.forwards.size(), 1u);
  EXPECT_EQ(rig.forwards[0].substr(0, 8), std::string("\x00\x01", 2) + MAC_A);
  rig.driver.tunnel_forward_by_mac(MAC_A, "blob2");
  EXPECT_EQ(rig.forwards[1].substr(0, 8), std::string("\x00\x03", 2) + MAC_A);
  EXPECT_EQ(rig.driver.client().free_sids().size(), 6u);
  // With every sid taken the forward fails after taking the mutex, and frees it.
  std::vector<std::shared_ptr<MgmtSession>> all;
  for (int i = 0; i < MAX_SESSIONS; ++i) all.push_back(rig.driver.client().open_session());
  EXPECT_THROW(rig.driver.tunnel_forward_by_mac(MAC_A, "x"), MgmtHidError);
  md::NamedMutex m(md::badge_lock_name(MAC_A), 0);
  std::thread other([&] {
    md::NamedMutexScope held(m);  // another thread finds it free
  });
  other.join();
  for (auto& s : all) s->close();
}

TEST(MgmtHidDriver, LockHeldByAnotherProcessMakesTheForwardWaitThenFail) {
  DriverRig rig;
  rig.set_routes({{1, MAC_C, true}});
  const std::string name = md::badge_lock_name(MAC_C);
  md::NamedMutex probe(name);  // creates the folders and the lock file
  ASSERT_FALSE(probe.uses_fallback());
  const std::string file = rig.pipe.lock_file(name).string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // flock and its sleep, killed together below
    ::execlp("flock", "flock", "-x", "-o", file.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the other process holds it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool held = false;
  for (int i = 0; i < 1000 && !held; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      std::this_thread::sleep_for(10ms);
    } else {
      held = errno == EWOULDBLOCK;
    }
  }
  ::close(fd);
  ASSERT_TRUE(held);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    rig.driver.tunnel_forward_by_mac(MAC_C, "x", {.lock_timeout_ms = 400});
    ADD_FAILURE();
  } catch (const platform::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout waiting for mutex: " + name);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 390ms);
  EXPECT_TRUE(rig.forwards.empty());
  ::kill(-pid, SIGKILL);  // a holder that dies frees the lock
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(rig.driver.tunnel_forward_by_mac(MAC_C, "y", {.lock_timeout_ms = 2000}).status, TUNNEL_OK);
}

TEST(MgmtHidDriver, LockFileThatWillNotOpenFallsBackOncePerName) {
  PipeDir pipe;
  // A world-writable pipe folder is refused: no machine-wide lock can be had.
  std::filesystem::create_directories(pipe.dir() / "run");
  ::chmod((pipe.dir() / "run").c_str(), 0777);
  core::logging::ScopedCapture cap(md::LOGGER_NAME);
  const std::string name = md::badge_lock_name(MAC_B);
  md::NamedMutex a(name, 150);
  md::NamedMutex b(name, 150);
  EXPECT_TRUE(a.uses_fallback());
  EXPECT_TRUE(b.uses_fallback());
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("NamedMutex(" + name + ") CreateMutexW failed (WinError ", 0), 0u);
  md::NamedMutexScope held(a);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    b.acquire();  // the fallback is not re-entrant
    ADD_FAILURE();
  } catch (const platform::TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Timeout waiting for fallback mutex: " + name);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
}

// The binding follows the pipe folder: a name bound in one folder (machine-wide or
// fallen back) is bound anew to the lock file of the next.
TEST(MgmtHidDriver, ChangedPipeFolderBindsTheLockFileOfTheNewFolder) {
  const std::string name = "Global\\ZrBadgeTunnel_0000000000BB";
  {
    PipeDir refused;  // world-writable: the name falls back
    std::filesystem::create_directories(refused.dir() / "run");
    ::chmod((refused.dir() / "run").c_str(), 0777);
    core::logging::ScopedCapture cap(md::LOGGER_NAME);
    EXPECT_TRUE(md::NamedMutex(name, 100).uses_fallback());
  }
  for (int folder = 0; folder < 2; ++folder) {
    PipeDir pipe;
    const auto binding = md::NamedMutex::get_or_create(name);
    ASSERT_TRUE(binding.machine) << "folder " << folder;
    EXPECT_EQ(binding.machine->file(), pipe.lock_file(name)) << "folder " << folder;
    md::NamedMutex m(name, 100);
    EXPECT_FALSE(m.uses_fallback());
    md::NamedMutexScope held(m);
    // Held in this folder's lock file, as another process sees it.
    const int fd = ::open(pipe.lock_file(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "folder " << folder;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "folder " << folder;
    ::close(fd);
  }
}

TEST(MgmtHidDriver, MachineWideNameIsBoundOnceAndReentrantForItsThread) {
  PipeDir pipe;
  const std::string name = "Global\\ZrBadgeTunnel_0000000000AA";
  const auto first = md::NamedMutex::get_or_create(name);
  const auto second = md::NamedMutex::get_or_create(name);
  ASSERT_TRUE(first.machine);
  EXPECT_EQ(first.machine, second.machine);
  md::NamedMutex m(name, 100);
  md::NamedMutexScope outer(m);
  md::NamedMutexScope inner(m);
  std::atomic<bool> timed_out{false};
  std::thread other([&] {
    try {
      m.acquire();
      m.release();
    } catch (const platform::TimeoutError&) {
      timed_out = true;
    }
  });
  other.join();
  EXPECT_TRUE(timed_out);
}

// A badge's lock is named after the badge: once no mutex of the name exists, its
// lock file is closed, so a process that met many badges keeps none open for them.
TEST(MgmtHidDriver, TheLockFileOfANameClosesWithItsLastMutex) {
  PipeDir pipe;
  const std::string name = "Global\\ZrBadgeTunnel_0000000000CC";
  auto open_on_file = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == pipe.lock_file(name)) ++n;
    }
    return n;
  };
  {
    md::NamedMutex a(name, 100);
    md::NamedMutex b(name, 100);
    ASSERT_FALSE(a.uses_fallback());
    md::NamedMutexScope held(a);
    EXPECT_EQ(open_on_file(), 1);
  }
  EXPECT_EQ(open_on_file(), 0) << "kept after the last mutex of its name went";
  md::NamedMutex again(name, 100);
  md::NamedMutexScope held(again);
  const int fd = ::open(pipe.lock_file(name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "held machine-wide again";
  ::close(fd);
}

TEST(MgmtHidDriver, ForwardsThroughTheVirtualBridgeOnTheBus) {
  PipeDir pipe;
  auto bridge = std::make_shared<VirtualBridge>();
  auto badge = std::make_shared<VirtualBadge>(VirtualBadgeFields{.mac = MAC_A, .latency_ms = 0});
  bridge->attach_badge(badge, 1);
  MgmtHidDriver driver(std::shared_ptr<MgmtHidClient>(VirtualBridge::open_client(bridge)));
  const std::string ping = encode_tunnel_sub_request(TUNNEL_OP_PING, 77);
  const TunnelResult r = driver.tunnel_forward_primary(ping, {.call_timeout = 2.0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(parse_tunnel_sub_response(r.blob).req_id, 77);
  EXPECT_TRUE(driver.tunnel_forward_by_mac(MAC_A, ping).ok());
  driver.close();
  driver.close();
}

}  // namespace
}  // namespace talvenor::devices
