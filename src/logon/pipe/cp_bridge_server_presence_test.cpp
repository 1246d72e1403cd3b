// The server's presence-lock attachment: the USB-aware connected view and
// reader watcher, the transport the lock is told, arming from a session
// sign-in and from a logon result.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_smartcard_logon.h"
#include "logon/presence/cp_usb_badges.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

// Runs a real CpBridgeServer against a USB badge watcher and presence-lock callbacks that the
// fixture feeds from plain members. A test attaches the lock, arms it through a session sign-in or
// a logon record, changes what the cable, the bridge or the console reports, and checks the
// connected view, the armed badge and the log. The callbacks read the members when they are
// called, so a test can change a member after attaching. The polls and ticks are made by hand,
// which fixes the order of events; only the last test adds threads.
constexpr const char* BADGE = "C2:0A:1B:3C:4D:5E";
constexpr const char* ON_BRIDGE = "D1:D2:D3:D4:D5:D6";
constexpr const char* OURS = "{35d77108-7dd2-42c9-89f1-74a0d222542a}";

// A reader watcher that never reports a change and has no baseline, for tests in which the reader
// must play no part.
struct Watch : cp_presence_lock::ReaderWatch {
  void start() override {}
  void stop(double) override {}
  std::optional<cp_presence_lock::Baseline> baseline() const override { return std::nullopt; }
};

class CpPresenceAttach : public ::testing::Test {
 protected:
  CpPresenceAttach() {
    CpBridgeServer::Options o;
    o.incident_dir = (dir_.path() / "incidents").string();
    server_ = std::make_unique<CpBridgeServer>(std::move(o));
    usb_ = std::make_shared<cp_usb_badges::UsbBadgeWatcher>(
        [] { return std::optional<std::set<std::string>>(std::set<std::string>{}); },
        [this] {
          std::lock_guard lock(mu_);
          cp_usb_badges::DeviceMap m;
          for (const auto& serial : on_usb_) m[serial].mgmt_usage = cp_usb_badges::USAGE_BADGE;
          return std::optional<cp_usb_badges::DeviceMap>(m);
        },
        [] { return std::optional<cp_usb_badges::ReaderMap>(cp_usb_badges::ReaderMap{}); });
  }
  // The server goes first by hand: its callbacks read bridge_side_ and provider_, which are
  // declared after server_ and would otherwise be destroyed before it.
  ~CpPresenceAttach() override { server_.reset(); }

  void plug(bool in) {
    {
      // Held only for the change of on_usb_. The device callback locks mu_ itself and std::mutex
      // is not recursive, so the polls come after this block.
      std::lock_guard lock(mu_);
      on_usb_.clear();
      // The cable side names the badge by a serial without colons; the view must match
      // C20A1B3C4D5E to BADGE.
      if (in) on_usb_.insert("C20A1B3C4D5E");
    }
    // One poll more than DEPART_POLLS, so that an unplugged badge counts as gone by the time
    // plug() returns.
    for (int i = 0; i < cp_usb_badges::DEPART_POLLS + 1; ++i) usb_->poll_once();
  }
  CpBridgeServer::PresenceAttach attach_args() {
    CpBridgeServer::PresenceAttach a;
    a.connected = [this]() -> std::optional<Json> { return bridge_side_; };
    a.console = [] { return std::optional<machine::ConsoleState>(); };
    a.locker = [](std::int64_t) { return false; };
    a.provider_reader = [this](const Json&) -> std::string {
      if (provider_throws_) throw std::runtime_error("hive gone");
      return provider_;
    };
    a.store = std::make_shared<cp_presence_lock::PresenceLockStore>(dir_.path() / "presence_lock.json");
    return a;
  }
  // Arms the lock for BADGE from a session's badge sign-in.
  void arm() {
    // A failed ASSERT leaves only arm(), not the test that called it. Session 2 is the one the
    // console callbacks below report.
    ASSERT_TRUE(server_->_arm_presence_lock_from_session(BADGE, 2, "corr-1", "fido"));
    ASSERT_EQ(server_->_armed_mac(), BADGE);
  }

