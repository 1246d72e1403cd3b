#include "platform/sessions.h"

#include <gtest/gtest.h>

namespace talvenor::platform::sessions {
namespace {

TEST(SessionsTest, LogindSessionNamesMapToNumbersBothWays) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> number;
  } cases[] = {
      {"1", 1u},          {"2147483647", 0x7FFFFFFFu}, {"c1", 0x80000001u}, {"c0", 0x80000000u},
      {"0", 0u},          {"2147483648", std::nullopt}, {"01", std::nullopt}, {"c", std::nullopt},
      {"", std::nullopt}, {"x1", std::nullopt},         {"1a", std::nullopt}, {"-1", std::nullopt},
      {"c01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_number(c.name), c.number) << c.name;
    if (c.number) {
      EXPECT_EQ(logind_session_id(*c.number), c.name);
    }
  }
  EXPECT_NE(*session_number("c1"), NO_CONSOLE_SESSION);
}

TEST(SessionsTest, LogindStatesMapToConnectStates) {
  EXPECT_EQ(connect_state_from_logind("active"), CONNECT_ACTIVE);
  EXPECT_EQ(connect_state_from_logind("online"), CONNECT_CONNECTED);
  EXPECT_EQ(connect_state_from_logind("closing"), CONNECT_DISCONNECTED);
  EXPECT_EQ(connect_state_from_logind("opening"), CONNECT_UNKNOWN);
  EXPECT_EQ(connect_state_from_logind(""), CONNECT_UNKNOWN);
}

TEST(SessionsTest, LogonTimeBecomesFiletime) {
  // 2021-01-01T00:00:00Z.
  EXPECT_EQ(filetime_from_unix_usec(1609459200000000ULL), 132539328000000000LL);
  EXPECT_EQ(filetime_from_unix_usec(1), FILETIME_UNIX_EPOCH + 10);
  EXPECT_EQ(filetime_from_unix_usec(0), 0);
  EXPECT_EQ(filetime_from_unix_usec(UINT64_MAX), 0);  // out of range: unknown, never wrapped
}

TEST(SessionsTest, SessionRecordFromLogindProperties) {
  struct Case {
    LogindSessionProperties props;
    std::string user;
    std::int32_t flags;
    std::int32_t state;
  } cases[] = {
      {{"alice", "user", "active", false, 0}, "alice", SESSION_FLAGS_UNLOCKED, CONNECT_ACTIVE},
      {{"alice", "user", "active", true, 0}, "alice", SESSION_FLAGS_LOCKED, CONNECT_ACTIVE},
      {{"alice", "user-early", "online", std::nullopt, 0}, "alice", SESSION_FLAGS_UNKNOWN, CONNECT_CONNECTED},
      {{"gdm", "greeter", "active", false, 0}, "", SESSION_FLAGS_UNLOCKED, CONNECT_ACTIVE},
      {{"alice", "lock-screen", "active", false, 0}, "", SESSION_FLAGS_UNLOCKED, CONNECT_ACTIVE},
  };
  for (const auto& c : cases) {
    SessionInfo info = session_info_from_logind(5, c.props);
    EXPECT_EQ(info.session_id, 5u);
    EXPECT_EQ(info.user_name, c.user) << c.props.session_class;
    EXPECT_EQ(info.session_flags, c.flags) << c.props.session_class;
    EXPECT_EQ(info.session_state, c.state) << c.props.state;
  }
  LogindSessionProperties timed{"alice", "user", "active", false, 1609459200000000ULL};
  EXPECT_EQ(session_info_from_logind(5, timed).logon_time, 132539328000000000LL);
}

}  // namespace
}  // namespace talvenor::platform::sessions
