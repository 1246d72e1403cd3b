#include "badge/link/badgelink_sessions.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/agent/paired_plugin.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bl = talvenor::badgelink;
using bl::durer_pairing::PairingResult;

const Bytes KEY = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};  // already the smaller order

LivePtr make_live(State& st, Bytes session_id = {1, 2, 3, 4, 5, 6, 7, 8, 9}) {
  auto result = std::make_shared<PairingResult>();
  result->session_id = std::move(session_id);
  return std::make_shared<LiveSession>(AgentSession(result), nullptr, Bytes{}, std::nullopt, std::nullopt, KEY,
                                       st.mono());
}

struct SessionsTest : ::testing::Test {
  core::FakeClock clock;
  State st{StateOptions{.clock = &clock,
                        .current = [] { return std::shared_ptr<bl::durer_plugin::DurerPlugin>(); },
                        .plugin_for = [](const MacArg&) { return std::shared_ptr<bl::paired_plugin::PairedPlugin>(); },
                        .latest_bridge = [] { return std::shared_ptr<BridgeServiceTransport>(); }}};
  core::logging::ScopedCapture logs{LOGGER_NAME};
};

TEST_F(SessionsTest, EveryAddressFormReachesOneEntry) {
  LivePtr live = make_live(st);
  st._put(std::string("66:55:44:33:22:11"), live);
  for (const MacArg& form : {MacArg(std::string("665544332211")), MacArg(std::string("66-55-44-33-22-11")),
                             MacArg(Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), MacArg(KEY)}) {
    EXPECT_EQ(st.get(form), live);
  }
  for (const MacArg& bad : {MacArg(std::string("not a mac")), MacArg(std::monostate{}), MacArg(Bytes{1, 2, 3}),
                            MacArg(std::string("112233445577"))}) {
    EXPECT_EQ(st.get(bad), nullptr);
  }
  EXPECT_THROW(st._put(std::string("zz"), live), std::invalid_argument);
  EXPECT_EQ(st._live.size(), 1u);
}

TEST_F(SessionsTest, PutReplacesAndOldRecordStaysUsable) {
  LivePtr first = make_live(st, {7});
  LivePtr second = make_live(st, {8});
  st._put(KEY, first);
  st._put(KEY, second);
  EXPECT_EQ(st.get(KEY), second);
  EXPECT_EQ(first->session_prefix(), Bytes{7});
  EXPECT_EQ(logs.handler().size(), 0u);
}

TEST_F(SessionsTest, ForgetLogsOnlyWhatItDrops) {
  st.forget(KEY, "gone");  // nothing to drop
  st.forget(std::string("bad"));
  EXPECT_EQ(logs.handler().size(), 0u);

  LivePtr older = make_live(st);
  LivePtr newer = make_live(st);
  st._put(KEY, newer);
  st.forget(KEY, "lost", older);  // a newer record stays
  EXPECT_EQ(st.get(KEY), newer);
  EXPECT_EQ(logs.handler().size(), 0u);

  st.forget(KEY, "", newer);
  EXPECT_EQ(st.get(KEY), nullptr);
  st._put(KEY, older);
  st.forget(std::string("66:55:44:33:22:11"), "badge left");
  const auto msgs = logs.handler().messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "badgelink: session with 112233445566 dropped");
  EXPECT_EQ(msgs[1], "badgelink: session with 112233445566 dropped (badge left)");
}

TEST_F(SessionsTest, ForgetAllClearsBookkeepingAndKeepsRefusals) {
  {
    std::lock_guard lock(st._lock);
    st._arrivals_failed[KEY] = 1;
    st._usb_tried[KEY] = 1;
    st._clock_reported[KEY] = {ClockFinding{"session", 1, Json()}, 1};
    st._clock_fixed[KEY] = 1;
    st._refused[KEY] = "retired";
    st._arrivals_busy.insert(KEY);
  }
  st.forget_all("stop");
  EXPECT_EQ(logs.handler().size(), 0u);  // no session: no line
  EXPECT_TRUE(st._arrivals_failed.empty());
  EXPECT_TRUE(st._usb_tried.empty());
  EXPECT_TRUE(st._clock_reported.empty());
  EXPECT_TRUE(st._clock_fixed.empty());
  EXPECT_EQ(st._refused.at(KEY), "retired");
  EXPECT_EQ(st._arrivals_busy.count(KEY), 1u);

  st._put(KEY, make_live(st));
  st._put(Bytes{1, 1, 1, 1, 1, 2}, make_live(st));
  st.forget_all("service stop");
  EXPECT_TRUE(st._live.empty());
  EXPECT_EQ(logs.handler().messages(), std::vector<std::string>{"badgelink: 2 session(s) dropped (service stop)"});
}

TEST_F(SessionsTest, SessionPrefix) {
  struct Case {
    std::optional<Bytes> id;
    std::optional<Bytes> want;
  };
  Bytes twenty(20);
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {{Bytes{}, std::nullopt},
                        {Bytes{9, 8, 7}, Bytes{9, 8, 7}},
                        {twenty, Bytes(twenty.begin(), twenty.begin() + 8)}};
  for (const Case& c : cases) {
    EXPECT_EQ(make_live(st, *c.id)->session_prefix(), c.want);
  }
  LiveSession none(AgentSession(std::shared_ptr<bl::durer_session::DurerSession>()), nullptr, {}, {}, {}, KEY, 0);
  EXPECT_EQ(none.session_prefix(), std::nullopt);
}

