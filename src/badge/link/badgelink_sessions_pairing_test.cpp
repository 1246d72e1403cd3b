#include <gtest/gtest.h>

#include "badge/link/badgelink_sessions_fake.h"
#include "badgelink/agent/paired_plugin.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = talvenor::badgelink;

// The rig with the pairing flow played by the software badge: the pairing gives
// a session the badge holds on its slot, and the hand-off plug-in is a paired one.
struct PairingRig {
  explicit PairingRig(std::optional<std::string> bridge_id = std::string("BR-7")) : rig(std::move(bridge_id)) {
    StateOptions o = rig.options();
    o.logon_pairing_allowed = [this] { return allowed; };
    o.pair = [this](bt::BadgeTunnel&, const MacArg&, const PairingCode& on_code, const std::function<bool()>&,
                    const std::string& origin) {
      origins.push_back(origin);
      if (pair_error) std::rethrow_exception(pair_error);
      on_code("246810", 3);
      return soft_pairing_result(rig.bench);
    };
    o.handoff_plugin = [](const bl::durer_pairing::PairingResult&) { return handoff_only_plugin(); };
    o.remembered = [this](const MacArg&) { return remembered; };
    st = std::make_unique<State>(std::move(o));
  }
  BadgeLinkBridgeRig rig;
  bool allowed = true;
  bool remembered = false;
  std::exception_ptr pair_error;
  std::vector<std::string> origins;
  std::unique_ptr<State> st;
};

TEST(PairAtLogon, PairsHandsOffAndShowsTheCode) {
  for (const bool remembered : {false, true}) {
    PairingRig p(remembered ? std::optional<std::string>("BR-7") : std::optional<std::string>(""));
    p.remembered = remembered;
    core::logging::ScopedCapture logs(LOGGER_NAME);
    std::vector<std::string> codes;
    EXPECT_EQ(p.st->_pair_at_logon(p.rig.transport.get(), p.rig.mac,
                                   [&](const std::string& code) { codes.push_back(code); }, {}),
              std::nullopt);
    EXPECT_EQ(codes, std::vector<std::string>{"246810"});
    EXPECT_EQ(p.origins, std::vector<std::string>{"logon"});
    const LivePtr live = p.st->get(p.rig.mac);
    ASSERT_TRUE(live);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<bl::durer_pairing::PairingResult>>(live->sess));
    EXPECT_EQ(live->relay_to, std::optional<std::string>(remembered ? "BR-7" : "?"));
    EXPECT_TRUE(p.rig.sim->card_present());
    EXPECT_TRUE(logs.contains("badgelink: " + p.rig.mac + " paired at the logon screen (" +
                              (remembered ? "remembered" : "this session only") + "); relay key handed off"));
  }
}

TEST(PairAtLogon, FailuresFollowTheSealedLinkRule) {
  struct Case {
    const char* what;
    std::function<void(PairingRig&)> setup;
    bool with_transport;
    std::string why;   // the text after "this PC requires the sealed link: "
    bool kept;         // the earlier live session survives
    int bridge_calls;
    std::string dropped = {};  // the drop's reason when it did not
  };
  const Case cases[] = {
      {"pairing off at sign-in", [](PairingRig& p) { p.allowed = false; }, true,
       "pairing at the sign-in screen is off", true, 0},
      {"no bridge transport", [](PairingRig&) {}, false, "the bridge cannot pair", true, 0},
      {"caps never learned", [](PairingRig& p) { p.rig.badge->withhold_caps_reports(1000); }, true,
       "the badge or the bridge cannot pair", true, 1},
      {"pairing timed out",
       [](PairingRig& p) { p.pair_error = std::make_exception_ptr(bl::paired_plugin::PairingTimedOut("no code typed")); },
       true, "no pairing (PairingTimedOut: no code typed)", false, 1, "a pairing starts"},
      {"no connected bridge", [](PairingRig& p) { p.rig.transport->fail = true; }, true,
       "no pairing (BadgeTransportError: no connected bridge available)", false, 1, "the pairing did not finish"},
  };
  for (const bool sealed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (sealed ? " sealed" : ""));
      PairingRig p;
      p.rig.sealed = sealed;
      c.setup(p);
      const LivePtr earlier = std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{}, std::nullopt,
                                                            std::nullopt, Bytes{}, 0.0);
      p.st->_put(p.rig.mac, earlier);
      core::logging::ScopedCapture logs(LOGGER_NAME);
      const auto answer =
          p.st->_pair_at_logon(c.with_transport ? p.rig.transport.get() : nullptr, p.rig.mac, [](const std::string&) {}, {});
      if (sealed) {
        EXPECT_EQ(answer, std::optional<std::string>("this PC requires the sealed link: " + c.why));
      } else {
        EXPECT_EQ(answer, std::nullopt);
      }
      EXPECT_EQ(p.st->get(p.rig.mac) == earlier, c.kept);
      if (!c.kept) {
        EXPECT_TRUE(logs.contains("dropped (" + c.dropped + ")"));
      }
      if (!c.kept && !sealed) {
        EXPECT_TRUE(logs.contains("badgelink: " + p.rig.mac + " - " + c.why + "; legacy relay"));
      }
      EXPECT_EQ(p.rig.transport->calls.load(), c.bridge_calls);
    }
  }
}

TEST(PairFromConsole, NeedsABridgeAndRaisesWhatFails) {
  PairingRig p;
  const LivePtr earlier =
      std::make_shared<LiveSession>(AgentSession{}, nullptr, Bytes{}, std::nullopt, std::nullopt, Bytes{}, 0.0);
  p.st->_put(p.rig.mac, earlier);
  try {
    p.st->pair_from_console(p.rig.mac, [](const std::string&, std::int64_t) {});
    ADD_FAILURE() << "paired without a bridge";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no bridge to pair through");
  }
  EXPECT_EQ(p.st->get(p.rig.mac), earlier);  // nothing forgotten
}

// The settings-window path over the shared step: the origin words its success line.
TEST(PairFromConsole, TheSharedStepNamesTheSettingsWindow) {
  PairingRig p;
  core::logging::ScopedCapture logs(LOGGER_NAME);
  std::vector<std::pair<std::string, std::int64_t>> codes;
  const auto result = p.st->_pair_and_hand_off(
      p.rig.transport.get(), p.rig.mac, [&](const std::string& c, std::int64_t a) { codes.emplace_back(c, a); }, {},
      "console");
  ASSERT_TRUE(result);
  EXPECT_EQ(codes, (std::vector<std::pair<std::string, std::int64_t>>{{"246810", 3}}));
  EXPECT_TRUE(logs.contains("paired from the settings window (this session only); relay key handed off"));
  EXPECT_EQ(p.st->get(p.rig.mac)->sess, AgentSession(result));
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
