// User-session, presence-lock, USB and reader handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <deque>

#include "core/logging_fake.h"
#include "core/threads.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

using testing::PipelineRig;
using namespace std::chrono_literals;

Json obj(std::string_view text) { return Json::parse(text); }

class ScriptedWebAuthn : public WebAuthnMonitorView {
 public:
  std::deque<Json> answers;  // the last one repeats
  int calls = 0;
  Json expected_seen;
  Json get_recent_auth_method(double max_age_sec, const Json& expected_user) override {
    EXPECT_EQ(max_age_sec, 15.0);
    expected_seen = expected_user;
    ++calls;
    if (answers.size() > 1) {
      Json a = answers.front();
      answers.pop_front();
      return a;
    }
    return answers.empty() ? obj(R"({"auth_method": "unknown"})") : answers.front();
  }
  std::size_t buffer_size() override { return 4; }
  std::size_t subscription_count() override { return 2; }
  bool is_fido_in_progress() override {
    if (fido_unreadable) throw std::runtime_error("state unreadable");
    return fido_in_progress;
  }
  bool fido_in_progress = false;
  bool fido_unreadable = false;
};

struct Calls {
  std::mutex mu;  // the walk-away threads record concurrently
  std::vector<std::string> log;
  void add(std::string entry) {
    std::lock_guard lock(mu);
    log.push_back(std::move(entry));
  }
  Json remembered_lock;  // what take_recent_lock hands out once
  int smartcard_at = -1;  // attempt (0-based) at which recent_logon answers
  int smartcard_calls = 0;
  std::function<void()> during_wire;  // run inside each walk-away record, unlocked
};

class HandlersTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  Calls calls;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::shared_ptr<ScriptedWebAuthn> monitor = std::make_shared<ScriptedWebAuthn>();

  Json users_state() {
    return obj(R"({"sessions": {"3": {"UserName": "alice", "Upn": "alice@corp", "Sid": "S-1"}}})");
  }

  std::unique_ptr<EventProcessor> hub(bool with_monitor = true) {
    Dependencies d = rig.dependencies();
    d.take_recent_lock = [this](const Json& s) {
      calls.add("take:" + s.dump());
      Json out = calls.remembered_lock;
      calls.remembered_lock = nullptr;
      return out;
    };
    d.wire_detail = [this](const Json& detail) {
      calls.add("wire");
      if (calls.during_wire) calls.during_wire();
      Json w = Json::object();
      w["trigger"] = detail.value("trigger", "");
      return w;
    };
    d.note_session_end = [this](const Json& s) { calls.add("end:" + s.dump()); };
    d.note_session_badge_logon = [this](const Json& s, const Json& rec, const Json& info) {
      calls.add("badge:" + s.dump() + ":" + rec["auth_method"].get<std::string>() + ":" +
                          info.value("UserName", "-"));
    };
    d.note_session_fido_logon = [this](const Json& s, const Json&, const Json&) {
      calls.add("fido:" + s.dump());
    };
    d.smartcard_recent_logon = [this](const Json&) -> Json {
      const int attempt = calls.smartcard_calls++;
      if (attempt == calls.smartcard_at) return obj(R"({"auth_method": "smartcard", "transaction_id": "{t}"})");
      return nullptr;
    };
    auto h = rig.make_hub(d);
    if (with_monitor) h->set_webauthn_monitor(monitor);
    return h;
  }
  Json stored_event(std::size_t i = 0) { return (*rig.rows().at(i).data)["event"]; }
};

TEST_F(HandlersTest, LockIsTaggedOnceWithTheRememberedWalkAwayLock) {
  auto h = hub();
  calls.remembered_lock = obj(R"({"trigger": "rssi", "session_id": 3})");
  h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_LOCK"})"));
  h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_LOCK"})"));
  EXPECT_EQ(stored_event(0)["locked_by"], obj(R"({"trigger": "rssi", "by": "walkaway"})"));
  EXPECT_FALSE(stored_event(1).contains("locked_by"));
  // Tag first, then session end, for each lock.
  EXPECT_EQ(calls.log, (std::vector<std::string>{"take:3", "wire", "end:3", "take:3", "end:3"}));
  EXPECT_TRUE(cap.contains("Tagged WTS_SESSION_LOCK as the walk-away lock's (rssi)"));
}

TEST_F(HandlersTest, SessionKnownOnlyByItsDecimalTextGetsItsRecord) {
  auto h = hub();
  h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_LOGOFF"})"));
  EXPECT_EQ(stored_event()["session_info"]["UserName"], "alice");
  h->event_handler_user(users_state(), obj(R"({"session": 9, "change": "WTS_SESSION_LOGOFF"})"));
  EXPECT_FALSE(stored_event(1).contains("session_info"));
  const auto lines = rig.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SESSION IN"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SESSION NOT IN"), lines.end());
  // Logoff ends the session without tagging or dropping a lock.
  EXPECT_EQ(calls.log, (std::vector<std::string>{"end:3", "end:9"}));
}

