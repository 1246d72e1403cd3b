// The enumeration passes: the value readers and record builders as tables, the
// bridge and FIDO passes over devices on the virtual HID bus, the passes behind
// bridges over scripted route operations, and the reader correlation over the
// in-memory smart-card service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cbor.h"
#include "core/logging_fake.h"
#include "devices/ble_mac.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/factory_commands.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "platform/processes_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/outlived_wait.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::devices {
namespace {

namespace cbor = core::cbor;
using namespace std::chrono_literals;
namespace sc = platform::smartcard;

cbor::Value map(std::vector<std::pair<cbor::Value, cbor::Value>> entries) { return cbor::Value(cbor::Map(std::move(entries))); }
cbor::Value bytes(std::string b) { return cbor::Value::bytes(std::move(b)); }

// Records without an event name are left out, so a test can list the named events in log order and
// ignore plain messages.
std::vector<std::string> events_of(const core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (!r.event.empty()) out.push_back(r.event);
  }
  return out;
}

// The result points into `records`. Callers therefore copy the capture into a local vector first;
// a pointer into a temporary would dangle.
const core::logging::Record* find_event(const std::vector<core::logging::Record>& records, std::string_view event) {
  for (const auto& r : records) {
    if (r.event == event) return &r;
  }
  return nullptr;
}

// The marker text keeps a missing field apart from one that was logged as null. The state tests
// rely on this when they expect `prev` to be null.
nlohmann::ordered_json field(const core::logging::Record& r, std::string_view key) {
  for (const auto& [k, v] : r.fields) {
    if (k == key) return v;
  }
  return "<absent>";
}

DevicePtr rec(TalvenorDevice d) { return std::make_shared<const TalvenorDevice>(std::move(d)); }

// ---------------------------------------------------------------- value readers

TEST(EnumerationValues, TextsIntegersAndTruthOfInfoValues) {
  // 2^64 - 1 prints in full but has no int64 form, so this row separates the text reader from the
  // integer reader.
  const cbor::Value big = cbor::Value::unsigned_int(0xFFFFFFFFFFFFFFFFull);
  struct Case {
    cbor::Value v;
    std::string str;
    std::optional<std::int64_t> integer;
    bool truth;
  } cases[] = {
      {cbor::Value("S7"), "S7", std::nullopt, true},
      {cbor::Value(""), "", std::nullopt, false},
      {cbor::Value(5), "5", 5, true},
      {cbor::Value(0), "0", 0, false},
      {cbor::Value(-3), "-3", -3, true},
      {cbor::Value(true), "True", 1, true},
      {cbor::Value(false), "False", 0, false},
      {cbor::Value(nullptr), "None", std::nullopt, false},
      {big, "18446744073709551615", std::nullopt, true},
      {cbor::Value(cbor::Array{cbor::Value("a")}), "['a']", std::nullopt, true},
      {cbor::Value(cbor::Array{}), "[]", std::nullopt, false},
      {map({{cbor::Value(1), bytes("x")}}), "{1: b'x'}", std::nullopt, true},
      {cbor::Value(1.5), "1.5", std::nullopt, true},
      {bytes(""), "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cbor::diagnostic(c.v));
    // Byte strings are left out of the text check because _py_str would print them as a Python
    // literal, b'' for the empty one, and not as their content.
    if (!c.v.as_bytes()) {
      EXPECT_EQ(_py_str(c.v), c.str);
    }
    EXPECT_EQ(_info_int(&c.v), c.integer);
    EXPECT_EQ(_info_truth(&c.v), c.truth);
  }
  // A null pointer stands for a key that the map does not have; it must read as false and as no
  // number.
  EXPECT_FALSE(_info_truth(nullptr));
  EXPECT_EQ(_info_int(nullptr), std::nullopt);
}

TEST(EnumerationValues, StrictAndReplacingUtf8Readers) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xFF7" would be
  // a single escape.
  const cbor::Value bad = bytes("S\xFF" "7");
  EXPECT_THROW(_info_text_strict(&bad), InfoTextError);
  // The bad byte turns into U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay as they
  // were.
  EXPECT_EQ(_info_text_replace(&bad), "S\xEF\xBF\xBD" "7");
  const cbor::Value good = bytes("B100");
  EXPECT_EQ(_info_text_strict(&good), "B100");
  EXPECT_EQ(_info_text_strict(nullptr), "");
  // This third reader drops what it cannot decode: C0 never occurs in valid UTF-8, so "B1", C0,
  // "00" joins up to "B100".
  EXPECT_EQ(utf8_dropping_invalid("B1\xC0" "00"), "B100");

  const cbor::Value three = bytes("\xAB\xCD\xEF");
  const cbor::Value one = bytes("\xAB");
  const cbor::Value text = cbor::Value("abcd");
  EXPECT_EQ(_bl_pk_prefix(&three), "abcd");
  EXPECT_EQ(_bl_pk_prefix(&one), "");
  EXPECT_EQ(_bl_pk_prefix(&text), "");
}

TEST(EnumerationValues, CardReplySerialReadsTheFirstItemOnly) {
  // Puts the success status 90 00 behind the item, as a card does, so each case also checks that
  // trailing bytes are ignored. The length is given because the second byte is zero.
  auto with_sw = [](cbor::Value v) { return cbor::encode(v) + std::string("\x90\x00", 2); };
  EXPECT_EQ(_card_reply_serial(with_sw(map({{cbor::Value(1), cbor::Value("S7")}}))), "S7");
  EXPECT_EQ(_card_reply_serial(with_sw(map({{cbor::Value(1), cbor::Value(1234)}}))), "1234");
  // Trailing blanks are trimmed from the serial, here in one that arrives as bytes.
  EXPECT_EQ(_card_reply_serial(with_sw(map({{cbor::Value(1), bytes("S7  ")}}))), "S7");
  EXPECT_EQ(_card_reply_serial(with_sw(map({{cbor::Value(2), cbor::Value("x")}}))), std::nullopt);
  EXPECT_EQ(_card_reply_serial(with_sw(cbor::Value(cbor::Array{}))), std::nullopt);
  // An error status alone: 6A announces a text of ten bytes, but a single byte follows, so
  // decoding fails and there is no serial.
  EXPECT_EQ(_card_reply_serial(std::string("\x6A\x82", 2)), std::nullopt);
  EXPECT_EQ(_card_reply_serial(""), std::nullopt);
}

// Card replies whose CBOR python3-cbor2 wrote, status word after it.
TEST(EnumerationValues, CardReplySerialOfCbor2Answers) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  using Serial = std::optional<std::string>;
  // Each row holds a Python expression and the serial expected from its encoding. An empty serial
  // counts as none, and so does an answer that is not a map.
  const struct {
    const char* python;
    Serial serial;
  } cases[] = {
      {"{1:'S7'}", "S7"},
      {"{1:'S7',2:'1.0'}", "S7"},
      {"{2:'1.0',1:'S8'}", "S8"},
      {"{1:b'S9  '}", "S9"},
      {"{1:1234}", "1234"},
      {"{1:2**64-1}", "18446744073709551615"},
      {"{1:'Zo\u00eb'}", "Zo\xC3\xAB"},
      {"{1:''}", std::nullopt},
      {"{2:'x'}", std::nullopt},
      {"[1, 'S7']", std::nullopt},
      {"'S7'", std::nullopt},
  };
  std::string input;
  // One expression per line and one hex line back for each, so replies[i] belongs to cases[i].
  for (const auto& c : cases) input += std::string(c.python) + "\n";
  const std::vector<std::string> replies = testing::python_lines(R"(import sys, cbor2
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    print((cbor2.dumps(eval(line)) + b"\x90\x00").hex())
)",
                                                                 input);
  // Stops the test if the script printed fewer lines than there are cases, since the loop below
  // indexes both by the same number.
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(_card_reply_serial(testing::hex_bytes(replies[i])), cases[i].serial) << cases[i].python << " " << replies[i];
  }
}

TEST(EnumerationValues, ReaderInterfacePathIsTheWindowsForm) {
  // The instance id is put in lower case, its backslashes become '#', and a fixed prefix and
  // suffix go around it.
  EXPECT_EQ(_reader_interface_path("USB\\VID_1915&PID_520B&MI_01\\1-3:1.1"),
            "\\\\?\\usb#vid_1915&pid_520b&mi_01#1-3:1.1#{50dd5230-ba8a-11d1-bf5d-0000f805f530}");
}

// ---------------------------------------------------------------- FIDO verdicts

cbor::Value badge_info(cbor::Value serial, std::optional<cbor::Value> hw = std::nullopt) {
  // Without `hw` key 4 is left out altogether, which is a different case from a key 4 holding a
  // value of the wrong type.
  cbor::Map m{{cbor::Value(1), std::move(serial)}, {cbor::Value(2), cbor::Value("2.1.0")}, {cbor::Value(3), cbor::Value("C")}};
  if (hw) m.emplace_back(cbor::Value(4), std::move(*hw));
  return cbor::Value(std::move(m));
}

