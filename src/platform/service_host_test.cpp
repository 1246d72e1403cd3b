#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/service_host_fake.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::platform {
namespace {

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  // `abstract` binds "@<unique>", otherwise a path in a fresh temp folder.
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      address_ = "@talvenor-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
      std::memcpy(addr.sun_path + 1, address_.data() + 1, address_.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "notify-XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
      address_ = (dir_ / "notify.sock").string();
      std::memcpy(addr.sun_path, address_.c_str(), address_.size() + 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

  // Every datagram that has arrived so far.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  static inline std::atomic<int> counter_{0};
  int fd_ = -1;
  std::filesystem::path dir_;
  std::string address_;
};

TEST(SdNotifyMessage, MapsEachReportToItsAssignments) {
  using S = ServiceState;
  struct Case {
    ServiceStatus status;
    std::string message;
  };
  const Case cases[] = {
      {{.state = S::Running, .wait_hint_ms = 0, .ready = true}, "READY=1\nSTATUS=Running"},
      {{.state = S::Running}, "STATUS=Running (awaiting thread check)"},
      {{.state = S::StartPending}, "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=5000000"},
      {{.state = S::StopPending, .wait_hint_ms = 90000}, "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=90000000"},
      {{.state = S::StopPending, .wait_hint_ms = 0}, "STOPPING=1\nSTATUS=Stop pending"},
      {{.state = S::Stopped, .win32_exit_code = 1066, .service_exit_code = 1460},
       "STATUS=Stopped (win32_exit_code=1066, service_exit_code=1460)"},
      {{.state = S::Stopped, .wait_hint_ms = 0}, "STATUS=Stopped (win32_exit_code=0, service_exit_code=0)"},
      {{.state = static_cast<S>(7)}, "STATUS=Service state 7"},
      // The largest hint does not overflow.
      {{.state = S::StartPending, .wait_hint_ms = 0xFFFFFFFFu}, "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=4294967295000"},
  };
  for (const auto& c : cases) EXPECT_EQ(sd_notify_message(c.status), c.message);
}

TEST(ServiceStatusReporter, CheckPointRisesOnPendingReportsAndResetsOtherwise) {
  auto sink = std::make_shared<RecordingStatusSink>();
  ServiceStatusReporter reporter(sink);
  // A whole run: framework RUNNING, START_PENDING, supervisor RUNNING, two
  // stop reports, STOPPED; then a pending report after the reset.
  reporter.report(ServiceState::Running);
  reporter.report(ServiceState::StartPending);
  reporter.report(ServiceState::Running, 5000, 0, 0, /*ready=*/true);
  reporter.report(ServiceState::StopPending, 90000);
  reporter.report(ServiceState::StopPending);
  reporter.report(ServiceState::Stopped, 5000, ERROR_SERVICE_SPECIFIC_ERROR, ERROR_TIMEOUT);
  reporter.report(ServiceState::StopPending);

  const auto reports = sink->reports();
  ASSERT_EQ(reports.size(), 7u);
  const std::uint32_t check_points[] = {0, 1, 0, 1, 2, 0, 1};
  const std::uint32_t controls[] = {1, 0, 1, 1, 1, 1, 1};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].check_point, check_points[i]) << i;
    EXPECT_EQ(reports[i].controls_accepted, controls[i]) << i;
  }
  EXPECT_FALSE(reports[0].ready);
  EXPECT_TRUE(reports[2].ready);
  EXPECT_EQ(reports[3].wait_hint_ms, 90000u);
  EXPECT_EQ(reports[5].win32_exit_code, 1066u);
  EXPECT_EQ(reports[5].service_exit_code, 1460u);
}

TEST(ServiceStatusReporter, ReadyIsOnlyEverSetOnRunning) {
  auto sink = std::make_shared<RecordingStatusSink>();
  ServiceStatusReporter reporter(sink);
  EXPECT_FALSE(reporter.report(ServiceState::StartPending, 5000, 0, 0, true).ready);
  EXPECT_FALSE(reporter.report(ServiceState::Stopped, 5000, 0, 0, true).ready);
}

TEST(ServiceStatusReporter, ConcurrentReportsKeepCheckPointsInSendOrder) {
  auto sink = std::make_shared<RecordingStatusSink>();
  ServiceStatusReporter reporter(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) reporter.report(ServiceState::StopPending);
    });
  }
  for (auto& t : threads) t.join();
  const auto reports = sink->reports();
  ASSERT_EQ(reports.size(), 200u);
  for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].check_point, i + 1);
}

TEST(ServiceStatusReporter, StopControlCallsTheCurrentHandler) {
  ServiceStatusReporter reporter(std::make_shared<RecordingStatusSink>());
  reporter.control_stop();  // no handler yet: nothing happens
  int calls = 0;
  reporter.set_stop_handler([&] { ++calls; });
  reporter.control_stop();
  reporter.control_stop();
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(ServiceStatusReporter(nullptr), std::invalid_argument);
}

TEST(SdNotifier, SendsExactDatagramsToPathAndAbstractSockets) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifySocket socket(abstract);
    auto sink = std::make_shared<SdNotifySink>(SdNotifier(socket.address()));
    ServiceStatusReporter reporter(sink);
    reporter.report(ServiceState::Running);
    reporter.report(ServiceState::StartPending);
    reporter.report(ServiceState::Running, 5000, 0, 0, true);
    reporter.report(ServiceState::StopPending, 90000);
    reporter.report(ServiceState::Stopped, 0, ERROR_SERVICE_SPECIFIC_ERROR, ERROR_TIMEOUT);
    EXPECT_EQ(socket.received(), (std::vector<std::string>{
                                     "STATUS=Running (awaiting thread check)",
                                     "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=5000000",
                                     "READY=1\nSTATUS=Running",
                                     "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=90000000",
                                     "STATUS=Stopped (win32_exit_code=1066, service_exit_code=1460)",
                                 }));
  }
}

