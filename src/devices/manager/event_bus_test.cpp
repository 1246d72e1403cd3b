/*
 * Exercises the bus and its worker pool with real threads: type matching, handler snapshots, call
 * order, thread limits and shutdown. Results of asynchronous calls are awaited through a Counter
 * with a time limit, or settled by a waiting shutdown, which drains the queue and joins the
 * workers. Where a moment must be held still, the test keeps a mutex locked that the handler
 * needs, and a single worker makes the order of calls predictable. Log checks read records
 * captured on the bus's logger.
 */
#include "devices/manager/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "core/logging_fake.h"
#include "core/threads.h"
#include "devices/manager/events.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;

struct Base {
  // The virtual destructor makes the type polymorphic, so publishing through a Base pointer still
  // finds the run-time type.
  virtual ~Base() = default;
  int n = 0;
};
struct Derived : Base {};
// Not polymorphic, so its static type decides the handlers.
struct Plain {
  int n = 0;
};

// A latch a test waits on in real time (bounded).
class Counter {
 public:
  void hit() {
    std::lock_guard l(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock l(mu_);
    // Gives false after ten seconds. More than n hits also pass, so exact counts need value()
    // after shutdown.
    return cv_.wait_for(l, 10s, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

std::vector<core::logging::Record> events_named(const core::logging::ScopedCapture& cap, std::string_view name) {
  std::vector<core::logging::Record> out;
  for (auto& r : cap.records())
    if (r.event == name) out.push_back(r);
  return out;
}

TEST(EventBus, TwiceSubscribedHandlerRunsTwiceUntilOneUnsubscribe) {
  EventBus bus;
  Counter calls;
  for (int i = 0; i < 2; ++i) bus.subscribe<Plain>("T.on_plain", "owner", [&](const Plain&) { calls.hit(); });
  bus.publish_sync(std::make_shared<const Plain>());
  EXPECT_EQ(calls.value(), 2);
  bus.unsubscribe<Plain>("owner");
  bus.unsubscribe<Plain>("nobody");      // no such key: no effect
  bus.unsubscribe<Derived>("owner");     // no list for the type: no effect
  bus.publish(std::make_shared<const Plain>());
  // Two synchronous calls plus one from the remaining registration make 3.
  ASSERT_TRUE(calls.wait_for(3));
  // Drains the pool, so a surplus call would show in the exact count below.
  bus.shutdown(true);
  EXPECT_EQ(calls.value(), 3);
}

TEST(EventBus, DispatchesOnTheExactRunTimeTypeOnly) {
  EventBus bus;
  Counter base_calls, derived_calls;
  bus.subscribe<Base>("T.base", "k", [&](const Base&) { base_calls.hit(); });
  bus.subscribe<Derived>("T.derived", "k", [&](const Derived& d) {
    EXPECT_EQ(d.n, 7);
    derived_calls.hit();
  });
  auto d = std::make_shared<Derived>();
  d->n = 7;
  bus.publish_sync(std::shared_ptr<const Base>(d));  // published through its base pointer
  EXPECT_EQ(derived_calls.value(), 1);
  // Handlers of a base type are not called for a derived event.
  EXPECT_EQ(base_calls.value(), 0);
}

TEST(EventBus, NoSubscribersSubmitsAndLogsNothing) {
  core::logging::ScopedCapture cap(EVENT_BUS_LOGGER);
  EventBus bus;
  bus.publish(std::make_shared<const Plain>());
  bus.publish_sync(std::make_shared<const Plain>());
  EXPECT_TRUE(events_named(cap, event_bus_events::PUBLISHING).empty());
  bus.subscribe<Plain>("T.p", "k", [](const Plain&) {});
  bus.publish(std::make_shared<const Plain>());
  bus.shutdown(true);
  auto pub = events_named(cap, event_bus_events::PUBLISHING);
  // Only the publication made after subscribing found a handler, and so only it logged.
  ASSERT_EQ(pub.size(), 1u);
  ASSERT_GE(pub[0].fields.size(), 3u);
  EXPECT_EQ(pub[0].fields[0].second, "Plain");
  EXPECT_EQ(pub[0].fields[1].second, 1);
  // The service field bound to the logger follows the event's own two fields.
  EXPECT_EQ(pub[0].fields.back().second, "event_bus");
}

TEST(EventBus, FailingHandlerIsLoggedPerCallAndOthersStillRun) {
  core::logging::ScopedCapture cap(EVENT_BUS_LOGGER);
  // One worker runs boom, ok, boom, ok in turn, so the second ok proves both failures were
  // handled.
  EventBus bus(1);
  Counter ok;
  bus.subscribe<DeviceDisconnected>("Svc._boom", "a", [](const DeviceDisconnected&) { throw std::runtime_error("x"); });
  bus.subscribe<DeviceDisconnected>("Svc._ok", "b", [&](const DeviceDisconnected&) { ok.hit(); });
  bus.publish(std::make_shared<const DeviceDisconnected>("S", DeviceType::BADGE));
  bus.publish(std::make_shared<const DeviceDisconnected>("S", DeviceType::BADGE));
  ASSERT_TRUE(ok.wait_for(2));
  bus.shutdown(true);
  auto errs = events_named(cap, event_bus_events::HANDLER_ERROR);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].level, core::logging::ERROR);
  EXPECT_EQ(errs[0].fields[0].second, "Svc._boom");
  EXPECT_EQ(errs[0].fields[1].second, "DeviceDisconnected");
  EXPECT_EQ(errs[0].exc_message, "x");
}

TEST(EventBus, AfterShutdownPublishIsQuietAndPoolRefusesDirectly) {
  core::logging::ScopedCapture cap(EVENT_BUS_LOGGER);
  EventBus bus;
  Counter calls;
  bus.subscribe<Plain>("T.p", "k", [&](const Plain&) { calls.hit(); });
  bus.shutdown(true);
  bus.shutdown(true);  // a second shutdown logs again
  bus.publish(std::make_shared<const Plain>());
  bus.publish_sync(std::make_shared<const Plain>());
  EXPECT_EQ(calls.value(), 0);
  EXPECT_TRUE(events_named(cap, event_bus_events::PUBLISHING).empty());
  EXPECT_EQ(events_named(cap, event_bus_events::SHUTDOWN).size(), 2u);

  // A bare pool, because the bus's flag returns before its own closed pool could throw.
  WorkerPool pool(2, "event_bus");
  pool.shutdown(false);
  try {
    pool.submit([] {});
    FAIL() << "closed pool took a task";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
  }
}

TEST(EventBus, ShutdownWaitsForQueuedCallsOrNot) {
  for (bool wait : {true, false}) {
    std::atomic<int> done{0};
    std::mutex gate;
    // Held from the start, so no handler can get past the gate and count.
    std::unique_lock hold(gate);
    {
      EventBus bus(1);
      bus.subscribe<Plain>("T.slow", "k", [&](const Plain&) {
        std::lock_guard g(gate);
        done.fetch_add(1);
      });
      for (int i = 0; i < 3; ++i) bus.publish(std::make_shared<const Plain>());
      if (wait) {
        // Must come before the waiting shutdown, which would otherwise join a worker stuck at the
        // gate.
        hold.unlock();
        bus.shutdown(true);
        EXPECT_EQ(done.load(), 3);
      } else {
        bus.shutdown(false);  // returns while the calls are still held
        EXPECT_EQ(done.load(), 0);
        // Opened before the scope ends, or the destructor's join would never return.
        hold.unlock();
      }
    }  // the destructor joins the workers
    EXPECT_EQ(done.load(), 3) << "wait=" << wait;
  }
}

TEST(EventBus, OneWorkerRunsCallsInPublicationThenSubscriptionOrder) {
  EventBus bus(1);
  std::mutex mu;
  std::vector<std::string> order;
  for (const char* name : {"a", "b"}) {
    // name is captured by value because the loop variable is gone when the calls run.
    bus.subscribe<Plain>(name, name, [&, name](const Plain& p) {
      std::lock_guard l(mu);
      order.push_back(std::string(name) + std::to_string(p.n));
    });
  }
  for (int i = 0; i < 3; ++i) bus.publish(std::make_shared<const Plain>(Plain{i}));
  bus.shutdown(true);
  // Each job's two calls are handed out before the next job's, giving event 0 to a and b, then
  // event 1.
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST(EventBus, AtMostFourRunAtOnceOnNamedWorkersNeverThePublisher) {
  EventBus bus;
  std::atomic<int> running{0}, peak{0};
  std::mutex names_mu;
  std::vector<std::string> names;
  const auto publisher = std::this_thread::get_id();
  Counter calls;
  bus.subscribe<Plain>("T.busy", "k", [&](const Plain&) {
    EXPECT_NE(std::this_thread::get_id(), publisher);
    {
      std::lock_guard l(names_mu);
      names.push_back(core::current_thread_name());
    }
    int now = running.fetch_add(1) + 1;
    int p = peak.load();
    // A failed exchange reloads p. With now 3 and p 2 it stores 3, unless another thread got to 4
    // first, which ends the loop.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Keeps calls overlapping, so running more than four at once would likely show in peak.
    std::this_thread::sleep_for(5ms);
    running.fetch_sub(1);
    calls.hit();
  });
  for (int i = 0; i < 16; ++i) bus.publish(std::make_shared<const Plain>());
  ASSERT_TRUE(calls.wait_for(16));
  // After the join no handler runs, so names can be read without its lock.
  bus.shutdown(true);
  EXPECT_LE(peak.load(), 4);
  for (auto& n : names) EXPECT_TRUE(n == "event_bus_0" || n == "event_bus_1" || n == "event_bus_2" || n == "event_bus_3") << n;
}

// What a fan-out's calls write down, in order.
struct CallLog {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
  }
};

void log_call(const std::shared_ptr<const void>& target, const std::shared_ptr<const void>& arg, std::type_index,
              std::size_t i) {
  // The pool passes targets as const; the object itself was created non-const, so writing to it is
  // allowed.
  auto* log = const_cast<CallLog*>(static_cast<const CallLog*>(target.get()));
  log->add(*static_cast<const std::string*>(arg.get()) + std::to_string(i));
}

TEST(WorkerPoolFanOut, EachCallRunsOnceInOrderBetweenPlainTasks) {
  auto log = std::make_shared<CallLog>();
  {
    WorkerPool pool(1, "event_bus");
    pool.submit([log] { log->add("t"); });
    pool.submit_fan(&log_call, log, std::make_shared<const std::string>("a"), std::type_index(typeid(Plain)), 3);
    // A count of zero queues nothing, so no z entry appears.
    pool.submit_fan(&log_call, log, std::make_shared<const std::string>("z"), std::type_index(typeid(Plain)), 0);
    pool.submit([log] { log->add("u"); });
    pool.submit_fan(&log_call, log, std::make_shared<const std::string>("b"), std::type_index(typeid(Plain)), 1);
    pool.shutdown(true);
  }
  EXPECT_EQ(log->seen, (std::vector<std::string>{"t", "a0", "a1", "a2", "u", "b0"}));
  // Every reference the queue held is let go.
  EXPECT_EQ(log.use_count(), 1);
}

TEST(WorkerPoolFanOut, ClosedPoolRefusesAndQueuesNothing) {
  auto log = std::make_shared<CallLog>();
  WorkerPool pool(2, "event_bus");
  pool.shutdown(false);
  EXPECT_THROW(pool.submit_fan(&log_call, log, std::make_shared<const std::string>("a"),
                               std::type_index(typeid(Plain)), 2),
               std::runtime_error);
  pool.shutdown(true);
  EXPECT_TRUE(log->seen.empty());
  // The refusal comes before any worker is started.
  EXPECT_EQ(pool.worker_count(), 0u);
}

TEST(EventBus, APublicationCallsTheHandlersOfItsMoment) {
  std::mutex gate;
  std::unique_lock hold(gate);
  // Declared before the bus, so they outlive the worker that its destructor joins.
  Counter a, b, blocker_done;
  EventBus bus(1);
  bus.subscribe<Base>("T.block", "block", [&](const Base&) {
    std::lock_guard g(gate);
    blocker_done.hit();
  });
  bus.publish(std::make_shared<const Base>());  // holds the one worker
  bus.subscribe<Plain>("T.a", "a", [&](const Plain&) { a.hit(); });
  bus.publish(std::make_shared<const Plain>());  // queued with [a]
  // Replaces the list for later publications; the queued job keeps its own snapshot with a in it.
  bus.unsubscribe<Plain>("a");
  bus.subscribe<Plain>("T.b", "b", [&](const Plain&) { b.hit(); });
  hold.unlock();
  ASSERT_TRUE(a.wait_for(1));
  bus.publish(std::make_shared<const Plain>());  // now [b]
  ASSERT_TRUE(b.wait_for(1));
  bus.shutdown(true);
  // The last publication found just b, so a stays at its single call from the snapshot.
  EXPECT_EQ(a.value(), 1);
  EXPECT_EQ(b.value(), 1);
  EXPECT_EQ(bus.handler_count(std::type_index(typeid(Plain))), 1u);
}

}  // namespace
}  // namespace talvenor::devices
