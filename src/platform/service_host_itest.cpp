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
#include "tests/fixtures/systemd_unit_mock.h"

extern char** environ;

namespace talvenor::platform {
namespace {

const std::string kSystemdScript = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";

const std::string kAgentUnit(AGENT_SERVICE_UNIT);

class ServiceUnitBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!testing::SystemdUnitMock::available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<testing::LogindPeer>();
  }
  std::unique_ptr<testing::LogindPeer> bus_;
};

TEST_F(ServiceUnitBusTest, StatesAgeAndMaskComeFromTheManager) {
  testing::SystemdUnitMock systemd(kSystemdScript);
  // A child that started just now stands in for the service's main process.
  pid_t child = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  systemd.unit(kAgentUnit, "loaded", "active", "enabled", child);
  ServiceUnitStatus st = query_service_unit();
  EXPECT_EQ(st.scm_state, UNIT_STATE_RUNNING);
  EXPECT_EQ(st.main_pid, static_cast<std::uint32_t>(child));
  EXPECT_GE(st.process_age_s, 0);
  EXPECT_LE(st.process_age_s, 5);
  EXPECT_FALSE(st.disabled);

  for (auto [active, state] : {std::pair{"activating", UNIT_STATE_START_PENDING},
                               std::pair{"deactivating", UNIT_STATE_STOP_PENDING},
                               std::pair{"failed", UNIT_STATE_STOPPED}, std::pair{"reloading", UNIT_STATE_OTHER}}) {
    systemd.unit(kAgentUnit, "loaded", active, "enabled", 0);
    EXPECT_EQ(query_service_unit().scm_state, state) << active;
  }

  systemd.unit(kAgentUnit, "masked", "inactive", "masked", 0);
  st = query_service_unit();
  EXPECT_EQ(st, (ServiceUnitStatus{UNIT_STATE_STOPPED, -1, true, 0}));

  // A main process that has gone: running, age unknown.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  systemd.unit(kAgentUnit, "loaded", "active", "enabled", child);
  st = query_service_unit();
  EXPECT_EQ(st.scm_state, UNIT_STATE_RUNNING);
  EXPECT_EQ(st.process_age_s, -1);
}

TEST_F(ServiceUnitBusTest, MissingUnitIsNotInstalledEitherWay) {
  testing::SystemdUnitMock systemd(kSystemdScript);
  // LoadUnit's error for a name it does not know.
  EXPECT_EQ(query_service_unit(), (ServiceUnitStatus{UNIT_STATE_NOT_INSTALLED, -1, false, 0}));
  // systemd's own answer: a unit object whose load state is not-found.
  systemd.unit(kAgentUnit, "not-found", "inactive", "-", 0);
  EXPECT_EQ(query_service_unit().scm_state, UNIT_STATE_NOT_INSTALLED);
  systemd.command("remove TalvenorDurerService.service");
  EXPECT_EQ(query_service_unit().scm_state, UNIT_STATE_NOT_INSTALLED);
}

TEST_F(ServiceUnitBusTest, BusWithoutAManagerGivesTheInitialValues) {
  EXPECT_EQ(query_service_unit(), ServiceUnitStatus{});
}

TEST_F(ServiceUnitBusTest, UnitPropertiesCarryTheManagersThreeStates) {
  testing::SystemdUnitMock systemd(kSystemdScript);
  systemd.command("unit pcscd.socket loaded active enabled 0");
  UnitProperties props = query_unit_properties("pcscd.socket");
  EXPECT_EQ(props.load_state, "loaded");
  EXPECT_EQ(props.active_state, "active");
  EXPECT_EQ(props.unit_file_state, "enabled");
  EXPECT_EQ(props.main_pid, 0u);

  systemd.command("unit pcscd.socket masked inactive masked 0");
  props = query_unit_properties("pcscd.socket");
  EXPECT_EQ(props.load_state, "masked");
  EXPECT_EQ(props.active_state, "inactive");
  EXPECT_EQ(props.unit_file_state, "masked");

  // A unit without a unit file state.
  systemd.command("unit run-x.service loaded activating - 0");
  props = query_unit_properties("run-x.service");
  EXPECT_EQ(props.active_state, "activating");
  EXPECT_EQ(props.unit_file_state, "");

  // A name the manager does not know.
  props = query_unit_properties("CertPropSvc.service");
  EXPECT_EQ(props.load_state, "not-found");
  EXPECT_EQ(props.active_state, "");
  EXPECT_EQ(props.unit_file_state, "");
}

TEST_F(ServiceUnitBusTest, UnitPropertiesThrowWhenNoManagerAnswers) {
  try {
    query_unit_properties("pcscd.socket");
    ADD_FAILURE() << "no error";
  } catch (const ServiceManagerError& e) {
    EXPECT_NE(std::string(e.what()).find("pcscd.socket"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace talvenor::platform