TEST(FidoVerdict, TellsUsbBadgesProxiedBadgesAndBridges) {
  // B100 is the known bridge. B200 is not in the set, yet its answer for S7 is still expected to
  // be a proxied record, so a bridge the bridge pass missed does not hide its badge.
  const std::set<std::string, std::less<>> bridges{"B100"};
  // The hardware rows probe the edges of the bridge range: 0x210 and 0x2FF are taken as a bridge,
  // while 0x1FF just below and 0x300 just above still give a badge record.
  struct Case {
    const char* what;
    std::string usb;
    cbor::Value info;
    FidoVerdict::Kind kind;
    bool proxied;
  } cases[] = {
      {"usb badge", "S7", badge_info(cbor::Value("S7"), cbor::Value(0x105)), FidoVerdict::record, false},
      {"no descriptor serial", "", badge_info(cbor::Value("S7")), FidoVerdict::record, false},
      {"proxy", "B100", badge_info(cbor::Value("S7"), cbor::Value(0x105)), FidoVerdict::record, true},
      {"unknown proxy", "B200", badge_info(cbor::Value("S7")), FidoVerdict::record, true},
      {"bridge self by serial", "B100", badge_info(cbor::Value("B100")), FidoVerdict::bridge_self_reply, true},
      {"bridge self by hw", "B100", badge_info(cbor::Value("S7"), cbor::Value(0x210)), FidoVerdict::bridge_self_reply, true},
      {"bridge own interface", "B9", badge_info(cbor::Value("B9"), cbor::Value(0x2FF)), FidoVerdict::bridge_own_interface, false},
      {"hw 0x300", "S7", badge_info(cbor::Value("S7"), cbor::Value(0x300)), FidoVerdict::record, false},
      {"hw 0x1FF", "S7", badge_info(cbor::Value("S7"), cbor::Value(0x1FF)), FidoVerdict::record, false},
      {"empty serial", "S7", badge_info(bytes("")), FidoVerdict::empty_serial, false},
      {"no key 1", "S7", map({{cbor::Value(2), cbor::Value("x")}}), FidoVerdict::non_talvenor, false},
      {"key 4 text", "S7", badge_info(cbor::Value("S7"), cbor::Value("x")), FidoVerdict::non_talvenor, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FidoVerdict v = _fido_badge_verdict(c.usb, "/dev/hidraw4", c.info, bridges);
    EXPECT_EQ(v.kind, c.kind);
    // The other verdicts are skips, so there is no record to compare.
    if (c.kind != FidoVerdict::record) continue;
    EXPECT_EQ(v.proxied, c.proxied);
    EXPECT_EQ(v.device.serial, "S7");
    EXPECT_EQ(v.device.device_type, c.proxied ? DeviceType::BADGE_VIA_BRIDGE : DeviceType::BADGE);
    // The HID path of a proxied badge belongs to the bridge, so it is kept as the CTAP path only
    // and device_path stays empty. A badge on USB has the same path in both fields.
    EXPECT_EQ(v.device.device_path, c.proxied ? "" : "/dev/hidraw4");
    EXPECT_EQ(v.device.ctap_device_path, "/dev/hidraw4");
    // The serial from the USB descriptor names the bridge, while the one in the answer names the
    // badge.
    EXPECT_EQ(v.device.bridge_serial, c.proxied ? std::optional<std::string>(c.usb) : std::nullopt);
  }
}

TEST(FidoVerdict, RecordFieldsFollowTheInfoMap) {
  // Types are mixed on purpose. Key 4 as true must read as 1, key 7 as text must give no voltage,
  // and the zeros under keys 8 and 9 must come through as 0 and false, not as absent values.
  cbor::Value info = map({{cbor::Value(1), bytes("S7")},
                          {cbor::Value(2), bytes("")},
                          {cbor::Value(4), cbor::Value(true)},
                          {cbor::Value(5), cbor::Value(1)},
                          {cbor::Value(6), cbor::Value(3)},
                          {cbor::Value(7), cbor::Value("3900")},
                          {cbor::Value(8), cbor::Value(0)},
                          {cbor::Value(9), cbor::Value(0)},
                          {cbor::Value(10), cbor::Value(7)},
                          {cbor::Value(12), bytes("x")},
                          {cbor::Value(15), bytes("\xAB\xCD\xEF")},
                          {cbor::Value(16), cbor::Value(2)}});
  const TalvenorDevice d = _fido_badge_verdict("S7", "/dev/hidraw1", info, {}).device;
  EXPECT_EQ(d.fw_version, "");
  // Key 3 is not in the map, so the text is empty; unlike the optional numbers, it has no separate
  // absent state.
  EXPECT_EQ(d.hw_version, "");
  EXPECT_EQ(d.hw_version_int, 1);
  EXPECT_TRUE(d.pin_set);
  EXPECT_EQ(d.fingerprint_templates, 3);
  EXPECT_EQ(d.battery_voltage_mv, std::nullopt);
  EXPECT_EQ(d.battery_level, 0);
  EXPECT_EQ(d.battery_level_full, false);
  EXPECT_EQ(d.battery_charging, true);
  EXPECT_EQ(d.bl_version, 7);
  EXPECT_TRUE(d.crash_available);
  EXPECT_EQ(d.bl_pk_prefix, "abcd");

  // The strict reader throws out of the verdict, which lets the pass log this device as failed and
  // go on to the next.
  EXPECT_THROW(_fido_badge_verdict("", "", badge_info(bytes("S\xFF")), {}), InfoTextError);
}

// ---------------------------------------------------------------- bridge records

TEST(BridgeRecord, FieldsAndSkips) {
  // Twenty zero bytes follow the item, like the padded end of a fixed-size reply, so the builder
  // may not insist that the item fills the body.
  auto reply = [](cbor::Map m) { return cbor::encode(cbor::Value(std::move(m))) + std::string(20, '\0'); };
  auto r = _bridge_record(reply({{cbor::Value(1), bytes("B\xFF" "1")},
                                 {cbor::Value(2), cbor::Value("1.2")},
                                 {cbor::Value(4), bytes("\x02\x01")},
                                 {cbor::Value(12), cbor::Value(1)}}),
                          "/dev/hidraw2");
  ASSERT_TRUE(r);
  // A bridge serial with a bad byte is kept with U+FFFD in its place, where the FIDO pass would
  // refuse the device.
  EXPECT_EQ(r->serial, "B\xEF\xBF\xBD" "1");
  EXPECT_EQ(r->device_type, DeviceType::BRIDGE);
  EXPECT_EQ(r->fw_version, "1.2");
  EXPECT_EQ(r->hw_version, "");
  // Bytes are read with the highest first: 02 01 is 2 * 256 + 1 = 513.
  EXPECT_EQ(r->hw_version_int, 513);
  EXPECT_TRUE(r->crash_available);
  EXPECT_EQ(r->device_path, "/dev/hidraw2");
  EXPECT_EQ(r->api_features, std::nullopt) << "no feature word stated";
  EXPECT_EQ(_bridge_record(reply({{cbor::Value(1), cbor::Value("B1")}, {cbor::Value(14), cbor::Value(0x201)}}), "p")
                ->api_features,
            0x201);

  // `want` of -1 marks input that must throw. Decimal text is accepted with blanks around it,
  // "0x10" is refused, and null or empty bytes count as 0.
  struct HwCase {
    cbor::Value hw;
    std::int64_t want;
  } hw_cases[] = {{cbor::Value(0x0201), 513}, {cbor::Value("0x10"), -1}, {cbor::Value(" 513 "), 513},
                  {cbor::Value(nullptr), 0}, {cbor::Value(true), 1}, {bytes(""), 0}};
  for (const auto& c : hw_cases) {
    SCOPED_TRACE(cbor::diagnostic(c.hw));
    const std::string body = reply({{cbor::Value(1), cbor::Value("B1")}, {cbor::Value(4), c.hw}});
    if (c.want < 0) {
      EXPECT_ANY_THROW(_bridge_record(body, "p"));
    } else {
      EXPECT_EQ(_bridge_record(body, "p")->hw_version_int, c.want);
    }
  }
  EXPECT_EQ(_bridge_record(reply({{cbor::Value(1), cbor::Value("B1")}}), "p")->hw_version_int, 0);
  // Nine bytes of 01 need 65 bits, so the conversion must raise an overflow error and not return a
  // wrapped number.
  EXPECT_THROW(_bridge_record(reply({{cbor::Value(1), cbor::Value("B1")}, {cbor::Value(4), bytes(std::string(9, '\1'))}}), "p"),
               std::overflow_error);
  // An empty body, a map without key 1, an empty serial and an item that is no map are quiet
  // skips. Only a body that cannot be decoded throws, which the pass turns into a logged error.
  EXPECT_EQ(_bridge_record("", "p"), std::nullopt);
  EXPECT_EQ(_bridge_record(reply({{cbor::Value(2), cbor::Value("x")}}), "p"), std::nullopt);
  EXPECT_EQ(_bridge_record(reply({{cbor::Value(1), bytes("")}}), "p"), std::nullopt);
  EXPECT_EQ(_bridge_record(cbor::encode(cbor::Value(5)), "p"), std::nullopt);
  EXPECT_ANY_THROW(_bridge_record("\xFF\xFF", "p"));
}

TEST(ViaBridgeRecord, BadgeRecordsAndTheBridgesOwnReplies) {
  // Handed to every call below and not reset between them, so each check sees what the calls up to
  // that point have left in it.
  bool skipped = false;
  auto r = _via_bridge_record(map({{cbor::Value(1), cbor::Value("S7")},
                                   {cbor::Value(4), cbor::Value(0x105)},
                                   {cbor::Value(7), cbor::Value("x")},
                                   {cbor::Value(9), cbor::Value(0)},
                                   {cbor::Value(15), bytes("\xAB\xCD\x01")}}),
                              "B100", &skipped);
  ASSERT_TRUE(r);
  EXPECT_FALSE(skipped);
  EXPECT_EQ(r->device_type, DeviceType::BADGE_VIA_BRIDGE);
  EXPECT_EQ(r->bridge_serial, "B100");
  EXPECT_EQ(r->battery_voltage_mv, std::nullopt);
  EXPECT_EQ(r->battery_level_full, false);
  EXPECT_EQ(r->bl_pk_prefix, "abcd");
  EXPECT_EQ(r->fw_update_state, std::nullopt);
  EXPECT_TRUE(r->device_path.empty());

  // The bridge answered for itself, with its own serial. That gives no badge, and the flag stays
  // down.
  EXPECT_EQ(_via_bridge_record(badge_info(cbor::Value("B100")), "B100", &skipped), std::nullopt);
  EXPECT_FALSE(skipped);
  EXPECT_EQ(_via_bridge_record(badge_info(cbor::Value("S7"), cbor::Value(0x200)), "B100", &skipped), std::nullopt);
  EXPECT_EQ(_via_bridge_record(badge_info(cbor::Value("")), "B100", &skipped), std::nullopt);
  // The flag is next looked at after three refusals in a row, so the check shows that at least one
  // of them raised it, not which.
  EXPECT_EQ(_via_bridge_record(map({{cbor::Value(3), cbor::Value("x")}}), "B100", &skipped), std::nullopt);
  EXPECT_TRUE(skipped);
}

// ---------------------------------------------------------------- a manager rig

struct Rig {
  // Members are destroyed in reverse order. The fake HID bus and smart-card service come first so
  // that they outlive the enumeration and the manager working on them.
  platform::hid::VirtualHidBus hid;
  sc::FakeSmartCard pcsc;
  DeviceProtocol protocol;
  DeviceManagerLinks links;
  std::vector<std::string> time_pushes;    // serials
  std::vector<std::string> tunnel_pushes;  // serial fw
  std::vector<std::string> refreshes;
  // Looked up when a refresh happens, so a test may replace it to return settings or to throw. The
  // default is a null report, meaning no settings.
  std::function<BadgeSettingsReport(const std::string&)> refresh_answer = [](const std::string&) {
    return BadgeSettingsReport();
  };
  bool time_push_throws = false;
  // build() copies this value into the options, so a test that wants a shorter deadline sets it
  // before building.
  double pcsc_timeout = PCSC_CALL_TIMEOUT_SEC;
  std::shared_ptr<DeviceEnumeration> en;
  EventBus bus{1};
  std::unique_ptr<DeviceManager> dm;

  // The protocol entries list and open devices on the virtual bus. They capture `this`, so a rig
  // has to stay where it was constructed.
  Rig() {
    protocol.DebugConnection = [](std::shared_ptr<DebugHidDevice> d) { return std::make_shared<DebugConnection>(std::move(d)); };
    protocol.hid_list_devices = [this] { return list_devices(hid); };
    protocol.CofferonDevice = [this] { return CofferonDevice::Listing(fido_hid_diag::list_devices(hid)); };
  }
  // The kept connections are closed first, then the manager goes, and the bus it publishes on is
  // shut down last. The null check covers a rig that was never built.
  ~Rig() {
    if (dm) dm->_close_persistent_conns();
    dm.reset();
    bus.shutdown(true);
  }
  // Wires the enumeration to hooks that record their calls in the rig and send nothing. The
  // firmware state is fixed at 3, a value the USB badge test expects to find in its record.
  DeviceManager& build() {
    en = std::make_shared<DeviceEnumeration>(DeviceEnumerationOptions{
        .smartcard = &pcsc,
        .host_name = [] { return std::string("PC-7"); },
        .sync_badge_time =
            [this](CtapDevice&, const std::string& serial) {
              // Throws before recording, so a failed push leaves no entry in `time_pushes`.
              if (time_push_throws) throw std::runtime_error("no time");
              time_pushes.push_back(serial);
            },
        .sync_badge_time_via_tunnel = [this](const BridgeHidDevice&, std::string_view, const std::string& serial,
                                             const std::string& fw) { tunnel_pushes.push_back(serial + " " + fw); },
        .refresh_via_tunnel = [this](const BridgeHidDevice&, std::string_view, const std::string& serial,
                                     const std::string&) {
          refreshes.push_back(serial);
          return refresh_answer(serial);
        },
        .cached_report = [](const std::string&) { return BadgeSettingsReport(); },
        .pcsc_call_timeout_sec = pcsc_timeout});
    dm = std::make_unique<DeviceManager>(
        bus, DeviceManagerOptions{.protocol = &protocol,
                                  .links = links,
                                  .enumeration = en,
                                  .forget = [](const std::string&) {},
                                  .fw_state_query = [](CofferonDevice*) { return std::optional<std::int64_t>(3); }});
    return *dm;
  }
};

std::string info_cbor(cbor::Map m) { return cbor::encode(cbor::Value(std::move(m))); }

// ---------------------------------------------------------------- bridge pass

TEST(BridgePass, NoDebugSupportLogsOnceAndListsNothing) {
  Rig rig;
  // A null entry stands for a build without debug support. The pass has to test it before use and
  // end with an empty map.
  rig.protocol.DebugConnection = nullptr;
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  EXPECT_TRUE(rig.en->_enumerate_bridges(m).empty());
  EXPECT_EQ(events_of(cap), std::vector<std::string>{"hid_debug_not_available"});
}

TEST(BridgePass, KeepsOneConnectionPerPathAndClosesTheFreshHandle) {
  Rig rig;
  HidDebugFake a(rig.hid), b(rig.hid);
  a.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B100")}, {cbor::Value(4), cbor::Value(0x201)}}));
  b.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B200")}}));
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap first = rig.en->_enumerate_bridges(m);
  // The bridge pass keys its own map by plain serial; the type is added when enumerate() merges
  // the passes.
  ASSERT_EQ(first.keys(), (std::vector<std::string>{"B100", "B200"}));
  EXPECT_EQ(first.get("B100")->device_path, a.path());
  EXPECT_EQ(first.get("B100")->hw_version_int, 0x201);
  auto conn = m._persistent_conn(a.path());
  ASSERT_NE(conn, nullptr);
  // Remembered so that the second pass can be shown to read on the same device, without swapping
  // in the handle it opened for its listing.
  const auto held = conn->hid_device();

  DeviceMap second = rig.en->_enumerate_bridges(m);
  EXPECT_EQ(second.size(), 2u);
  EXPECT_EQ(m._persistent_conn(a.path()), conn) << "the stored connection is reused";
  EXPECT_EQ(conn->hid_device(), held) << "a connection that reads keeps its device";
  EXPECT_TRUE(events_of(cap).empty());
}

TEST(BridgePass, OneFailingBridgeLeavesTheOthersAndItsConnectionStays) {
  Rig rig;
  HidDebugFake bad(rig.hid), good(rig.hid);
  // FF is CBOR's break code and cannot start an item, so building this bridge's record throws
  // while the read itself succeeds.
  bad.set_device_info("\xFF\xFF");  // no CBOR item
  good.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B2")}}));
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap r = rig.en->_enumerate_bridges(m);
  EXPECT_EQ(r.keys(), std::vector<std::string>{"B2"});
  EXPECT_EQ(events_of(cap), std::vector<std::string>{"bridge_query_error"});
  EXPECT_NE(m._persistent_conn(bad.path()), nullptr) << "a new connection stays stored after a failed first read";
}

// A stop closes the connection a pass is reading on: the pass does not read
// again on the fresh handle, which would wait out a silent bridge once more.
TEST(BridgePass, AConnectionTheStopClosedIsNotReadAgainOnTheFreshHandle) {
  Rig rig;
  HidDebugFake a(rig.hid);
  a.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B100")}}));
  auto& m = rig.build();
  // The first pass runs while the bridge still answers. It leaves the stored connection on which
  // the second pass will block.
  ASSERT_EQ(rig.en->_enumerate_bridges(m).size(), 1u);
  ASSERT_NE(m._persistent_conn(a.path()), nullptr);
  a.set_reply_mode(FakeReplyMode::never);
  const std::size_t asked = a.requests().size();
  // The pass blocks on the silent bridge, so it runs on its own thread, and the loop waits until
  // its request has arrived. A stop sent earlier might end the pass before it reads anything.
  auto pass = std::async(std::launch::async, [&] { return rig.en->_enumerate_bridges(m); });
  while (a.requests().size() == asked) std::this_thread::sleep_for(1ms);  // its read waits for the silent bridge
  const auto stopped = std::chrono::steady_clock::now();
  m.stop();
  // The wait is bounded for a clear message. If it fails, the future from std::async still blocks
  // in its destructor until the pass has ended.
  ASSERT_EQ(pass.wait_for(2s), std::future_status::ready) << "the pass read again after the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_TRUE(pass.get().empty());
  // One request came from the second pass. Another would mean that it went on to the fresh handle
  // after its connection was closed.
  EXPECT_EQ(a.requests().size(), asked + 1) << "nothing sent after the stop";
}

TEST(BridgePass, EmptyOrSerialLessRepliesDropTheBridgeSilently) {
  Rig rig;
  // Two devices report the serial B7 and one reports none. The map holds one record per serial, so
  // the device listed later replaces the earlier one, path included.
  HidDebugFake no_serial(rig.hid), same1(rig.hid), same2(rig.hid);
  no_serial.set_device_info(info_cbor({{cbor::Value(2), cbor::Value("1.0")}}));
  same1.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B7")}, {cbor::Value(2), cbor::Value("first")}}));
  same2.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B7")}, {cbor::Value(2), cbor::Value("second")}}));
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap r = rig.en->_enumerate_bridges(m);
  ASSERT_EQ(r.keys(), std::vector<std::string>{"B7"});
  EXPECT_EQ(r.get("B7")->fw_version, "second");
  EXPECT_EQ(r.get("B7")->device_path, same2.path());
  // Neither the missing serial nor the duplicate counts as an error, so nothing is logged.
  EXPECT_TRUE(events_of(cap).empty());
}

TEST(BridgePass, AConnectionWhosePathIsNoLongerListedIsClosedAndDropped) {
  Rig rig;
  // Held by pointer so that the device can be destroyed in mid-test; its path is copied first
  // because it is needed afterwards.
  auto a = std::make_unique<HidDebugFake>(rig.hid);
  a->set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B100")}}));
  const std::string old_path = a->path();
  auto& m = rig.build();
  ASSERT_EQ(rig.en->_enumerate_bridges(m).size(), 1u);
  auto old_conn = m._persistent_conn(old_path);
  ASSERT_NE(old_conn, nullptr);
  a->unplug();
  a.reset();
  HidDebugFake again(rig.hid);  // the same bridge re-plugged under a new path
  again.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B100")}}));
  // If the bus gave out the old path again, the checks on the dropped connection would prove
  // nothing.
  ASSERT_NE(again.path(), old_path);
  DeviceMap r = rig.en->_enumerate_bridges(m);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.get("B100")->device_path, again.path());
  // The connection is stored under its path, so the pass has to drop the entry whose path has gone
  // even though the same serial is back.
  EXPECT_EQ(m._persistent_conn(old_path), nullptr);
  EXPECT_NE(m._persistent_conn(again.path()), nullptr);
}

