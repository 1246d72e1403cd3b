#include "service/enrollment_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/logging_fake.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(cap.messages().size(), 2u);
}

TEST(EnrollmentServiceAdapterTest, PresentServiceRunsOnTheCallingThreadAndStopEndsIt) {
  auto worker = std::make_shared<FakeWorker>();
  EnrollmentServiceAdapter adapter([worker] { return std::shared_ptr<EnrollmentWorker>(worker); });
  EXPECT_EQ(adapter.service(), nullptr);
  std::thread t([&] { adapter.run(); });
  wait_until([&] { return worker->running.load(); });
  EXPECT_EQ(adapter.service(), worker);
  adapter.stop();
  t.join();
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
  EXPECT_THROW(adapter.run(), std::runtime_error);
  EXPECT_EQ(adapter.service(), nullptr);
}

TEST(EnrollmentServiceAdapterTest, RegisteredFactoryIsUsedByTheDefaultAdapter) {
  auto worker = std::make_shared<FakeWorker>();
  set_enrollment_factory([worker] { return std::shared_ptr<EnrollmentWorker>(worker); });
  EnrollmentServiceAdapter adapter;
  adapter.stop();
  adapter.run();
  EXPECT_EQ(adapter.service(), worker);
  set_enrollment_factory({});
}

}  // namespace
}  // namespace talvenor::service
