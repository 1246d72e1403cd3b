/*
 * Drives a QdmGate with a fake clock and a scripted switch, so that limits of up to sixty seconds
 * are hit exactly without waiting that long. The fixture changes the switch, moves the clock and
 * asks allowed(); reasons, log lines, listener calls and reading counts are then compared.
 * Listeners and the watcher run on real threads, so tests wait for them in bounded real time, and
 * where a thread's own timeout is tested they let it fall asleep on the fake clock before moving
 * it. The last tests cover the host guard and the process-wide functions.
 */
#include "settings/qdm_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::settings {
namespace {

const std::string kSrc = "Durer registry (SOFTWARE\\Talvenor\\Durer)";
// Spells out the format that _log_state builds from the host constants, so a change of wording or
// host there must be made here too.
const std::string kOffLine = "Cloud sync OFF (%s): nothing is sent to QDM or crash.talvenor.invalid; "
                             "releases.talvenor.invalid updates follow the update policies";

// The switch as the gate reads it, changed by the test.
struct ScriptedSwitch {
  std::mutex mu;  // guards every field
  CloudSyncState state{true, kSrc};
  bool fail = false;
  int reads = 0;

  // A null `on` is a reading that succeeds but yields no value, with `source` as the reason;
  // set_failing() makes the reading throw instead. The gate reaches its "unreadable" rules by a
  // different path for each. set() also ends a failure.
  void set(std::optional<bool> on, std::string source = kSrc) {
    std::lock_guard lk(mu);
    state = {on, std::move(source)};
    fail = false;
  }
  void set_failing() {
    std::lock_guard lk(mu);
    fail = true;
  }
  int read_count() {
    std::lock_guard lk(mu);
    return reads;
  }
  CloudSyncState read() {
    std::lock_guard lk(mu);
    ++reads;
    if (fail) throw std::runtime_error("boom");
    return state;
  }
};

// Collects listener calls; waits (bounded, real time) for other threads.
struct Heard {
  std::mutex mu;  // guards states; pairs with cv
  std::condition_variable cv;
  std::vector<bool> states;

  void operator()(bool on) {
    std::lock_guard lk(mu);
    states.push_back(on);
    cv.notify_all();
  }
  std::vector<bool> wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    // n is a minimum. On a timeout whatever has arrived is returned, so a missing call shows up as
    // a failed comparison and not as a hang.
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return states.size() >= n; });
    return states;
  }
  std::vector<bool> now() {
    std::lock_guard lk(mu);
    return states;
  }
};

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class GateTest : public ::testing::Test {
 protected:
  QdmGate::Options options() {
    QdmGate::Options o;
    o.clock = &clock_;
    o.read = [this] { return switch_.read(); };
    o.base_url = [this] {
      ++base_url_calls_;
      return base_url_;
    };
    return o;
  }
  void tick(double seconds) { clock_.advance(Seconds(seconds)); }
  // Brings a fresh gate from its first decision (ON) to OFF.
  void decide_on_then_off() {
    ASSERT_TRUE(gate_->allowed());
    switch_.set(false);
    // Exactly TTL, which is enough: the cached ON is no longer younger than 1 s. OFF then needs no
    // confirmation.
    tick(1.0);
    ASSERT_FALSE(gate_->allowed());
  }
  // OFF -> ON through the confirmation.
  void confirm_on() {
    switch_.set(true);
    // The first reading of ON starts the confirmation and is answered with false; 2 s later its
    // age equals ON_CONFIRM and the gate opens. The helper needs an OFF gate to begin with and
    // moves the clock by 3 s in all.
    tick(1.0);
    ASSERT_FALSE(gate_->allowed());
    tick(2.0);
    ASSERT_TRUE(gate_->allowed());
  }

  core::logging::ScopedCapture log_{GATE_LOGGER};
  core::FakeClock clock_;
  ScriptedSwitch switch_;
  std::string base_url_ = "https://QDM.Console.test/api";
  int base_url_calls_ = 0;
  // Declared last, so it is destroyed first: its destructor joins threads that may still use the
  // clock and the switch.
  std::unique_ptr<QdmGate> gate_ = std::make_unique<QdmGate>(options());
};

TEST_F(GateTest, ReasonIsNotReadYetUntilADecision) {
  EXPECT_EQ(gate_->reason(), "not read yet");
  EXPECT_TRUE(gate_->allowed());
  EXPECT_EQ(gate_->reason(), kSrc);
  gate_->invalidate();
  EXPECT_EQ(gate_->reason(), "not read yet");
}