TEST(BridgePass, NamingSendsTheHostNameOnceAndNeverRaises) {
  Rig rig;
  HidDebugFake a(rig.hid);
  a.set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B100")}}));
  auto& m = rig.build();
  // The pass comes first because naming goes over the connection it stores for the bridge's path.
  DeviceMap r = rig.en->_enumerate_bridges(m);
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  rig.en->_set_bridge_computer_name(m, *r.get("B100"));
  EXPECT_EQ(a.computer_name(), "PC-7");
  const auto records = cap.records();
  const auto* set = find_event(records, "bridge_computer_name_set");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(field(*set, "name"), "PC-7");
  EXPECT_EQ(field(*set, "serial"), "B100");

  cap.clear();
  // No connection is stored for this path, so naming returns without a call or a log entry.
  rig.en->_set_bridge_computer_name(m, TalvenorDevice{.serial = "B9", .device_path = "/dev/none"});
  EXPECT_TRUE(events_of(cap).empty());
  // The connection is still stored but its device is gone. The failed write is logged as an error
  // event and does not reach the caller.
  a.unplug();
  rig.en->_set_bridge_computer_name(m, *r.get("B100"));
  EXPECT_EQ(events_of(cap), std::vector<std::string>{"bridge_computer_name_error"});
}

// ---------------------------------------------------------------- FIDO pass

