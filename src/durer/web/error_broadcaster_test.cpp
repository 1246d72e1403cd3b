#include "durer/web/error_broadcaster.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "durer/web/api_events.h"
#include "durer/config_fake.h"
#include "durer/web/web_app_fake.h"

namespace talvenor::durer::error_broadcaster {
namespace {

using web_app::Json;

class ErrorBroadcaster : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_pending();
    api_events::detail::reset_connections();
    clock.set_now(std::chrono::system_clock::time_point(std::chrono::seconds(1798286400)));
    api_events::set_clock(&clock);
    app.include_router(api_events::router(), "/v1");
  }
  void TearDown() override {
    detail::reset_pending();
    api_events::detail::reset_connections();
    api_events::set_clock(nullptr);
  }
  void flush() {
    bool done = false;
    flush_pending_errors([&] { done = true; });
    ASSERT_TRUE(done);
  }
  // The data of the durer.error events a client received after its greeting.
  static std::vector<Json> reports(const web_app::testing::FakeWebSocket& ws) {
    std::vector<Json> out;
    auto all = ws.received_json();
    for (std::size_t i = 1; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["type"], "durer.error");
      out.push_back(all[i]["data"]);
    }
    return out;
  }
  testing::ScopedSettingsReset reset;
  core::FakeClock clock;
  web_app::Application app;
  web_app::testing::TestClient client{app};
};

TEST_F(ErrorBroadcaster, QueueKeepsTheNewestHundredAndFlushTakesSendTime) {
  for (int i = 1; i <= 101; ++i) broadcast_error_sync("S", "m" + std::to_string(i));
  EXPECT_EQ(pending_count(), 100u);
  auto ws = client.websocket("/v1/events");
  clock.set_now(std::chrono::system_clock::time_point(std::chrono::seconds(1798286400 + 300)) +
                std::chrono::microseconds(5));
  flush();
  const auto got = reports(*ws);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front()["message"], "m2");
  EXPECT_EQ(got.back()["message"], "m101");
  EXPECT_EQ(got.front().dump(), R"({"source":"S","message":"m2","details":null,"severity":"error",)"
                                R"("timestamp":"2026-12-26T12:05:00.000005+00:00"})");
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(ErrorBroadcaster, SeveritiesAndTheirLines) {
  core::logging::ScopedCapture cap("durer.core.error_broadcaster");
  auto ws = client.websocket("/v1/events");
  broadcast_warning_sync("A", "w");
  broadcast_info_sync("B", "i", "more");
  broadcast_error_sync("C", "e", std::nullopt, "critical");
  EXPECT_TRUE(cap.contains("Queued error for broadcast: A - w"));
  flush();
  const auto got = reports(*ws);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["severity"], "warning");
  EXPECT_EQ(got[0]["details"], nullptr);
  EXPECT_EQ(got[1]["severity"], "info");
  EXPECT_EQ(got[1]["details"], "more");
  EXPECT_EQ(got[2]["severity"], "critical");  // passed through unvalidated
  EXPECT_TRUE(cap.contains("Broadcasted error event: C - e"));
  // Whole-second time stamps carry no fraction.
  EXPECT_EQ(got[0]["timestamp"], "2026-12-26T12:00:00+00:00");
}

TEST_F(ErrorBroadcaster, NoListenerStillLogsSuccessAndEmptyFlushIsSilent) {
  core::logging::ScopedCapture cap("durer.core.error_broadcaster");
  bool done = false;
  broadcast_error("S", "nobody", std::nullopt, "error", [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(cap.contains("Broadcasted error event: S - nobody"));
  EXPECT_EQ(pending_count(), 0u);
  cap.clear();
  flush();
  EXPECT_EQ(cap.records().size(), 0u);
}

// Queues an entry from another thread when the flush has sent its first one.
// (handle(), not emit(): the queueing logs on this logger too, and emit()
// runs under the handler's lock.)
class QueueOnFirstSend : public core::logging::Handler {
 public:
  void handle(const core::logging::Record& record) override {
    if (record.message != "Broadcasted error event: S - first") return;
    std::thread other([] { broadcast_error_sync("T", "second"); });
    other.join();
  }

 protected:
  void emit(const core::logging::Record&) override {}
};

TEST_F(ErrorBroadcaster, EntriesQueuedDuringAFlushGoWithIt) {
  auto fast = client.websocket("/v1/events");
  auto hook = std::make_shared<QueueOnFirstSend>();
  core::logging::Logger& log = core::logging::get_logger("durer.core.error_broadcaster");
  const int old_level = log.level();
  log.set_level(core::logging::DEBUG);
  log.add_handler(hook);
  broadcast_error_sync("S", "first");
  flush();
  log.remove_handler(hook);
  log.set_level(old_level);
  const auto got = reports(*fast);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["message"], "second");
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(ErrorBroadcaster, SyncCallsFromManyThreadsLoseNothingUnderTheCap) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) broadcast_error_sync("S", "m");
    });
  std::thread flusher([] {
    for (int i = 0; i < 20; ++i) flush_pending_errors([] {});
  });
  for (auto& t : threads) t.join();
  flusher.join();
  flush();
  EXPECT_EQ(pending_count(), 0u);
}

}  // namespace
}  // namespace talvenor::durer::error_broadcaster
