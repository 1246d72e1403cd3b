#include "devices/protocol/device_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "tests/fixtures/vendor_command_fixtures.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/python_peer.h"

namespace talvenor::devices {
namespace {

using testing::hex_bytes;

const char* const FIELDS[] = {"device_id",   "fw_version",         "hw_version",      "hw_version_int",
                              "pin_set",     "fingerprint_templates", "battery_voltage_mv", "battery_level",
                              "battery_level_full", "battery_charging", "bl_version",   "microsoft_logout",
                              "crash_available", "api_version",    "api_features",    "bl_pk_prefix"};

// The record's text form with every field None but those given.
std::string record_text(const std::map<std::string, std::string>& fields) {
  std::string out = "DeviceInfo(";
  bool first = true;
  for (const char* f : FIELDS) {
    if (!first) out += ", ";
    first = false;
    const auto it = fields.find(f);
    out += std::string(f) + "=" + (it == fields.end() ? "None" : it->second);
  }
  for (const auto& [k, v] : fields) {
    if (std::find(std::begin(FIELDS), std::end(FIELDS), k) == std::end(FIELDS)) ADD_FAILURE() << "no field " << k;
  }
  return out + ")";
}

std::string ms(const char* usb, const char* ble, const char* nfc) {
  return std::string("MicrosoftLogoutState(usb='") + usb + "', ble='" + ble + "', nfc='" + nfc + "')";
}

DeviceInfo decode_hex(std::string_view hex) { return decode_talvenor_info(core::cbor::decode(hex_bytes(hex))); }

// Answers encoded by python3-cbor2 from the Python value shown (a note in
// brackets after it says how).
struct DecodeCase {
  const char* python;
  const char* cbor;
  std::map<std::string, std::string> fields;
};
const std::vector<DecodeCase>& decode_cases() {
  static const std::string none_ms = ms("NONE", "NONE", "NONE");
  static const std::vector<DecodeCase> cases = {
      {"{}", "a0", {}},
      {"{1:'SN-01',2:'1.4.2',3:'B2',4:210,5:True,6:3,7:3712,8:80,9:100,10:7,11:b'\\x01\\x00\\x02',12:1,13:2,14:3,"
       "15:b'\\xab\\xcd',16:False}",
       "b00165534e2d30310265312e342e32036242320418d205f5060307190e800818500918640a070b430100020c010d020e030f42abcd10f4",
       {{"device_id", "'SN-01'"},
        {"fw_version", "'1.4.2'"},
        {"hw_version", "'B2'"},
        {"hw_version_int", "210"},
        {"pin_set", "True"},
        {"fingerprint_templates", "3"},
        {"battery_voltage_mv", "3712"},
        {"battery_level", "80"},
        {"battery_level_full", "100"},
        {"battery_charging", "False"},
        {"bl_version", "7"},
        {"microsoft_logout", ms("LOGOUT_DESIRED", "NONE", "UNKNOWN(2)")},
        {"crash_available", "True"},
        {"api_version", "2"},
        {"api_features", "3"},
        {"bl_pk_prefix", "b'\\xab\\xcd'"}}},
      {"{1:None,4:None,15:None,11:None,5:None}", "a501f604f60ff60bf605f6", {}},
      // integer fields
      {"{4:3.5} (half float)", "a104f94300", {{"hw_version_int", "3"}}},
      {"{4:-2.75} (half float)", "a104f9c180", {{"hw_version_int", "-2"}}},
      {"{4:'12'}", "a104623132", {{"hw_version_int", "12"}}},
      {"{4:' -7 '}", "a10464202d3720", {{"hw_version_int", "-7"}}},
      {"{4:'1_000'}", "a10465315f303030", {{"hw_version_int", "1000"}}},
      {"{4:'4\\u0661'}", "a1046334d9a1", {{"hw_version_int", "41"}}},
      {"{4:b'42'}", "a104423432", {{"hw_version_int", "42"}}},
      {"{7:b' 1 '}", "a10743203120", {{"battery_voltage_mv", "1"}}},
      {"{4:True}", "a104f5", {{"hw_version_int", "1"}}},
      {"{4:2**63-1}", "a1041b7fffffffffffffff", {{"hw_version_int", "9223372036854775807"}}},
      {"{4:-2**63}", "a1043b7fffffffffffffff", {{"hw_version_int", "-9223372036854775808"}}},
      {"{4:CBORTag(2,b'\\x00\\x05')}", "a104c2420005", {{"hw_version_int", "5"}}},
      {"{4:CBORTag(3,b'\\x05')}", "a104c34105", {{"hw_version_int", "-6"}}},
      // text fields
      {"{1:2**70}", "a101c249400000000000000000", {{"device_id", "'1180591620717411303424'"}}},
      {"{1:-2**70}", "a101c3493fffffffffffffffff", {{"device_id", "'-1180591620717411303424'"}}},
      {"{1:b'A\\xffB'}", "a1014341ff42", {{"device_id", "'A\xEF\xBF\xBD" "B'"}}},
      {"{1:42}", "a101182a", {{"device_id", "'42'"}}},
      {"{1:-5}", "a10124", {{"device_id", "'-5'"}}},
      {"{1:True}", "a101f5", {{"device_id", "'True'"}}},
      {"{1:1.5} (half float)", "a101f93e00", {{"device_id", "'1.5'"}}},
      {"{1:1e16}", "a101fb4341c37937e08000", {{"device_id", "'1e+16'"}}},
      // flags
      {"{5:1.0} (half float)", "a105f93c00", {{"pin_set", "True"}}},
      {"{5:2}", "a10502", {{"pin_set", "False"}}},
      {"{5:-1}", "a10520", {{"pin_set", "False"}}},
      {"{5:'1'}", "a1056131", {{"pin_set", "False"}}},
      {"{5:b'\\x01'}", "a1054101", {{"pin_set", "False"}}},
      {"{5:[1]}", "a1058101", {{"pin_set", "False"}}},
      {"{12:True,16:1}", "a20cf51001", {{"crash_available", "True"}, {"battery_charging", "True"}}},
      // sign-out state
      {"{11:b'\\x01\\x00\\x02\\x01'}", "a10b4401000201", {{"microsoft_logout", ms("LOGOUT_DESIRED", "NONE", "UNKNOWN(2)")}}},
      {"{11:b'\\xff\\x01\\x00'}", "a10b43ff0100", {{"microsoft_logout", ms("UNKNOWN(255)", "LOGOUT_DESIRED", "NONE")}}},
      {"{11:b'\\x01'}", "a10b4101", {{"microsoft_logout", none_ms}}},
      {"{11:b'\\x01\\x01'}", "a10b420101", {{"microsoft_logout", none_ms}}},
      {"{11:b''}", "a10b40", {}},
      {"{11:'abc'}", "a10b63616263", {}},
      {"{11:1}", "a10b01", {}},
      // key prefix
      {"{15:'ab'}", "a10f626162", {}},
      {"{15:b''}", "a10f40", {{"bl_pk_prefix", "b''"}}},
      // keys
      {"{1:'X',99:'y','1':'z'}", "a3016158186361796131617a", {{"device_id", "'X'"}}},
      {"{True:'K'}", "a1f5614b", {{"device_id", "'K'"}}},
  };
  return cases;
}

TEST(DeviceInfo, DecodesAnswersFieldByField) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.python);
    const DeviceInfo info = decode_hex(c.cbor);
    EXPECT_EQ(info.repr(), record_text(c.fields));
    EXPECT_EQ(core::cbor::Value(info.raw), core::cbor::decode(hex_bytes(c.cbor)));
  }
}

