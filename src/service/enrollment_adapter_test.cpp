/*
 * Drives the adapter with no factory, a working one, a stop that comes first, a throwing one, the
 * registered one and the real cloud one. A fake worker that blocks until stopped takes the
 * service's place where the order of calls matters, and counts the stops it gets. Where run()
 * would block, the test gives it a thread, waits for a visible sign of progress, then calls stop()
 * and joins; where stop() comes first, run() is called directly.
 */
#include "service/enrollment_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/logging_fake.h"
#include "machine/minted_token.h"
#include "platform/dpapi_fake.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;

// Blocks as a real loop does until stop(). The test thread reads running while the adapter's
// thread sets it, hence the atomics.
class FakeWorker final : public EnrollmentWorker {
 public:
  void run_worker() override {
    running = true;
    stop_signal.wait();
  }
  void stop() override {
    ++stops;
    stop_signal.request_stop();
  }
  std::atomic<bool> running{false};
  std::atomic<int> stops{0};
  core::StopSignal stop_signal;
};

// Polls about every millisecond for up to 10 s. A timeout fails the test, but the fatal assertion
// leaves only this helper, so the caller carries on after it.
template <class P>
void wait_until(P p) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!p() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(p());
}

TEST(EnrollmentServiceAdapterTest, MissingServiceWarnsAndIdlesUntilStop) {
  core::logging::ScopedCapture cap("talvenor_durer.monitor_all");
  EnrollmentServiceAdapter adapter{EnrollmentFactory{}};
  std::atomic<bool> returned{false};
  std::thread t([&] {
    adapter.run();
    returned = true;
  });
  wait_until([&] { return cap.contains("EnrollmentService unavailable (durer_v2 not bundled): "); });
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(adapter.service(), nullptr);
  adapter.stop();
  t.join();
  EXPECT_TRUE(returned.load());
  // Once stopped, a later run returns at once (after its warning).
  adapter.run();
  // One warning from each run(): the first then idled until stop(), the second found the flag
  // still set.
  EXPECT_EQ(cap.messages().size(), 2u);
}

TEST(EnrollmentServiceAdapterTest, PresentServiceRunsOnTheCallingThreadAndStopEndsIt) {
  auto worker = std::make_shared<FakeWorker>();
  EnrollmentServiceAdapter adapter([worker] { return std::shared_ptr<EnrollmentWorker>(worker); });
  EXPECT_EQ(adapter.service(), nullptr);
  std::thread t([&] { adapter.run(); });
  wait_until([&] { return worker->running.load(); });
  // run() publishes the worker before it enters the loop, so once running is true service() must
  // return it.
  EXPECT_EQ(adapter.service(), worker);
  adapter.stop();
  t.join();
  // Exactly one: run() had passed its own stop check before running turned true, so only
  // adapter.stop() reached the worker.
  EXPECT_EQ(worker->stops.load(), 1);
}

TEST(EnrollmentServiceAdapterTest, StopBeforeTheServiceExistsStillEndsItsLoop) {
  auto worker = std::make_shared<FakeWorker>();
  EnrollmentServiceAdapter adapter([worker] { return std::shared_ptr<EnrollmentWorker>(worker); });
  adapter.stop();
  EXPECT_EQ(worker->stops.load(), 0);  // nothing to stop yet
  adapter.run();                       // returns: the new service is stopped at once
  EXPECT_EQ(worker->stops.load(), 1);
}

TEST(EnrollmentServiceAdapterTest, FailingSetUpEndsRunAndLeavesNoService) {
  EnrollmentServiceAdapter adapter([]() -> std::shared_ptr<EnrollmentWorker> {
    throw std::runtime_error("Config.load failed");
  });
  // The exception leaves run() before svc_ and started_ are set, so service() stays null.
  EXPECT_THROW(adapter.run(), std::runtime_error);
  EXPECT_EQ(adapter.service(), nullptr);
}

TEST(EnrollmentServiceAdapterTest, RegisteredFactoryIsUsedByTheDefaultAdapter) {
  auto worker = std::make_shared<FakeWorker>();
  set_enrollment_factory([worker] { return std::shared_ptr<EnrollmentWorker>(worker); });
  EnrollmentServiceAdapter adapter;
  // Stopping first keeps the run() below from blocking this thread.
  adapter.stop();
  adapter.run();
  // The worker stays published after its loop has ended.
  EXPECT_EQ(adapter.service(), worker);
  // The slot is shared by the whole process; emptied here, it does not hand this worker to a later
  // default adapter.
  set_enrollment_factory({});
}

// The supervisor's "EnrollmentService" thread runs the real loop through the
// adapter: the refresher is installed while it runs and removed by its stop.
TEST(EnrollmentServiceAdapterTest, CloudFactoryRunsTheEnrollmentLoopAndStopEndsItInBound) {
  // One program-data folder for the whole test program (the configuration
  // reads it once per process).
  static ::talvenor::testing::TempDir data("adapter-enrollment");
  ::talvenor::testing::ScopedEnv program_data("PROGRAMDATA", data.path().string());
  ::talvenor::testing::ScopedEnv pipes("TALVENOR_PIPE_DIR", (data.path() / "run").string());
  platform::TempRegistry hive(true);
  platform::dpapi::TempMachineProtection dpapi;
  settings::QdmGate gate(settings::QdmGate::Options{
      nullptr, [] { return settings::CloudSyncState{false, "test"}; }, [] { return std::string(); }});
  settings::set_gate_for_testing(&gate);

  EnrollmentServiceAdapter adapter(cloud_enrollment_factory());
  std::thread t([&] { adapter.run(); });
  wait_until([&] { return adapter.enrollment() != nullptr; });
  auto svc = adapter.enrollment();
  wait_until([&] { return svc->ticks() >= 1; });
  EXPECT_EQ(svc->last_result(), "cloud_sync_off");
  EXPECT_EQ(svc->_store()->root, cloud::durer_v2::_db_dir());
  // The refresher reaches the service (not enrolled: no token).
  machine::minted_token::clear();
  EXPECT_EQ(machine::minted_token::refresh(std::nullopt, "test"), std::nullopt);
  EXPECT_EQ(svc->status()["enrolled"], false);

  const auto t0 = std::chrono::steady_clock::now();
  adapter.stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The gate is a local installed by pointer, so it is taken out before it goes out of scope, and
  // after the join has ended the loop.
  settings::set_gate_for_testing(nullptr);
}

}  // namespace
}  // namespace talvenor::service
