// A bridge firmware update end to end into the event database: the update
// monitor's pass over real peers (TLS channel, stand-in flashing tool, a v1
// bridge that returns upgraded) reports through the pipeline's firmware
// event handler, on fake clocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_update.h"
#include "bridge/bridge_update_monitor.h"
#include "core/logging_fake.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/bridge_flash_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::events {
namespace {

class FirmwareUpdateRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::python3_available()) GTEST_SKIP() << "no /usr/bin/python3";
    peers_.emplace();
    hub_ = rig_.make_hub();
  }
  std::shared_ptr<bridge::BridgeUpdateMonitor> monitor() {
    return bridge::BridgeUpdateMonitor::create(
        peers_->monitor_options([this](const Json& e) { hub_->event_handler_firmware_update(e); }));
  }
  // The firmware update rows of the event table.
  std::vector<Json> records() {
    std::vector<Json> out;
    for (const Event& e : rig_.rows())
      if (e.data && e.data->value("event_type", "") == "firmware_update") out.push_back(*e.data);
    return out;
  }
  testing::PipelineRig rig_;
  std::unique_ptr<EventProcessor> hub_;
  std::optional<talvenor::testing::BridgeFlashPeers> peers_;
  core::logging::ScopedCapture cap_{"talvenor_durer.bridge_update"};
};

// Pinned 2.1.0, a bridge on 2.0.1 with bootloader 4: one pass flashes, the
// bridge returns on 2.1.0 and one success record lands in the event table.
TEST_F(FirmwareUpdateRecords, OnePassFlashesThePinnedVersionAndRecordsTheSuccess) {
  auto m = monitor();
  m->_monitor_cycle();
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["event"].dump(), R"({"bridge_id":")" + peers_->serial +
                                         R"(","previous_version":"2.0.1","target_version":"2.1.0","result":"success","error":null,"step":"application","package":"app-2.1.0.zip"})");
  EXPECT_EQ(rows[0]["action"], "succeeded");
  EXPECT_EQ(rows[0]["subject"]["bridge_id"], peers_->serial);
  EXPECT_EQ(peers_->bridge.records().begin()->at("info")["fw_version"], "2.1.0");
  EXPECT_EQ(peers_->runs().size(), 1u);

  m->_monitor_cycle();  // nothing left to do
  EXPECT_EQ(records().size(), 1u);
}

// A tool that refuses the package: a failure record with the step and the
// package, and the package is held back (600 s) on the next pass.
TEST_F(FirmwareUpdateRecords, AFailingToolRecordsTheFailureAndBacksOff) {
  talvenor::testing::ScopedEnv mode("FAKE_NRFUTIL_MODE", "invalid");
  auto m = monitor();
  m->_monitor_cycle();
  auto rows = records();
  ASSERT_EQ(rows.size(), 1u);
  const Json& event = rows[0]["event"];
  EXPECT_EQ(event["result"], "failure");
  EXPECT_EQ(event["step"], "application");
  EXPECT_EQ(event["package"], "app-2.1.0.zip");
  EXPECT_EQ(event["previous_version"], "2.0.1");
  EXPECT_THAT(event["error"].get<std::string>(), ::testing::HasSubstr("Response Code InvalidObject"));
  EXPECT_EQ(rows[0]["details"]["step"], "application");
  EXPECT_EQ(rows[0]["details"]["package"], "app-2.1.0.zip");
  EXPECT_TRUE(cap_.contains("again for 600 s (failure 1)"));

  peers_->bridge.settle();  // back on its old firmware
  m->_monitor_cycle();
  EXPECT_TRUE(bridge::_dfu_retries().blocked(peers_->key()));
  EXPECT_EQ(peers_->runs().size(), 1u);
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace talvenor::events
