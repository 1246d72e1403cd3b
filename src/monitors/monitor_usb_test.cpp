#include "monitors/monitor_usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>

#include "core/logging_fake.h"
#include "devices/manager/usb_tree.h"
#include "platform/device_change_fake.h"
#include "platform/pnp_devices_fake.h"
#include "platform/utf8.h"

namespace talvenor::monitors {
namespace {

namespace dc = platform::device_change;
using nlohmann::ordered_json;

std::vector<std::uint8_t> record(std::uint32_t type, std::size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  if (size >= 4) b[0] = static_cast<std::uint8_t>(size);
  if (size >= 8) b[4] = static_cast<std::uint8_t>(type);
  return b;
}

void put_name(std::vector<std::uint8_t>& b, std::size_t at, std::u16string_view name, bool nul = true) {
  b.resize(std::max(b.size(), at + 2 * (name.size() + (nul ? 1 : 0))), 0);
  for (std::size_t i = 0; i < name.size(); ++i) {
    b[at + 2 * i] = static_cast<std::uint8_t>(name[i] & 0xFF);
    b[at + 2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
  }
}

ordered_json decode(const std::vector<std::uint8_t>& b) { return interpret_lparam({b.data(), b.size()}); }

TEST(MonitorUsbPrimitives, NameFilterIsCaseSensitive) {
  EXPECT_TRUE(matches_dev_name_filter("\\\\?\\USB#VID_1915&PID_520B#X#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"));
  EXPECT_TRUE(matches_dev_name_filter("\\\\?\\HID#VID_1915&PID_520B&MI_00#7&1#{4d1e}"));
  EXPECT_FALSE(matches_dev_name_filter("\\\\?\\usb#vid_1915&pid_520b#x"));
  EXPECT_FALSE(matches_dev_name_filter("\\\\?\\USB#VID_1915&PID_520F#x"));
  EXPECT_FALSE(matches_dev_name_filter(""));
}

TEST(MonitorUsbPrimitives, RegistrationFilterIsThe32ByteRecord) {
  const std::vector<std::uint8_t> golden = {0x20, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xBF, 0xDC, 0xA5,
                                            0x30, 0x65, 0xD2, 0x11, 0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED,
                                            0, 0, 0, 0};
  EXPECT_EQ(device_notification_filter(), golden);
  dc::FakeDeviceChange layer;
  const auto atom = layer.register_class("ProbeFilter", dc::default_window_procedure);
  const auto hwnd = layer.create_window(atom, "x");
  EXPECT_NE(register_device_notification(layer, hwnd), 0u);
  EXPECT_EQ(layer.last_filter(), golden);
  layer.refuse_registration(true);
  EXPECT_EQ(register_device_notification(layer, hwnd), 0u);
}

TEST(MonitorUsbPrimitives, InterpretLparamCopiesEachRecordKind) {
  EXPECT_EQ(interpret_lparam({}), ordered_json::object());
  EXPECT_EQ(decode(record(0, 12)), (ordered_json{{"devicetype", 0}}));
  EXPECT_EQ(decode(record(5, 8)), ordered_json::object());  // no whole header

  auto arrival = record(5, 28);
  const std::u16string long_name = u"\\\\?\\USB#VID_1915&PID_520B#" + std::u16string(300, u'A') +
                                   u"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  for (std::size_t i = 0; i < 16; ++i) arrival[12 + i] = dc::USB_DEVICE_CLASS_BYTES[i];
  put_name(arrival, 28, long_name);
  const auto a = decode(arrival);
  EXPECT_EQ(a["devicetype"], 5);
  EXPECT_EQ(a["classguid"], GUID_DEVINTERFACE_USB_DEVICE);
  const std::string name = a["name"];
  EXPECT_EQ(name.size(), long_name.size());
  EXPECT_EQ(device_id_from_path(name), std::string(300, 'A'));

  auto unterminated = record(5, 28);
  put_name(unterminated, 28, u"COM", false);
  EXPECT_EQ(decode(unterminated)["name"], "COM");
  EXPECT_EQ(decode(record(5, 20)), (ordered_json{{"devicetype", 5}}));

  auto volume = record(2, 20);
  volume[12] = 0x04;  // drive C
  volume[16] = 0x01;
  EXPECT_EQ(decode(volume), (ordered_json{{"devicetype", 2}, {"unitmask", 4}, {"flags", 1}}));

  auto port = record(3, 12);
  put_name(port, 12, u"COM3");
  EXPECT_EQ(decode(port), (ordered_json{{"devicetype", 3}, {"name", "COM3"}}));

  auto handle = record(6, 56);
  handle[16] = 0x78;
  handle[48] = 9;
  handle[52] = 0xFF;
  const auto h = decode(handle);
  EXPECT_EQ(h["handle"], 0x78);
  EXPECT_TRUE(h["hdevnotify"].is_null());
  EXPECT_EQ(h["eventguid"], "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(h["nameoffset"], 9);
  EXPECT_EQ(h["data"], -1);
  EXPECT_EQ(decode(record(6, 40)), (ordered_json{{"devicetype", 6}}));
  EXPECT_EQ(decode(record(9, 64)), (ordered_json{{"devicetype", 9}}));
}

// Names convert as the shared UTF-16 conversion does, whatever mix of ASCII,
// other text, pairs and lone surrogates they hold; the fields keep their order.
TEST(MonitorUsbPrimitives, InterpretLparamNamesMatchTheSharedConversion) {
  const std::u16string names[] = {
      u"",
      u"USB#VID_1915",
      u"caf\u00e9#x",
      u"\u00e9abc",
      u"ab\U0001F600cd",
      u"ab\xD83D",
      u"ab\xDE00"
      u"cd",
      u"\xD83D\xD83D\xDE00",
      u"x\u4e2d\u6587" + std::u16string(300, u'y'),
  };
  for (const std::u16string& n : names) {
    auto b = record(5, 28);
    put_name(b, 28, n);
    const auto j = decode(b);
    EXPECT_EQ(j["name"], platform::utf8::from_utf16(n)) << j["name"].dump();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j.begin().key(), "devicetype");
    EXPECT_EQ(std::next(j.begin()).key(), "name");
    EXPECT_EQ(std::next(j.begin(), 2).key(), "classguid");
  }
  // A trailing half unit is not part of the name.
  auto odd = record(5, 28);
  put_name(odd, 28, u"AB", false);
  odd.push_back(0x43);
  EXPECT_EQ(decode(odd)["name"], "AB");
}

TEST(MonitorUsbPrimitives, InterpretLparamGuidsAreTheUsbTreeText) {
  std::vector<std::array<std::uint8_t, 16>> guids = {{}, {}, {}};
  for (std::size_t i = 0; i < 16; ++i) {
    guids[1][i] = 0xFF;
    guids[2][i] = static_cast<std::uint8_t>(0x0F * i + 0xA0);
  }
  guids.push_back({});
  for (std::size_t i = 0; i < 16; ++i) guids.back()[i] = dc::USB_DEVICE_CLASS_BYTES[i];
  for (const auto& g : guids) {
    auto b = record(5, 28);
    std::copy(g.begin(), g.end(), b.begin() + 12);
    devices::usb::_GUID want;
    want.Data1 = static_cast<std::uint32_t>(g[0] | g[1] << 8 | g[2] << 16) | static_cast<std::uint32_t>(g[3]) << 24;
    want.Data2 = static_cast<std::uint16_t>(g[4] | g[5] << 8);
    want.Data3 = static_cast<std::uint16_t>(g[6] | g[7] << 8);
    std::copy(g.begin() + 8, g.end(), want.Data4.begin());
    EXPECT_EQ(decode(b)["classguid"], devices::usb::_guid_to_str(want));
  }
}

// A sleeper that runs one scripted step per pass of the loop.
class StepSleeper final : public core::Sleeper {
 public:
  std::vector<std::function<void()>> steps;
  bool sleep_for(core::Clock::Duration) override {
    if (next < steps.size()) steps[next++]();
    return false;
  }
  using core::Sleeper::sleep_for;
  std::size_t next = 0;
};

struct Rig {
  dc::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  StepSleeper sleeper;
  std::vector<std::pair<ordered_json, ordered_json>> calls;
  UsbMonitor::EventHandler handler() {
    return [this](const ordered_json& s, const ordered_json& c) { calls.emplace_back(s, c); };
  }
  UsbMonitor::Deps deps() { return {&layer, &pnp, &sleeper}; }
  void plug(const char* action, const std::string& id) { layer.events()->push({action, id, "usb_device"}); }
};

TEST(MonitorUsbEarlier, ArrivalsAndRemovalsReachTheHandler) {
  Rig rig;
  platform::pnp::PnpRecord present;
  present.instance_id = "USB\\VID_1915&PID_520B\\AAA111";
  rig.pnp.add_device(present, true);
  UsbMonitor m(rig.handler(), rig.deps());
  rig.sleeper.steps = {
      [&] {
        rig.plug("add", "USB\\VID_1915&PID_520B\\BBB222");
        rig.plug("add", "USB\\VID_1915&PID_520B\\BBB222");
        rig.plug("add", "USB\\VID_046D&PID_C52B\\OTHER");
      },
      [&] {
        rig.plug("remove", "USB\\VID_1915&PID_520B\\BBB222");
        rig.plug("remove", "USB\\VID_1915&PID_520B\\NEVER");
      },
      [&] { m.stop(); }};
  m.run();
  EXPECT_NE(m.hwnd(), 0u);
  EXPECT_NE(m.registered(), 0u);
  ASSERT_EQ(rig.calls.size(), 4u);
  EXPECT_EQ(rig.calls[0].second, (ordered_json{{"device_id", "BBB222"}, {"change", "PLUGGED_IN"}}));
  EXPECT_EQ(rig.calls[0].first["connected_devices"].size(), 2u);  // the inventory's device and the new one
  EXPECT_EQ(rig.calls[1].first["connected_devices"].size(), 2u);  // a second arrival: still once
  EXPECT_EQ(rig.calls[2].second["change"], "PLUGGED_OUT");
  EXPECT_EQ(rig.calls[2].first, (ordered_json{{"connected_devices", {"AAA111"}}}));
  EXPECT_EQ(rig.calls[3].second["device_id"], "NEVER");  // unknown removal: set unchanged, handler called
  EXPECT_EQ(rig.calls[3].first, (ordered_json{{"connected_devices", {"AAA111"}}}));
}

TEST(MonitorUsbEarlier, InventoryFiltersAndTakesALoneObject) {
  Rig rig;
  rig.pnp.set_query_output({0, R"([{"InstanceId": "USB\\VID_1915&PID_520B\\GONE", "Status": "Unknown"},
    {"InstanceId": "USB\\VID_1915&PID_520B\\OK1", "Status": "OK"},
    {"InstanceId": "USB\\VID_046D&PID_C52B\\X", "Status": "OK"},
    {"Status": "OK"}, {"InstanceId": "USB\\VID_1915&PID_520B\\NOSTATUS"}])"});
  UsbMonitor m({}, rig.deps());
  core::logging::ScopedCapture cap(MONITOR_USB_LOGGER);
  m.load_initial_state();
  EXPECT_EQ(m.connected_devices(), (std::set<std::string>{"OK1", "NOSTATUS"}));
  EXPECT_TRUE(cap.contains("Device ID: OK1 USB\\VID_1915&PID_520B\\OK1"));
  EXPECT_EQ(cap.messages().back(), "{'NOSTATUS', 'OK1'}");
  rig.pnp.set_query_output({0, R"({"InstanceId": "USB\\VID_1915&PID_520B\\LONE", "Status": "OK"})"});
  m.load_initial_state();
  EXPECT_EQ(m.connected_devices(), (std::set<std::string>{"LONE"}));
  rig.pnp.set_query_output({0, ""});
  cap.clear();
  m.load_initial_state();
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"No USB devices found.", "set()"}));
  rig.pnp.set_query_output({1, ""});
  m.load_initial_state();
  EXPECT_TRUE(m.connected_devices().empty());
  rig.pnp.set_query_output({0, "not json"});
  EXPECT_THROW(m.load_initial_state(), std::exception);
}