TEST_F(HandlersTest, OtherUsersAssertionIsNotAttributedBecauseTheSessionRecordIsFound) {
  // The monitor sees the session's logon record as the expected user, so it
  // can tell another user's security-key assertion apart.
  auto h = hub();
  monitor->answers = {obj(R"({"auth_method": "unknown", "mismatch": {"session_user": "alice"}})")};
  h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_UNLOCK"})"));
  EXPECT_EQ(monitor->expected_seen["UserName"], "alice");
  EXPECT_EQ(monitor->calls, 1);
  EXPECT_FALSE(stored_event().contains("auth_method"));
  EXPECT_TRUE(cap.contains("Not tagging WTS_SESSION_UNLOCK as fido: assertion belongs to ?, session is alice (tx=-)"));
  EXPECT_EQ(std::count_if(calls.log.begin(), calls.log.end(), [](auto& s) { return s.rfind("fido", 0) == 0; }), 0);
}

TEST_F(HandlersTest, SignInMethodAttributionTable) {
  struct Case {
    const char* name;
    std::deque<Json> answers;
    int smartcard_at;
    const char* method;  // nullptr: nothing attached
    double latency;
    bool fido_armed;
  };
  const Case cases[] = {
      {"fido at once", {obj(R"({"auth_method": "fido"})")}, -1, "fido", 0.0, true},
      {"hello", {obj(R"({"auth_method": "hello"})")}, -1, "hello", 0.0, false},
      {"smartcard at the fourth attempt", {}, 3, "smartcard", 1.5, false},
      {"nothing at all", {}, -1, nullptr, 0.0, false},
  };
  for (const Case& c : cases) {
    calls.log.clear();
    calls.remembered_lock = nullptr;
    calls.smartcard_calls = 0;
    calls.smartcard_at = c.smartcard_at;
    monitor = std::make_shared<ScriptedWebAuthn>();
    monitor->answers = c.answers;
    auto h = hub();
    const auto slept_before = rig.sleeper.sleeps().size();
    h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_LOGON"})"));
    const Json event = (*rig.rows().back().data)["event"];
    if (c.method) {
      ASSERT_TRUE(event.contains("auth_method")) << c.name;
      EXPECT_EQ(event["auth_method"]["auth_method"], c.method) << c.name;
      EXPECT_EQ(event["auth_method"]["detection_latency_sec"], c.latency) << c.name;
      EXPECT_TRUE(std::find(calls.log.begin(), calls.log.end(),
                            std::string("badge:3:") + c.method + ":alice") != calls.log.end())
          << c.name;
    } else {
      EXPECT_FALSE(event.contains("auth_method")) << c.name;
      EXPECT_EQ(monitor->calls, 10) << c.name;
      EXPECT_EQ(rig.sleeper.sleeps().size() - slept_before, 10u) << c.name;
      EXPECT_TRUE(cap.contains("No auth_method for WTS_SESSION_LOGON after 5s (buffer=4, subscriptions=2)"));
    }
    EXPECT_EQ(std::find(calls.log.begin(), calls.log.end(), "fido:3") != calls.log.end(), c.fido_armed) << c.name;
  }
}

TEST_F(HandlersTest, UnlockDropsTheRememberedLockAndNeedsNoMonitor) {
  auto h = hub(/*with_monitor=*/false);
  calls.remembered_lock = obj(R"({"trigger": "rssi"})");
  h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_UNLOCK"})"));
  EXPECT_TRUE(calls.remembered_lock.is_null());  // taken and thrown away
  EXPECT_FALSE(stored_event().contains("auth_method"));
  EXPECT_TRUE(rig.sleeper.sleeps().empty());
  h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_LOCK"})"));
  EXPECT_FALSE(stored_event(1).contains("locked_by"));
}

TEST_F(HandlersTest, AbsentNeighboursAreLoggedAtDebugAndTheEventIsStored) {
  auto h = rig.make_hub();  // no presence lock, no smart-card records
  h->event_handler_user(users_state(), obj(R"({"session": 3, "change": "WTS_SESSION_LOCK"})"));
  EXPECT_TRUE(cap.contains("walk-away lock tag failed"));
  EXPECT_TRUE(cap.contains("presence lock session end failed"));
  EXPECT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(h->state_snapshot()["users_state"]["state"], users_state());
}

TEST_F(HandlersTest, NullEventStillUpdatesUsersState) {
  auto h = hub();
  h->event_handler_user(users_state(), Json());
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(h->state_snapshot()["users_state"]["state"], users_state());
}

