#include "service/monitor_all_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "events/diagnostics_view.h"
#include "events/event_processor_fake.h"
#include "platform/std_streams.h"
#include "service/monitor_all.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/monitor_msi_fake.h"

namespace talvenor::service {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

class MsiMonitorWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::std_stream(platform::StdStreamName::Stdout);
    platform::set_std_stream(platform::StdStreamName::Stdout, std::make_shared<platform::MemoryTextStream>());
  }
  void TearDown() override { platform::set_std_stream(platform::StdStreamName::Stdout, saved_); }

  // A monitor whose channel answers an empty database at once.
  std::shared_ptr<MsiMonitorComponent> component() {
    update::MsiVersionMonitorOptions o;
    o.check_interval = MSI_MONITOR_CHECK_INTERVAL_SEC;
    o.machine = "x86_64";
    o.sources = update::quiet_settings_sources();
    o.http_client = [this](const std::string&, const update::GetRequest&) {
      ++fetches_;
      core::http::Response r;
      r.status_code = 200;
      r.content = "[]";
      return r;
    };
    o.url_opener = o.http_client;
    return std::make_shared<MsiMonitorComponent>(std::make_unique<update::MsiVersionMonitor>(std::move(o)));
  }

  talvenor::testing::TempDir tmp_{"msi-wiring"};
  talvenor::testing::ScopedEnv pd_{"PROGRAMDATA", (tmp_.path() / "pd").string()};
  talvenor::testing::ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  std::shared_ptr<platform::TextStream> saved_;
  std::atomic<int> fetches_{0};
};

TEST_F(MsiMonitorWiringTest, RowFollowsTheUserMonitorAndRunsUntilStopped) {
  auto components = std::make_shared<Components>();
  components->msiMonitor.store(component());
  components->enrollmentService.store(std::make_shared<EnrollmentServiceAdapter>());
  std::vector<std::string> names;
  const auto table = build_thread_table(components);
  for (const auto& row : table) names.push_back(row.name);
  EXPECT_THAT(names, ElementsAre("MsiMonitor", "EnrollmentService"));

  std::thread t(table[0].target);
  while (fetches_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto asked = std::chrono::steady_clock::now();
  table[0].stop();
  t.join();
  // The stop ends the pause at once, not after the interval.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  EXPECT_EQ(components->msiMonitor.load()->last_check_state()["outcome"], "database_unavailable");
}

TEST_F(MsiMonitorWiringTest, HubReachesTheMonitorForChecksAndDiagnostics) {
  events::testing::PipelineRig rig;
  std::shared_ptr<events::EventProcessor> hub(rig.make_hub());
  EXPECT_FALSE(events::diagnostics_view(*hub).last_check_state);

  auto monitor = component();
  attach_msi_monitor(hub, monitor);
  EXPECT_EQ(hub->msi_monitor(), monitor);
  auto check = std::dynamic_pointer_cast<events::UpdateCheckingComponent>(hub->msi_monitor());
  ASSERT_TRUE(check);
  check->check_new_version();
  EXPECT_EQ(fetches_.load(), 1);

  auto view = events::diagnostics_view(*hub);
  ASSERT_TRUE(view.last_check_state);
  const Json state = view.last_check_state();
  EXPECT_EQ(state["outcome"], "database_unavailable");
  EXPECT_EQ(state["check_interval_s"], 60);
  EXPECT_EQ(state["channel_url"], "https://releases.talvenor.invalid/Durer/STABLE/installer_database.json");
}

TEST_F(MsiMonitorWiringTest, ConsoleCheckRunsOffTheCommandThreadAndIsAnsweredOnceTheCheckReturned) {
  events::testing::PipelineRig rig;
  std::shared_ptr<events::EventProcessor> hub(rig.make_hub());
  auto client = rig.last_mqtt();
  // The release channel holds the fetch until the test lets it answer.
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  update::MsiVersionMonitorOptions o;
  o.check_interval = MSI_MONITOR_CHECK_INTERVAL_SEC;
  o.machine = "x86_64";
  o.sources = update::quiet_settings_sources();
  o.http_client = [&](const std::string&, const update::GetRequest&) {
    ++fetches_;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer; });
    core::http::Response r;
    r.status_code = 200;
    r.content = "[]";
    return r;
  };
  o.url_opener = o.http_client;
  attach_msi_monitor(hub, std::make_shared<MsiMonitorComponent>(std::make_unique<update::MsiVersionMonitor>(std::move(o))));
  const auto let_answer = [&] {
    std::lock_guard lock(mu);
    answer = true;
    cv.notify_all();
  };
  struct Answer {
    std::function<void()> f;
    ~Answer() { f(); }
  } answer_at_end{let_answer};

  // The command thread is let go while the check is still held.
  std::atomic<bool> handled{false};
  std::thread command_thread([&] {
    hub->_handle_mqtt_command(Json::parse(R"({"command": "check_firmware", "request_id": "held"})"));
    handled = true;
  });
  while (fetches_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 5000 && !handled.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(handled.load());
  EXPECT_TRUE(client->diagnostics().empty());  // no answer before the check returned
  let_answer();
  command_thread.join();
  for (int i = 0; i < 5000 && client->diagnostics().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(client->diagnostics().size(), 1u);
  const Json ack = client->diagnostics().front();
  EXPECT_EQ(ack["request_id"], "held");
  EXPECT_EQ(ack["status"], "ok");
  EXPECT_EQ(ack["durer_update_checked"], true);
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::service