TEST(MonitorUsbEarlier, HandleEventWithAnUnknownChangeAndNoHandler) {
  Rig rig;
  UsbMonitor m(rig.handler(), rig.deps());
  core::logging::ScopedCapture cap(MONITOR_USB_LOGGER);
  m.handle_event({{"device_id", "X"}, {"change", "WOBBLE"}});
  m.handle_event({{"change", "WOBBLE"}});
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Device id X Unknown event change WOBBLE",
                                                      "Device id None Unknown event change WOBBLE"}));
  EXPECT_EQ(rig.calls.size(), 2u);
  UsbMonitor quiet({}, rig.deps());
  quiet.handle_event({{"device_id", "Y"}, {"change", "PLUGGED_IN"}});
  EXPECT_EQ(quiet.connected_devices(), (std::set<std::string>{"Y"}));
}

TEST(MonitorUsbEarlier, WindowProcedurePassesEverythingOn) {
  Rig rig;
  UsbMonitor m(rig.handler(), rig.deps());
  auto volume = record(2, 20);
  EXPECT_EQ(m.wnd_proc(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {volume.data(), volume.size()}), 0);
  auto no_piece = record(5, 28);
  put_name(no_piece, 28, u"\\\\?\\USB#VID_1915&PID_520B");
  EXPECT_EQ(m.wnd_proc(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {no_piece.data(), no_piece.size()}), 0);
  EXPECT_EQ(m.wnd_proc(1, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, {}), 0);
  EXPECT_TRUE(rig.calls.empty());
}

TEST(MonitorUsbEarlier, FailuresOfRunAndTheLostStop) {
  {
    Rig rig;
    rig.layer.refuse_window(true);
    UsbMonitor m({}, rig.deps());
    try {
      m.run();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to create window");
    }
  }
  {
    Rig rig;
    rig.layer.refuse_registration(true);
    UsbMonitor m({}, rig.deps());
    try {
      m.run();
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to register device notification");
    }
    EXPECT_NE(m.hwnd(), 0u);  // released, its value kept
  }
  {
    Rig rig;
    UsbMonitor first({}, rig.deps());
    UsbMonitor second({}, rig.deps());
    rig.sleeper.steps = {[&] { first.stop(); }};
    first.run();
    EXPECT_THROW(second.run(), std::runtime_error);  // "USBMonitor" is taken in the process
  }
  {
    Rig rig;
    UsbMonitor m({}, rig.deps());
    m.stop();  // before run: lost
    int passes = 0;
    rig.sleeper.steps = {[&] { ++passes; }, [&] { ++passes; }, [&] { m.stop(); }};
    m.run();
    EXPECT_EQ(passes, 2);
  }
}

}  // namespace
}  // namespace talvenor::monitors