TEST(FidoPass, UsbBadgeGetsARecordAndATimePush) {
  Rig rig;
  testing::KeyStorageDevice key(rig.hid, {.serial = "S7"});
  // 0x105 lies outside the bridge range 0x2xx, so the answer is taken as coming from a badge.
  key.set_info_entry(4, cbor::Value(0x105));
  key.set_info_entry(8, cbor::Value(80));
  auto& m = rig.build();
  DeviceMap r = rig.en->_enumerate_fido_badges(m, {});
  // This pass keys by serial and type, so a badge on USB and the same badge behind a bridge would
  // stay two entries.
  ASSERT_EQ(r.keys(), std::vector<std::string>{"S7:BADGE"});
  const DevicePtr d = r.get("S7:BADGE");
  EXPECT_EQ(d->device_path, key.path());
  EXPECT_EQ(d->ctap_device_path, key.path());
  EXPECT_EQ(d->bridge_serial, std::nullopt);
  EXPECT_EQ(d->battery_level, 80);
  // Comes from the rig's firmware state query, not from the information map.
  EXPECT_EQ(d->fw_update_state, 3);
  EXPECT_EQ(rig.time_pushes, std::vector<std::string>{"S7"});
}

TEST(FidoPass, BridgeProxyGivesABadgeBehindTheBridgeWithoutATimePush) {
  Rig rig;
  // The blanks around the descriptor serial must be trimmed; otherwise it would not match the
  // known bridge B100, and the record would carry " B100 " as its bridge.
  testing::KeyStorageDevice proxy(rig.hid, {.serial = "S7", .descriptor_serial = " B100 "});
  proxy.set_info_entry(4, cbor::Value(0x105));
  // Here the bridge answers for itself, with its own serial and a hardware number in the bridge
  // range, so it is skipped with an event of its own.
  testing::KeyStorageDevice self(rig.hid, {.serial = "B200", .descriptor_serial = "B200"});
  self.set_info_entry(4, cbor::Value(0x210));
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap r = rig.en->_enumerate_fido_badges(m, {"B100", "B200"});
  ASSERT_EQ(r.keys(), std::vector<std::string>{"S7:BADGE_VIA_BRIDGE"});
  EXPECT_EQ(r.get("S7:BADGE_VIA_BRIDGE")->bridge_serial, "B100");
  EXPECT_EQ(r.get("S7:BADGE_VIA_BRIDGE")->device_path, "");
  EXPECT_EQ(r.get("S7:BADGE_VIA_BRIDGE")->ctap_device_path, proxy.path());
  // The time push of this pass is meant for a badge on USB. One reached through a bridge gets its
  // push from the pass behind bridges.
  EXPECT_TRUE(rig.time_pushes.empty());
  EXPECT_EQ(events_of(cap),
            (std::vector<std::string>{"badge_via_bridge_detected_via_fido_proxy", "fido_skip_bridge_self_reply"}));
}

TEST(FidoPass, ForeignKeysFailuresAndTheListingEnd) {
  Rig rig;
  // Creation order is listing order, and each device fails in its own way: a time push that
  // throws, a refused command, an answer without key 1, a device without CTAP2. The events below
  // must come in that order.
  testing::KeyStorageDevice first(rig.hid, {.serial = "S1"});
  testing::KeyStorageDevice refuses(rig.hid, {.serial = "X1"});
  refuses.set_status(0xC9, 0x01);
  testing::KeyStorageDevice no_serial(rig.hid, {.serial = "X2"});
  no_serial.erase_info_entry(1);
  testing::KeyStorageDevice no_ctap2(rig.hid, {.serial = "X3", .capabilities = 0x01});
  testing::KeyStorageDevice after(rig.hid, {.serial = "S9"});
  // The push fails after S1's record has been made, so it costs one log entry and not the badge.
  rig.time_push_throws = true;
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap r = rig.en->_enumerate_fido_badges(m, {});
  EXPECT_EQ(r.keys(), std::vector<std::string>{"S1:BADGE"}) << "the listing ends at the device without CTAP2";
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"badge_time_sync_call_error", "fido_device_query_error",
                                                      "fido_skip_non_talvenor_reply", "fido_list_error"}));
  EXPECT_EQ(after.authenticator().requests().size(), 0u) << "devices after the end are not examined";
}

TEST(FidoPass, UndecodableSerialFailsTheDeviceAndDuplicatesKeepTheLater) {
  Rig rig;
  testing::KeyStorageDevice a(rig.hid, {.serial = "S7"});
  a.set_info_entry(2, cbor::Value("first"));
  testing::KeyStorageDevice bad(rig.hid, {.serial = "S8"});
  // The last byte of this serial is not valid UTF-8. The strict reader throws for this device
  // alone, and S7, listed before and after it, is unaffected.
  bad.set_info_entry(1, bytes("S\xFF"));
  testing::KeyStorageDevice b(rig.hid, {.serial = "S7"});
  b.set_info_entry(2, cbor::Value("second"));
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap r = rig.en->_enumerate_fido_badges(m, {});
  ASSERT_EQ(r.keys(), std::vector<std::string>{"S7:BADGE"});
  // Both devices give the key "S7:BADGE", and the later one overwrites the earlier without an
  // event.
  EXPECT_EQ(r.get("S7:BADGE")->fw_version, "second");
  EXPECT_EQ(events_of(cap), std::vector<std::string>{"fido_device_query_error"});
}

TEST(FidoPass, AbsentFacadeEntryAndNoDevices) {
  Rig rig;
  auto& m = rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  EXPECT_TRUE(rig.en->_enumerate_fido_badges(m, {}).empty());
  EXPECT_TRUE(events_of(cap).empty());
  // The manager holds a pointer to the protocol, so clearing the entry now takes effect at the
  // next pass.
  rig.protocol.CofferonDevice = nullptr;
  EXPECT_TRUE(rig.en->_enumerate_fido_badges(m, {}).empty());
  EXPECT_EQ(events_of(cap), std::vector<std::string>{"CofferonDevice_not_available"});
}