TEST_F(GateTest, ServesADecisionForOneSecond) {
  EXPECT_TRUE(gate_->allowed());
  tick(0.999);
  EXPECT_TRUE(gate_->allowed());
  EXPECT_EQ(switch_.read_count(), 1);
  // At 0.999 s the first decision is still served; at 1.000 s the switch is read again. The third
  // reading below comes from invalidate() alone, with the clock standing still.
  tick(0.001);
  EXPECT_TRUE(gate_->allowed());
  EXPECT_EQ(switch_.read_count(), 2);
  gate_->invalidate();
  EXPECT_TRUE(gate_->allowed());
  EXPECT_EQ(switch_.read_count(), 3);
}

TEST_F(GateTest, FirstDecisionIsLoggedAndToldToNobody) {
  Heard heard;
  gate_->add_listener(&heard, [&](bool on) { heard(on); });
  EXPECT_TRUE(gate_->allowed());
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"Cloud sync ON (" + kSrc + ")"});
  // The last state is -1 before the first decision, so nothing is queued and no worker starts. The
  // empty list can be checked without waiting, because no thread exists that could still call.
  EXPECT_FALSE(gate_->transition_worker_alive());
  EXPECT_TRUE(heard.now().empty());
}

TEST_F(GateTest, AnUnreadableSwitchAtStartIsOffButNotSaidOff) {
  switch_.set(std::nullopt, kSrc + ": CloudSyncEnabled could not be read");
  EXPECT_FALSE(gate_->allowed());
  EXPECT_EQ(gate_->reason(), kSrc + ": CloudSyncEnabled could not be read - treated as OFF");
  EXPECT_FALSE(gate_->said_off());
  // By now the first decision has set the last state to OFF, so this failure falls in the 30 s
  // grace and what it keeps is OFF. The reason changes but the state does not, hence one log line
  // in all.
  tick(10.0);
  EXPECT_FALSE(gate_->allowed());
  EXPECT_EQ(gate_->reason(), kSrc + ": CloudSyncEnabled could not be read; keeping the last state for now");
  EXPECT_FALSE(gate_->said_off());
  EXPECT_EQ(log_.messages().size(), 1u);
  EXPECT_EQ(log_.records()[0].level, core::logging::WARNING);
}

TEST_F(GateTest, AnUnreadableSwitchKeepsOnForThirtySeconds) {
  Heard heard;
  gate_->add_listener(&heard, [&](bool on) { heard(on); });
  EXPECT_TRUE(gate_->allowed());
  tick(1.0);
  switch_.set_failing();
  EXPECT_TRUE(gate_->allowed());  // first failed reading at t=1
  EXPECT_EQ(gate_->reason(), "CloudSyncEnabled could not be read (boom); keeping the last state for now");
  tick(29.999);
  gate_->invalidate();
  EXPECT_TRUE(gate_->allowed());
  // From 29.999 s after the first failure to exactly 30 s. The invalidate() is needed here, since
  // 1 ms is far inside the TTL and the cached ON would be served.
  tick(0.001);
  gate_->invalidate();
  EXPECT_FALSE(gate_->allowed());
  EXPECT_EQ(gate_->reason(), "CloudSyncEnabled could not be read (boom) - treated as OFF");
  EXPECT_EQ(heard.wait_for(1), std::vector<bool>{false});
  auto warnings = log_.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], core::pytext::format(kOffLine, "CloudSyncEnabled could not be read (boom) - treated as OFF"));
}

TEST_F(GateTest, OffIsTakenAtOnceAndToldToListeners) {
  Heard heard;
  gate_->add_listener(&heard, [&](bool on) { heard(on); });
  decide_on_then_off();
  EXPECT_TRUE(gate_->said_off());
  EXPECT_EQ(heard.wait_for(1), std::vector<bool>{false});
  EXPECT_EQ(log_.messages().back(), core::pytext::format(kOffLine, kSrc));
}