struct RefusedCase {
  const char* python;
  const char* cbor;
};
const std::vector<RefusedCase> kRefusedCases = {
      {"{4:'abc'}", "a10463616263"},
      {"{4:[1]}", "a1048101"},
      {"{4:{1:2}}", "a104a10102"},
      {"{4:nan}", "a104f97e00"},
      {"{4:-inf}", "a104f9fc00"},
      {"{4:2**63}", "a1041b8000000000000000"},
      {"{4:-2**63-1}", "a1043b8000000000000000"},
      {"{6:2**64}", "a106c249010000000000000000"},
      {"{14:CBORTag(2,b'\\x01'+bytes(8))}", "a10ec249010000000000000000"},
      {"{4:b'4\\xd9\\xa1'}", "a1044334d9a1"},
      {"{13:CBORTag(1234,5)}", "a10dd904d205"},
      {"{7:undefined}", "a107f7"},
      {"{8:1e19}", "a108fb43e158e460913d00"},
};

TEST(DeviceInfo, IntegerFieldsRefuseWhatTheyCannotTake) {
  for (const auto& c : kRefusedCases) {
    EXPECT_THROW(decode_hex(c.cbor), DeviceInfoError) << c.python;
  }
  for (const char* not_a_map : {"8101", "01", "6161", "4161", "f6"}) {
    EXPECT_THROW(decode_hex(not_a_map), DeviceInfoError) << not_a_map;
  }
}

