// The installer list's load against a channel that trickles it: a monitor
// given a catalog deadline ends the load by it, both transports together; the
// service's loop keeps only the stall bound and ends its load at stop.
#include "update/monitor_msi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/monitor_msi_fake.h"
#include "update/monitor_msi_transport_fake.h"
#include "update/update_hosts.h"

namespace talvenor::update {
namespace {

namespace http = core::http;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A channel whose answer never completes: only the request's deadline (as the
// HTTP client keeps it) or its cancel ends it. One with neither ends after
// 10 s, a test that already failed.
struct TricklingChannel {
  struct Call {
    std::optional<Clock::time_point> deadline;
    Clock::time_point at;
  };
  std::vector<Call> calls;  // the monitor's thread only
  std::atomic<int> entered{0};

  Getter getter() {
    return [this](const std::string&, const GetRequest& request) -> http::Response {
      calls.push_back({request.deadline, Clock::now()});
      ++entered;
      for (const auto give_up = Clock::now() + 10s; Clock::now() < give_up;) {
        if (request.cancel.stop_requested()) throw http::Cancelled("request cancelled");
        if (request.deadline && Clock::now() >= *request.deadline)
          throw http::Timeout("Request not done within its deadline");
        std::this_thread::sleep_for(1ms);
      }
      return http::Response{.status_code = 200, .content = "[]"};
    };
  }
};

class CatalogLoad : public ::testing::Test {
 protected:
  MsiVersionMonitorOptions options() {
    MsiVersionMonitorOptions o;
    o.clock = &clock_;
    o.http_client = channel_.getter();
    o.url_opener = channel_.getter();
    o.machine = "x86_64";
    o.sources = quiet_settings_sources();
    return o;
  }

  void SetUp() override {
    // The checker prints its progress; keep it out of the test output.
    saved_out_ = platform::std_stream(platform::StdStreamName::Stdout);
    platform::set_std_stream(platform::StdStreamName::Stdout, std::make_shared<platform::MemoryTextStream>());
  }
  void TearDown() override { platform::set_std_stream(platform::StdStreamName::Stdout, saved_out_); }

  talvenor::testing::TempDir tmp_{"monitor-msi-catalog"};
  talvenor::testing::ScopedEnv program_data_{"PROGRAMDATA", (tmp_.path() / "pd").string()};
  talvenor::testing::ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  talvenor::testing::ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), std::nullopt};
  std::shared_ptr<platform::TextStream> saved_out_;
  core::FakeClock clock_;
  TricklingChannel channel_;
  core::logging::ScopedCapture cap_{std::string(MONITOR_MSI_LOGGER)};
};

TEST_F(CatalogLoad, ADeadlineEndsTheLoadOfBothTransportsTogether) {
  for (const auto& c : kTrickledTransportCases) {
    SCOPED_TRACE(c.what);
    channel_.calls.clear();
    cap_.clear();
    auto o = options();
    o.catalog_deadline_sec = 0.4;
    if (c.first_refused) o.http_client = refused_transport();
    MsiVersionMonitor monitor(std::move(o));
    const auto start = Clock::now();
    EXPECT_FALSE(monitor._load_database_from_url());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 900ms);  // not a deadline for each transport
    ASSERT_EQ(channel_.calls.size(), 1u);
    ASSERT_TRUE(channel_.calls[0].deadline);
    // After a trickle that took the whole bound the other transport is not tried.
    EXPECT_EQ(cap_.contains("url_opener: Timeout: not tried, the list's deadline of 0.4 seconds has passed"),
              !c.first_refused);
    EXPECT_TRUE(cap_.contains("Failed to load update database from "));
  }
}

TEST_F(CatalogLoad, WithoutADeadlineAStopEndsTheLoad) {
  MsiVersionMonitor monitor(options());
  std::optional<Json> got = Json::array();
  std::thread loader([&] { got = monitor._load_database_from_url(); });
  for (int i = 0; i < 5000 && channel_.entered.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(channel_.entered.load(), 1);
  const auto start = Clock::now();
  monitor.stop();
  loader.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(got);
  ASSERT_EQ(channel_.calls.size(), 1u);  // the stop is no reason to try the other transport
  EXPECT_FALSE(channel_.calls[0].deadline);  // the service's loop keeps only the stall bound
  EXPECT_TRUE(cap_.handler().messages_at(core::logging::ERROR).empty());
}

}  // namespace
}  // namespace talvenor::update