TEST_F(GateTest, OnAfterOffNeedsTwoSecondsOfOnReadings) {
  Heard heard;
  gate_->add_listener(&heard, [&](bool on) { heard(on); });
  decide_on_then_off();
  // Waits until OFF has been delivered. If the gate were ON again before the worker took it, the
  // worker would drop it as overtaken and only true would be heard.
  ASSERT_EQ(heard.wait_for(1).size(), 1u);
  switch_.set(true);
  tick(1.0);  // ON first read at t0
  EXPECT_FALSE(gate_->allowed());
  EXPECT_EQ(gate_->reason(), kSrc + "; ON read, confirming");
  EXPECT_FALSE(gate_->said_off());
  tick(1.999);
  gate_->invalidate();
  EXPECT_FALSE(gate_->allowed());
  tick(0.001);
  gate_->invalidate();
  EXPECT_TRUE(gate_->allowed());
  EXPECT_EQ(gate_->reason(), kSrc);
  EXPECT_EQ(heard.wait_for(2), (std::vector<bool>{false, true}));
}

TEST_F(GateTest, AnOffReadingRestartsTheConfirmationButAFailedOneDoesNot) {
  decide_on_then_off();
  switch_.set(true);
  tick(1.0);
  EXPECT_FALSE(gate_->allowed());  // confirming since t0
  // The OFF reading at t0 + 1 clears _on_seen_at, and ON at t0 + 2 sets it afresh. The failure at
  // t0 + 3 falls in the grace, which leaves it alone, so at t0 + 4 the 2 s are complete.
  switch_.set(false);
  tick(1.0);
  EXPECT_FALSE(gate_->allowed());
  switch_.set(true);
  tick(1.0);
  EXPECT_FALSE(gate_->allowed());  // confirming since t0 + 2
  switch_.set_failing();
  tick(1.0);
  EXPECT_FALSE(gate_->allowed());
  EXPECT_EQ(gate_->reason(), "CloudSyncEnabled could not be read (boom); keeping the last state for now");
  switch_.set(true);
  tick(1.0);
  EXPECT_TRUE(gate_->allowed());  // 2 s after the confirmation began
}

TEST_F(GateTest, AnOvertakenChangeIsNeverTold) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  Heard heard;
  gate_->add_listener(&heard, [&](bool on) {
    ++entered;
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return release; });
    }
    heard(on);
  });
  decide_on_then_off();  // worker takes "false" and blocks in the listener
  // Without this wait the worker might look at the first change while the gate is already ON
  // again, and drop it.
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  confirm_on();          // queues true
  switch_.set(false);
  tick(1.0);
  EXPECT_FALSE(gate_->allowed());  // queues false: overtakes the true
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Three changes were queued: false, true and false. When the worker reaches true the last state
  // is already OFF, so it skips that one and tells the second false.
  EXPECT_EQ(heard.wait_for(2), (std::vector<bool>{false, false}));
}

void counting_listener(bool) {
  static std::atomic<int> calls{0};
  ++calls;
}

TEST_F(GateTest, ListenersAreAddedOnceAndAFailingOneDoesNotStopTheRest) {
  Heard a;
  Heard b;
  struct Owner {
    Heard* h;
    void on_change(bool on) { (*h)(on); }
  } owner{&b};
  // Registered first, so b can only hear the change if the loop goes on after the exception.
  gate_->add_listener(&a, [](bool) { throw std::runtime_error("listener broke"); });
  gate_->add_listener(&a, [&](bool on) { a(on); });  // same owner: not added
  gate_->add_listener(&owner, &Owner::on_change);
  gate_->add_listener(&owner, &Owner::on_change);
  gate_->add_listener(&counting_listener);
  gate_->add_listener(&counting_listener);
  decide_on_then_off();
  EXPECT_EQ(b.wait_for(1), std::vector<bool>{false});
  EXPECT_TRUE(eventually([&] { return log_.contains("cloud sync transition listener failed"); }));
  EXPECT_TRUE(a.now().empty());
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : log_.records())
      if (r.exc_text.find("listener broke") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(GateTest, TheWorkerEndsAfterSixtyIdleSecondsAndComesBack) {
  Heard heard;
  gate_->add_listener(&heard, [&](bool on) { heard(on); });
  decide_on_then_off();
  EXPECT_EQ(heard.wait_for(1).size(), 1u);
  // The worker must be asleep on the fake clock before time moves; otherwise its 60 s would start
  // after the tick and it would not end when expected below.
  ASSERT_TRUE(clock_.wait_for_waiters(1, std::chrono::milliseconds(5000)));
  tick(59.0);
  EXPECT_TRUE(gate_->transition_worker_alive());
  tick(1.0);
  EXPECT_TRUE(eventually([&] { return !gate_->transition_worker_alive(); }));
  confirm_on();
  EXPECT_EQ(heard.wait_for(2), (std::vector<bool>{false, true}));
}

TEST_F(GateTest, RequireThrowsAConnectionErrorOfBothKinds) {
  EXPECT_NO_THROW(gate_->require());
  decide_on_then_off();
  try {
    gate_->require();
    ADD_FAILURE();
  } catch (const core::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "cloud sync is off (" + kSrc + "): QDM call not made");
  }
  try {
    gate_->require("GET https://qdm.test/x");
    ADD_FAILURE();
  } catch (const core::http::ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "cloud sync is off (" + kSrc + "): GET https://qdm.test/x not made");
  }
  EXPECT_THROW(gate_->require(), core::http::RequestError);
  // CloudSyncDisabled initialises std::runtime_error itself, as it must for a virtual base. With
  // two copies of that base in the object, a handler for it would be ambiguous and would not
  // match.
  EXPECT_THROW(gate_->require(), std::runtime_error);
  EXPECT_THROW(gate_->require(), std::exception);
  EXPECT_THROW(gate_->require(), CloudSyncDisabled);
}