TEST_F(SessionsTest, LeftIsBoundedBothWays) {
  const double now = st.mono();
  EXPECT_DOUBLE_EQ(st._left(now - 10, 1.0), 0.05);
  EXPECT_DOUBLE_EQ(st._left(now + 100, 1.5), 1.5);
  EXPECT_DOUBLE_EQ(st._left(now + 100, 0.01), 0.05);
  EXPECT_DOUBLE_EQ(st._left(now + 0.5, 2.0), 0.5);
  clock.advance(std::chrono::milliseconds(400));
  EXPECT_NEAR(st._left(now + 0.5, 2.0), 0.1, 1e-9);
}

TEST(SessionsFailures, ReasonAndLostTables) {
  namespace bt = badgelink_transport;
  struct Case {
    std::exception_ptr exc;
    std::string reason;
    bool lost_class;
    bool lost;
  };
  const Case cases[] = {
      {std::make_exception_ptr(bt::BadgeBusy()), "BadgeBusy", true, false},
      {std::make_exception_ptr(bt::BadgeNotCapable("no link")), "BadgeNotCapable: no link", true, true},
      {std::make_exception_ptr(bt::BridgeNotCapable()), "BridgeNotCapable", true, true},
      {std::make_exception_ptr(bl::ReplayError("old counter")), "ReplayError: old counter", true, true},
      {std::make_exception_ptr(bl::TranscriptMismatch()), "TranscriptMismatch", true, true},
      {std::make_exception_ptr(bl::NotEnrolled("x")), "NotEnrolled: x", true, true},
      {std::make_exception_ptr(bl::WireFormatError()), "WireFormatError", true, true},
      {std::make_exception_ptr(bl::CredentialError("bad")), "CredentialError: bad", false, false},
      {std::make_exception_ptr(bl::durer_plugin::BadgeRetired()), "BadgeRetired: the organisation retired this badge",
       false, false},
      {std::make_exception_ptr(bl::UnsupportedSuite()), "UnsupportedSuite", false, false},
      {std::make_exception_ptr(bl::BadgeLinkError()), "BadgeLinkError", false, false},
      {std::make_exception_ptr(NotBadgelink("no badge link")), "NotBadgelink: no badge link", false, false},
      {std::make_exception_ptr(std::runtime_error("")), "runtime_error", false, false},
      {std::make_exception_ptr(std::runtime_error("runtime_error")), "runtime_error", false, false},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.exc);
    } catch (const std::exception& e) {
      EXPECT_EQ(_reason(e), c.reason);
      EXPECT_EQ(session_lost_class(e), c.lost_class) << c.reason;
      EXPECT_EQ(_session_lost(e), c.lost) << c.reason;
    }
  }
  EXPECT_TRUE(dynamic_cast<const HandoffSkipped*>(&static_cast<const std::exception&>(NotBadgelink("x"))));
}

TEST_F(SessionsTest, BadgeLockIsOnePerKeyUnderRace) {
  for (int round = 0; round < 50; ++round) {
    const Bytes key{1, 2, 3, 4, 5, static_cast<std::uint8_t>(round)};
    std::shared_ptr<std::timed_mutex> a, b;
    std::barrier start(2);
    std::thread t1([&] {
      start.arrive_and_wait();
      a = st._badge_lock(key);
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      b = st._badge_lock(key);
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(st._badge_lock(key), a);
  }
  EXPECT_NE(st._badge_lock(KEY), st._badge_lock(Bytes{9, 9, 9, 9, 9, 9}));
}

TEST(SessionsPlugin, MachinePluginWinsPairingFailureIsNone) {
  auto machine = bl::durer_plugin::DurerPlugin::create(std::make_shared<bl::InMemoryKeyStore>());
  int asked = 0;
  core::FakeClock clock;
  std::shared_ptr<bl::durer_plugin::DurerPlugin> current = machine;
  State st(StateOptions{.clock = &clock,
                        .current = [&] { return current; },
                        .plugin_for = [&](const MacArg&) -> std::shared_ptr<bl::paired_plugin::PairedPlugin> {
                          ++asked;
                          throw std::runtime_error("pairing store unavailable");
                        },
                        .latest_bridge = {}});
  Plugin p = st._plugin_for(KEY);
  EXPECT_EQ(p.machine, machine);
  EXPECT_EQ(asked, 0);

  current = nullptr;
  core::logging::ScopedCapture logs(LOGGER_NAME);
  p = st._plugin_for(KEY);
  EXPECT_FALSE(p);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(logs.handler().contains("badgelink: no pairing plugin"));
  EXPECT_TRUE(logs.handler().contains("pairing store unavailable"));

  State failing(StateOptions{.clock = &clock,
                             .current = []() -> std::shared_ptr<bl::durer_plugin::DurerPlugin> {
                               throw std::runtime_error("console client down");
                             },
                             .plugin_for = {},
                             .latest_bridge = {}});
  EXPECT_THROW(failing._plugin_for(KEY), std::runtime_error);
}

TEST_F(SessionsTest, RelayTransportNoneBeforeAnyReport) { EXPECT_EQ(st.relay_transport(), nullptr); }

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
