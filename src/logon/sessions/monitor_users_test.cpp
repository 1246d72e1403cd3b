#include "logon/sessions/monitor_users.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/logging_fake.h"
#include "platform/sessions_fake.h"

namespace talvenor::logon::monitor_users {
namespace {

namespace ps = platform::sessions;
namespace lg = core::logging;

LogonSession logon(std::uint32_t session, std::optional<std::string> sid, std::optional<std::string> user,
                   std::optional<std::uint32_t> type, std::uint64_t id) {
  LogonSession s;
  s.Session = session;
  s.Sid = std::move(sid);
  s.UserName = std::move(user);
  s.LogonType = type;
  s.LogonId = id;
  return s;
}

TEST(MonitorUsersTest, UserSidsExcludeServiceAndWindowManagerFamilies) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},          {"S-1-5-18", false},      {"S-1-5-17", false},           {"S-1-5-20", false},
      {"S-1-5-90-0-3", false}, {"S-1-5-96-0-1", false}, {"S-1-5-80-123", false},     {"S-1-5-83-1-2", false},
      {"S-1-5-21-1-2-3-1001", true}, {"S-1-22-1-1000", true}, {"S-1-5-9", true},
  };
  for (const auto& [sid, want] : cases) EXPECT_EQ(_is_user_sid(sid), want) << sid;
  EXPECT_EQ(_sid_to_string(std::nullopt), "");
}

TEST(MonitorUsersTest, ScoreRanksUserSidThenNameThenLogonType) {
  EXPECT_EQ(_score_logon_session(logon(1, std::nullopt, std::nullopt, 3, 1)), std::make_tuple(false, false, 0));
  EXPECT_EQ(_score_logon_session(logon(1, "S-1-22-1-5", "bob", 2, 1)), std::make_tuple(true, true, 3));
  EXPECT_EQ(_score_logon_session(logon(1, "S-1-22-1-5", "", 10, 1)), std::make_tuple(true, false, 2));
  EXPECT_EQ(_score_logon_session(logon(1, "S-1-5-90-0-1", "dwm", 11, 1)), std::make_tuple(false, true, 1));
  EXPECT_EQ(_score_logon_session(logon(1, "S-1-22-1-5", "x", std::nullopt, 1)), std::make_tuple(true, true, 0));
}

TEST(MonitorUsersTest, EachTerminalSessionTakesItsBestLogonOrNone) {
  struct Case {
    const char* name;
    std::vector<LogonSession> logons;
    std::optional<std::uint64_t> chosen;  // LogonId of the chosen record; none: not in the map
  } cases[] = {
      {"window manager and remote user: the user SID wins",
       {logon(1, "S-1-5-90-0-1", "DWM-1", 2, 11), logon(1, "S-1-22-1-1000", "ann", 10, 12)},
       12},
      {"interactive beats cached-interactive",
       {logon(1, "S-1-22-1-1000", "ann", 11, 21), logon(1, "S-1-22-1-1000", "ann", 2, 22)},
       22},
      {"equal scores: the first listed wins",
       {logon(1, "S-1-22-1-1000", "ann", 2, 31), logon(1, "S-1-22-1-1001", "bo", 2, 32)},
       31},
      {"network logons only: absent", {logon(1, "S-1-22-1-1000", "ann", 3, 41)}, std::nullopt},
      {"only logon-screen logons: absent",
       {logon(1, "S-1-5-90-0-1", "DWM-1", 2, 51), logon(1, "S-1-5-96-0-1", "UMFD-1", 2, 52)},
       std::nullopt},
      {"logons of another session do not count", {logon(2, "S-1-22-1-1000", "ann", 2, 61)}, std::nullopt},
      {"a user logon without a SID: absent", {logon(1, std::nullopt, "ann", 2, 71)}, std::nullopt},
      {"no logons", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json map = session_map(c.logons, {{1, WTS_ACTIVE}});
    if (!c.chosen) {
      EXPECT_TRUE(map.empty()) << c.name << ": " << map.dump();
      continue;
    }
    ASSERT_TRUE(map.contains("1")) << c.name;
    EXPECT_EQ(map["1"]["LogonId"], core::pytext::format("0x%x", *c.chosen)) << c.name;
  }
}

TEST(MonitorUsersTest, SessionRecordHasEventKeysInOrder) {
  LogonSession s = logon(3, "S-1-22-1-1000", "ann", 2, 999);
  s.LogonDomain = "PC1";
  s.LogonServer = "PC1";
  s.AuthenticationPackage = "gdm-password";
  s.LogonTime = 133000000000000000LL;
  s.Upn = "";
  s.DnsDomainName = "";
  s.UserFlags = 0;
  const Json rec = session_record({3, 4}, s);
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"UserName", "LogonDomain", "Upn", "DnsDomainName", "IsActive",
                                            "SessionState", "Sid", "LogonId", "LogonType", "AuthenticationPackage",
                                            "LogonServer", "LogonTime", "UserFlags"}));
  EXPECT_EQ(rec["LogonId"], "0x3e7");
  EXPECT_EQ(rec["IsActive"], false);
  EXPECT_EQ(rec["SessionState"], 4);
  EXPECT_EQ(rec["LogonTime"], "133000000000000000");

  LogonSession bare;
  bare.Sid = "S-1-22-1-7";
  const Json empty = session_record({3, 0}, bare);
  EXPECT_TRUE(empty["LogonId"].is_null());
  EXPECT_TRUE(empty["LogonTime"].is_null());
  EXPECT_TRUE(empty["UserName"].is_null());
  EXPECT_EQ(empty["IsActive"], true);
}

