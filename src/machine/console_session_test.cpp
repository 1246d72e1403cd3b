#include "machine/console_session.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/logging_fake.h"
#include "platform/sessions_fake.h"

namespace talvenor::machine {
namespace {

namespace logging = core::logging;
using platform::sessions::FakeSessionApi;
using platform::sessions::SessionInfo;
using Json = nlohmann::ordered_json;
using OptStr = std::optional<std::string>;

SessionInfo session(std::uint32_t id, std::string user, std::int32_t flags, std::int32_t state = 0,
                    std::int64_t logon = 0) {
  SessionInfo s;
  s.session_id = id;
  s.user_name = std::move(user);
  s.session_flags = flags;
  s.session_state = state;
  s.logon_time = logon;
  return s;
}

TEST(ConsoleSessionPureTest, ClassifyAndLockFields) {
  struct Case {
    const char* user;
    std::int32_t flags;
    OptStr state;
    std::optional<bool> locked;
    const char* fields;
  } cases[] = {
      {"", 0, "signed_out", true, R"({"workstation_locked":true,"console_state":"signed_out"})"},
      {"", 1, "signed_out", true, R"({"workstation_locked":true,"console_state":"signed_out"})"},
      {"", -1, "signed_out", true, R"({"workstation_locked":true,"console_state":"signed_out"})"},
      {"alice", 0, "locked", true, R"({"workstation_locked":true,"console_state":"locked"})"},
      {"alice", 1, "unlocked", false, R"({"workstation_locked":false,"console_state":"unlocked"})"},
      {"alice", -1, std::nullopt, std::nullopt, "{}"},
      {"alice", 2, std::nullopt, std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.user, c.flags), c.state) << c.user << " " << c.flags;
    EXPECT_EQ(locked_from_state(c.state), c.locked) << c.user << " " << c.flags;
    EXPECT_EQ(lock_fields(c.state).dump(), c.fields) << c.user << " " << c.flags;
  }
  EXPECT_EQ(locked_from_state(OptStr("idle")), std::nullopt);
  EXPECT_EQ(lock_fields(OptStr("idle")).dump(), "{}");
}

TEST(ConsoleSessionPureTest, ConnectStateNames) {
  struct Case {
    std::int32_t n;
    OptStr name;
  } cases[] = {{0, "active"}, {1, "connected"}, {2, "connect_query"}, {3, "shadow"}, {4, "disconnected"},
               {5, "idle"},   {6, "listen"},    {7, "reset"},         {8, "down"},   {9, "init"},
               {10, std::nullopt}, {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(connect_state_name(c.n), c.name) << c.n;
}

TEST(ConsoleSessionPureTest, DecodedRecordHasExactlyFourKeys) {
  struct Case {
    SessionInfo info;
    const char* json;
  } cases[] = {
      {session(3, "", 1, 1), R"({"session_id":3,"state":"signed_out","user_present":false,"connect_state":"connected"})"},
      {session(3, "alice", 1, 0), R"({"session_id":3,"state":"unlocked","user_present":true,"connect_state":"active"})"},
      {session(3, "alice", -1, 4), R"({"session_id":3,"state":null,"user_present":true,"connect_state":"disconnected"})"},
      {session(3, "alice", 0, 10), R"({"session_id":3,"state":"locked","user_present":true,"connect_state":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_console_state(c.info.session_id, c.info).to_json().dump(), c.json);
}

TEST(ConsoleSessionTest, NoConsoleSessionAsksNothingFurther) {
  FakeSessionApi api;
  EXPECT_EQ(console_state(api), std::nullopt);
  EXPECT_EQ(workstation_locked(api), std::nullopt);
  EXPECT_EQ(api.query_calls(), 0);
}

TEST(ConsoleSessionTest, ConsoleRecordAndLockState) {
  FakeSessionApi api;
  api.set_console_session(2);
  struct Case {
    SessionInfo info;
    OptStr state;
    std::optional<bool> locked;
  } cases[] = {
      {session(2, "", 0), "signed_out", true},
      {session(2, "alice", 0), "locked", true},
      {session(2, "alice", 1), "unlocked", false},
      {session(2, "alice", -1), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    api.set_session(c.info);
    std::optional<ConsoleState> s = console_state(api);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->session_id, 2u);
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->user_present, !c.info.user_name.empty());
    EXPECT_EQ(workstation_locked(api), c.locked);
  }
}

TEST(ConsoleSessionTest, FailedQueryLogsOneDebugLineAndGivesNone) {
  FakeSessionApi api;
  api.set_console_session(7);
  api.fail_query(7, EIO);
  logging::ScopedCapture cap("talvenor_durer.console_session");
  EXPECT_EQ(console_state(api), std::nullopt);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, logging::DEBUG);
  EXPECT_EQ(cap.records()[0].message, "WTSSessionInfoEx(7) failed: 5");
}

TEST(ConsoleSessionTest, UnreachableOrBrokenLayerNeverThrows) {
  FakeSessionApi api;
  api.set_unreachable(true);
  logging::ScopedCapture cap("talvenor_durer.console_session");
  EXPECT_EQ(console_state(api), std::nullopt);
  EXPECT_EQ(workstation_locked(api), std::nullopt);
  ASSERT_GE(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "console_state failed");
  EXPECT_EQ(cap.records()[0].level, logging::DEBUG);
  EXPECT_NE(cap.records()[0].exc_text.find("unreachable"), std::string::npos);

  cap.clear();
  api.set_unreachable(false);
  api.set_console_session(4);
  api.throw_on_query(4);
  EXPECT_EQ(console_state(api), std::nullopt);
  EXPECT_EQ(session_logon_time(api, 4), std::nullopt);
  ASSERT_EQ(cap.records().size(), 2u);
  EXPECT_EQ(cap.records()[1].message, "session_logon_time failed");
}

TEST(ConsoleSessionTest, LogonTimeOnlyForSignedInSessionsAndUnconverted) {
  FakeSessionApi api;
  api.set_session(session(1, "alice", 1, 0, 133500000000000000LL));
  api.set_session(session(2, "", 1, 0, 133500000000000000LL));
  api.set_session(session(3, "bob", 1, 0, 0));
  EXPECT_EQ(session_logon_time(api, 1), 133500000000000000LL);
  EXPECT_EQ(session_logon_time(api, 2), std::nullopt);
  EXPECT_EQ(session_logon_time(api, 3), std::nullopt);
  EXPECT_EQ(session_logon_time(api, 9), std::nullopt);  // unknown session: failed query
}

}  // namespace
}  // namespace talvenor::machine