TEST_F(HandlersTest, WalkAwayOutcomesAreRecordedOnOwnedThreads) {
  auto h = hub();
  h->event_handler_user(users_state(), Json());  // sessions known as "3"
  h->on_presence_lock_event("locked", obj(R"({"session_id": 3, "trigger": "rssi"})"));
  h->on_presence_lock_event("would_lock", obj(R"({"session_id": null, "trigger": "gone"})"));
  h->on_presence_lock_event("exploded", obj(R"({"session_id": 3})"));  // not an outcome
  h->on_presence_lock_event("locked", obj("[1]"));                     // not an object
  h->shutdown();  // joins the WalkAwayEvent threads
  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, Json> by_change;
  for (const Event& r : rows) by_change[(*r.data)["event"]["change"].get<std::string>()] = *r.data;
  const Json locked = by_change.at("WALKAWAY_LOCKED");
  EXPECT_EQ(locked["event"]["session_info"]["UserName"], "alice");
  EXPECT_EQ(locked["event"]["walkaway"], obj(R"({"trigger": "rssi"})"));
  const Json would = by_change.at("WALKAWAY_WOULD_LOCK");
  EXPECT_TRUE(would["event"]["session"].is_null());
  EXPECT_FALSE(would["event"].contains("session_info"));
  // The pipeline state is not changed by a walk-away record.
  EXPECT_EQ(h->state_snapshot()["users_state"]["state"], users_state());
  EXPECT_TRUE(cap.contains("Recorded WALKAWAY_LOCKED for session 3 (rssi)"));
}

// A burst of outcomes while one is being recorded: one worker records them in
// turn, a bounded number wait, and the rest are dropped with a line.
TEST_F(HandlersTest, ABurstOfWalkAwayOutcomesWaitsForOneWorkerAndPastItsBoundIsDropped) {
  auto h = hub();
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int inside = 0, most_inside = 0, entered = 0;
  calls.during_wire = [&] {
    std::unique_lock lock(mu);
    most_inside = std::max(most_inside, ++inside);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return released; });
    --inside;
  };
  constexpr std::size_t over = 5;
  for (std::size_t i = 0; i < 1 + WALKAWAY_WAITING_MAX + over; ++i) {
    h->on_presence_lock_event("locked", obj(R"({"session_id": 3, "trigger": "rssi"})"));
    if (i == 0) {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered == 1; }));
    }
  }
  std::size_t workers = 0;
  for (const auto& t : core::registered_threads()) workers += t.name == "WalkAwayEvent";
  EXPECT_EQ(workers, 1u);
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  h->shutdown();
  EXPECT_EQ(rig.rows().size(), 1 + WALKAWAY_WAITING_MAX) << "every outcome taken is recorded";
  EXPECT_EQ(most_inside, 1);
  const auto messages = cap.messages();
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                   [](const std::string& m) {
                                                     return m.starts_with(
                                                         "walk-away event WALKAWAY_LOCKED not recorded: too many "
                                                         "WalkAwayEvent commands");
                                                   })),
            over);
}

TEST_F(HandlersTest, UsbAndReaderHandlersStoreStateAndEvents) {
  auto h = hub();
  h->event_handler_usb(obj(R"({"connected_devices": []})"), obj(R"({"change": "PLUGGED_IN", "device_id": "U1"})"));
  h->event_handler_reader(obj(R"({"Reader 0": {"cofferon_info": {"device_id": "C1"}}})"),
                          obj(R"({"change": "READER_ADDED", "reader": "Reader 0"})"));
  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ((*rows[0].data)["event_type"], "reader");  // "usb" is filed as reader
  EXPECT_EQ(h->state_snapshot()["usb_state"]["state"], obj(R"({"connected_devices": []})"));
  // The reader handler also sends a heartbeat with the fresh reader list.
  const auto events = rig.last_mqtt()->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event_type"], "heartbeat");
  EXPECT_EQ(events.back()["event"]["readers_connected_list"],
            obj(R"([{"device_id": "C1", "reader_name": "Reader 0"}])"));
}

}  // namespace
}  // namespace talvenor::events

namespace talvenor::events {
namespace {

// The logon pipe supervisor as the sign-in question sees it.
struct QuietSupervisor : SettingsCpSupervisor {
  std::optional<double> quiet;
  std::string on_settings() override { return ""; }
  int repair_registry() override { return 0; }
  bool server_running() override { return quiet.has_value(); }
  std::optional<double> logon_screen_quiet_for() override { return quiet; }
};

TEST_F(HandlersTest, SignInInProgressAsksTheMonitorThenTheLogonScreen) {
  auto h = hub(/*with_monitor=*/false);
  EXPECT_EQ(h->sign_in_in_progress(), std::nullopt) << "nothing attached: no answer";

  h->set_webauthn_monitor(monitor);
  auto supervisor = std::make_shared<QuietSupervisor>();
  h->set_cp_server_supervisor(supervisor);
  EXPECT_EQ(h->sign_in_in_progress(), std::nullopt) << "no server running: no answer";

  supervisor->quiet = 12.7;
  EXPECT_EQ(h->sign_in_in_progress(), "the logon screen was active 12 s ago");
  supervisor->quiet = 3600;
  EXPECT_EQ(h->sign_in_in_progress(), std::nullopt);

  monitor->fido_in_progress = true;
  EXPECT_EQ(h->sign_in_in_progress(), "a FIDO operation is running");
  monitor->fido_unreadable = true;
  EXPECT_EQ(h->sign_in_in_progress(), "the FIDO state cannot be read");
}

}  // namespace
}  // namespace talvenor::events
