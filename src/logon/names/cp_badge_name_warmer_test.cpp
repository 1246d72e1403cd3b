#include "logon/names/cp_badge_name_warmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon::cp_badge_name_warmer {
namespace {

namespace lg = core::logging;
using cp_badge_names::BadgeNameCache;
using cp_badge_names::NameResolveAuthError;
using namespace std::chrono_literals;

struct Rig {
  testing::TempDir dir{"cp-warm"};
  core::FakeClock clock;
  std::atomic<bool> sync{true};
  std::function<void()> on_gate;  // runs at each gate query (set before the worker starts)
  std::unique_ptr<BadgeNameCache> cache;
  std::mutex calls_mu;
  std::vector<std::vector<std::string>> calls;
  std::vector<bool> from_held;  // per call: made by a thread the gate held
  static inline thread_local bool held_here = false;
  Json rows = Json::array();

  Rig() {
    BadgeNameCache::Options o;
    o.path = (dir.path() / "cp_badge_names.json").string();
    o.clock = [] { return 1'700'000'000.0; };
    cache = std::make_unique<BadgeNameCache>(o);
  }
  ApiCall api() {
    return [this](const std::vector<std::string>& macs) {
      std::lock_guard lock(calls_mu);
      calls.push_back(macs);
      from_held.push_back(held_here);
      return rows;
    };
  }
  std::unique_ptr<BadgeNameWarmer> make(int batch_max = BATCH_MAX, ApiCall call = {}, double end_wait_sec = 2.0) {
    BadgeNameWarmer::Options o;
    o.end_wait_sec = end_wait_sec;
    o.batch_max = batch_max;
    o.clock = &clock;
    o.cloud_sync_on = [this] {
      if (on_gate) on_gate();
      return sync.load();
    };
    return std::make_unique<BadgeNameWarmer>(*cache, call ? call : api(), o);
  }
  std::size_t call_count() {
    std::lock_guard lock(calls_mu);
    return calls.size();
  }
};

TEST(CpBadgeNameWarmer, NoteMacsQueuesUnknownBadgesOnce) {
  Rig rig;
  rig.cache->update(Json{{"AA:00:00:00:00:01", {{"display", "Known"}}}}, false);
  auto w = rig.make();
  EXPECT_EQ(w->note_macs({"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF", "aa-00-00-00-00-01", "", "AA:BB:CC:DD:EE:FF"}), 1);
  EXPECT_EQ(w->pending_count(), 1u);
  EXPECT_EQ(w->note_macs({}), 0);
  rig.sync = false;
  EXPECT_EQ(w->note_macs({"11:22"}), 0);
  EXPECT_EQ(w->pending_count(), 1u);
}

TEST(CpBadgeNameWarmer, DebounceHoldsAnAddressForItsFullTime) {
  Rig rig;
  auto w = rig.make();
  ASSERT_EQ(w->note_macs({"AA:01"}), 1);  // never attempted: passes at once
  ASSERT_EQ(w->warm_once(), 0);
  ASSERT_EQ(rig.call_count(), 1u);
  rig.clock.advance(899s);
  EXPECT_EQ(w->note_macs({"AA:01"}), 0);
  rig.clock.advance(1s);
  EXPECT_EQ(w->note_macs({"AA:01"}), 1);
}

TEST(CpBadgeNameWarmer, BatchesGoInAscendingOrderUpToTheLimit) {
  Rig rig;
  auto w = rig.make();
  std::vector<std::string> macs;
  for (int i = 149; i >= 0; --i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "AA:00:00:00:%02X:%02X", i / 256, i % 256);
    macs.push_back(mac);
  }
  EXPECT_EQ(w->note_macs(macs), 150);
  for (int pass = 0; pass < 4; ++pass) w->warm_once();
  ASSERT_EQ(rig.calls.size(), 3u);
  EXPECT_EQ(rig.calls[0].size(), 64u);
  EXPECT_EQ(rig.calls[1].size(), 64u);
  EXPECT_EQ(rig.calls[2].size(), 22u);
  EXPECT_TRUE(std::is_sorted(rig.calls[0].begin(), rig.calls[0].end()));
  EXPECT_LT(rig.calls[0].back(), rig.calls[1].front());
  EXPECT_EQ(rig.calls[0].front(), "AA:00:00:00:00:00");

