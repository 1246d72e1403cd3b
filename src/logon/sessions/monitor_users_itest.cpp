// Session queries and the user session monitor against a logind served on a
// private D-Bus daemon of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock_fake.h"
#include "logon/sessions/monitor_users.h"
#include "logon/sessions/monitor_users_async.h"
#include "tests/fixtures/logind_peer.h"

namespace talvenor::logon {
namespace {

using talvenor::testing::LogindPeer;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class MonitorUsersLogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    logind_ = std::make_unique<LogindPeer>();
  }
  static monitor_users::Sources sources() {
    monitor_users::Sources s;
    s.computer_name = [] { return std::string("PC1"); };
    return s;
  }
  std::unique_ptr<LogindPeer> logind_;
};

TEST_F(MonitorUsersLogindTest, ListSessionsReadsEveryUserSessionWithItsLogonData) {
  logind_->add_session("2", "root", "user", "active", false, 1609459200000000ULL);
  logind_->describe("2", 0, "x11", "gdm-password", false);
  logind_->add_session("5", "root", "user", "online", false, 0);
  logind_->describe("5", 0, "tty", "sshd", true);
  logind_->add_session("c1", "gdm", "greeter", "online", false, 0);
  logind_->describe("c1", 120, "wayland", "gdm-launch-environment", false);
  logind_->add_session("odd-name", "root", "user", "active", false, 0);
  logind_->serve();

  const Json map = monitor_users::ListSessions(sources());
  std::vector<std::string> keys;
  for (auto& [k, v] : map.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "5"}));
  const Json& local = map["2"];
  EXPECT_EQ(local["UserName"], "root");
  EXPECT_EQ(local["LogonDomain"], "PC1");
  EXPECT_EQ(local["Sid"], "S-1-22-1-0");
  EXPECT_EQ(local["LogonId"], "0x2");
  EXPECT_EQ(local["LogonType"], 2);
  EXPECT_EQ(local["AuthenticationPackage"], "gdm-password");
  EXPECT_EQ(local["IsActive"], true);
  EXPECT_EQ(local["LogonTime"], std::to_string(platform::sessions::filetime_from_unix_usec(1609459200000000ULL)));
  EXPECT_EQ(map["5"]["LogonType"], 10);
  EXPECT_EQ(map["5"]["IsActive"], false);
  EXPECT_TRUE(map["5"]["LogonTime"].is_null());
}

TEST_F(MonitorUsersLogindTest, PropertiesOfTheWrongTypeLeaveTheirFieldsAtDefault) {
  logind_->add_session("3", "root", "user", "active", false, 1609459200000000ULL);
  logind_->describe("3", 0, "x11", "sshd", true);
  logind_->serve_odd_types("3");
  logind_->add_session("4", "root", "user", "online", false, 0);
  logind_->describe("4", 0, "tty", "login", false);
  logind_->serve();

  const platform::sessions::SessionListing listing = platform::sessions::system_sessions().list_sessions();
  ASSERT_TRUE(listing.ok()) << listing.error;
  ASSERT_EQ(listing.sessions.size(), 2u);
  const auto& odd = listing.sessions[0];
  EXPECT_EQ(odd.id, "3");
  EXPECT_EQ(odd.error, 0);
  EXPECT_EQ(odd.service, "sshd");  // the well-typed ones still read
  EXPECT_EQ(odd.state, "active");
  EXPECT_EQ(odd.type, "");
  EXPECT_FALSE(odd.remote);
  EXPECT_FALSE(odd.locked_hint.has_value());
  EXPECT_EQ(odd.timestamp_usec, 0u);
  EXPECT_EQ(listing.sessions[1].service, "login");

  const Json map = monitor_users::ListSessions(sources());
  EXPECT_EQ(map["3"]["LogonType"], 2);
  EXPECT_TRUE(map["3"]["LogonTime"].is_null());
  EXPECT_TRUE(map.contains("4"));
}

TEST_F(MonitorUsersLogindTest, MonitorReportsLogonLockConsoleSwitchAndLogoffThenStopsQuickly) {
  logind_->add_session("2", "root", "user", "active", false, 1609459200000000ULL);
  logind_->describe("2", 0, "x11", "gdm-password", false);
  logind_->set_active("2");
  logind_->serve();

  std::mutex mu;
  std::vector<std::pair<Json, Json>> reports;
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  monitor_users_async::UserMonitor::Deps deps;
  deps.sources = sources();
  deps.sleeper = &sleeper;
  deps.print = [](const std::string&) {};
  monitor_users_async::UserMonitor monitor(
      [&](const Json& state, const Json& event) {
        std::lock_guard lk(mu);
        reports.emplace_back(state, event);
      },
      deps);
  std::thread runner([&] { monitor.run(); });
  const auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (reports.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  ASSERT_TRUE(wait_for(1));
  logind_->add_live_session("4", "root", "user", "online", false, 0);
  ASSERT_TRUE(wait_for(2));
  logind_->set_locked("2", true);
  ASSERT_TRUE(wait_for(3));
  logind_->set_active("4");
  ASSERT_TRUE(wait_for(5));
  logind_->remove_session("4");
  ASSERT_TRUE(wait_for(6));

  const auto stop_at = std::chrono::steady_clock::now();
  monitor.stop();
  runner.join();
  // The loop looks at its stop flag every 100 ms; the bound leaves room for a loaded host.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s);

  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_TRUE(reports[0].second.is_null());
  EXPECT_EQ(reports[0].first["console_state"], "unlocked");
  EXPECT_TRUE(reports[0].first["sessions"].contains("2"));

  const std::vector<std::pair<int, std::string>> want = {
      {4, "WTS_SESSION_LOGON"}, {2, "WTS_SESSION_LOCK"}, {2, "WTS_CONSOLE_DISCONNECT"},
      {4, "WTS_CONSOLE_CONNECT"}, {4, "WTS_SESSION_LOGOFF"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reports[i + 1].second["session"], want[i].first) << i;
    EXPECT_EQ(reports[i + 1].second["change"], want[i].second) << i;
  }
  EXPECT_TRUE(reports[1].first["sessions"].contains("4"));
  EXPECT_EQ(reports[2].first["workstation_locked"], true);
  EXPECT_EQ(reports[2].first["console_state"], "locked");
  EXPECT_EQ(reports[4].first["console_state"], "unlocked");  // session 4 is the console now
  EXPECT_FALSE(reports[5].first["sessions"].contains("4"));
  EXPECT_EQ(sleeper.sleeps().size(), 10u);  // the logoff waited out its retries
}

}  // namespace
}  // namespace talvenor::logon
