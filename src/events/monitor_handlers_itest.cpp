// The walk-away road end to end in one process: a session logon through the
// pipeline's user-session handler arms a real presence lock, the badge leaves,
// the lock locks the session, and the pipeline records the walk-away event
// and tags the session's lock notification with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "logon/presence/cp_presence_lock.h"
#include "machine/console_session.h"
#include "platform/sessions_fake.h"

namespace talvenor::events {
namespace {

namespace cpl = logon::cp_presence_lock;
namespace fs = std::filesystem;

class CeremonyMonitor : public WebAuthnMonitorView {
 public:
  Json get_recent_auth_method(double, const Json&) override {
    return Json::parse(R"({"auth_method": "fido", "initiator": "cp_ceremony", "cp_badge_mac": "aa-bb-cc-dd-ee-01",
                           "cp_subject_sid": "S-1", "transaction_id": "{0f8fad5b-d9cb-469f-a165-70867728950e}"})");
  }
  std::size_t buffer_size() override { return 1; }
  std::size_t subscription_count() override { return 1; }
  bool is_fido_in_progress() override { return false; }
};

class WalkAwayRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("presence-road-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    platform::sessions::SessionInfo s;
    s.session_id = 3;
    s.session_state = platform::sessions::CONNECT_ACTIVE;
    s.session_flags = platform::sessions::SESSION_FLAGS_UNLOCKED;
    s.user_name = "alice";
    s.logon_time = 133000000000000000LL;
    sessions_.set_session(s);
    sessions_.set_console_session(3);
  }
  void TearDown() override {
    cpl::set_event_sink(nullptr);
    cpl::clear_session_sink();
    fs::remove_all(dir_);
  }

  std::shared_ptr<cpl::PresenceLock> make_lock() {
    cpl::PresenceLockInputs in;
    in.config = [] { return std::optional<Json>("lock"); };
    in.connected = [this] { return connected_; };
    in.console = [this] { return machine::console_state(sessions_); };
    in.locker = cpl::make_console_locker([this] { return machine::console_state(sessions_); }, 1.0,
                                         [this](cpl::SessionId sid) { return cpl::lock_in_session(sid, sessions_); });
    in.store = std::make_shared<cpl::PresenceLockStore>(dir_ / "presence_lock.json");
    in.logon_time = [this](cpl::SessionId sid) {
      return machine::session_logon_time(sessions_, static_cast<std::uint32_t>(sid));
    };
    in.signed_in_by_us = [](cpl::SessionId) { return std::optional<bool>(true); };
    return cpl::PresenceLock::create(std::move(in));
  }

  Json users_state() { return Json::parse(R"({"sessions": {"3": {"UserName": "alice", "Sid": "S-1"}}})"); }

  fs::path dir_;
  platform::sessions::FakeSessionApi sessions_;
  std::optional<Json> connected_ = Json{{"AA:BB:CC:DD:EE:01", "primary"}};
  testing::PipelineRig rig_;
};

TEST_F(WalkAwayRoadTest, BadgeSessionArmsLocksAndTagsTheLockNotification) {
  Dependencies d = rig_.dependencies();
  d.take_recent_lock = [](const Json& s) { return cpl::take_recent_lock(s); };
  d.wire_detail = [](const Json& detail) { return cpl::wire_detail(detail); };
  d.note_session_end = [](const Json& s) { cpl::note_session_end(s); };
  d.note_session_badge_logon = [](const Json& s, const Json& rec, const Json& info) {
    cpl::note_session_badge_logon(s, rec, info);
  };
  auto hub = rig_.make_hub(d);
  hub->set_webauthn_monitor(std::make_shared<CeremonyMonitor>());
  EventProcessor* raw = hub.get();
  cpl::set_event_sink([raw](const std::string& outcome, const Json& detail) { raw->on_presence_lock_event(outcome, detail); });

  auto lock = make_lock();
  const std::weak_ptr<cpl::PresenceLock> weak = lock;
  cpl::set_session_sink(
      [weak](const Json& mac, const Json& sid, const Json& tx, const std::string&) {
        auto l = weak.lock();
        return l && sid.is_number_integer() && l->note_session_logon(mac, sid.get<cpl::SessionId>(), tx);
      },
      lock);

  hub->event_handler_user(users_state(), Json::parse(R"({"session": 3, "change": "WTS_SESSION_LOGON"})"));
  ASSERT_EQ(lock->state(), cpl::PENDING);
  EXPECT_EQ(lock->source(), cpl::SOURCE_SESSION);
  lock->tick();
  ASSERT_EQ(lock->state(), cpl::WATCHING);
  ASSERT_TRUE(fs::exists(dir_ / "presence_lock.json"));

  // A new lock on the same file (an agent restart) takes the watch back.
  {
    auto again = make_lock();
    again->tick();
    EXPECT_EQ(again->state(), cpl::WATCHING);
    EXPECT_EQ(again->stats()["restored"], 1);
  }

  connected_ = Json::object();  // the badge left the bridge
  lock->tick();
  for (int i = 0; i < 500 && lock->state() != cpl::IDLE; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lock->state(), cpl::IDLE);
  EXPECT_EQ(lock->stats()["locked"], 1);
  EXPECT_EQ(sessions_.lock_requests(), std::vector<std::uint32_t>{3});
  // The lock attempt's thread removes the file just after the state turns
  // idle, and reports the lock after that: wait for both before the hub stops.
  const auto stored = [&](const std::string& change) {
    for (const Event& r : rig_.rows())
      if ((*r.data)["event"]["change"] == change) return true;
    return false;
  };
  for (int i = 0; i < 500 && fs::exists(dir_ / "presence_lock.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir_ / "presence_lock.json"));
  for (int i = 0; i < 500 && !stored("WALKAWAY_LOCKED"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stored("WALKAWAY_LOCKED"));

  hub->event_handler_user(users_state(), Json::parse(R"({"session": 3, "change": "WTS_SESSION_LOCK"})"));
  hub->shutdown();  // joins the walk-away recorder
  Json walkaway, locked;
  for (const Event& r : rig_.rows()) {
    const Json& e = (*r.data)["event"];
    if (e["change"] == "WALKAWAY_LOCKED") walkaway = e;
    if (e["change"] == "WTS_SESSION_LOCK") locked = e;
  }
  ASSERT_TRUE(walkaway.is_object());
  EXPECT_EQ(walkaway["walkaway"]["trigger"], "bridge_disconnected");
  EXPECT_EQ(walkaway["walkaway"]["badge_mac"], "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(walkaway["walkaway"]["armed_by"], "talvenor_tile");
  ASSERT_TRUE(locked.is_object());
  EXPECT_EQ(locked["locked_by"]["by"], "walkaway");
  EXPECT_EQ(locked["locked_by"]["reason"], "badge disconnected from the bridge");
  EXPECT_TRUE(cpl::take_recent_lock(3).is_null());  // taken once
}

}  // namespace
}  // namespace talvenor::events