  Rig one;
  auto single = one.make(0);
  single->note_macs({"AA:01", "AA:02"});
  single->warm_once();
  EXPECT_EQ(one.calls.at(0).size(), 1u);
}

TEST(CpBadgeNameWarmer, CloudSyncOffDropsTheQueueWithoutAsking) {
  Rig rig;
  auto w = rig.make();
  w->note_macs({"AA:01", "AA:02"});
  rig.sync = false;
  EXPECT_EQ(w->warm_once(), 0);
  EXPECT_EQ(w->pending_count(), 0u);
  EXPECT_EQ(rig.call_count(), 0u);
  rig.sync = true;
  EXPECT_EQ(w->note_macs({"AA:01"}), 1);  // dropped without an attempt time
}

TEST(CpBadgeNameWarmer, StaleSweepRespectsTheDebounceAndForgetsOldAttempts) {
  Rig rig;
  rig.cache->record_piv_container("AA:01", "c", false);  // no content: always stale
  rig.cache->record_piv_container("AA:02", "c", false);
  auto w = rig.make();
  EXPECT_EQ(w->queue_stale(), 2);
  EXPECT_EQ(w->queue_stale(), 0);  // already pending
  w->warm_once();
  EXPECT_EQ(w->queue_stale(), 0);  // attempted just now
  rig.clock.advance(900s);
  EXPECT_EQ(w->queue_stale(), 2);
  rig.sync = false;
  EXPECT_EQ(w->queue_stale(), 0);
}

TEST(CpBadgeNameWarmer, WarmedNamesAreLogged) {
  Rig rig;
  rig.rows = Json::array({Json{{"mac", "AA:01"}, {"known", true}, {"name", "Badge"}}});
  auto w = rig.make();
  w->note_macs({"AA:01", "AA:02"});
  lg::ScopedCapture cap("talvenor_durer.cp_badge_name_warmer");
  EXPECT_EQ(w->warm_once(), 1);
  EXPECT_TRUE(cap.contains("cp_names: warmed 1 badge name(s) (asked 2)"));
  EXPECT_EQ(rig.cache->lookup("AA:01").value()["display"], "Badge");
}

// ------------------------------------------------------------ the console call

struct Post {
  std::vector<std::string> urls;
  std::vector<core::http::RequestOptions> options;
  int status = 200;
  std::string body = R"({"badges": [{"mac": "AA:01"}]})";
  std::vector<std::string> asked;  // which sources were asked, in order
  ConsoleAccess access(std::string base = "", std::optional<std::string> token = "tok") {
    ConsoleAccess a;
    a.base_url = [this, base] {
      asked.push_back("base");
      return base;
    };
    a.machine_id = [this] {
      asked.push_back("id");
      return std::string("m-1");
    };
    a.auth_token = [this, token] {
      asked.push_back("token");
      return token;
    };
    a.post = [this](std::string_view url, const core::http::RequestOptions& o) {
      urls.emplace_back(url);
      options.push_back(o);
      core::http::Response r;
      r.status_code = status;
      r.content = body;
      return r;
    };
    return a;
  }
};

TEST(CpBadgeNameWarmer, ConsoleCallRequestAndAnswers) {
  Post p;
  auto call = make_qdm_api_call(std::nullopt, std::nullopt, std::nullopt, 15.0, p.access("https://c.test/api///"));
  EXPECT_EQ(call({"AA:01", "aa-02"}), Json::parse(R"([{"mac": "AA:01"}])"));
  ASSERT_EQ(p.urls.size(), 1u);
  EXPECT_EQ(p.urls[0], "https://c.test/api/machines/m-1/resolve-badges");
  EXPECT_EQ(p.options[0].json, Json::parse(R"({"macs": ["AA:01", "aa-02"]})"));
  EXPECT_EQ(p.options[0].headers.get("Accept"), "application/json");
  EXPECT_EQ(p.options[0].headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(p.options[0].timeout->count(), 15.0);

  // Held values win and are not looked up.
  Post held;
  make_qdm_api_call("mid", "https://h.test/", "t2", 3.0, held.access("https://c.test"))({"X"});
  EXPECT_EQ(held.urls.at(0), "https://h.test/machines/mid/resolve-badges");
  EXPECT_EQ(held.options.at(0).headers.get("Authorization"), "Bearer t2");
  EXPECT_TRUE(held.asked.empty());

  struct Case {
    int status;
    std::string body;
    const char* error;  // nullptr: an empty list
    bool auth;
  } cases[] = {
      {403, "{}", "resolve-badges HTTP 403 -- the token was rejected or missing", true},
      {401, "{}", "resolve-badges HTTP 401 -- the token was rejected or missing", true},
      {500, "{}", "resolve-badges HTTP 500", false},
      {201, "{}", "resolve-badges HTTP 201", false},
      {200, R"({"badges": {"mac": "AA"}})", nullptr, false},
      {200, R"([{"mac": "AA"}])", nullptr, false},
      {200, R"({"other": 1})", nullptr, false},
  };
  for (const auto& c : cases) {
    Post q;
    q.status = c.status;
    q.body = c.body;
    auto f = make_qdm_api_call(std::nullopt, std::nullopt, std::nullopt, 15.0, q.access("https://c.test"));
    if (c.error == nullptr) {
      EXPECT_EQ(f({"AA"}), Json::array()) << c.body;
      continue;
    }
    try {
      f({"AA"});
      ADD_FAILURE() << c.status;
    } catch (const NameResolveAuthError& e) {
      EXPECT_TRUE(c.auth);
      EXPECT_STREQ(e.what(), c.error);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.auth);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  Post bad;
  bad.body = "not json";
  EXPECT_ANY_THROW(make_qdm_api_call(std::nullopt, std::nullopt, std::nullopt, 15.0, bad.access("https://c"))({"A"}));
}

TEST(CpBadgeNameWarmer, ConsoleCallFailsEarlyWithoutBaseUrlOrToken) {
  Post p;
  try {
    make_qdm_api_call(std::nullopt, std::nullopt, std::nullopt, 15.0, p.access(""))({"AA"});
    ADD_FAILURE();
  } catch (const NameResolveAuthError&) {
    ADD_FAILURE() << "not an auth error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no QDM base URL configured");
  }
  EXPECT_EQ(p.asked, std::vector<std::string>{"base"});
  Post q;
  EXPECT_THROW(make_qdm_api_call(std::nullopt, std::nullopt, std::nullopt, 15.0, q.access("https://c", std::nullopt))(
                   {"AA"}),
               NameResolveAuthError);
  EXPECT_TRUE(q.urls.empty());
}

// ------------------------------------------------------------ the worker

TEST(CpBadgeNameWarmer, WorkerAsksAtOnceAndSweepsAfterTheStartDelay) {
  Rig rig;
  rig.cache->record_piv_container("AA:09", "c", false);  // stale at once
  auto w = rig.make();
  w->start();
  w->start();  // one thread
  EXPECT_TRUE(w->running());
  w->note_macs({"AA:01"});
  for (int i = 0; i < 5000 && rig.call_count() < 1; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(rig.call_count(), 1u);
  EXPECT_EQ(rig.calls[0], std::vector<std::string>{"AA:01"});
  // The sweep comes START_DELAY_SEC after start.
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.clock.advance(59s);
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  EXPECT_EQ(rig.call_count(), 1u);
  rig.clock.advance(1s);
  for (int i = 0; i < 5000 && rig.call_count() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(rig.call_count(), 2u);
  EXPECT_EQ(rig.calls[1], std::vector<std::string>{"AA:09"});
  w->stop();
  EXPECT_FALSE(w->running());
  w->stop();  // nothing left to stop
}

// Polls `pred` for up to 5 s of real time.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2500 && !pred(); ++i) std::this_thread::sleep_for(2ms);
  return pred();
}

// A worker stuck in its console call when stopped stays owned; the next
// start waits for it, so two workers never ask the console at once.
TEST(CpBadgeNameWarmer, StoppedWorkerInsideACallNeverRunsBesideTheNextOne) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> in_call{0}, max_in_call{0}, calls{0};
  ApiCall slow = [&](const std::vector<std::string>&) {
    ++calls;
    const int n = ++in_call;
    for (int seen = max_in_call.load(); n > seen && !max_in_call.compare_exchange_weak(seen, n);) {
    }
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return release; });
    }
    --in_call;
    return Json::array();
  };
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  auto w = rig.make(BATCH_MAX, slow);
  w->start();
  w->note_macs({"AA:01"});
  ASSERT_TRUE(eventually([&] { return in_call == 1; }));
  w->stop(0.05);
  EXPECT_FALSE(w->running());
  EXPECT_EQ(w->outlived_count(), 1u);
  w->note_macs({"AA:02"});  // for the next worker
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    let_go();
  });
  w->start();  // returns once the stopped worker's call has ended
  EXPECT_EQ(w->outlived_count(), 0u);
  releaser.join();
  ASSERT_TRUE(eventually([&] { return calls == 2; }));  // the new worker asks for AA:02
  w->note_macs({"AA:03"});
  ASSERT_TRUE(eventually([&] { return calls == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 3);  // one worker: AA:03 asked once
  EXPECT_EQ(max_in_call, 1);
  w->stop();
}

// The destructor still waits for a worker inside its console call, but past
// its bound it names that worker, as the hang log does, so a hang has a name.
TEST(CpBadgeNameWarmer, EndWaitNamesTheWorkerItWaitsFor) {
  Rig rig;
  lg::ScopedCapture cap(LOGGER_NAME);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<pid_t> caller{0};
  ApiCall slow = [&](const std::vector<std::string>&) {
    caller = core::current_tid();
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return release; });
    return Json::array();
  };
  auto w = rig.make(BATCH_MAX, slow, 0.05);
  w->start();
  w->note_macs({"AA:01"});
  ASSERT_TRUE(eventually([&] { return caller != 0; }));
  std::atomic<bool> gone{false};
  std::thread owner([&] {
    w.reset();
    gone = true;
  });
  const std::string named = "cp_names: waiting for worker CpNameWarm (tid " + std::to_string(caller.load()) +
                            "), still inside a console call, before the warmer goes";
  EXPECT_TRUE(eventually([&] { return cap.contains(named); })) << named;
  EXPECT_FALSE(gone.load());  // the worker still uses the warmer
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  owner.join();
  EXPECT_TRUE(gone.load());
}