  testing::TempDir dir_;
  std::unique_ptr<CpBridgeServer> server_;
  std::shared_ptr<cp_usb_badges::UsbBadgeWatcher> usb_;
  std::mutex mu_;
  std::set<std::string> on_usb_;
  // A map says what the bridge sees, an empty map says it sees no badge, and nullopt says the
  // bridge side is unknown.
  std::optional<Json> bridge_side_ = Json{{ON_BRIDGE, "secondary"}};
  std::string provider_ = OURS;
  bool provider_throws_ = false;
};

TEST_F(CpPresenceAttach, NothingHappensBeforeALockIsAttached) {
  // Each entry point must do nothing while no lock is attached, since records and ticks can come
  // before attach_presence_lock.
  server_->_arm_presence_lock(Json{{"kind", "logon_result"}, {"hint_id", "h"}});
  server_->_tick_presence_lock();
  EXPECT_FALSE(server_->_arm_presence_lock_from_session(BADGE, 2, "corr", "fido"));
  EXPECT_TRUE(server_->_armed_mac().is_null());
}

TEST_F(CpPresenceAttach, TheUsbAwareViewCountsCabledBadgesOnTheMainSlot) {
  server_->set_usb_badge_watcher(usb_);
  server_->attach_presence_lock(attach_args());
  auto view = server_->_usb_aware_connected([this] { return bridge_side_; }, usb_);

  // No badge armed: the bridge's map plus the cabled badges, or none.
  plug(true);
  EXPECT_EQ(*view(), (Json{{ON_BRIDGE, "secondary"}, {BADGE, "primary"}}));
  bridge_side_ = Json{{BADGE, "secondary"}};
  EXPECT_EQ(*view(), (Json{{BADGE, "primary"}}));  // the bridge entry takes the main slot
  bridge_side_.reset();
  // Without a bridge map and without an armed badge there is no answer, even though BADGE is still
  // on the cable.
  EXPECT_FALSE(view());

  // Bridge side unknown: the armed badge on the cable is present; signed in
  // on the cable and unplugged, it is gone; otherwise nothing can be told.
  arm();
  EXPECT_EQ(*view(), (Json{{BADGE, "primary"}}));
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  // The second argument is the serial the badge signed in with on the cable. It makes the factory
  // choose a watch without a reader and note BADGE in usb_watch_mac().
  auto factory = server_->_usb_aware_reader_watcher(usb_, std::optional<std::string>("C20A1B3C4D5E"));
  auto watch = factory([](const std::optional<std::string>&) {});
  EXPECT_TRUE(dynamic_cast<cp_usb_badges::NoReaderWatch*>(watch.get()));
  EXPECT_TRUE(cap.contains(std::string("presence_lock: ") + BADGE +
                           " signed in on USB -- watching its USB presence, no reader"));
  EXPECT_EQ(server_->usb_watch_mac(), BADGE);
  plug(false);
  // An empty map rather than nullopt: for a badge signed in on the cable, the cable alone proves
  // that it left, though the bridge side is still unknown.
  EXPECT_EQ(*view(), Json::object());
}

TEST_F(CpPresenceAttach, AReaderRemovalIsNotTheRemovalOfABadgeOnTheCable) {
  server_->set_usb_badge_watcher(usb_);
  server_->attach_presence_lock(attach_args());
  arm();
  // Not on the cable when watching starts: the bridge's reader is watched.
  auto factory = server_->_usb_aware_reader_watcher(usb_, std::optional<std::string>());
  auto watch = factory([](const std::optional<std::string>&) {});
  EXPECT_FALSE(dynamic_cast<cp_usb_badges::NoReaderWatch*>(watch.get()));
  EXPECT_EQ(server_->usb_watch_mac(), std::nullopt);
  watch.reset();

  std::vector<std::optional<std::string>> told;
  // The filter looks at the cable each time it is called, so one filter passes a reason on or
  // blanks it as the badge is plugged in and out.
  auto filtered = server_->_usb_filtered(usb_, [&](const std::optional<std::string>& r) { told.push_back(r); });
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  filtered("card removed from 'Talvenor Cofferon 0'");  // not on the cable: passed on
  plug(true);
  filtered("card removed from 'Talvenor Cofferon 0'");  // on the cable: whole
  filtered(std::nullopt);
  plug(false);
  filtered("reader 'Talvenor Cofferon 0' removed");
  // Four calls, four entries: the first reason passes, the second becomes nullopt while the badge
  // is on the cable, a nullopt stays one, and the last reason passes again after the unplug. The
  // listener is told each time, even when the reason is withheld.
  EXPECT_EQ(told, (std::vector<std::optional<std::string>>{"card removed from 'Talvenor Cofferon 0'", std::nullopt,
                                                           std::nullopt, "reader 'Talvenor Cofferon 0' removed"}));
  EXPECT_TRUE(cap.contains(std::string("presence_lock: ") + BADGE +
                           " is plugged in by USB -- the bridge reader's 'card removed from 'Talvenor Cofferon 0'' is "
                           "not its removal"));
}

