/*
 * Checks what a sign-in gets back after trying to hand the relay key to the bridge: nullopt lets
 * the connect go on, a text fails it. Each case builds its own BadgeLinkBridgeRig, changes one or
 * two things on it, such as the capabilities, the relay handler, a held lock or the plugin, and
 * then calls State directly. The answer is compared together with its side effects (warnings,
 * reports, audits, forgotten tickets), since in observe mode a failed hand-off still answers
 * nullopt and only the log shows it.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "badge/link/badgelink_sessions_fake.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/paired_plugin.h"
#include "core/logging_fake.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace bl = talvenor::badgelink;
using namespace std::chrono_literals;

// The capability bit a badge sets to demand the secure relay itself; the matrix adds it to a row's
// caps in one column only.
constexpr std::int64_t ENFORCE = bt::TUNNEL_CAP_RELAY_ENFORCE;

// The answer by case, mode and whether the badge itself enforces.
TEST(LogonHandoff, AnswerMatrix) {
  // The values index Case::fails, so the booleans of a row must stay in this order. The last two
  // columns both run in observe mode and differ only in the enforce bit.
  enum Column { ENFORCE_MODE, BADGE_ENFORCES, NEITHER };
  struct Case {
    const char* what;
    std::int64_t caps;  // without the enforce bit
    std::function<void(BadgeLinkBridgeRig&)> setup;
    bool fails[3];
    std::string text;  // the failing answer
  };
  const Case cases[] = {
      {"handed off", RIG_BADGELINK_CAPS, [](BadgeLinkBridgeRig&) {}, {false, false, false}, ""},
      {"retired", RIG_BADGELINK_CAPS,
       [](BadgeLinkBridgeRig& r) {
         // A session is opened first just to learn the owner's key id from the badge's credential;
         // that id is then put on the retired list.
         auto s = r.bench.open();
         r.bench.pc->set_retired_owners({s->peer_cred->subject_kid()});
       },
       {true, true, true}, "the organisation retired this badge"},
      {"not badge link", devices::DEFAULT_BADGE_CAPS, [](BadgeLinkBridgeRig&) {}, {true, false, false},
       "the badge does not advertise badgelink"},
      {"skipped", RIG_BADGELINK_CAPS, [](BadgeLinkBridgeRig& r) { r.fake.v2_bridge()->set_relay_handler({}); },
       {true, true, false}, "the bridge has no badgelink relay endpoint (0x52)"},
      {"key refused", RIG_BADGELINK_CAPS,
       [](BadgeLinkBridgeRig& r) {
         // Starts from the working simulated relay and replaces the install step alone, so the
         // bridge still has its relay endpoint and the failure comes from the refused key.
         devices::VirtualRelayHandler h = talvenor::testing::sim_bridge_relay(r.sim);
         h.install = [](const std::string&) -> std::optional<std::uint8_t> { return bt::INSTALL_REFUSED; };
         r.fake.v2_bridge()->set_relay_handler(h);
       },
       {true, true, false}, "StateError: bridge could not confirm the relay key with the badge"},
  };
  for (const Case& c : cases) {
    for (const Column col : {ENFORCE_MODE, BADGE_ENFORCES, NEITHER}) {
      SCOPED_TRACE(std::string(c.what) + " column " + std::to_string(col));
      // A fresh rig for each cell keeps sessions, refusals and reports of one cell out of the
      // next. For the default badge caps the enforce bit alone changes nothing: without badgelink,
      // the observe columns still answer nullopt.
      BadgeLinkBridgeRig rig(std::string("BR-7"), col == BADGE_ENFORCES ? (c.caps | ENFORCE) : c.caps);
      rig.mode = col == ENFORCE_MODE ? "enforce" : "observe";
      c.setup(rig);
      // The capture starts after setup, so the warning check below sees what the hand-off logs and
      // not what the setup did.
      core::logging::ScopedCapture logs(LOGGER_NAME);
      const auto answer = rig.st->logon_handoff(rig.transport.get(), rig.mac, rig.clock.time() + 5.0, false);
      // Example: with the relay handler removed the row is true, true, false. Enforce mode fails,
      // observe mode fails if the badge enforces, and observe mode without the bit goes on.
      if (c.fails[col]) {
        EXPECT_EQ(answer, std::optional<std::string>(c.text));
        EXPECT_FALSE(logs.handler().messages_at(core::logging::WARNING).empty());
      } else {
        EXPECT_EQ(answer, std::nullopt);
      }
      if (std::string(c.what) == "handed off") {
        EXPECT_TRUE(logs.contains("badgelink: " + rig.mac + " - relay key handed off in "));
      }
      // Retirement fails the connect in each column, whatever the mode, and leaves a lasting
      // refusal plus one report that names the logon as its place.
      if (std::string(c.what) == "retired") {
        EXPECT_EQ(rig.st->refused(rig.mac), std::optional<std::string>("retired"));
        const auto events = rig.reports_of("retired_badge_refused");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].second["where"], "logon");
      }
    }
  }
}

// Another thread keeps the badge's lock for the whole call, so the 0.2 s budget runs out while
// waiting for it. Enforce mode turns that into a failed connect, observe mode into a single
// warning and the legacy relay.
TEST(LogonHandoff, AnotherHolderOfTheBadgeUsesTheBudget) {
  for (const std::string mode : {"enforce", "observe"}) {
    SCOPED_TRACE(mode);
    BadgeLinkBridgeRig rig;
    rig.mode = mode;
    const auto badge_lock = rig.st->_badge_lock(bt::mac_key(rig.mac));
    std::promise<void> held, done;
    // The lock has to be held by a second thread: a standard timed mutex must not be tried again
    // by the thread that owns it.
    std::thread holder([&] {
      std::lock_guard g(*badge_lock);
      held.set_value();
      done.get_future().wait();
    });
    // Without this wait the hand-off could take the lock before the holder does, and the test
    // would pass or fail by chance.
    held.get_future().wait();
    core::logging::ScopedCapture logs(LOGGER_NAME);
    const auto answer = rig.st->logon_handoff(rig.transport.get(), rig.mac, rig.clock.time() + 0.2, true);
    // Released only once the answer is in, and before the checks, so the holder can be joined
    // whatever they find.
    done.set_value();
    holder.join();
    const std::string reason = "BadgeTransportError: another handoff for this badge used the budget";
    if (mode == "enforce") {
      EXPECT_EQ(answer, std::optional<std::string>(reason));
      EXPECT_TRUE(logs.contains("no secure relay (" + reason + "); enforce mode, failing the connect"));
    } else {
      EXPECT_EQ(answer, std::nullopt);
      const auto warnings = logs.handler().messages_at(core::logging::WARNING);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "badgelink: " + rig.mac + " - no secure relay (" + reason + "); observe mode, legacy relay");
    }
  }
}

// The deadline lies 1 s in the past, yet the text speaks of the spent budget and not of another
// hand-off: the free lock was taken, and the deadline was found expired afterwards. The transport
// must not have been called at all.
TEST(LogonHandoff, APastDeadlineStillTakesAFreeLockOnce) {
  BadgeLinkBridgeRig rig;
  rig.mode = "enforce";
  EXPECT_EQ(rig.st->logon_handoff(rig.transport.get(), rig.mac, rig.clock.time() - 1.0, true),
            std::optional<std::string>("BadgeTransportError: the connect budget is spent"));
  EXPECT_EQ(rig.transport->calls.load(), 0);
}

// With no plugin there is nothing to hand off, so the requirement for a sealed link alone decides:
// not required gives nullopt and no audit, required gives a failure text, a log line and one audit
// entry.
TEST(LogonHandoff, WithoutAPluginTheSealedLinkRuleDecides) {
  for (const bool sealed : {false, true}) {
    BadgeLinkBridgeRig rig;
    rig.machine = false;
    rig.sealed = sealed;
    core::logging::ScopedCapture logs(LOGGER_NAME);
    const auto answer = rig.st->logon_handoff(rig.transport.get(), rig.mac, rig.clock.time() + 5.0, true);
    if (!sealed) {
      EXPECT_EQ(answer, std::nullopt);
      EXPECT_TRUE(rig.audits.empty());
      continue;
    }
    EXPECT_EQ(answer, std::optional<std::string>("this PC requires the sealed link: no pairing offered here"));
    EXPECT_TRUE(logs.contains(rig.mac + " - no pairing offered here; this PC requires the sealed link, failing"));
    ASSERT_EQ(rig.audits.size(), 1u);
    EXPECT_EQ(rig.audits[0].first, "badge " + rig.mac + " refused at sign-in: no sealed link (no pairing offered here)");
    EXPECT_TRUE(rig.audits[0].second);
  }
}

// Two conditions must both hold for a true answer: the plugin is a paired one, and the error is a
// CredentialError. The third and fourth rows each break one of them and expect no ticket to be
// forgotten.
TEST(TicketRefused, OnlyAPairedPluginsCredentialRefusalForgetsTheTicket) {
  const auto paired = handoff_only_plugin();
  struct Case {
    const char* what;
    bool paired;
    bool credential;
    // Whether there was a ticket to drop. It does not change the answer or the call that forgets
    // it, only whether the log line and the audit appear.
    bool had_ticket;
    bool want;
    int forgotten;
    bool logged;
  };
  const Case cases[] = {
      {"paired, refused, ticket dropped", true, true, true, true, 1, true},
      {"paired, refused, no ticket", true, true, false, true, 1, false},
      {"paired, other failure", true, false, true, false, 0, false},
      {"machine plugin", false, true, true, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BadgeLinkBridgeRig rig;
    rig.had_ticket = c.had_ticket;
    core::logging::ScopedCapture logs(LOGGER_NAME);
    // The paired plugin goes in the second place with a null machine plugin, since the kind of
    // plugin is told by which pointer is set.
    const Plugin plugin = c.paired ? Plugin{nullptr, paired} : rig.plugin();
    const bool got = c.credential
                         ? rig.st->_ticket_refused(plugin, rig.mac, bl::CredentialError("ticket unknown"))
                         : rig.st->_ticket_refused(plugin, rig.mac, bt::BadgeTransportError("gone"));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(rig.tickets_forgotten.load(), c.forgotten);
    EXPECT_EQ(logs.contains("refused this PC's ticket"), c.logged);
    EXPECT_EQ(rig.audits.size(), c.logged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions
