#include "devices/protocol/factory_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/device_tree_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::devices {
namespace {

using core::cbor::Value;
using ::testing::HasSubstr;
using testing::KeyStorageDevice;
using testing::KeyStorageEnv;

class FactoryCommands : public ::testing::Test {
 protected:
  KeyStorageEnv env;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  FidoGateOptions timing() {
    FidoGateOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    return o;
  }
};

TEST(FactoryCommandsTable, HoldsTheTwelveSubCommandsInOrder) {
  const auto& table = factory_commands::COMMANDS();
  ASSERT_EQ(table.size(), 12u);
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].second, static_cast<int>(i));
  EXPECT_EQ(table.front().first, "CTAP_SC1_DISABLE");
  EXPECT_EQ(table[5].first, "CTAP_SC1_INVERT_DISPLAY");
  EXPECT_EQ(table.back().first, "CTAP_SC1_SET_DISPLAY_BUFFER");
}

TEST_F(FactoryCommands, GateWarnsOnceAfterTheMaximumWaitAndLetsTheExchangeThrough) {
  KeyStorageDevice key(env.bus);
  factory_commands::set_fido_gate([] { return true; }, 2.5, timing());
  factory_commands::set_fido_gate([] { return true; }, factory_commands::DEFAULT_GATE_MAX_WAIT_SEC, timing());
  core::logging::ScopedCapture cap(factory_commands::LOGGER);
  const auto start = clock.monotonic();
  factory_commands::send_command(factory_commands::CTAP_SC1_INVERT_DISPLAY);
  EXPECT_GE(clock.monotonic() - start, std::chrono::seconds(5));
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"factory_commands.send_command: FIDO op still in progress after 5.0s \u2014 "
                                     "proceeding with risk of CTAPHID collision"});
  EXPECT_EQ(key.count(testing::hex_bytes("C7 05")), 1u);
}