// A badge that answers nothing while the monitor's scan reads it: the stop
// closes the read (which would wait out its 30 s) and no further badge is read.
TEST(FidoPass, AStopClosesTheBadgeReadInFlight) {
  Rig rig;
  testing::KeyStorageDevice silent(rig.hid, {.serial = "S7"});
  testing::KeyStorageDevice later(rig.hid, {.serial = "S8"});
  // An empty list of actions means that the device takes each request and sends nothing back.
  silent.authenticator().set_script([](const testing::CtaphidRequest&) { return std::vector<testing::CtaphidAction>{}; });
  rig.build();
  DeviceManagerOptions o{.protocol = &rig.protocol,
                         .links = rig.links,
                         .enumeration = rig.en,
                         .forget = [](const std::string&) {},
                         .fw_state_query = [](CofferonDevice*) { return std::optional<std::int64_t>(3); }};
  // This manager runs its monitor thread, so it is given fake processes and told that no window is
  // available, in place of the host's own.
  o.window_available = [] { return false; };
  o.processes = std::make_shared<platform::FakeProcesses>();
  auto m = std::make_unique<DeviceManager>(rig.bus, o);
  m->start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The stop only tests something once the read is under way, so the loop waits for the badge's
  // first request, for 10 s at most.
  while (silent.authenticator().requests().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(silent.authenticator().requests().empty()) << "the scan reads the silent badge";
  const auto t0 = std::chrono::steady_clock::now();
  // Both this call and the destructor are timed from the same start. A stop that left the read
  // open would keep one of them waiting for its time-out.
  m->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  m.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The scan has to notice the stop between devices, not merely fail the read it was in.
  EXPECT_TRUE(later.authenticator().requests().empty()) << "no badge is read after the stop";
  EXPECT_TRUE(rig.time_pushes.empty());
}

// ---------------------------------------------------------------- badges behind bridges

// A connected slot of the version 1 connection information: address bytes
// little-endian, a name, the signal strength.
std::string slot_record(std::string_view mac_le, std::string_view name, std::int8_t rssi) {
  // Layout: two bytes 01, six address bytes, the signal strength, zeros up to the name length, the
  // length, the name, and zeros up to the slot size. The final resize would also cut, so a name
  // has to fit.
  std::string s = std::string("\x01\x01", 2) + std::string(mac_le);
  // The signal strength travels as one two's complement byte: -40 is sent as D8.
  s.push_back(static_cast<char>(rssi));
  s.resize(CONN_SLOT_NAME_LEN_OFFSET, '\0');
  s.push_back(static_cast<char>(name.size()));
  s += name;
  s.resize(CONN_SLOT_SIZE, '\0');
  return s;
}

RouteInfo route(std::string mac, std::string name, bool connected) {
  RouteInfo r;
  r.slot_id = 1;
  r.mac = std::move(mac);
  r.addr_type = 1;
  r.connected = connected;
  r.name = std::move(name);
  return r;
}

// A rig with one bridge, B100, whose routes and badge answers a test can change between passes.
// The hooks read these members at each call.
struct ViaRig : Rig {
  std::vector<RouteInfo> routes;
  bool routes_throw = false;
  std::map<std::string, std::optional<std::string>> info_by_mac;
  int info_calls = 0;
  std::unique_ptr<HidDebugFake> bridge;

  ViaRig() {
    links.is_v2_lib_available = [] { return true; };
    links.list_routes = [this](const BridgeHidDevice&, double timeout) -> RouteList {
      // Checked at every listing, because this time-out is how long a bridge that does not answer
      // holds up a scan.
      EXPECT_EQ(timeout, 3.0);
      if (routes_throw) throw std::runtime_error("routes down");
      // Hands out a copy, so a test that edits `routes` later does not change a list the pass
      // still holds.
      return std::make_shared<const std::vector<RouteInfo>>(routes);
    };
    links.get_badge_talvenor_info_cbor = [this](const BridgeHidDevice&, std::string_view mac,
                                                double) -> std::optional<std::string> {
      ++info_calls;
      auto it = info_by_mac.find(std::string(mac));
      // An address that is not in the table and one mapped to nothing look the same to the pass:
      // the tunnel gave no information.
      return it == info_by_mac.end() ? std::nullopt : it->second;
    };
    // The version 2 calls are answered by the hooks above, so the fake bridge itself only has to
    // serve its information and the version 1 slots.
    bridge = std::make_unique<HidDebugFake>(hid, HidDebugFakeOptions{.v2_bridge = false});
    bridge->set_device_info(info_cbor({{cbor::Value(1), cbor::Value("B100")}}));
  }
  // The bridges found now, as the enumeration hands them over.
  DeviceMap known() {
    // Adds the type to the keys, as enumerate() does. The bridge pass also stores the connection
    // that the next pass reads on, so this is called after build() and before the bridge is
    // unplugged.
    DeviceMap k;
    for (const auto& d : en->_enumerate_bridges(*dm).values()) k.put(DeviceManager::_device_key(*d), d);
    return k;
  }
};

// Stored lowest byte first, so C1, the leading byte of the written address, comes last here.
const std::string kMacLe("\x66\x55\x44\x33\x22\xC1", 6);  // C1:22:33:44:55:66 on the air

TEST(ViaBridgePass, NoBridgeNoCallsNoEvents) {
  ViaRig rig;
  rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  EXPECT_TRUE(rig.en->_detect_badges_via_bridges(*rig.dm, DeviceMap{}).empty());
  EXPECT_EQ(rig.info_calls, 0);
  EXPECT_TRUE(events_of(cap).empty());
}

TEST(ViaBridgePass, ConnectedRouteGivesARecordSettingsAndATimePush) {
  ViaRig rig;
  // The second route is not connected. It must not be asked for information, which is why one call
  // is expected below.
  rig.routes = {route(kMacLe, "", true), route("\x01\x02\x03\x04\x05\x06", "", false)};
  rig.info_by_mac[kMacLe] = info_cbor({{cbor::Value(1), cbor::Value("S7")}, {cbor::Value(2), cbor::Value("2.0")}});
  rig.refresh_answer = [](const std::string&) {
    return std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"hash", "h1"}});
  };
  rig.build();
  DeviceMap known = rig.known();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap via = rig.en->_detect_badges_via_bridges(*rig.dm, known);
  // The pass behind bridges keys by plain serial, like the bridge pass.
  ASSERT_EQ(via.keys(), std::vector<std::string>{"S7"});
  const DevicePtr d = via.get("S7");
  EXPECT_EQ(d->device_type, DeviceType::BADGE_VIA_BRIDGE);
  EXPECT_EQ(d->bridge_serial, "B100");
  ASSERT_TRUE(d->badge_settings);
  EXPECT_EQ((*d->badge_settings)["hash"], "h1");
  // The push carries the firmware version from the badge's own answer, taken in this same pass.
  EXPECT_EQ(rig.tunnel_pushes, std::vector<std::string>{"S7 2.0"});
  EXPECT_EQ(rig.info_calls, 1) << "only connected routes are read";
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"badge_via_bridge_state", "badge_via_bridge_detected"}));
  EXPECT_EQ(rig.en->_via_bridge_state().at("B100"), "ok");
}

// A stop during the pass reads no further route: each silent one would wait out
// its time-out on a channel the stop does not close.
TEST(ViaBridgePass, AStopDuringThePassReadsNoFurtherRoute) {
  ViaRig rig;
  rig.routes = {route(kMacLe, "", true), route("\x01\x02\x03\x04\x05\x06", "", true),
                route("\x07\x08\x09\x0a\x0b\x0c", "", true)};
  rig.links.get_badge_talvenor_info_cbor = [&rig](const BridgeHidDevice&, std::string_view,
                                                  double) -> std::optional<std::string> {
    // The stop arrives inside the first read, on the thread of the pass itself. The two routes
    // left are connected, so only a check between routes keeps the count at 1.
    if (++rig.info_calls == 1) rig.dm->stop();
    return std::nullopt;
  };
  rig.build();
  DeviceMap known = rig.known();
  EXPECT_TRUE(rig.en->_detect_badges_via_bridges(*rig.dm, known).empty());
  EXPECT_EQ(rig.info_calls, 1);
}

TEST(ViaBridgePass, FailingSettingsAndTimePushStillKeepTheRecord) {
  ViaRig rig;
  rig.routes = {route(kMacLe, "", true)};
  rig.info_by_mac[kMacLe] = info_cbor({{cbor::Value(1), cbor::Value("S7")}});
  // The settings refresh happens after the badge has been read. Its failure must leave the record
  // in the map, with no settings attached.
  rig.refresh_answer = [](const std::string&) -> BadgeSettingsReport { throw std::runtime_error("tunnel busy"); };
  rig.build();
  DeviceMap known = rig.known();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap via = rig.en->_detect_badges_via_bridges(*rig.dm, known);
  ASSERT_EQ(via.size(), 1u);
  EXPECT_FALSE(via.get("S7")->badge_settings);
  const auto ev = events_of(cap);
  EXPECT_NE(std::find(ev.begin(), ev.end(), "badge_settings_sync_call_error"), ev.end());
}

TEST(ViaBridgePass, StatesOfBridgesThatCannotBeAsked) {
  ViaRig rig;
  DeviceManagerLinks full = rig.links;
  rig.links = {};
  rig.build();
  DeviceMap known = rig.known();
  // This bridge has a record but no stored connection for its path, so there is nothing to ask it
  // through. That gives a different state from B100, which has a connection but no version 2
  // support.
  known.put("B9:BRIDGE", rec({.serial = "B9", .device_type = DeviceType::BRIDGE, .device_path = "/dev/gone"}));
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  EXPECT_TRUE(rig.en->_detect_badges_via_bridges(*rig.dm, known).empty());
  EXPECT_EQ(rig.en->_via_bridge_state().at("B100"), "v2_import_failed");
  EXPECT_EQ(rig.en->_via_bridge_state().at("B9"), "no_persistent_conn");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, core::logging::WARNING);
  // The first state of a bridge has no predecessor, which is logged as null.
  EXPECT_EQ(field(records[0], "prev"), nullptr);
}

TEST(ViaBridgePass, ListingFailureFallsBackToTheSlots) {
  ViaRig rig;
  rig.routes_throw = true;
  // Both slots carry the same address and no name, so both resolve to one serial and give a single
  // record.
  rig.bridge->set_slot(1, slot_record(kMacLe, "", -40));
  rig.bridge->set_slot(2, slot_record(kMacLe, "", -50));
  rig.build();
  DeviceMap known = rig.known();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap via = rig.en->_detect_badges_via_bridges(*rig.dm, known);
  ASSERT_EQ(via.size(), 1u) << "both slots hold one badge";
  const std::string serial = via.keys()[0];
  EXPECT_FALSE(serial.empty());
  EXPECT_EQ(via.get(serial)->bridge_serial, "B100");
  EXPECT_EQ(rig.en->_via_bridge_state().at("B100"), "list_routes_error");
  const auto records = cap.records();
  const auto* state = find_event(records, "badge_via_bridge_state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->level, core::logging::WARNING);
  // The state record carries the exception from the listing, so the cause can be seen although the
  // pass went on with the slots.
  EXPECT_NE(state->exc_message.find("routes down"), std::string::npos);
  const auto* slot = find_event(records, "badge_via_bridge_detected_v1_slot");
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(field(*slot, "slot"), "primary");
  // The first matching record is from the primary slot, so its strength of -40 is expected and not
  // the -50 of the other slot.
  EXPECT_EQ(field(*slot, "rssi"), -40);
}

// A bridge whose feature word lacks management v2 never answers a route listing:
// asking it would hold every scan for the listing's whole time-out. It is read
// as a bridge without connected routes; one that states v2, or no word, is asked.
TEST(ViaBridgePass, ABridgeWithoutManagementV2IsNotAskedForItsRoutes) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> features;
    int listings;
    std::string state;
  } cases[] = {{"version 1 only", 0x01, 0, "v1_fallback"},
               {"management v2", 0x201, 1, "list_routes_error"},
               {"no feature word", std::nullopt, 1, "list_routes_error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ViaRig rig;
    int listings = 0;
    rig.links.list_routes = [&listings](const BridgeHidDevice&, double) -> RouteList {
      // Counted before the throw, so a listing that fails is still seen as one that was asked for.
      ++listings;
      throw std::runtime_error("no answer within the time-out");
    };
    cbor::Map info{{cbor::Value(1), cbor::Value("B100")}};
    // Key 14 holds the feature word. 0x01 and 0x201 differ in bit 0x200 alone, and that bit
    // decides whether the routes are asked for. With no word stated the bridge gets the benefit of
    // the doubt.
    if (c.features) info.emplace_back(cbor::Value(14), cbor::Value(*c.features));
    rig.bridge->set_device_info(info_cbor(std::move(info)));
    rig.bridge->set_slot(1, slot_record(kMacLe, "", -40));
    rig.build();
    DeviceMap known = rig.known();
    core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
    DeviceMap via = rig.en->_detect_badges_via_bridges(*rig.dm, known);
    EXPECT_EQ(listings, c.listings);
    EXPECT_EQ(rig.en->_via_bridge_state().at("B100"), c.state);
    EXPECT_EQ(via.size(), 1u) << "the connection slots give the badge either way";
    const auto records = cap.records();
    const auto* state = find_event(records, "badge_via_bridge_state");
    ASSERT_NE(state, nullptr);
    // Skipping the listing is normal for such a bridge and logged as information; a listing that
    // was tried and failed is a warning.
    EXPECT_EQ(state->level, c.listings ? core::logging::WARNING : core::logging::INFO);
  }
}