TEST_F(CpPresenceAttach, ACallersFactoryIsKeptAndTheTransportStaysBridge) {
  server_->set_usb_badge_watcher(usb_);
  std::atomic<int> made{0};
  CpBridgeServer::PresenceAttach a = attach_args();
  // A factory given by the caller must win over the USB-aware one, although a USB watcher is set
  // and the badge is on the cable.
  a.reader_watcher = [&](cp_presence_lock::ReaderChange) {
    ++made;
    return std::unique_ptr<cp_presence_lock::ReaderWatch>(std::make_unique<Watch>());
  };
  a.console = [] {
    machine::ConsoleState c;
    // The same session that arm() signs in, unlocked and with its user present, so that the first
    // tick can go on to watching.
    c.session_id = 2;
    c.state = "unlocked";
    c.user_present = true;
    return std::optional<machine::ConsoleState>(c);
  };
  server_->attach_presence_lock(std::move(a));
  plug(true);
  arm();
  server_->_tick_presence_lock();  // the desktop is shown: watching starts
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(server_->usb_watch_mac(), std::nullopt);  // only the USB-aware factory sets it
  const Json snap = server_->debug_state()["presence_lock"];
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap["state"], "watching") << snap.dump();
}

TEST_F(CpPresenceAttach, SessionSignInsArmOnlyForThisSystemsProvider) {
  server_->attach_presence_lock(attach_args());
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  // A provider lookup that throws counts as no provider named: the sign-in is refused and logged,
  // and the exception does not reach the caller.
  provider_throws_ = true;
  EXPECT_FALSE(server_->_arm_presence_lock_from_session(BADGE, 2, "corr-1", "fido"));
  EXPECT_TRUE(cap.contains("presence_lock: session 2 was a fido badge sign-in, but Windows names nothing as its "
                           "logon provider -- not arming"));
  provider_throws_ = false;
  // Any id other than OURS is refused, for a smartcard sign-in just as for a fido one.
  provider_ = "{60b78e88-ead8-445c-9cfd-0b87f74ea6cd}";
  EXPECT_FALSE(server_->_arm_presence_lock_from_session(BADGE, 2, "corr-1", "smartcard"));
  EXPECT_TRUE(cap.contains("names {60b78e88-ead8-445c-9cfd-0b87f74ea6cd} as its logon provider"));
  provider_ = OURS;
  // The same arguments as the first refused call now arm the lock, so a refusal leaves nothing
  // behind that blocks a later sign-in.
  EXPECT_TRUE(server_->_arm_presence_lock_from_session(BADGE, 2, "corr-1", "fido"));
  EXPECT_EQ(server_->_armed_mac(), BADGE);
}

