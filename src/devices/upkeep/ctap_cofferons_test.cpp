#include "devices/upkeep/ctap_cofferons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::devices {
namespace {

using core::cbor::Value;
using ::testing::HasSubstr;
using testing::KeyStorageDevice;
using testing::KeyStorageEnv;

Value base_map(std::initializer_list<std::pair<std::int64_t, Value>> extra = {}) {
  core::cbor::Map m;
  m.emplace_back(1, Value::bytes("ABC"));
  m.emplace_back(2, Value::bytes("1.4"));
  m.emplace_back(3, Value::bytes("B"));
  for (const auto& [k, v] : extra) m.emplace_back(k, v);
  return Value(std::move(m));
}

std::vector<std::string> names(const CtapVendorInfo& info) {
  std::vector<std::string> out;
  for (const auto& [k, v] : info.fields) out.emplace_back(k);
  return out;
}

// ---------------------------------------------------------------- decoding

TEST(DecodeCtapInfo, TheThreeRequiredKeysGiveTheNineFixedFields) {
  KeyStorageEnv env;
  const CtapVendorInfo info = ctap_cofferons::decode_ctap_info(base_map());
  EXPECT_EQ(names(info), (std::vector<std::string>{"device_id", "fw_version", "hw_version", "hw_version_integer",
                                                   "pin_set", "fingerprint_templates", "battery_voltage_mv",
                                                   "battery_level", "battery_level_full"}));
  EXPECT_EQ(info.text("device_id"), "ABC");
  EXPECT_EQ(info.text("fw_version"), "1.4");
  EXPECT_EQ(info.text("hw_version"), "B");
  EXPECT_EQ(*info.find("hw_version_integer"), Value());
  EXPECT_EQ(*info.find("pin_set"), Value(false));
  EXPECT_EQ(*info.find("battery_level_full"), Value());
}

// Vendor information maps that python3-cbor2 writes as the test runs (its
// canonical form, as the device sends them): the fields read from them, the
// refusals, and which replies count as a badge's.
TEST(DecodeCtapInfo, MapsWrittenByCbor2) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  using Fields = std::vector<std::pair<std::string, Value>>;
  const struct {
    const char* python;
    bool looks_like_badge;
    bool refused;
    Fields fields;  // checked when accepted; a null value: the field is left out
  } cases[] = {
      {"{1: b'ABC', 2: b'1.4', 3: b'B', 4: 2, 5: 1, 12: True, 15: b'\\xab\\xcd\\xef'}", true, false,
       {{"device_id", Value("ABC")}, {"fw_version", Value("1.4")}, {"hw_version", Value("B")},
        {"hw_version_integer", Value(2)}, {"pin_set", Value(true)}, {"crash_available", Value(true)},
        {"bl_pk_prefix", Value("abcd")}}},
      {"{1: b'Zo\\xc3\\xab', 2: b'2.0', 3: b'C', 5: 1.0, 16: 2, 12: None, 15: b'\\xab'}", true, false,
       {{"device_id", Value("Zo\xC3\xAB")}, {"pin_set", Value(true)}, {"battery_charging", Value(false)},
        {"crash_available", Value()}, {"bl_pk_prefix", Value()}}},
      {"{1: b'ABC', 2: b'1', 3: b'B', 11: b'\\x00\\x01\\x00'}", true, false,
       {{"device_id", Value("ABC")}}},
      {"{1: 'ABC', 2: b'1', 3: b'B'}", true, true, {}},
      {"{1: b'\\xff', 2: b'1', 3: b'B'}", true, true, {}},
      {"{2: b'1', 3: b'B'}", false, true, {}},
      {"{1: b'BR', 2: b'1', 3: b'B', 4: 'five'}", false, false, {{"device_id", Value("BR")}}},
      {"[1, 2]", false, true, {}},
  };
  std::string input;
  for (const auto& c : cases) input += std::string(c.python) + "\n";
  const std::vector<std::string> maps = testing::python_lines(R"(import sys, cbor2
for line in open(sys.argv[1]).read().splitlines():
    print(cbor2.dumps(eval(line), canonical=True).hex())
)",
                                                              input);
  ASSERT_EQ(maps.size(), std::size(cases));
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.python);
    KeyStorageEnv env;
    const Value decoded = core::cbor::decode(testing::hex_bytes(maps[i]));
    EXPECT_EQ(ctap_cofferons::_looks_like_talvenor_ctap_info(decoded), c.looks_like_badge);
    if (c.refused) {
      EXPECT_THROW(ctap_cofferons::decode_ctap_info(decoded), CtapInfoDecodeError);
      continue;
    }
    const CtapVendorInfo info = ctap_cofferons::decode_ctap_info(decoded);
    for (const auto& [name, want] : c.fields) {
      const Value* got = info.find(name);
      if (want.is_null()) {
        EXPECT_EQ(got, nullptr) << name;
      } else {
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(*got, want) << name << ": " << core::cbor::diagnostic(*got);
      }
    }
  }
}