TEST(SdNotifier, EnvironmentAndAddressChecks) {
  const char* saved = std::getenv("NOTIFY_SOCKET");
  const std::string saved_value = saved ? saved : "";
  NotifySocket socket(false);
  ::setenv("NOTIFY_SOCKET", socket.address().c_str(), 1);
  auto notifier = SdNotifier::from_environment();
  ASSERT_TRUE(notifier.has_value());
  EXPECT_TRUE(notifier->notify("STATUS=x"));
  EXPECT_EQ(socket.received(), std::vector<std::string>{"STATUS=x"});

  for (const char* bad : {"", "relative/path", "@", "vsock:2:1234"}) {
    ::setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_FALSE(SdNotifier::from_environment().has_value()) << bad;
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(SdNotifier::from_environment().has_value());
  if (saved) ::setenv("NOTIFY_SOCKET", saved_value.c_str(), 1);

  EXPECT_THROW(SdNotifier("/" + std::string(sizeof(sockaddr_un::sun_path), 'a')), std::invalid_argument);
  EXPECT_NO_THROW(SdNotifier("@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'a')));
  // Nobody listening: the send fails, the sink swallows it.
  SdNotifier nobody("/nonexistent/notify.sock");
  EXPECT_FALSE(nobody.notify("READY=1"));
  SdNotifySink sink{SdNotifier("/nonexistent/notify.sock")};
  EXPECT_NO_THROW(sink.send(ServiceStatus{.state = ServiceState::Running, .ready = true}));
  SdNotifySink silent{std::nullopt};
  EXPECT_NO_THROW(silent.send(ServiceStatus{}));
}


TEST(ServiceUnitQuery, LoadAndActiveStatesMapToServiceStates) {
  struct Case {
    const char* load;
    const char* active;
    int state;
  } cases[] = {
      {"not-found", "inactive", UNIT_STATE_NOT_INSTALLED}, {"loaded", "inactive", UNIT_STATE_STOPPED},
      {"loaded", "failed", UNIT_STATE_STOPPED},            {"loaded", "activating", UNIT_STATE_START_PENDING},
      {"loaded", "deactivating", UNIT_STATE_STOP_PENDING}, {"loaded", "active", UNIT_STATE_RUNNING},
      {"loaded", "reloading", UNIT_STATE_OTHER},           {"loaded", "maintenance", UNIT_STATE_OTHER},
      {"masked", "inactive", UNIT_STATE_STOPPED},          {"loaded", "", UNIT_STATE_OTHER},
  };
  for (const Case& c : cases) EXPECT_EQ(unit_scm_state(c.load, c.active), c.state) << c.load << "/" << c.active;
}

TEST(ServiceUnitQuery, AgeComesFromTheMainProcessOnlyWhileRunning) {
  auto started_at_1000 = [](int pid) -> std::optional<double> {
    if (pid == 42) return 1000.25;
    return std::nullopt;
  };
  UnitProperties running{"loaded", "active", "enabled", 42};
  ServiceUnitStatus st = unit_status_from_properties(running, started_at_1000, 1130.9);
  EXPECT_EQ(st, (ServiceUnitStatus{UNIT_STATE_RUNNING, 130, false, 42}));
  // A start time after now (clock step) gives 0, never a negative age.
  EXPECT_EQ(unit_status_from_properties(running, started_at_1000, 900.0).process_age_s, 0);
  // The process cannot be examined: -1.
  running.main_pid = 43;
  EXPECT_EQ(unit_status_from_properties(running, started_at_1000, 1130.9).process_age_s, -1);
  // Not running, or no MainPID: no age.
  EXPECT_EQ(unit_status_from_properties({"loaded", "activating", "", 42}, started_at_1000, 1130.9).process_age_s, -1);
  EXPECT_EQ(unit_status_from_properties({"loaded", "active", "", 0}, started_at_1000, 1130.9).process_age_s, -1);
}

TEST(ServiceUnitQuery, MaskedIsDisabledAndAMissingUnitHasNothingElse) {
  auto none = [](int) -> std::optional<double> { return std::nullopt; };
  EXPECT_TRUE(unit_status_from_properties({"loaded", "inactive", "masked", 0}, none, 0).disabled);
  EXPECT_TRUE(unit_status_from_properties({"loaded", "inactive", "masked-runtime", 0}, none, 0).disabled);
  EXPECT_TRUE(unit_status_from_properties({"masked", "inactive", "", 0}, none, 0).disabled);
  EXPECT_FALSE(unit_status_from_properties({"loaded", "inactive", "disabled", 0}, none, 0).disabled);
  EXPECT_EQ(unit_status_from_properties({"not-found", "inactive", "masked", 7}, none, 0),
            (ServiceUnitStatus{UNIT_STATE_NOT_INSTALLED, -1, false, 0}));
}

TEST(ServiceUnitQuery, NoBusGivesTheInitialValues) {
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenor-no-bus");
  EXPECT_EQ(query_service_unit(), ServiceUnitStatus{});
}

TEST(ServiceUnitQuery, NoBusMakesTheUnitPropertiesThrow) {
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/talvenor-no-bus");
  EXPECT_THROW(query_unit_properties("pcscd.socket"), ServiceManagerError);
}

}  // namespace
}  // namespace talvenor::platform