ps::LogindSessionRecord rec(std::string id, std::uint32_t uid, std::string cls, std::string state, bool remote = false,
                            std::uint64_t ts = 0) {
  ps::LogindSessionRecord r;
  r.id = std::move(id);
  r.uid = uid;
  r.session_class = std::move(cls);
  r.state = std::move(state);
  r.remote = remote;
  r.service = "sshd";
  r.timestamp_usec = ts;
  return r;
}

Sources test_sources(ps::FakeSessionApi& api) {
  Sources s;
  s.api = &api;
  s.user_name = [](std::uint32_t uid) -> std::optional<std::string> {
    if (uid == 1000) return "ann";
    return std::nullopt;  // no passwd entry
  };
  s.computer_name = [] { return std::string("PC1"); };
  return s;
}

TEST(MonitorUsersTest, LogindSessionsBecomeLogonAndTerminalSessions) {
  ps::FakeSessionApi api;
  api.put_listed(rec("2", 1000, "user", "active", false, 1'700'000'000'000'000));
  api.put_listed(rec("c1", 115, "greeter", "online"));
  api.put_listed(rec("5", 1000, "user", "online", true));
  api.put_listed(rec("6", 1000, "background", "active"));
  api.put_listed(rec("7", 4242, "user", "online"));
  api.put_listed(rec("8", 1000, "manager", "active"));
  api.put_listed(rec("tty-odd", 1000, "user", "active"));
  auto broken = rec("9", 1000, "user", "active");
  broken.error = EACCES;
  api.put_listed(broken);
  api.put_listed(rec("10", 1000, "user", "opening"));

  lg::ScopedCapture cap("talvenor_durer.monitor_users");
  const auto sources = test_sources(api);
  const auto logons = get_logon_sessions(sources);
  ASSERT_EQ(logons.size(), 7u);  // the odd name and the unreadable one drop out
  EXPECT_TRUE(cap.contains("Failed to retrieve info for Logon ID 9: Permission denied"));

  const LogonSession& user = logons[0];
  EXPECT_EQ(user.LogonId, 2u);
  EXPECT_EQ(user.UserName, "ann");
  EXPECT_EQ(user.Sid, "S-1-22-1-1000");
  EXPECT_EQ(user.LogonType, 2u);
  EXPECT_EQ(user.LogonDomain, "PC1");
  EXPECT_EQ(user.LogonServer, "PC1");
  EXPECT_EQ(user.AuthenticationPackage, "sshd");
  EXPECT_EQ(user.LogonTime, ps::filetime_from_unix_usec(1'700'000'000'000'000));
  EXPECT_EQ(user.Upn, "");
  EXPECT_EQ(user.UserFlags, 0u);
  EXPECT_EQ(logons[1].Session, 0x80000001u);
  EXPECT_EQ(logons[1].Sid, "S-1-5-90-0-2147483649");
  EXPECT_EQ(logons[1].LogonType, 2u);
  EXPECT_EQ(logons[2].LogonType, 10u);
  EXPECT_EQ(logons[3].LogonType, 4u);
  EXPECT_FALSE(logons[4].UserName.has_value());
  EXPECT_EQ(logons[5].LogonType, 5u);
  EXPECT_FALSE(logons[1].LogonTime.has_value());

  const Json map = ListSessions(sources);
  std::vector<std::string> keys;
  for (auto& [k, v] : map.items()) keys.push_back(k);
  // greeter (window-manager SID), background and manager logons and the
  // session still opening are not listed.
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "5", "7"}));
  EXPECT_EQ(map["2"]["IsActive"], true);
  EXPECT_EQ(map["5"]["IsActive"], false);
  EXPECT_EQ(map["5"]["SessionState"], ps::CONNECT_CONNECTED);
  EXPECT_TRUE(map["7"]["UserName"].is_null());
}

TEST(MonitorUsersTest, FailedListingFailsTheQueries) {
  ps::FakeSessionApi api;
  api.fail_listing(ECONNREFUSED);
  const auto sources = test_sources(api);
  EXPECT_THROW(get_logon_sessions(sources), ps::SessionApiError);
  EXPECT_THROW(ListSessions(sources), ps::SessionApiError);
  lg::ScopedCapture cap("talvenor_durer.monitor_users");
  DisconnectActiveSessions(sources);  // never fails
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"Reading sessions."});
}

TEST(MonitorUsersTest, DisconnectLogsEachActiveSessionAsNotSupported) {
  ps::FakeSessionApi api;
  api.put_listed(rec("2", 1000, "user", "active"));
  api.put_listed(rec("3", 1000, "user", "online"));
  api.put_listed(rec("4", 1000, "greeter", "active"));
  lg::ScopedCapture cap("talvenor_durer.monitor_users");
  DisconnectActiveSessions(test_sources(api));
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"Reading sessions.", "Disconnecting session ID: 2", "Error disconnecting session: 50",
                                      "Disconnecting session ID: 4", "Error disconnecting session: 50"}));
}

TEST(MonitorUsersTest, LockQueryIsNoneWithoutConsoleSession) {
  ps::FakeSessionApi api;
  const auto sources = test_sources(api);
  EXPECT_EQ(is_workstation_locked(sources), std::nullopt);
  ps::SessionInfo info;
  info.session_id = 2;
  info.user_name = "ann";
  info.session_flags = ps::SESSION_FLAGS_LOCKED;
  api.set_session(info);
  api.set_console_session(2);
  EXPECT_EQ(is_workstation_locked(sources), true);
}

}  // namespace
}  // namespace talvenor::logon::monitor_users