TEST(DecodeCtapInfo, FlagsCompareWithOneAsPythonDoes) {
  KeyStorageEnv env;
  struct Case {
    Value value;
    bool set;
  } cases[] = {{Value(1), true}, {Value(true), true}, {Value(1.0), true},
               {Value(0), false}, {Value(2), false}, {Value(false), false}, {Value("1"), false}};
  for (const auto& c : cases) {
    const auto info = ctap_cofferons::decode_ctap_info(base_map({{5, c.value}, {12, c.value}, {16, c.value}}));
    EXPECT_EQ(*info.find("pin_set"), Value(c.set)) << core::cbor::diagnostic(c.value);
    EXPECT_EQ(*info.find("crash_available"), Value(c.set));
    EXPECT_EQ(*info.find("battery_charging"), Value(c.set));
  }
  const auto nulls = ctap_cofferons::decode_ctap_info(base_map({{12, Value()}, {10, Value(0)}, {13, Value(0)}}));
  EXPECT_EQ(nulls.find("crash_available"), nullptr) << "null counts as absent";
  EXPECT_EQ(*nulls.find("bl_version"), Value(0));
  EXPECT_EQ(*nulls.find("api_version"), Value(0));
}

TEST(DecodeCtapInfo, RequiredKeysMustBeUtf8ByteStrings) {
  KeyStorageEnv env;
  core::cbor::Map text_serial;
  text_serial.emplace_back(1, Value("ABC"));
  text_serial.emplace_back(2, Value::bytes("1"));
  text_serial.emplace_back(3, Value::bytes("B"));
  core::cbor::Map missing;
  missing.emplace_back(2, Value::bytes("1"));
  missing.emplace_back(3, Value::bytes("B"));
  core::cbor::Map bad_utf8;
  bad_utf8.emplace_back(1, Value::bytes("\xFF"));
  bad_utf8.emplace_back(2, Value::bytes("1"));
  bad_utf8.emplace_back(3, Value::bytes("B"));
  for (const Value& v : {Value(text_serial), Value(missing), Value(bad_utf8), Value(7)}) {
    EXPECT_THROW(ctap_cofferons::decode_ctap_info(v), CtapInfoDecodeError) << core::cbor::diagnostic(v);
  }
  EXPECT_THROW(ctap_cofferons::decode_ctap_info(std::nullopt), CtapInfoDecodeError);
}

TEST(DecodeCtapInfo, BootloaderKeyPrefixNeedsTwoBytes) {
  KeyStorageEnv env;
  EXPECT_EQ(ctap_cofferons::decode_ctap_info(base_map({{15, Value::bytes(testing::hex_bytes("AB CD EF"))}})).text("bl_pk_prefix"),
            "abcd");
  EXPECT_EQ(ctap_cofferons::decode_ctap_info(base_map({{15, Value::bytes(testing::hex_bytes("AB"))}})).find("bl_pk_prefix"), nullptr);
  EXPECT_EQ(ctap_cofferons::decode_ctap_info(base_map({{15, Value("abcd")}})).find("bl_pk_prefix"), nullptr);
}