TEST(ViaBridgePass, NoConnectedRouteReportsTheFallbacksOutcome) {
  // The route is never connected, so the outcome rests on the slots: an empty one means idle, a
  // filled one gives the badge, and a failed read gets a state of its own so that it is not
  // mistaken for idle.
  struct Case {
    const char* what;
    std::string slot;  // empty: no slot; "unplug": the read fails
    std::string state;
    std::size_t badges;
  } cases[] = {{"idle", "", "ok_idle", 0}, {"slot", "slot", "v1_fallback", 1}, {"read fails", "unplug", "v1_read_failed", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ViaRig rig;
    rig.routes = {route(kMacLe, "", false)};
    if (c.slot == "slot") rig.bridge->set_slot(1, slot_record(kMacLe, "", -40));
    rig.build();
    DeviceMap known = rig.known();
    // Unplugged only now, so that the bridge is still among the known ones with a stored
    // connection and the slot read is what fails.
    if (c.slot == "unplug") rig.bridge->unplug();
    DeviceMap via = rig.en->_detect_badges_via_bridges(*rig.dm, known);
    EXPECT_EQ(via.size(), c.badges);
    EXPECT_EQ(rig.en->_via_bridge_state().at("B100"), c.state);
  }
}

TEST(ViaBridgePass, RouteWithoutInformationIsCarriedForwardFromTheTable) {
  ViaRig rig;
  rig.routes = {route(kMacLe, "", true)};
  rig.info_by_mac[kMacLe] = std::nullopt;  // the tunnel gives nothing
  rig.build();
  DeviceMap known = rig.known();
  // With no answer from the badge, its serial has to come from the route's address. The
  // expectation is computed with the function the pass uses.
  const std::string serial = DeviceEnumeration::_route_serial(rig.routes[0]);
  ASSERT_FALSE(serial.empty());
  rig.bridge->unplug();  // the slots cannot be read either
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap via = rig.en->_detect_badges_via_bridges(*rig.dm, known);
  ASSERT_EQ(via.keys(), std::vector<std::string>{serial});
  // The manager's table is still empty, so there is nothing to carry forward: the record holds the
  // serial, the type and the bridge, and every other field has its default.
  EXPECT_EQ(*via.get(serial),
            (TalvenorDevice{.serial = serial, .device_type = DeviceType::BADGE_VIA_BRIDGE, .bridge_serial = "B100"}));
  const auto ev = events_of(cap);
  EXPECT_NE(std::find(ev.begin(), ev.end(), "badge_via_bridge_detected_route_only"), ev.end());
}

TEST(ViaBridgePass, CarryForwardKeepsTheTablesFieldsButTheBridge) {
  Rig rig;
  rig.build();
  EXPECT_EQ(DeviceEnumeration::_carry_forward_via_bridge(*rig.dm, "S7", "B2"),
            (TalvenorDevice{.serial = "S7", .device_type = DeviceType::BADGE_VIA_BRIDGE, .bridge_serial = "B2"}));
  // Puts one fully described record into the manager's table through an ordinary scan, which is
  // where the carry-forward looks.
  struct Fixed final : Enumeration {
    std::vector<DevicePtr> _enumerate_devices(DeviceManager&) override {
      return {rec({.serial = "S7", .device_type = DeviceType::BADGE_VIA_BRIDGE, .fw_version = "2.0",
                   .battery_level = 50, .reader_name = "R", .bridge_serial = "B1"})};
    }
    std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
    void _set_bridge_computer_name(const TalvenorDevice&) override {}
  };
  EventBus bus(1);
  DeviceManager m(bus, {.enumeration = std::make_shared<Fixed>()});
  m._scan_devices();
  // The table has S7 behind B1. Asking for B2 must change the bridge and keep version, battery and
  // reader, since those belong to the badge.
  const TalvenorDevice moved = DeviceEnumeration::_carry_forward_via_bridge(m, "S7", "B2");
  EXPECT_EQ(moved.bridge_serial, "B2");
  EXPECT_EQ(moved.fw_version, "2.0");
  EXPECT_EQ(moved.battery_level, 50);
  EXPECT_EQ(moved.reader_name, "R");
  bus.shutdown(true);
}

// A badge that stays on its bridge while the bridge refuses or drops the reads of
// it (busy with a session through it) is not reported gone; once the bridge says
// the route or the slot left, it is at once.
TEST(ViaBridgeScan, ABadgeTheBridgeCannotReadNowStaysWhileItsRouteDoes) {
  enum class Then { kReadRefused, kReadThrows, kListingFailsSlotShows, kRouteLeft, kSlotLeft };
  struct Case {
    const char* what;
    Then then;
    // One entry for each repeated scan, so a badge that is kept at first and then lost fails at
    // the scan where it happens.
    std::vector<bool> present;  // after each later scan
  } cases[] = {
      {"the badge's read gives nothing", Then::kReadRefused, {true, true, true, true, true}},
      {"the badge's read fails", Then::kReadThrows, {true, true, true, true, true}},
      {"the routes cannot be listed, the slots show it", Then::kListingFailsSlotShows, {true, true, true, true, true}},
      {"the route is no longer connected", Then::kRouteLeft, {false, false, false, false, false}},
      {"the read gives nothing and the slot is empty", Then::kSlotLeft, {false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ViaRig rig;
    rig.routes = {route(kMacLe, "", true)};
    rig.info_by_mac[kMacLe] = info_cbor({{cbor::Value(1), cbor::Value("S7")}, {cbor::Value(2), cbor::Value("2.0")}});
    rig.bridge->set_slot(1, slot_record(kMacLe, "", -40));
    DeviceManager& dm = rig.build();
    // This first scan reads the badge in full and fills the table that the later scans fall back
    // on.
    dm._scan_devices();
    ASSERT_TRUE(dm._device_at("S7:BADGE_VIA_BRIDGE")) << "the first read finds the badge";
    switch (c.then) {
      case Then::kReadRefused: rig.info_by_mac[kMacLe] = std::nullopt; break;
      case Then::kReadThrows:
        rig.links.get_badge_talvenor_info_cbor = [](const BridgeHidDevice&, std::string_view,
                                                    double) -> std::optional<std::string> {
          throw std::runtime_error("bridge busy");
        };
        break;
      // The slot filled above still shows the badge, so the fallback finds it and the record is
      // carried forward from the table.
      case Then::kListingFailsSlotShows: rig.routes_throw = true; break;
      case Then::kRouteLeft:
        rig.routes = {route(kMacLe, "", false)};
        // An all-zero slot reads as not connected. The route is closed as well, so neither source
        // speaks for the badge and it has to go at the next scan.
        rig.bridge->set_slot(1, std::string(CONN_SLOT_SIZE, '\0'));
        break;
      case Then::kSlotLeft:  // out of range: the slot empties before the route
        rig.info_by_mac[kMacLe] = std::nullopt;
        // The route still says connected, but the badge cannot be read and its slot is empty. The
        // empty slot wins, so the badge is not kept alive by a stale route.
        rig.bridge->set_slot(1, std::string(CONN_SLOT_SIZE, '\0'));
        break;
    }
    for (std::size_t i = 0; i < c.present.size(); ++i) {
      SCOPED_TRACE(i);
      dm._scan_devices();
      const DevicePtr now = dm._device_at("S7:BADGE_VIA_BRIDGE");
      EXPECT_EQ(static_cast<bool>(now), c.present[i]);
      if (now) {
        // A record built from nothing but an address would have no version, so "2.0" shows that
        // what the badge itself reported is still there.
        EXPECT_EQ(now->fw_version, "2.0") << "the kept record is the one read";
        EXPECT_EQ(now->bridge_serial, "B100");
      }
    }
  }
}

// A bridge that answers neither its routes nor its slots keeps the badges its last
// read found for a few passes, no longer.
TEST(ViaBridgeScan, AMuteBridgeKeepsItsBadgesForAFewPassesOnly) {
  ViaRig rig;
  rig.routes = {route(kMacLe, "", true)};
  rig.info_by_mac[kMacLe] = info_cbor({{cbor::Value(1), cbor::Value("S7")}});
  DeviceManager& dm = rig.build();
  dm._scan_devices();
  ASSERT_TRUE(dm._device_at("S7:BADGE_VIA_BRIDGE"));
  // Taken while the bridge still answers and used again in every pass below, so each of them has
  // B100 to ask even though the device is gone.
  DeviceMap known = rig.known();
  rig.routes_throw = true;
  rig.bridge->unplug();  // the slots cannot be read either
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  // Runs two passes beyond the limit: the badge must be there up to and including pass
  // KEEP_UNREAD_PASSES, and must not return once it has been dropped.
  for (int pass = 1; pass <= DeviceEnumeration::KEEP_UNREAD_PASSES + 2; ++pass) {
    SCOPED_TRACE(pass);
    const DeviceMap via = rig.en->_detect_badges_via_bridges(dm, known);
    EXPECT_EQ(via.contains("S7"), pass <= DeviceEnumeration::KEEP_UNREAD_PASSES);
  }
  const auto ev = events_of(cap);
  // One event for each pass that kept the badge, and none for the passes after that.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "badge_via_bridge_kept_unread"), DeviceEnumeration::KEEP_UNREAD_PASSES);
}

TEST(ViaBridgeState, LogsEachChangeOnceAtTheLevelOfTheNewState) {
  DeviceEnumeration en({.smartcard = nullptr});
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  // Five calls give four records, because the repeated "ok" of B1 is dropped. The call for B2 in
  // between must not disturb B1, whose next change still names "ok" as its previous state.
  en._log_via_bridge_state("B1", "ok");
  en._log_via_bridge_state("B1", "ok");
  en._log_via_bridge_state("B2", "ok_idle");
  en._log_via_bridge_state("B1", "v1_read_failed");
  en._log_via_bridge_state("B1", "ok");
  const auto r = cap.records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].level, core::logging::INFO);
  EXPECT_EQ(field(r[0], "prev"), nullptr);
  EXPECT_EQ(field(r[1], "bridge_serial"), "B2");
  EXPECT_EQ(r[2].level, core::logging::WARNING);
  EXPECT_EQ(field(r[2], "prev"), "ok");
  EXPECT_EQ(r[3].level, core::logging::INFO);
  EXPECT_EQ(field(r[3], "prev"), "v1_read_failed");
}

// The maps use different keys: `known` has serial and type, `via` the plain serial. The check has
// to find a badge in either form. S1 is known on USB alone, so it does not count.
TEST(ViaBridgeKnown, OnlyBadgesBehindBridgesCount) {
  DeviceMap known, via;
  known.put("S1:BADGE", rec({.serial = "S1", .device_type = DeviceType::BADGE}));
  known.put("S2:BADGE_VIA_BRIDGE", rec({.serial = "S2", .device_type = DeviceType::BADGE_VIA_BRIDGE}));
  via.put("S3", rec({.serial = "S3", .device_type = DeviceType::BADGE_VIA_BRIDGE}));
  EXPECT_FALSE(DeviceEnumeration::_via_bridge_already_known("S1", known, via));
  EXPECT_TRUE(DeviceEnumeration::_via_bridge_already_known("S2", known, via));
  EXPECT_TRUE(DeviceEnumeration::_via_bridge_already_known("S3", known, via));
}

TEST(BadgeSerials, RoutesAndSlotsResolveThroughTheIdentityResolver) {
  // A name that carries the serial wins; an address alone gives the resolver's id.
  RouteInfo named = route("", "XQ@A1B2C3D4E5F6", true);
  // The route has no address here, so the resolver has only the name to work with and must find
  // the serial in it.
  EXPECT_EQ(DeviceEnumeration::_route_serial(named), resolve_ble_identity(MacArg(), "XQ@A1B2C3D4E5F6", 1).device_id);
  RouteInfo by_mac = route(kMacLe, "", true);
  EXPECT_EQ(DeviceEnumeration::_route_serial(by_mac),
            resolve_ble_identity(MacArg::bytes(kMacLe), std::string_view(""), 1).device_id.value_or(""));
  ConnSlot slot = decode_conn_slot(slot_record(kMacLe, "", -40));
  // A slot holds its address as text, not as bytes, so it is passed to the resolver in another
  // form than the route's address.
  EXPECT_EQ(DeviceEnumeration::_slot_serial(slot),
            resolve_ble_identity(MacArg::text(slot.mac_address), std::string_view(""), 1, true).device_id.value_or(""));
  // With neither address nor name the serial is empty, which callers must treat as no badge.
  EXPECT_EQ(DeviceEnumeration::_route_serial(route("", "", true)), "");
}

// ---------------------------------------------------------------- readers

const std::vector<std::uint8_t> kAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                        0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

// Builds a card that answers with the given information and the status 90 00. It also checks each
// command it gets: the serial query must be AC C9 00 00 00 and nothing else may be sent.
sc::FakeSmartCard::Responder answers(cbor::Value info) {
  return [info](std::span<const std::uint8_t> cmd) {
    EXPECT_EQ(std::vector<std::uint8_t>(cmd.begin(), cmd.end()), (std::vector<std::uint8_t>{0xAC, 0xC9, 0, 0, 0}));
    std::string body = cbor::encode(info);
    std::vector<std::uint8_t> out(body.begin(), body.end());
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  };
}

TEST(ReaderCorrelation, WritesReaderAndPathIntoEveryBadgeOfTheSerial) {
  Rig rig;
  const std::string reader = "Talvenor Cofferon CCID 00 00";
  rig.pcsc.add_reader(reader);
  rig.pcsc.insert_card(reader, kAtr, answers(map({{cbor::Value(1), cbor::Value("S7")}})));
  rig.pcsc.set_reader_instance_id(reader, "USB\\VID_1915&PID_520B&MI_01\\1-3:1.1");
  // This reader has no card and no path, so nothing of it may turn up in the records.
  rig.pcsc.add_reader("talvenor cofferon lower");
  rig.build();
  DeviceMap devices;
  devices.put("S7:BADGE", rec({.serial = "S7", .device_type = DeviceType::BADGE}));
  devices.put("S7:BADGE_VIA_BRIDGE", rec({.serial = "S7", .device_type = DeviceType::BADGE_VIA_BRIDGE}));
  // A bridge with the badge's serial: matching by serial alone would wrongly give it the reader
  // too.
  devices.put("S7:BRIDGE", rec({.serial = "S7", .device_type = DeviceType::BRIDGE}));
  rig.en->_correlate_pcsc_readers(devices);
  const std::string path = "\\\\?\\usb#vid_1915&pid_520b&mi_01#1-3:1.1#{50dd5230-ba8a-11d1-bf5d-0000f805f530}";
  for (const char* key : {"S7:BADGE", "S7:BADGE_VIA_BRIDGE"}) {
    EXPECT_EQ(devices.get(key)->reader_name, reader) << key;
    EXPECT_EQ(devices.get(key)->ccid_device_path, path) << key;
  }
  EXPECT_EQ(devices.get("S7:BRIDGE")->reader_name, "");
  // The card was left as it was, and asked once while the reader stays.
  EXPECT_EQ(rig.pcsc.dispositions(), std::vector<std::uint32_t>{sc::SCARD_LEAVE_CARD});
  const DevicePtr before = devices.get("S7:BADGE");
  rig.en->_correlate_pcsc_readers(devices);
  // The second pass answers from the caches, so both the card and the path lookup are still at one
  // call.
  EXPECT_EQ(rig.pcsc.connect_calls(), 1);
  EXPECT_EQ(rig.pcsc.instance_id_calls(), 1);
  // Compares pointers: a new but equal record would fail, since an unchanged record has to stay
  // the same object.
  EXPECT_EQ(devices.get("S7:BADGE"), before) << "a record already right is not replaced";
  EXPECT_EQ(rig.pcsc.open_cards(), 0);
  EXPECT_EQ(rig.pcsc.open_contexts(), 1) << "only the listing context stays";
}

TEST(ReaderCorrelation, OtherCardsMissingPathsAndTies) {
  Rig rig;
  rig.pcsc.add_reader("Talvenor Cofferon A");
  // The answer-to-reset differs from kAtr, so this card is not asked for a serial although it
  // would answer S7.
  rig.pcsc.insert_card("Talvenor Cofferon A", {0x3B, 0x00}, answers(map({{cbor::Value(1), cbor::Value("S7")}})));
  rig.pcsc.set_reader_instance_id("Talvenor Cofferon A", "USB\\X\\A");
  rig.pcsc.add_reader("Talvenor Cofferon B");
  rig.pcsc.insert_card("Talvenor Cofferon B", kAtr, answers(map({{cbor::Value(1), cbor::Value("S7")}})));
  rig.pcsc.add_reader("Talvenor Cofferon C");
  // Sent as bytes with trailing blanks, this serial still has to match S7 after trimming. B and C
  // now both claim the badge.
  rig.pcsc.insert_card("Talvenor Cofferon C", kAtr, answers(map({{cbor::Value(1), bytes("S7  ")}})));
  rig.build();
  DeviceMap devices;
  devices.put("S7:BADGE", rec({.serial = "S7", .device_type = DeviceType::BADGE, .ccid_device_path = "kept"}));
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  rig.en->_correlate_pcsc_readers(devices);
  EXPECT_EQ(devices.get("S7:BADGE")->reader_name, "Talvenor Cofferon C") << "the serial learned later wins";
  // C has no instance id, so there is no path to write, and the one already in the record must not
  // be wiped.
  EXPECT_EQ(devices.get("S7:BADGE")->ccid_device_path, "kept");
  // B and C each have a cached serial. The path cache holds A alone, because a path comes from the
  // reader and does not depend on the card in it.
  EXPECT_EQ(rig.en->_reader_serial_cache().size(), 2u);
  ASSERT_EQ(rig.en->_reader_ccid_cache().size(), 1u);
  EXPECT_EQ(rig.en->_reader_ccid_cache()[0].first, "Talvenor Cofferon A");
  EXPECT_TRUE(events_of(cap).empty());
  const int connects = rig.pcsc.connect_calls();
  rig.en->_correlate_pcsc_readers(devices);
  // B and C are answered from the cache. A never gave a serial that could be cached, so it
  // accounts for the one extra connect.
  EXPECT_EQ(rig.pcsc.connect_calls(), connects + 1) << "a card of another maker is asked at every pass";

  // B goes while C stays: its entries go; then no matching reader: serials go, paths stay.
  rig.pcsc.remove_reader("Talvenor Cofferon B");
  rig.en->_correlate_pcsc_readers(devices);
  ASSERT_EQ(rig.en->_reader_serial_cache().size(), 1u);
  EXPECT_EQ(rig.en->_reader_serial_cache()[0].first, "Talvenor Cofferon C");
  rig.pcsc.remove_reader("Talvenor Cofferon A");
  rig.pcsc.remove_reader("Talvenor Cofferon C");
  rig.en->_correlate_pcsc_readers(devices);
  EXPECT_TRUE(rig.en->_reader_serial_cache().empty());
  // A reader's path is kept when no matching reader is left, while its serial is not, because
  // another card may be in it when it returns.
  EXPECT_EQ(rig.en->_reader_ccid_cache().size(), 1u);
}

TEST(ReaderCorrelation, FailuresAreLoggedAndTheResetPathRenewsTheListing) {
  Rig rig;
  rig.pcsc.add_reader("Talvenor Cofferon A");
  // A single byte is too short for the two status bytes, so the query fails after the card was
  // opened, and the card still has to be released.
  rig.pcsc.insert_card("Talvenor Cofferon A", kAtr, [](std::span<const std::uint8_t>) {
    return std::vector<std::uint8_t>{0x90};
  });
  rig.build();
  DeviceMap devices;
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  // The listing fails once, the context is renewed and the second listing works. That is why the
  // failed serial query is the only event.
  rig.pcsc.fail_next_list(sc::SCARD_E_NO_SERVICE);
  rig.en->_correlate_pcsc_readers(devices);  // the listing after the reset works
  const auto records = cap.records();
  ASSERT_EQ(events_of(cap), std::vector<std::string>{"pcsc_serial_query_failed"});
  EXPECT_EQ(field(records[0], "reader"), "Talvenor Cofferon A");
  EXPECT_EQ(rig.pcsc.open_cards(), 0);

  cap.clear();
  // With the service gone, renewing the listing fails as well. The pass logs this and returns
  // without throwing.
  rig.pcsc.set_service(false);
  rig.en->_correlate_pcsc_readers(devices);
  EXPECT_EQ(events_of(cap), std::vector<std::string>{"pcsc_reader_reset_failed"});
}

// A card whose reader takes the call and never answers, whatever the stop
// does, until released (or 8 s).
struct SilentCard {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;

  // The responder captures `this`, so a test has to wait for the workers still inside it before
  // the card goes out of scope.
  sc::FakeSmartCard::Responder responder() {
    return [this](std::span<const std::uint8_t>) {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      // The bound lets the call end even when a test stops early and never releases it.
      cv.wait_for(l, 8s, [this] { return released; });
      // A bare success status without information, so a query that gets this far still learns no
      // serial.
      return std::vector<std::uint8_t>{0x90, 0x00};
    };
  }
  // Returns once the call is inside the card, which is the moment at which a stop or a deadline
  // has something to act on.
  bool wait_entered() {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [this] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

// Waits (bounded) for the workers the scans left to end: they still use the fake.
bool left_workers_end() { return talvenor::testing::outlived_end_within(10s); }

// The serial query's SCardTransmit has no time-out and the stop cannot end it:
// neither stop() nor the destructor waits for it, and the worker left with it
// still lets the card go when the call returns.
TEST(ReaderCorrelation, ACardCallThatIgnoresTheStopHoldsNeitherTheStopNorTheDestructor) {
  // The destructor has to stop the monitor by itself, so the same limits are checked with and
  // without an explicit stop().
  for (const bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stop, then the destructor" : "the destructor alone");
    Rig rig;
    SilentCard card;
    rig.pcsc.add_reader("Talvenor Cofferon A");
    rig.pcsc.insert_card("Talvenor Cofferon A", kAtr, card.responder());
    rig.build();
    core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
    auto dm = std::make_unique<DeviceManager>(
        rig.bus, DeviceManagerOptions{.protocol = &rig.protocol,
                                      .enumeration = rig.en,
                                      .forget = [](const std::string&) {},
                                      .fw_state_query = [](CofferonDevice*) { return std::optional<std::int64_t>(); },
                                      .window_available = [] { return false; },
                                      .processes = std::make_shared<platform::FakeProcesses>(),
                                      .stop_join_timeout_sec = 0.5});
    dm->start();
    ASSERT_TRUE(card.wait_entered());
    const auto asked = std::chrono::steady_clock::now();
    if (stop_first) {
      // The 400 ms limit lies below the 0.5 s join time-out given above, so a stop that waited out
      // the join would fail here.
      dm->stop();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 400ms) << "the stop waited for the card";
    }
    dm.reset();
    // Timed from the same start as the stop, so both together have to stay under one second, far
    // below the 8 s the card can hold its call.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the destructor waited for the card";
    // Copied before the card is released, so the records show what was logged while the call was
    // still hanging.
    const auto records = cap.records();
    EXPECT_TRUE(find_event(records, enumeration_events::PCSC_SERIAL_QUERY_FAILED)) << "the abandoned query is logged";
    EXPECT_FALSE(find_event(records, device_manager_events::MONITOR_OUTLIVED_STOP))
        << "the scan ended within the stop's join";
    EXPECT_EQ(rig.pcsc.open_cards(), 1) << "the call is still running";
    card.release();
    // The abandoned worker still uses the card and the fake service, so the test may not go on, or
    // end, before it has finished.
    ASSERT_TRUE(left_workers_end());
    // The worker that was left behind closes the card itself when its call returns; nothing else
    // still holds the handle.
    EXPECT_EQ(rig.pcsc.open_cards(), 0);
    EXPECT_EQ(rig.pcsc.open_contexts(), 1) << "only the listing context stays";
  }
}

// Without a stop the pass waits for a card at most its deadline, and asks the
// card again at the next pass.
TEST(ReaderCorrelation, ACardThatDoesNotAnswerInTimeIsLeftAndAskedAgain) {
  Rig rig;
  // Set before build() and far shorter than the card's 8 s, so the pass must give up on its own
  // deadline.
  rig.pcsc_timeout = 0.1;
  SilentCard card;
  rig.pcsc.add_reader("Talvenor Cofferon A");
  rig.pcsc.insert_card("Talvenor Cofferon A", kAtr, card.responder());
  rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap devices;
  const auto asked = std::chrono::steady_clock::now();
  rig.en->_correlate_pcsc_readers(devices);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  const auto records = cap.records();
  const auto* failed = find_event(records, enumeration_events::PCSC_SERIAL_QUERY_FAILED);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(field(*failed, "reader"), "Talvenor Cofferon A");
  // A failed query leaves no entry. That is what makes the next pass ask the card again.
  EXPECT_TRUE(rig.en->_reader_serial_cache().empty());
  card.release();
  ASSERT_TRUE(left_workers_end());
  // Swapped for a card that answers, but only after the old worker has ended, so that the count of
  // open cards at the end belongs to this query alone.
  rig.pcsc.insert_card("Talvenor Cofferon A", kAtr, answers(map({{cbor::Value(1), cbor::Value("S7")}})));
  rig.en->_correlate_pcsc_readers(devices);
  ASSERT_EQ(rig.en->_reader_serial_cache().size(), 1u);
  EXPECT_EQ(rig.en->_reader_serial_cache()[0].second, "S7");
  EXPECT_EQ(rig.pcsc.open_cards(), 0);
}

// ---------------------------------------------------------------- order and merge

TEST(EnumerationOrder, MergesPassesDropsPhantomsAndAttachesCachedSettings) {
  ViaRig rig;
  rig.routes = {route(kMacLe, "", true)};
  rig.info_by_mac[kMacLe] = info_cbor({{cbor::Value(1), cbor::Value("S7")}});
  // S7 is on USB and also on the bridge's route, so the merge has to drop the USB record; S8 is on
  // USB alone and stays.
  testing::KeyStorageDevice usb(rig.hid, {.serial = "S7"});
  testing::KeyStorageDevice other(rig.hid, {.serial = "S8"});
  rig.build();
  core::logging::ScopedCapture cap(DEVICE_MANAGER_LOGGER);
  DeviceMap all = rig.en->enumerate(*rig.dm);
  // The order follows the passes: bridge, USB badges, badges behind bridges. S7 moves behind S8
  // because its USB entry was erased and its other record came from the later pass.
  EXPECT_EQ(all.keys(), (std::vector<std::string>{"B100:BRIDGE", "S8:BADGE", "S7:BADGE_VIA_BRIDGE"}));
  const auto records = cap.records();
  const auto* drop = find_event(records, "drop_phantom_badge");
  ASSERT_NE(drop, nullptr);
  EXPECT_EQ(field(*drop, "serial"), "S7");
  EXPECT_EQ(field(*drop, "reason"), "also_present_as_BADGE_VIA_BRIDGE");

  // The fake cache answers with the serial it was asked for, so each record shows whose settings
  // it was given.
  DeviceEnumeration attach({.cached_report = [](const std::string& serial) -> BadgeSettingsReport {
    return std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"of", serial}});
  }});
  DeviceMap in;
  in.put("B1:BRIDGE", rec({.serial = "B1", .device_type = DeviceType::BRIDGE}));
  in.put("S1:BADGE", rec({.serial = "S1", .device_type = DeviceType::BADGE}));
  // Brings its own settings, which are fresher than the cache and must not be overwritten.
  in.put("S2:BADGE_VIA_BRIDGE",
         rec({.serial = "S2", .device_type = DeviceType::BADGE_VIA_BRIDGE, .badge_settings = nlohmann::ordered_json{{"own", 1}}}));
  DeviceMap out = attach._attach_cached_badge_settings(in);
  EXPECT_EQ(out.keys(), in.keys());
  EXPECT_FALSE(out.get("B1:BRIDGE")->badge_settings);
  EXPECT_EQ((*out.get("S1:BADGE")->badge_settings)["of"], "S1");
  EXPECT_EQ((*out.get("S2:BADGE_VIA_BRIDGE")->badge_settings)["own"], 1);
  EXPECT_FALSE(in.get("S1:BADGE")->badge_settings) << "the input is not changed";
}

TEST(EnumerationOrder, ScanPublishesTheEnumeratedDevicesAndNamesNewBridges) {
  ViaRig rig;
  rig.build();
  // Runs the whole chain once, with the real enumeration behind the manager: the bridge is found,
  // published and, being new, given the host name.
  rig.dm->_scan_devices();
  const auto devices = rig.dm->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->serial, "B100");
  EXPECT_EQ(rig.bridge->computer_name(), "PC-7");
  // The manager finds the connection by the bridge's serial, although the pass stored it under the
  // device path.
  EXPECT_NE(rig.dm->get_connection("B100"), nullptr);
}

}  // namespace
}  // namespace talvenor::devices