// A worker stopped during its stale sweep makes no console call afterwards
// and does not move the sweep time the next start set.
TEST(CpBadgeNameWarmer, WorkerStoppedDuringItsSweepNeitherAsksNorMovesTheSchedule) {
  Rig rig;
  rig.cache->record_piv_container("AA:09", "c", false);  // stale at once
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false, go = false;
  rig.on_gate = [&] {
    std::unique_lock lock(mu);
    if (!hold) return;
    hold = false;
    held = true;
    Rig::held_here = true;  // marks this thread, whatever id a later one reuses
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return go; });
  };
  auto w = rig.make();
  w->start();
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  rig.clock.advance(60s);  // the first sweep is due: its gate query holds
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return held; }));
  }
  w->stop(0.05);
  ASSERT_EQ(w->outlived_count(), 1u);
  std::thread starter([&] { w->start(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  starter.join();
  // What the stopped sweep queued is asked by the new worker, not by it.
  ASSERT_TRUE(eventually([&] { return rig.call_count() == 1; }));
  {
    std::lock_guard lock(rig.calls_mu);
    EXPECT_EQ(rig.calls[0], std::vector<std::string>{"AA:09"});
    EXPECT_FALSE(rig.from_held[0]);
  }
  // The new worker's first sweep comes START_DELAY_SEC after its start, not an hour later.
  rig.cache->record_piv_container("AA:0A", "c", false);
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.clock.advance(60s);
  EXPECT_TRUE(eventually([&] { return rig.call_count() == 2; }));
  {
    std::lock_guard lock(rig.calls_mu);
    if (rig.calls.size() >= 2) {
      EXPECT_EQ(rig.calls[1], std::vector<std::string>{"AA:0A"});
    }
  }
  w->stop();
}

}  // namespace
}  // namespace talvenor::logon::cp_badge_name_warmer