TEST(DecodeCtapInfo, LogoutAssertionState) {
  struct Case {
    Value value;
    std::vector<std::pair<std::string, std::string>> states;  // empty with `present`: an empty map
    bool present;
    bool trace;
  } cases[] = {
      {Value::bytes(testing::hex_bytes("00 01 00")),
       {{"usb", "LOGOUT_ASSERTION_STATE_NONE"}, {"ble", "LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED"},
        {"nfc", "LOGOUT_ASSERTION_STATE_NONE"}},
       true, false},
      {Value::bytes(testing::hex_bytes("01")), {{"usb", "LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED"}}, true, true},
      {Value::bytes(testing::hex_bytes("02 00 00")), {}, true, true},
      {Value(core::cbor::Array{Value(0), Value(0), Value(1), Value(7)}),
       {{"usb", "LOGOUT_ASSERTION_STATE_NONE"}, {"ble", "LOGOUT_ASSERTION_STATE_NONE"},
        {"nfc", "LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED"}},
       true, false},
      {Value(5), {}, true, true},
      {Value::bytes(""), {}, false, false},
      {Value(0), {}, false, false},
  };
  for (const auto& c : cases) {
    KeyStorageEnv env;
    const auto info = ctap_cofferons::decode_ctap_info(base_map({{11, c.value}}));
    const Value* field = info.find("microsoft_logout_assertion_state");
    ASSERT_EQ(field != nullptr, c.present) << core::cbor::diagnostic(c.value);
    if (field) {
      core::cbor::Map expected;
      for (const auto& [k, v] : c.states) expected.emplace_back(Value(k), Value(v));
      EXPECT_EQ(*field, Value(expected)) << core::cbor::diagnostic(c.value);
    }
    EXPECT_EQ(!env.err().empty(), c.trace) << core::cbor::diagnostic(c.value);
  }
}

TEST(DecodeCtapInfo, ScanShapeCheck) {
  core::cbor::Map text_id;
  text_id.emplace_back(1, Value("ABC"));
  core::cbor::Map float_hw;
  float_hw.emplace_back(1, Value::bytes("A"));
  float_hw.emplace_back(4, Value(1.5));
  core::cbor::Map null_hw;
  null_hw.emplace_back(1, Value::bytes("A"));
  null_hw.emplace_back(4, Value());
  core::cbor::Map int_id;
  int_id.emplace_back(1, Value(5));
  EXPECT_TRUE(ctap_cofferons::_looks_like_talvenor_ctap_info(base_map()));
  EXPECT_TRUE(ctap_cofferons::_looks_like_talvenor_ctap_info(Value(text_id)));
  EXPECT_TRUE(ctap_cofferons::_looks_like_talvenor_ctap_info(Value(null_hw)));
  EXPECT_FALSE(ctap_cofferons::_looks_like_talvenor_ctap_info(Value(float_hw)));
  EXPECT_FALSE(ctap_cofferons::_looks_like_talvenor_ctap_info(Value(int_id)));
  EXPECT_FALSE(ctap_cofferons::_looks_like_talvenor_ctap_info(Value::bytes("x")));
  EXPECT_FALSE(ctap_cofferons::_looks_like_talvenor_ctap_info(std::nullopt));
}

// ---------------------------------------------------------------- harvest by serial

class CofferonHarvest : public ::testing::Test {
 protected:
  KeyStorageEnv env;
  testing::CrashHost host;
};

TEST_F(CofferonHarvest, EmptySerialOrCloudSyncOffReturnsFalseWithoutWaiting) {
  int asked = 0;
  ctap_cofferons::set_fido_gate([&] {
    ++asked;
    return false;
  });
  KeyStorageDevice key(env.bus);
  EXPECT_FALSE(ctap_cofferons::harvest_crash_by_serial(""));
  EXPECT_FALSE(ctap_cofferons::harvest_crash_by_serial(std::nullopt));
  env.set_cloud(false);
  EXPECT_FALSE(ctap_cofferons::harvest_crash_by_serial("A1B2C3D4E5F6"));
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(key.authenticator().requests().empty());
}

