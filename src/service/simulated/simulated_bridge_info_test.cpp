// A simulated bridge's device information, read over its debug channel as the
// bridge service reads it: the crash-report feature (and the management channel
// on a generation 2 bridge) and whether a crash record waits, which follows the
// record as the agent clears it; and the report sizes its node declares.
#include "service/simulated/simulated_machine_fake.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_info.h"
#include "core/cbor.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/hid_debug.h"
#include "platform/hid_fake.h"

namespace talvenor::service::simulated {
namespace {

Json device_of(Machine& m, const std::string& serial) {
  const Json list = m.command({{"cmd", "list"}});
  for (const Json& d : list["devices"])
    if (d["serial"] == serial) return d;
  return Json();
}

std::shared_ptr<devices::DebugHidDevice> debug_channel(platform::hid::VirtualHidBus& bus, const std::string& path) {
  const devices::fido_hid::HidDescriptor descriptor = devices::fido_hid_diag::get_descriptor(bus, path, true);
  return std::make_shared<devices::DebugHidDevice>(descriptor, devices::fido_hid_diag::open_connection(bus, descriptor));
}

TEST(SimulatedBridgeInfo, TheCrashRecordIsAnnouncedUntilItIsCleared) {
  Machine m;
  m.load(Json::parse(R"({"bridges": [{"serial": "BR0001", "generation": 2, "crash_record": "c0ffee"},
                                     {"serial": "BR0101", "generation": 1, "firmware": "1.4.20"}]})"));
  struct Case {
    const char* serial;
    bool crash;
    std::int64_t features;  // crash report 0x01, management channel 0x200
    std::size_t in_size;
    std::size_t out_size;
  };
  for (const Case c : {Case{"BR0001", true, 0x201, 240, 64}, Case{"BR0101", false, 0x01, 64, 64}}) {
    SCOPED_TRACE(c.serial);
    auto channel = debug_channel(*m.bus(), device_of(m, c.serial)["path"].get<std::string>());
    EXPECT_EQ(channel->descriptor().report_size_in, c.in_size);
    EXPECT_EQ(channel->descriptor().report_size_out, c.out_size);
    devices::DebugConnection conn(channel);
    const auto read = [&] { return bridge::decode_bridge_info_cbor(conn.get_ctap_info()); };
    const core::cbor::Value info = read();
    ASSERT_TRUE(info.find("device_id") && info.find("device_id")->as_text()) << core::cbor::diagnostic(info);
    EXPECT_EQ(*info.find("device_id")->as_text(), c.serial);
    ASSERT_TRUE(info.find("api_version") && info.find("api_features")) << core::cbor::diagnostic(info);
    EXPECT_EQ(info.find("api_version")->as_int64(), 1);
    EXPECT_EQ(info.find("api_features")->as_int64(), c.features);
    ASSERT_TRUE(info.find("crash_available")) << core::cbor::diagnostic(info);
    EXPECT_EQ(info.find("crash_available")->as_bool(), c.crash);
    if (!c.crash) continue;
    EXPECT_EQ(conn.crash_read(), std::string("\xc0\xff\xee"));
    conn.crash_clear();
    EXPECT_EQ(read().find("crash_available")->as_bool(), false);
    EXPECT_EQ(device_of(m, c.serial)["crash_record"], "");
  }
}

}  // namespace
}  // namespace talvenor::service::simulated
