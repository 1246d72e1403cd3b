// The unit query against python-dbusmock's systemd template, served on a
// private dbus-daemon (started by the logind fixture, which points
// DBUS_SYSTEM_BUS_ADDRESS at it; logind itself is not served here).
#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/fixtures/logind_peer.h"

extern char** environ;

namespace talvenor::platform {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

bool dbusmock_available() {
  return ::access(kPython, X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0;
}

// The mock manager: a python child fed commands on its standard input.
class SystemdMock {
 public:
  SystemdMock() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";
    const char* argv[] = {kPython, script.c_str(), nullptr};
    int rc = ::posix_spawn(&pid_, kPython, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    if (rc != 0) pid_ = -1;
    if (rc != 0 || line() != "ready") throw std::runtime_error("the systemd mock did not start");
  }
  ~SystemdMock() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void command(const std::string& text) {
    std::fputs((text + "\n").c_str(), to_);
    std::fflush(to_);
    std::string reply = line();
    if (reply != "ok") throw std::runtime_error("systemd mock: " + reply);
  }
  void unit(const std::string& load, const std::string& active, const std::string& file_state, long pid) {
    command("unit TalvenorDurerService.service " + load + " " + active + " " + file_state + " " + std::to_string(pid));
  }

 private:
  std::string line() {
    std::string s;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') s += static_cast<char>(c);
    return s;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class ServiceUnitBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!dbusmock_available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<testing::LogindPeer>();
  }
  std::unique_ptr<testing::LogindPeer> bus_;
};

TEST_F(ServiceUnitBusTest, StatesAgeAndMaskComeFromTheManager) {
  SystemdMock systemd;
  // A child that started just now stands in for the service's main process.
  pid_t child = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  systemd.unit("loaded", "active", "enabled", child);
  ServiceUnitStatus st = query_service_unit();
  EXPECT_EQ(st.scm_state, UNIT_STATE_RUNNING);
  EXPECT_EQ(st.main_pid, static_cast<std::uint32_t>(child));
  EXPECT_GE(st.process_age_s, 0);
  EXPECT_LE(st.process_age_s, 5);
  EXPECT_FALSE(st.disabled);

  for (auto [active, state] : {std::pair{"activating", UNIT_STATE_START_PENDING},
                               std::pair{"deactivating", UNIT_STATE_STOP_PENDING},
                               std::pair{"failed", UNIT_STATE_STOPPED}, std::pair{"reloading", UNIT_STATE_OTHER}}) {
    systemd.unit("loaded", active, "enabled", 0);
    EXPECT_EQ(query_service_unit().scm_state, state) << active;
  }

  systemd.unit("masked", "inactive", "masked", 0);
  st = query_service_unit();
  EXPECT_EQ(st, (ServiceUnitStatus{UNIT_STATE_STOPPED, -1, true, 0}));

  // A main process that has gone: running, age unknown.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  systemd.unit("loaded", "active", "enabled", child);
  st = query_service_unit();
  EXPECT_EQ(st.scm_state, UNIT_STATE_RUNNING);
  EXPECT_EQ(st.process_age_s, -1);
}

TEST_F(ServiceUnitBusTest, MissingUnitIsNotInstalledEitherWay) {
  SystemdMock systemd;
  // LoadUnit's error for a name it does not know.
  EXPECT_EQ(query_service_unit(), (ServiceUnitStatus{UNIT_STATE_NOT_INSTALLED, -1, false, 0}));
  // systemd's own answer: a unit object whose load state is not-found.
  systemd.unit("not-found", "inactive", "-", 0);
  EXPECT_EQ(query_service_unit().scm_state, UNIT_STATE_NOT_INSTALLED);
  systemd.command("remove TalvenorDurerService.service");
  EXPECT_EQ(query_service_unit().scm_state, UNIT_STATE_NOT_INSTALLED);
}

TEST_F(ServiceUnitBusTest, BusWithoutAManagerGivesTheInitialValues) {
  EXPECT_EQ(query_service_unit(), ServiceUnitStatus{});
}

}  // namespace
}  // namespace talvenor::platform