TEST_F(GateTest, AFailingDecisionPathNeverEscapesAllowed) {
  switch_.set_failing();
  EXPECT_FALSE(gate_->allowed());
  EXPECT_FALSE(gate_->said_off());
  EXPECT_EQ(gate_->reason(), "CloudSyncEnabled could not be read (boom) - treated as OFF");
}

TEST_F(GateTest, TheWatcherRedecidesEachIntervalAndStopsAtOnce) {
  Heard heard;
  gate_->add_listener(&heard, [&](bool on) { heard(on); });
  EXPECT_TRUE(gate_->allowed());
  gate_->start_watcher();
  gate_->start_watcher();
  EXPECT_TRUE(gate_->watcher_alive());
  switch_.set(false);
  // The sleeper counted here is the watcher: no transition has been queued yet, so there is no
  // worker.
  ASSERT_TRUE(clock_.wait_for_waiters(1, std::chrono::milliseconds(5000)));
  // The watcher waits before it polls, so at 4.9 s only the reading made by the test itself has
  // happened; at 5.0 s the second follows. Waiting for the listener first makes sure the count is
  // taken after that poll.
  tick(4.9);
  EXPECT_EQ(switch_.read_count(), 1);
  tick(0.1);  // one interval after the start: the first poll
  EXPECT_EQ(heard.wait_for(1), std::vector<bool>{false});
  EXPECT_EQ(switch_.read_count(), 2);
  gate_->stop_watcher();
  EXPECT_TRUE(eventually([&] { return !gate_->watcher_alive(); }));
  gate_->start_watcher();  // the old one has ended: a new one starts
  EXPECT_TRUE(gate_->watcher_alive());
}

TEST_F(GateTest, LogStateWritesTheStateAndTheGuardFlag) {
  gate_->log_state();
  auto messages = log_.messages();
  ASSERT_EQ(messages.size(), 3u);  // the first decision, then the state, then the guard
  EXPECT_EQ(messages[0], "Cloud sync ON (" + kSrc + ")");
  EXPECT_EQ(messages[1], "Cloud sync ON (" + kSrc + ")");
  EXPECT_EQ(messages[2], "cloud sync transport guard installed: False");
  gate_->install_transport_guard();
  gate_->install_transport_guard();
  log_.clear();
  gate_->log_state();
  EXPECT_EQ(log_.messages().back(), "cloud sync transport guard installed: True");
}

TEST_F(GateTest, ManyThreadsReadTheSwitchOncePerSecond) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<long> calls{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        gate_->allowed();
        gate_->reason();
        ++calls;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Real time for the threads to run between ticks. 20 ticks of 0.5 s make 10 s on the fake
    // clock, which leaves room for one reading at the start and ten more.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    tick(0.5);
  }
  // Threads a loaded machine started late still get their turn.
  EXPECT_TRUE(eventually([&] { return calls.load() > 16; }));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(calls.load(), 16);
  EXPECT_LE(switch_.read_count(), 11);  // 10 s of fake time: at most one reading per second
}