// The tables' Python values encoded by python3-cbor2 while the test runs (its
// canonical form: shortest floats, sorted keys): each decodes to its row, and
// cbor2 reads each pasted encoding as the same value.
TEST(DeviceInfo, Cbor2EncodingsOfTheTablesDecodeAsTheirRows) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  auto value_of = [](std::string python) { return python.substr(0, python.find(" (")); };
  std::string input;
  for (const auto& c : decode_cases()) input += value_of(c.python) + "\t" + c.cbor + "\n";
  for (const auto& c : kRefusedCases) input += value_of(c.python) + "\t" + c.cbor + "\n";
  const std::vector<std::string> lines = testing::python_lines(R"(import sys, math, cbor2
from cbor2 import CBORTag, undefined
nan, inf = math.nan, math.inf
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    python, pasted = line.split("\t")
    v = eval(python)
    ours = cbor2.dumps(v, canonical=True)
    a, b = cbor2.loads(bytes.fromhex(pasted)), cbor2.loads(ours)
    print(ours.hex(), a == b or repr(a) == repr(b))  # repr: NaN equals itself
)",
                                                               input);
  ASSERT_EQ(lines.size(), decode_cases().size() + kRefusedCases.size());
  std::size_t i = 0;
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.python);
    const std::string& line = lines[i++];
    EXPECT_EQ(line.substr(line.find(' ') + 1), "True") << "the pasted encoding is another value";
    const std::string theirs = line.substr(0, line.find(' '));
    EXPECT_EQ(decode_hex(theirs).repr(), record_text(c.fields)) << theirs;
  }
  for (const auto& c : kRefusedCases) {
    SCOPED_TRACE(c.python);
    const std::string& line = lines[i++];
    EXPECT_EQ(line.substr(line.find(' ') + 1), "True") << "the pasted encoding is another value";
    EXPECT_THROW(decode_hex(line.substr(0, line.find(' '))), DeviceInfoError);
  }
}

TEST(DeviceInfo, FirmwarePushFollowsTheFeatureBitOnly) {
  const struct {
    const char* cbor;
    bool supported;
  } cases[] = {
      {"a10e02", true},   {"a10e03", true},  {"a10e06", true},  {"a10e01", false},
      {"a10e04", false},  {"a10e00", false}, {"a10d05", false},  // API_VERSION alone
      {"a10e22", false},  {"a10e21", true},  {"a10e6132", true},  // -3, -2, the text "2"
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex(c.cbor).supports_fw_push(), c.supported) << c.cbor;
  EXPECT_FALSE(DeviceInfo{}.supports_fw_push());
}

TEST(DeviceInfo, LogoutStateFromBytes) {
  EXPECT_EQ(MicrosoftLogoutState::from_bytes(""), MicrosoftLogoutState{});
  EXPECT_EQ(MicrosoftLogoutState::from_bytes(hex_bytes("0102")), MicrosoftLogoutState{});
  EXPECT_EQ(MicrosoftLogoutState::from_bytes(hex_bytes("000180ff")),
            (MicrosoftLogoutState{"NONE", "LOGOUT_DESIRED", "UNKNOWN(128)"}));
}

TEST(DeviceInfo, QueryAsksWithBodyZeroAndDecodesTheAnswer) {
  testing::ScriptedCtapDevice dev;
  Ctap2 ctap(dev);
  dev.answer = hex_bytes("00a201654142432d310e02");
  const DeviceInfo info = get_talvenor_info(ctap);
  EXPECT_EQ(dev.payloads(), std::vector<std::string>{hex_bytes("c900")});
  EXPECT_FALSE(dev.any_event());
  EXPECT_FALSE(dev.any_keepalive());
  EXPECT_EQ(info.device_id, "ABC-1");
  EXPECT_TRUE(info.supports_fw_push());

  dev.answer = hex_bytes("00");
  EXPECT_EQ(get_talvenor_info(ctap).repr(), record_text({}));
  EXPECT_TRUE(get_talvenor_info(ctap).raw.empty());

  dev.answer = hex_bytes("008101");
  EXPECT_THROW(get_talvenor_info(ctap), DeviceInfoError);

  dev.answer = hex_bytes("01");
  try {
    get_talvenor_info(ctap);
    FAIL() << "no CTAP error";
  } catch (const CtapError& e) {
    EXPECT_EQ(e.code(), 0x01);
  }
}

TEST(DeviceInfo, QueryOverTheCtaphidTransport) {
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator badge(bus);
  // An answer spanning several reports: a long serial and every integer field.
  core::cbor::Map map;
  map.emplace_back(1, std::string(150, 'S'));
  map.emplace_back(4, 210);
  map.emplace_back(14, 2);
  map.emplace_back(11, core::cbor::Value::bytes(hex_bytes("000100")));
  const std::string answer = std::string(1, '\0') + core::cbor::encode(core::cbor::Value(map));
  badge.set_script([&](const testing::CtaphidRequest&) {
    return std::vector<testing::CtaphidAction>{testing::CtaphidAction::answer(answer)};
  });
  auto dev = fido_hid::open_device(bus, badge.path());
  Ctap2 ctap(*dev);
  const DeviceInfo info = get_talvenor_info(ctap);
  EXPECT_EQ(info.device_id, std::string(150, 'S'));
  EXPECT_EQ(info.hw_version_int, 210);
  EXPECT_TRUE(info.supports_fw_push());
  EXPECT_EQ(info.microsoft_logout, (MicrosoftLogoutState{"NONE", "LOGOUT_DESIRED", "NONE"}));
  EXPECT_EQ(info.raw.size(), 4u);
  const auto requests = badge.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().cmd, CTAPHID_CBOR);
  EXPECT_EQ(requests.back().payload, hex_bytes("c900"));
}

}  // namespace
}  // namespace talvenor::devices