TEST_F(CofferonHarvest, TheMatchingDeviceIsHarvestedAndEveryHandleClosed) {
  KeyStorageDevice other(env.bus, {.serial = "111111111111", .number = 1});
  KeyStorageDevice target(env.bus, {.serial = "AB12CD34EF56", .number = 2});
  target.set_crash_record(Value::bytes("REC"));
  std::vector<std::pair<std::string, std::string>> heard;
  auto live = std::make_shared<bool>(true);
  auto sink = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  crash_harvester::register_crash_listener([live, sink](const std::string& s, const std::string& u) {
    if (*live) sink->emplace_back(s, u);
  });
  core::logging::ScopedCapture cap(ctap_cofferons::LOGGER);
  EXPECT_TRUE(ctap_cofferons::harvest_crash_by_serial("ab12cd34ef56"));
  *live = false;
  EXPECT_EQ(other.vendor_payloads(), std::vector<std::string>{testing::hex_bytes("C9 00")});
  EXPECT_EQ(target.vendor_payloads(),
            (std::vector<std::string>{testing::hex_bytes("C9 00"), testing::hex_bytes("CA 01"), testing::hex_bytes("CA 02")}));
  EXPECT_EQ(other.authenticator().device()->open_connections(), 0u);
  EXPECT_EQ(target.authenticator().device()->open_connections(), 0u);
  const std::string url = host.url("/r/UkVD");
  ASSERT_EQ(sink->size(), 1u);
  EXPECT_EQ((*sink)[0], std::make_pair(std::string("AB12CD34EF56"), url)) << "named as the device reports it";
  EXPECT_EQ(host.server().request_count(), 1u);
  EXPECT_TRUE(cap.contains("New crash from device AB12CD34EF56: " + url));
  EXPECT_TRUE(cap.contains("Crash report harvested for device AB12CD34EF56"));
  EXPECT_TRUE(ctap_cofferons::crash_harvester()->is_already_reported(crash_hash("REC", "AB12CD34EF56")));

  // The same record again is only cleared.
  target.set_crash_record(Value::bytes("REC"));
  cap.clear();
  EXPECT_TRUE(ctap_cofferons::harvest_crash_by_serial("AB12CD34EF56"));
  EXPECT_EQ(host.server().request_count(), 1u);
  EXPECT_FALSE(target.crash_record());
  EXPECT_TRUE(cap.contains("Crash already reported (hash=" + crash_hash("REC", "AB12CD34EF56").substr(0, 16) +
                           "), clearing device"));
  EXPECT_EQ(sink->size(), 1u);
}

TEST_F(CofferonHarvest, AMatchWithoutACrashEndsTheScan) {
  KeyStorageDevice target(env.bus, {.serial = "AAAAAAAAAAAA", .number = 1});
  KeyStorageDevice later(env.bus, {.serial = "BBBBBBBBBBBB", .number = 2});
  EXPECT_FALSE(ctap_cofferons::harvest_crash_by_serial("AAAAAAAAAAAA"));
  EXPECT_TRUE(later.authenticator().requests().empty()) << "never opened";
  EXPECT_EQ(target.vendor_payloads(), std::vector<std::string>{testing::hex_bytes("C9 00")});
}

TEST_F(CofferonHarvest, OtherProductsAreOpenedButNeverQueriedAndTextSerialsNeverMatch) {
  KeyStorageDevice stranger(env.bus, {.serial = "AAAAAAAAAAAA", .product_name = std::string("Other Key"), .number = 1});
  KeyStorageDevice text_id(env.bus, {.serial = "AAAAAAAAAAAA", .number = 2});
  text_id.set_info_entry(1, Value("AAAAAAAAAAAA"));
  text_id.set_crash_record(Value::bytes("R"));
  core::logging::ScopedCapture cap(ctap_cofferons::LOGGER);
  EXPECT_FALSE(ctap_cofferons::harvest_crash_by_serial("AAAAAAAAAAAA"));
  EXPECT_FALSE(stranger.authenticator().requests().empty()) << "opened";
  EXPECT_TRUE(stranger.cbor_payloads().empty()) << "never queried";
  EXPECT_EQ(stranger.authenticator().device()->open_connections(), 0u);
  EXPECT_TRUE(cap.contains("harvest_crash_by_serial: decode failed"));
  EXPECT_TRUE(text_id.crash_record()) << "not harvested";
}