// A decision racing an invalidate: whatever the order, the reason and the
// served state come from one record. Either nothing is cached (the reason
// is "not read yet" and the next allowed() reads the switch) or both are.
TEST_F(GateTest, ADecisionAndItsReasonAreOneSnapshot) {
  for (int i = 0; i < 800; ++i) {
    gate_->invalidate();
    std::atomic<int> ready{0};
    std::thread decider([&] {
      ++ready;
      // Each thread spins until the other has arrived, so the decision and the invalidate start
      // nearly together.
      while (ready.load() < 2) {
      }
      gate_->allowed();
    });
    std::thread clearer([&] {
      ++ready;
      while (ready.load() < 2) {
      }
      // Sweeps the invalidate across the length of a decision.
      for (int spin = 0; spin < i % 200 * 5; ++spin) {
        asm volatile("" ::: "memory");
      }
      gate_->invalidate();
    });
    decider.join();
    clearer.join();
    // The clock stands still, so only the invalidate can make the next allowed() read. If it came
    // last, the reason is "not read yet" and the count rises; if the decision came last, neither
    // happens.
    const int reads = switch_.read_count();
    const bool said_not_read = gate_->reason() == "not read yet";
    EXPECT_TRUE(gate_->allowed());
    ASSERT_EQ(said_not_read, switch_.read_count() > reads) << "iteration " << i;
  }
}

// ---------------------------------------------------------------- transport guard

TEST_F(GateTest, GuardLetsEveryHostThroughWhileOn) {
  for (const char* h : {"crash.talvenor.invalid", "qdm.console.test", "other.test"}) {
    EXPECT_NO_THROW(gate_->_guarded_getaddrinfo(h));
    EXPECT_NO_THROW(gate_->_guarded_set_tunnel(h));
  }
  EXPECT_EQ(base_url_calls_, 0);  // the host set is built only while the gate says no
}

TEST_F(GateTest, GuardRefusesConsoleHostsWhileOffAndLogsOncePerChange) {
  decide_on_then_off();
  log_.clear();
  try {
    gate_->_guarded_getaddrinfo("CRASH.TALVENOR.INVALID.");
    ADD_FAILURE();
  } catch (const CloudSyncDisabled& e) {
    EXPECT_STREQ(e.what(), "cloud sync is off: DNS lookup to crash.talvenor.invalid refused");
  }
  EXPECT_THROW(gate_->_guarded_getaddrinfo("crash.talvenor.invalid"), CloudSyncDisabled);
  const std::string warning =
      "cloud sync is off: refused DNS lookup to crash.talvenor.invalid (logged once per host until cloud sync changes)";
  EXPECT_EQ(log_.messages(), std::vector<std::string>{warning});
  // Each change of state empties _refused_logged, so the next refusal of the same host is logged
  // anew.
  confirm_on();
  switch_.set(false);
  tick(1.0);
  EXPECT_FALSE(gate_->allowed());
  log_.clear();
  EXPECT_THROW(gate_->_guarded_getaddrinfo("crash.talvenor.invalid"), CloudSyncDisabled);
  EXPECT_EQ(log_.messages(), std::vector<std::string>{warning});
}

TEST_F(GateTest, GuardNeverAsksTheGateForAnEmptyHost) {
  EXPECT_FALSE(gate_->_denied(std::nullopt));
  EXPECT_FALSE(gate_->_denied(""));
  EXPECT_FALSE(gate_->_denied("[]."));
  EXPECT_NO_THROW(gate_->_guarded_getaddrinfo(""));
  EXPECT_EQ(switch_.read_count(), 0);
}

TEST_F(GateTest, GuardComparesNormalisedHosts) {
  base_url_ = "https://[2001:DB8::1]:8443/api";
  gate_->note_qdm_host("Broker.Console.TEST.");
  // The literal is split because c is a hex digit and would be taken into the \xBC escape. The
  // UTF-8 name is matched below in its "xn--" form.
  gate_->note_qdm_host("B\xC3\xBC" "cher.test");
  gate_->note_qdm_host(std::nullopt);
  gate_->note_qdm_host("");
  decide_on_then_off();
  struct Case {
    std::string host;
    std::optional<std::string> refused_as;
  };
  const Case cases[] = {
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"broker.console.test", "broker.console.test"},
      {"xn--bcher-kva.test", "xn--bcher-kva.test"},
      {"elsewhere.test", std::nullopt},
      {"console.test", std::nullopt},
  };
  // Matching is by whole name: "broker.console.test" is noted, yet "console.test" passes.
  for (const auto& c : cases) EXPECT_EQ(gate_->_denied(c.host), c.refused_as) << c.host;
  try {
    gate_->_guarded_set_tunnel("BROKER.console.test");
    ADD_FAILURE();
  } catch (const core::ConnectionError& e) {
    EXPECT_STREQ(e.what(), "cloud sync is off: proxy tunnel to broker.console.test refused");
  }
  EXPECT_NO_THROW(gate_->_guarded_set_tunnel("elsewhere.test"));
}

