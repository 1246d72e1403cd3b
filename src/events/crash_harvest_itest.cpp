// End to end: a unified device event that announces a key-storage device's
// crash record reaches the harvest through the hub's production hooks; the
// record is read from the scripted device on the virtual bus, submitted to the
// crash host over TLS, cleared, cached, and recorded as CRASH_DETECTED.
#include <gtest/gtest.h>

#include <fstream>

#include "core/logging_fake.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/key_storage_device.h"

namespace talvenor::events {
namespace {

using core::cbor::Value;
using testing::PipelineRig;

const std::string CLEAR = std::string("\xCA\x02", 2);
const std::string READ = std::string("\xCA\x01", 2);

class CrashHarvestEndToEnd : public ::testing::Test {
 protected:
  CrashHarvestEndToEnd() : key(env.bus, {.serial = "C0FFEE00AB12"}) {}

  std::unique_ptr<EventProcessor> hub() {
    const Dependencies production = Dependencies::production();
    Dependencies d = rig.dependencies();
    d.register_crash_listener = production.register_crash_listener;
    d.harvest_crash_by_serial = production.harvest_crash_by_serial;
    return rig.make_hub(d);
  }

  void announce(EventProcessor& h) {
    h.event_handler_unified(Json::parse(R"({"connected_devices": [
        {"device_id": "C0FFEE00AB12", "crash_available": true, "usb_instance_path": "p"}]})"),
                            Json::parse(R"({"change": "DEVICE_UPDATED", "device_id": "C0FFEE00AB12"})"));
  }

  std::vector<Json> crash_events() {
    std::vector<Json> out;
    for (const Event& e : rig.rows()) {
      if (e.data && e.data->dump().find("CRASH_DETECTED") != std::string::npos) out.push_back(*e.data);
    }
    return out;
  }

  std::string cache_text() {
    std::ifstream in(devices::ctap_cofferons::crash_harvester()->cache_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  talvenor::testing::KeyStorageEnv env;
  talvenor::testing::CrashHost host;
  PipelineRig rig;
  talvenor::testing::KeyStorageDevice key;
};

TEST_F(CrashHarvestEndToEnd, ANewRecordIsReportedOnceAndClearedEveryTime) {
  const std::string record = "\x01\x02\x03";
  key.set_crash_record(Value::bytes(record));
  auto h = hub();
  announce(*h);

  const std::string url = host.url("/r/AQID");
  ASSERT_EQ(host.server().request_count(), 1u);
  EXPECT_EQ(host.server().requests()[0].target, "/r/AQID");
  const auto events = crash_events();
  ASSERT_EQ(events.size(), 1u);
  const std::string text = events[0].dump();
  EXPECT_NE(text.find("\"device_id\":\"C0FFEE00AB12\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"crash_url\":\"" + url + "\""), std::string::npos) << text;
  EXPECT_EQ(key.count(CLEAR), 1u);
  EXPECT_NE(cache_text().find(devices::crash_hash(record, "C0FFEE00AB12")), std::string::npos);

  // The same record again: only cleared.
  key.set_crash_record(Value::bytes(record));
  announce(*h);
  EXPECT_EQ(host.server().request_count(), 1u);
  EXPECT_EQ(crash_events().size(), 1u);
  EXPECT_EQ(key.count(CLEAR), 2u);
  EXPECT_FALSE(key.crash_record());
}

TEST_F(CrashHarvestEndToEnd, NothingReachesTheDeviceWhileCloudSyncIsOff) {
  key.set_crash_record(Value::bytes("R"));
  env.set_cloud(false);
  auto h = hub();
  announce(*h);
  EXPECT_TRUE(key.authenticator().requests().empty());
  EXPECT_EQ(host.server().request_count(), 0u);
  EXPECT_TRUE(crash_events().empty());
}

TEST_F(CrashHarvestEndToEnd, AFailedSubmissionIsStillClearedAndMarked) {
  host.server().set_handler([](const talvenor::testing::HttpExchange&) { return talvenor::testing::HttpReply{500, {}, ""}; });
  key.set_crash_record(Value::bytes("R"));
  core::logging::ScopedCapture cap(devices::ctap_cofferons::LOGGER);
  auto h = hub();
  announce(*h);
  EXPECT_EQ(key.count(READ), 1u);
  EXPECT_EQ(key.count(CLEAR), 1u);
  EXPECT_EQ(crash_events().size(), 1u) << "the listener hears of it before the submission";
  EXPECT_NE(cache_text().find(devices::crash_hash("R", "C0FFEE00AB12")), std::string::npos);
  EXPECT_TRUE(cap.contains("Crash submission to localhost failed for device C0FFEE00AB12"));
}

}  // namespace
}  // namespace talvenor::events