TEST_F(CofferonHarvest, AFailedSubmissionStillClearsAndMarks) {
  host.server().set_handler([](const testing::HttpExchange&) { return testing::HttpReply{404, {}, ""}; });
  KeyStorageDevice key(env.bus);
  key.set_crash_record(Value::bytes("R"));
  core::logging::ScopedCapture cap(ctap_cofferons::LOGGER);
  EXPECT_TRUE(ctap_cofferons::harvest_crash_by_serial("A1B2C3D4E5F6"));
  EXPECT_FALSE(key.crash_record());
  EXPECT_TRUE(ctap_cofferons::crash_harvester()->is_already_reported(crash_hash("R", "A1B2C3D4E5F6")));
  EXPECT_TRUE(cap.contains("Crash submission to localhost failed for device A1B2C3D4E5F6"));
  EXPECT_TRUE(cap.contains("Crash report harvested for device A1B2C3D4E5F6"));
}

TEST_F(CofferonHarvest, AClientThatCannotBeBuiltFailsTheCallAfterClosing) {
  KeyStorageDevice key(env.bus, {.capabilities = 0x01});
  EXPECT_THROW(ctap_cofferons::harvest_crash_by_serial("A1B2C3D4E5F6"), std::invalid_argument);
  EXPECT_EQ(key.authenticator().device()->open_connections(), 0u);
}

TEST_F(CofferonHarvest, TestCrashIsInjectedOnTheFirstKeyStorageDevice) {
  EXPECT_FALSE(ctap_cofferons::inject_test_crash());
  EXPECT_THAT(env.out(), HasSubstr("No Cofferon device found"));
  KeyStorageDevice key(env.bus);
  EXPECT_TRUE(ctap_cofferons::inject_test_crash());
  EXPECT_THAT(env.out(), HasSubstr("Test crash injected on device via " + key.path() + "\n  crash_available = True\n"));
  EXPECT_TRUE(key.crash_record());
  EXPECT_EQ(host.server().request_count(), 0u) << "nothing harvested";
}

// ---------------------------------------------------------------- list

TEST_F(CofferonHarvest, ListReturnsRecordsAndHarvestsCrashes) {
  EXPECT_TRUE(ctap_cofferons::list().empty());
  KeyStorageDevice refusing(env.bus, {.serial = "111111111111", .number = 1});
  refusing.set_status(0xC9, 0x01);
  KeyStorageDevice crashed(env.bus, {.serial = "222222222222", .number = 2});
  crashed.set_crash_record(Value::bytes("C"));
  const auto records = ctap_cofferons::list();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text("device_id"), "222222222222");
  EXPECT_EQ(records[0].fields.back().first, "usb_instance_path");
  EXPECT_EQ(records[0].text("usb_instance_path"), crashed.path());
  EXPECT_FALSE(crashed.crash_record()) << "harvested";
  EXPECT_EQ(host.server().request_count(), 1u);
  EXPECT_THROW(ctap_cofferons::list(true), CtapError);
  EXPECT_EQ(refusing.authenticator().device()->open_connections(), 0u);
}

TEST_F(CofferonHarvest, ListWaitsOnTheGateOnceAndWarns) {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  FidoGateOptions timing;
  timing.clock = &clock;
  timing.sleeper = &sleeper;
  ctap_cofferons::set_fido_gate([] { return true; }, 5.0, timing);
  core::logging::ScopedCapture cap(ctap_cofferons::LOGGER);
  KeyStorageDevice key(env.bus);
  EXPECT_EQ(ctap_cofferons::list().size(), 1u);
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"ctap_cofferons.list: FIDO op still in progress after 5.0s \u2014 proceeding with "
                                     "risk of CTAPHID collision"});
}

}  // namespace
}  // namespace talvenor::devices