TEST_F(GateTest, BaseHostIsCachedForFiveSecondsEvenWhenNone) {
  EXPECT_EQ(gate_->_base_host(), "qdm.console.test");
  base_url_ = "https://moved.test/api";
  tick(4.999);
  EXPECT_EQ(gate_->_base_host(), "qdm.console.test");
  EXPECT_EQ(base_url_calls_, 1);
  tick(0.001);
  EXPECT_EQ(gate_->_base_host(), "moved.test");
  // An empty base URL has no host, and that none is cached like a name: 4 s later the new URL is
  // not looked at yet, so the count stays at 3.
  base_url_ = "";
  tick(5.0);
  EXPECT_EQ(gate_->_base_host(), std::nullopt);
  base_url_ = "https://back.test/";
  tick(4.0);
  EXPECT_EQ(gate_->_base_host(), std::nullopt);
  EXPECT_EQ(base_url_calls_, 3);
}

TEST_F(GateTest, ConsoleHostsComeFromEverySource) {
  ::setenv("TALVENOR_API_BASE_URL", "https://Override.TEST./api", 1);
  gate_->note_qdm_host("broker.test");
  // Taken while the variable is set but compared only after it is removed, so a failed check
  // leaves no setting behind for other tests.
  std::set<std::string> hosts = gate_->qdm_hosts();
  ::unsetenv("TALVENOR_API_BASE_URL");
  EXPECT_EQ(hosts, (std::set<std::string>{"broker.test", "crash.talvenor.invalid", "qdm.console.test", "override.test"}));
  hosts.insert("added.test");
  EXPECT_FALSE(gate_->qdm_hosts().contains("added.test"));
  EXPECT_FALSE(gate_->qdm_hosts().contains("override.test"));  // the environment is read at each call
}

TEST_F(GateTest, IsQdmUrlNeedsAHostInTheSet) {
  const std::pair<std::string, bool> cases[] = {
      {"https://QDM.console.test./api/x", true},
      {"http://user@qdm.console.test:8080/", true},
      {"//crash.talvenor.invalid/report", true},
      {"mqtts://qdm.console.test:8883", true},
      {"qdm.console.test/api", false},
      {"https://other.test/", false},
      {"https://[::1/", false},
      {"", false},
  };
  // A console name with neither a scheme nor "//" yields no host, and neither does the unclosed
  // bracket, so both count as not the console.
  for (const auto& [url, expected] : cases) EXPECT_EQ(gate_->is_qdm_url(url), expected) << url;
  EXPECT_FALSE(gate_->is_qdm_url(std::nullopt));
}

TEST_F(GateTest, GuardAsSeenByNetworkClients) {
  core::TransportGuardPtr guard = gate_->transport_guard();
  decide_on_then_off();
  EXPECT_THROW(guard->check_lookup("qdm.console.test"), CloudSyncDisabled);
  EXPECT_THROW(guard->check_tunnel("qdm.console.test"), core::ConnectionError);
  EXPECT_NO_THROW(guard->check_lookup("127.0.0.1"));
  auto mqtt_check = core::lookup_check(guard);
  EXPECT_THROW(mqtt_check("crash.talvenor.invalid"), core::ConnectionError);
}

TEST_F(GateTest, ProcessWideFunctionsForwardToTheCurrentGate) {
  set_gate_for_testing(gate_.get());
  decide_on_then_off();
  EXPECT_FALSE(allowed());
  EXPECT_FALSE(is_cloud_sync_enabled());
  EXPECT_FALSE(cloud_sync_config().is_cloud_sync_enabled());
  EXPECT_TRUE(said_off());
  EXPECT_EQ(reason(), kSrc);
  EXPECT_THROW(transport_guard()->check_lookup("qdm.console.test"), CloudSyncDisabled);
  // Must happen before the fixture destroys gate_, since only a bare pointer is stored. The checks
  // above are EXPECTs, which let the test run on to this line when they fail.
  set_gate_for_testing(nullptr);
}

}  // namespace
}  // namespace talvenor::settings