TEST_F(CpPresenceAttach, ALogonResultArmsThroughTheRosterAndOddRecordsGiveNoMac) {
  // With no dwell time and unnamed badges allowed, a single sighting gives a hint at once. The
  // server runs on its default clock here, hence the real time in the row.
  server_->reconfigure(Json{{"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}});
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  server_->roster().refresh(Json::array({Json::array({BADGE, 1, "1.0", -50, "", now})}));
  ASSERT_EQ(server_->roster().hints().size(), 1u);
  const std::string hint = server_->roster().hints()[0].hint_id;
  server_->attach_presence_lock(attach_args());
  // In turn: no hint_id, a hint_id that is not a string, one the roster does not know, and a good
  // one whose data is not an object.
  for (const Json& odd : {Json{{"kind", "logon_result"}, {"data", {{"ntstatus", 0}}}},
                          Json{{"kind", "logon_result"}, {"hint_id", 5}, {"data", {{"ntstatus", 0}}}},
                          Json{{"kind", "logon_result"}, {"hint_id", "gone"}, {"data", {{"ntstatus", 0}}}},
                          Json{{"kind", "logon_result"}, {"hint_id", hint}, {"data", "text"}}}) {
    server_->_arm_presence_lock(odd);
    EXPECT_TRUE(server_->_armed_mac().is_null()) << odd.dump();
  }
  // The record holds no badge address, only the hint id; the roster turns it back into BADGE.
  server_->_arm_presence_lock(Json{{"kind", "logon_result"}, {"hint_id", hint}, {"data", {{"ntstatus", 0}}},
                                   {"corr", "c-9"}});
  EXPECT_EQ(server_->_armed_mac(), BADGE);
}

// The server goes while its presence lock's attempt waits on logind: the
// attempt is cancelled and waited for within the server's bound, and once
// logind answers it reaches nothing of the freed server (the sanitizer reports
// any use of it).
TEST_F(CpPresenceAttach, ServerDestroyedDuringALockAttemptIsNeverCalledBack) {
  using namespace std::chrono_literals;
  server_->reconfigure(Json{{"badge_absent_action", "lock"}});
  std::promise<void> asked, answer, gone;
  std::future<void> asked_f = asked.get_future(), gone_f = gone.get_future();
  // Shared because the locker is stored in a copyable function object, and a plain future cannot
  // be copied into its lambda.
  std::shared_future<void> answer_f = answer.get_future().share();
  auto a = attach_args();
  a.console = [] {
    machine::ConsoleState cs;
    cs.session_id = 2;
    cs.state = "unlocked";
    return std::optional<machine::ConsoleState>(cs);
  };
  a.reader_watcher = [](cp_presence_lock::ReaderChange) -> std::unique_ptr<cp_presence_lock::ReaderWatch> {
    return std::make_unique<Watch>();
  };
  a.locker = [&asked, answer_f](std::int64_t) {
    // A promise can be set once, so a second lock attempt would throw here.
    asked.set_value();
    answer_f.wait();
    return true;
  };
  std::thread attempt;  // the lock attempt's thread, joined here
  // Assigning over a thread that is still joinable ends the process, so this test allows for one
  // job only.
  a.run_async = [&attempt](std::function<void()> job) { attempt = std::thread(std::move(job)); };
  server_->attach_presence_lock(std::move(a));
  // The badge must be seen present on the first tick so that its absence on the second one counts
  // as a departure.
  bridge_side_ = Json{{BADGE, "primary"}};
  arm();
  server_->_tick_presence_lock();
  bridge_side_ = Json::object();
  server_->_tick_presence_lock();  // the badge is gone: the lock attempt starts
  ASSERT_EQ(asked_f.wait_for(10s), std::future_status::ready);

  core::logging::ScopedCapture cap("talvenor_durer.cp_presence_lock");
  const auto t0 = std::chrono::steady_clock::now();
  // Destroyed on its own thread, because reset() is expected to block on the attempt while this
  // thread still has to give the answer.
  std::thread destroyer([&] {
    server_.reset();
    gone.set_value();
  });
  gone_f.wait_for(200ms);  // a server that does not wait for the attempt is gone by now
  answer.set_value();  // the session locks
  destroyer.join();
  // Covers the 200 ms above and the server's own bounded wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  attempt.join();
  // The locker returned true, yet the attempt was cancelled before that, so the result is only
  // logged.
  EXPECT_TRUE(cap.contains("lock attempt on session 2 cancelled -- its outcome (locked) is not acted on"));
}

}  // namespace
}  // namespace talvenor::logon