TEST_F(FactoryCommands, AnIdleOrAbsentGateNeitherWaitsNorLogs) {
  KeyStorageDevice key(env.bus);
  core::logging::ScopedCapture cap(factory_commands::LOGGER);
  const auto start = clock.monotonic();
  factory_commands::send_command(1);
  factory_commands::set_fido_gate([] { return false; }, 5.0, timing());
  factory_commands::send_command(1);
  factory_commands::set_fido_gate(nullptr, 5.0, timing());
  factory_commands::send_command(1);
  EXPECT_EQ(clock.monotonic(), start);
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(FactoryCommands, AFailingGateQueryStopsTheCommandBeforeAnythingIsSent) {
  KeyStorageDevice key(env.bus);
  factory_commands::set_fido_gate([]() -> bool { throw std::runtime_error("monitor gone"); });
  EXPECT_THROW(factory_commands::send_command(3), std::runtime_error);
  EXPECT_TRUE(key.vendor_payloads().empty());
}

TEST_F(FactoryCommands, SendCommandEncodesTheValueInShortestForm) {
  KeyStorageDevice key(env.bus);
  struct Case {
    std::int64_t cmd;
    std::string payload;
  } cases[] = {{5, testing::hex_bytes("C7 05")}, {24, testing::hex_bytes("C7 18 18")}, {-1, testing::hex_bytes("C7 20")}};
  for (const auto& c : cases) {
    EXPECT_EQ(factory_commands::send_command(c.cmd), std::nullopt) << "a bare status";
    EXPECT_EQ(key.vendor_payloads().back(), c.payload) << c.cmd;
  }
  EXPECT_THAT(env.out(), HasSubstr("CtapHidDevice(" + key.path() + ") 24\n"));
  key.set_sc1_answer(Value::bytes("frame"));
  EXPECT_EQ(factory_commands::send_command(10), Value::bytes("frame"));
}

TEST_F(FactoryCommands, BootloaderGoesToTheFirstDeviceOfAFreshEnumeration) {
  KeyStorageDevice cached(env.bus, {.serial = "CCCCCCCCCCCC", .number = 5});
  factory_commands::send_command(0);
  KeyStorageDevice first(env.bus, {.serial = "FFFFFFFFFFFF", .number = 1});
  factory_commands::enter_bootloader();
  factory_commands::enter_deep_sleep();
  EXPECT_EQ(first.vendor_payloads(), (std::vector<std::string>{testing::hex_bytes("C7 03"), testing::hex_bytes("C7 04")}));
  EXPECT_EQ(cached.vendor_payloads(), std::vector<std::string>{testing::hex_bytes("C7 00")});
  EXPECT_EQ(factory_commands::get_cached_device()->descriptor().path, cached.path()) << "the cache is not touched";
}

TEST_F(FactoryCommands, AnUnpluggedCachedDeviceIsReplacedAfterATraceOnStandardError) {
  auto gone = std::make_unique<KeyStorageDevice>(env.bus, KeyStorageDevice::Options{.serial = "AAAAAAAAAAAA"});
  const std::string gone_path = gone->path();
  EXPECT_EQ(factory_commands::get_cached_device()->descriptor().path, gone_path);
  env.bus.unplug(gone_path);
  EXPECT_THROW(factory_commands::get_cached_device(), std::runtime_error) << "no device left";
  EXPECT_FALSE(env.err().empty());
  KeyStorageDevice next(env.bus, {.serial = "BBBBBBBBBBBB"});
  EXPECT_EQ(factory_commands::get_cached_device()->descriptor().path, next.path());
}

TEST_F(FactoryCommands, TalvenorInfoAsksEveryDeviceAndReturnsTheFirstAnswer) {
  KeyStorageDevice a(env.bus, {.serial = "AAAAAAAAAAAA"});
  KeyStorageDevice b(env.bus, {.serial = "BBBBBBBBBBBB"});
  const auto info = factory_commands::get_talvenor_info();
  ASSERT_TRUE(info && info->find(1));
  EXPECT_EQ(*info->find(1), Value::bytes("AAAAAAAAAAAA"));
  EXPECT_EQ(a.vendor_payloads(), std::vector<std::string>{testing::hex_bytes("C9 00")});
  EXPECT_EQ(b.vendor_payloads(), std::vector<std::string>{testing::hex_bytes("C9 00")});
  EXPECT_THAT(env.out(), HasSubstr("[{1: b'AAAAAAAAAAAA'"));
  EXPECT_THAT(env.out(), HasSubstr("}, {1: b'BBBBBBBBBBBB'"));
}

TEST_F(FactoryCommands, TalvenorInfoWithoutDevicesFailsAfterPrintingTheEmptyList) {
  EXPECT_THROW(factory_commands::get_talvenor_info(), std::out_of_range);
  EXPECT_EQ(env.out(), "[]\n");
}

TEST_F(FactoryCommands, FactoryTestParsesItsOneOption) {
  KeyStorageDevice key(env.bus);
  bool asked = false;
  factory_commands::set_fido_gate([&] {
    asked = true;
    return false;
  });
  struct Case {
    std::vector<std::string> args;
    int status;
  } refused[] = {{{}, 2}, {{"-c"}, 2}, {{"-c", "three"}, 2}, {{"--bogus", "1"}, 2}};
  for (const auto& c : refused) EXPECT_EQ(factory_commands::factory_test(c.args), c.status);
  EXPECT_FALSE(asked) << "the gate is not waited on";
  EXPECT_TRUE(key.vendor_payloads().empty());
  EXPECT_THAT(env.err(), HasSubstr("--cmdtype"));
  EXPECT_EQ(factory_commands::factory_test({"-c", "3"}), 0);
  EXPECT_EQ(factory_commands::factory_test({"--cmdtype", " 4 "}), 0);
  EXPECT_EQ(key.vendor_payloads(), (std::vector<std::string>{testing::hex_bytes("C7 03"), testing::hex_bytes("C7 04")}));
}

// ---------------------------------------------------------------- link rules

TEST(DirectUsbRules, WindowsFormPaths) {
  int scans = 0;
  factory_commands::set_device_tree_for_testing([&] {
    ++scans;
    auto tree = std::make_unique<platform::FakeDeviceTree>();
    tree->add(platform::DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520F\\C0FFEE000001");
    tree->add(platform::DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\6&1a2b3c&0&2");
    return tree;
  });
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> path;
    bool direct;
    int scans;
  } cases[] = {
      {"A1B2C3D4E5F6", "a1b2c3d4e5f6", false, 0},
      {"A1B2C3D4E5F6", "A1B2C3D4E5F6", true, 0},
      {"ABC123", "\\\\?\\hid#vid_1915&pid_520f#ABC123#{4d1e55b2-f16f-11cf-88cb-001111000030}", true, 0},
      // decided by the VID/PID rule even though the scan would find the id
      {"C0FFEE000001", "\\\\?\\HID#VID_1915&PID_520F#BBBBBBBBBBBB#{4d1e55b2}", false, 0},
      {"X1", "/dev/hidraw3", false, 0},
      {"C0FFEE000001", "\\\\?\\hid#intel_hid&col01#1&2d595ca7&0&0000#{4d1e55b2}", true, 1},
      {"NOPE", "\\\\?\\hid#col01\\C0FFEE000001\\x", true, 1},
      {"NOPE", "\\\\?\\hid#col01#1&2d&0#x", false, 1},
      {"NOPE", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    scans = 0;
    EXPECT_EQ(is_direct_usb_connection(c.id, c.path), c.direct) << c.path.value_or("(none)");
    EXPECT_EQ(scans, c.scans) << c.path.value_or("(none)");
  }
  factory_commands::set_device_tree_for_testing(nullptr);
}

TEST(DirectUsbRules, AnUnlistableTreeOrAMissingPathAnswersFalseWithAMessage) {
  KeyStorageEnv env;
  factory_commands::set_device_tree_for_testing([] {
    auto t = std::make_unique<platform::FakeDeviceTree>();
    t->set_listable(false);
    return t;
  });
  EXPECT_FALSE(is_direct_usb_connection("S", "\\\\?\\hid#x#1&2&0#y"));
  EXPECT_THAT(env.out(), HasSubstr("Error finding USB Composite Devices: "));
  EXPECT_FALSE(is_direct_usb_connection("S", std::nullopt));
  EXPECT_THAT(env.out(), HasSubstr("Error checking device path patterns: "));
  factory_commands::set_device_tree_for_testing(nullptr);
}

TEST(ExtractDeviceId, FindsTwelveHexDigitsInTheDisplayText) {
  EXPECT_EQ(_extract_device_id_from_raw(Value("serial=9F8E7D6C5B4A3921")), "9F8E7D6C5B4A");
  EXPECT_EQ(_extract_device_id_from_raw(Value::bytes("no serial here")), std::nullopt);
  EXPECT_EQ(_extract_device_id_from_raw(std::nullopt), std::nullopt);
  // \x12 then "4abcdef0123": the escape's digits start the run
  EXPECT_EQ(_extract_device_id_from_raw(Value::bytes(testing::hex_bytes("12") + "4abcdef0123")), "124abcdef012");
  EXPECT_EQ(_extract_device_id_from_raw(Value(123456789012345)), "123456789012");
}

TEST(InfoBytesShape, TellsMalformedFromTruncated) {
  core::cbor::Map m;
  m.emplace_back(1, Value::bytes("S"));
  const std::string map = core::cbor::encode_canonical(Value(m));
  struct Case {
    const char* name;
    std::string bytes;
    InfoBytesShape shape;
  } cases[] = {
      {"map", map, InfoBytesShape::decoded},
      {"status and map", std::string(1, '\0') + map, InfoBytesShape::decoded},
      {"trailing bytes", map + "\x01", InfoBytesShape::malformed},
      {"invalid length code", testing::hex_bytes("1C"), InfoBytesShape::malformed},
      {"header cut", testing::hex_bytes("19 01"), InfoBytesShape::truncated},
      {"string cut", testing::hex_bytes("45 01"), InfoBytesShape::truncated},
      {"map cut", testing::hex_bytes("A2 01 02"), InfoBytesShape::truncated},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_info_bytes(c.bytes).first, c.shape) << c.name;
}

// ---------------------------------------------------------------- the wrapper

class Wrapper : public ::testing::Test {
 protected:
  Wrapper() {
    factory_commands::set_device_tree_for_testing(
        [this] { return std::make_unique<platform::SysfsDeviceTree>(sysfs.root()); });
  }
  ~Wrapper() override { factory_commands::set_device_tree_for_testing(nullptr); }
  ConnectionInfo info_of(KeyStorageDevice&) {
    auto listing = CofferonDevice::list_devices();
    auto dev = listing.next();
    EXPECT_TRUE(dev);
    return dev ? dev->get_connection_info() : ConnectionInfo{};
  }
  KeyStorageEnv env;
  testing::UsbSysfs sysfs;
};

TEST_F(Wrapper, SameSerialOnTheCompositeDeviceIsDirectUsb) {
  sysfs.plug(1, 0x1915, 0x520F, "C0FFEE000001", {{0, 3}});
  sysfs.plug(2, 0x1915, 0x520B, "B81D6E000001", {{0, 3}});
  sysfs.plug(3, 0x046D, 0xC52B, "C0FFEE000009", {{0, 3}});
  KeyStorageDevice key(env.bus, {.serial = "C0FFEE000001"});
  const ConnectionInfo info = info_of(key);
  EXPECT_EQ(info.parent_serial, "C0FFEE000001");
  EXPECT_EQ(info.parent_device, "USB\\VID_1915&PID_520F\\C0FFEE000001");
  EXPECT_EQ(info.is_direct_usb, true);
  EXPECT_EQ(info.connection_type, ConnectionType::USB);
  EXPECT_EQ(connection_type_value(info.connection_type), "USB");
  EXPECT_THAT(env.out(), Not(HasSubstr("Warning")));
  EXPECT_THAT(env.out(), HasSubstr("Connection type determination:\n  CTAP Device ID: C0FFEE000001\n"
                                   "  Parent Serial: C0FFEE000001\n  Match: True\n"));
  EXPECT_EQ(info.fw_version, "1.4.2");
  EXPECT_EQ(info.hw_version, "B");
  EXPECT_EQ(info.hw_version_integer, Value(2));
}

TEST_F(Wrapper, ADifferentVendorIdBehindTheDescriptorSerialIsABridge) {
  sysfs.plug(1, 0x1915, 0x520F, "C0FFEE000001", {{0, 3}});
  KeyStorageDevice key(env.bus, {.serial = "DDDDDDDDDDDD", .descriptor_serial = "C0FFEE000001"});
  const ConnectionInfo info = info_of(key);
  EXPECT_THAT(env.out(), HasSubstr("Warning: Device ID from CTAP info (DDDDDDDDDDDD) doesn't match descriptor "
                                   "serial (C0FFEE000001)"));
  EXPECT_EQ(info.device_id, "C0FFEE000001");
  EXPECT_EQ(info.parent_serial, "C0FFEE000001");
  EXPECT_EQ(info.is_direct_usb, false);
  EXPECT_EQ(info.connection_type, ConnectionType::BLE_BRIDGE);
}

TEST_F(Wrapper, WithoutADescriptorSerialTheVendorIdFindsTheParent) {
  sysfs.plug(1, 0x1915, 0x520F, "C0FFEE000001", {{0, 3}});
  KeyStorageDevice key(env.bus, {.serial = "C0FFEE000001", .no_descriptor_serial = true});
  const ConnectionInfo info = info_of(key);
  EXPECT_EQ(info.device_id, "C0FFEE000001");
  EXPECT_EQ(info.is_direct_usb, true);
}

TEST_F(Wrapper, NoIdentifierAtAllIsUnknown) {
  KeyStorageDevice key(env.bus, {.no_descriptor_serial = true});
  key.set_info_answer(std::string(1, '\0'));
  const ConnectionInfo info = info_of(key);
  EXPECT_FALSE(info.error);
  EXPECT_FALSE(info.device_id);
  EXPECT_FALSE(info.ctap_device_id);
  EXPECT_FALSE(info.is_direct_usb);
  EXPECT_FALSE(info.parent_device);
  EXPECT_FALSE(info.has_additional_info());
  EXPECT_EQ(info.connection_type, ConnectionType::UNKNOWN);
}

TEST_F(Wrapper, AByteStringAnswerIsDecodedWithOrWithoutItsStatusByte) {
  core::cbor::Map m;
  m.emplace_back(1, Value::bytes("C0FFEE000002"));
  m.emplace_back(2, Value::bytes(""));
  m.emplace_back(4, Value(0));
  const std::string map = core::cbor::encode_canonical(Value(m));
  for (const std::string& body : {std::string(1, '\0') + map, map}) {
    KeyStorageDevice key(env.bus, {.no_descriptor_serial = true});
    key.set_info_answer(std::string(1, '\0') + core::cbor::encode_canonical(Value::bytes(body)));
    const ConnectionInfo info = info_of(key);
    EXPECT_EQ(info.ctap_device_id, "C0FFEE000002");
    EXPECT_FALSE(info.fw_version) << "an empty version is left out";
    EXPECT_EQ(info.hw_version_integer, Value(0)) << "zero is kept";
    env.bus.unplug(key.path());
  }
}

TEST_F(Wrapper, ARefusedInformationQueryGivesTheErrorRecord) {
  KeyStorageDevice key(env.bus);
  key.set_status(0xC9, 0x2E);
  const ConnectionInfo info = info_of(key);
  ASSERT_TRUE(info.error);
  EXPECT_THAT(*info.error, HasSubstr("CTAP error: 0x2E"));
  EXPECT_EQ(info.device_path, key.path());
  EXPECT_FALSE(info.device_id);
  EXPECT_EQ(info.connection_type, ConnectionType::UNKNOWN);
  EXPECT_FALSE(env.err().empty()) << "the trace";
}

TEST_F(Wrapper, CommandMethodsSendTheirBytes) {
  KeyStorageDevice key(env.bus);
  auto listing = CofferonDevice::list_devices();
  auto dev = listing.next();
  ASSERT_TRUE(dev);
  dev->send_command(7);
  dev->enter_bootloader();
  dev->enter_deep_sleep();
  dev->get_ctap_info();
  dev->read_crash();
  dev->clear_crash();
  EXPECT_EQ(key.vendor_payloads(),
            (std::vector<std::string>{testing::hex_bytes("C7 07"), testing::hex_bytes("C7 03"), testing::hex_bytes("C7 04"),
                                      testing::hex_bytes("C9 00"), testing::hex_bytes("CA 01"), testing::hex_bytes("CA 02")}));
}

// Information answers written by python3-cbor2 (status byte, then the map in
// its canonical form or in the order written): read field by field, and an
// answer out of canonical order refused.
TEST_F(Wrapper, InformationAnswersWrittenByCbor2) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  using Text = std::optional<std::string>;
  const struct {
    const char* python;
    bool canonical;
    Text id, fw, hw;
    std::optional<Value> hw_int;
  } cases[] = {
      {"{1:'C0FFEE000003',2:'1.4.9',3:'C',4:7}", true, "C0FFEE000003", "1.4.9", "C", Value(7)},
      {"{4:300,3:'D',2:'2.0.0',1:'C0FFEE000004',12:True,99:'x'}", true, "C0FFEE000004", "2.0.0", "D", Value(300)},
      {"{1:b'C0FFEE000005',2:b'',4:0}", true, "C0FFEE000005", std::nullopt, std::nullopt, Value(0)},
      {"{1:'C0FFEE00000\u00e9',4:-1}", true, "C0FFEE00000\xC3\xA9", std::nullopt, std::nullopt, Value(-1)},
      {"{4:7,1:'C0FFEE000006'}", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"{1:'C0FFEE000007',2:'1.0',10:1,3:'A'}", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  std::string input;
  for (const auto& c : cases) input += std::string(c.canonical ? "1" : "0") + "\t" + c.python + "\n";
  const std::vector<std::string> answers = testing::python_lines(R"(import sys, cbor2
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    canonical, python = line.split("\t")
    print((b"\x00" + cbor2.dumps(eval(python), canonical=canonical == "1")).hex())
)",
                                                                 input);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.python);
    KeyStorageDevice key(env.bus, {.no_descriptor_serial = true, .number = static_cast<int>(i) + 1});
    key.set_info_answer(testing::hex_bytes(answers[i]));
    if (!c.canonical) {
      auto listing = CofferonDevice::list_devices();
      auto dev = listing.next();
      ASSERT_TRUE(dev);
      try {
        dev->get_ctap_info();
        ADD_FAILURE() << "accepted " << answers[i];
      } catch (const core::cbor::DecodeError& e) {
        EXPECT_EQ(e.kind(), core::cbor::DecodeError::Kind::not_canonical);
      }
    } else {
      const ConnectionInfo info = info_of(key);
      EXPECT_FALSE(info.error) << info.error.value_or("");
      EXPECT_EQ(info.ctap_device_id, c.id);
      EXPECT_EQ(info.fw_version, c.fw);
      EXPECT_EQ(info.hw_version, c.hw);
      EXPECT_EQ(info.hw_version_integer, c.hw_int);
    }
    env.bus.unplug(key.path());
  }
}

TEST_F(Wrapper, ANonCanonicalAnswerIsRefused) {
  KeyStorageDevice key(env.bus);
  key.set_non_canonical_info(true);
  auto listing = CofferonDevice::list_devices();
  auto dev = listing.next();
  ASSERT_TRUE(dev);
  try {
    dev->get_ctap_info();
    FAIL() << "accepted";
  } catch (const core::cbor::DecodeError& e) {
    EXPECT_EQ(e.kind(), core::cbor::DecodeError::Kind::not_canonical);
  }
}

TEST_F(Wrapper, ListingStopsAtADeviceThatCannotBeWrapped) {
  KeyStorageDevice first(env.bus, {.serial = "111111111111", .number = 1});
  KeyStorageDevice no_cbor(env.bus, {.serial = "222222222222", .capabilities = 0x01, .number = 2});
  KeyStorageDevice third(env.bus, {.serial = "333333333333", .number = 3});
  auto listing = CofferonDevice::list_devices();
  auto a = listing.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->device().descriptor().path, first.path());
  try {
    listing.next();
    FAIL() << "wrapped";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Device does not support CTAP2.");
  }
  EXPECT_EQ(listing.next(), nullptr);
  EXPECT_TRUE(third.authenticator().requests().empty()) << "never opened";
}

}  // namespace
}  // namespace talvenor::devices
