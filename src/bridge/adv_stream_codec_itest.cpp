// The compact value codec against a real CBOR implementation: python3-cbor2
// decodes what encode_value writes, and writes items (tags, indefinite
// lengths, half floats, undefined, long heads, byte strings) that
// decode_value must accept or refuse by the format's rules.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/adv_stream_codec.h"
#include "bridge/adv_stream_codec_detail.h"
#include "core/process.h"

namespace talvenor::bridge::adv_stream_codec {
namespace {

// Absolute path, so no PATH lookup happens; the import check and the scripts run under the same
// interpreter.
constexpr const char* kPython = "/usr/bin/python3";

// Works on unsigned char because plain char may be signed: 0xC3 could otherwise shift to a
// negative index into d. Here it gives 12 and 3, so "c3".
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    out.push_back(d[static_cast<unsigned char>(c) >> 4]);
    out.push_back(d[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// Takes digits in pairs and drops an odd last one. Text that is not hex makes std::stoi throw a
// plain std::invalid_argument, which a handler for AdvStreamError does not catch.
std::string unhex(std::string_view h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return s;
}

bool have_cbor2() {
  const auto r = core::run_process({kPython, "-c", "import cbor2"}, std::chrono::seconds(20));
  return r.exit_code == 0;
}

// A nonzero exit is only recorded here, since gtest's fatal ASSERT macros need a void function.
// Callers must therefore check the number of lines before they use them.
std::vector<std::string> run_python(const std::string& script, const std::string& input) {
  core::ProcessOptions o;
  o.input = input;
  o.timeout = std::chrono::seconds(30);
  o.separate_error = true;
  const auto r = core::run_process({kPython, "-c", script}, o);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  std::vector<std::string> lines;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A list entry's position is the key index on the wire (3 is "rssi"), so the order must match
// KEY_TABLE with its 47 entries. The closing newline ends the Python statement before more script
// is appended.
const char* kTable = R"(KEY = [)"
                     R"("connected","addr_type","mac_address","rssi","conn_handle","connected_for_ms","name",)"
                     R"("device_id","mac_address_natural","mac_orientation","tunnel_info","proto_version",)"
                     R"("total_connected","force_target_active","primary","secondary","fw_version","hw_version",)"
                     R"("fingerprint_templates","battery_level","battery_voltage_mv","pin_set","api_version",)"
                     R"("api_features","raw","status_bits","power_time","crash_code","moving","steps","double_tap",)"
                     R"("tilt","has_credentials","panic","low_power","log_on_cancel","crash_active","rtc_hour",)"
                     R"("rtc_minute","samples_dropped","count","rssi_min","rssi_max","rssi_mean","rssi_last",)"
                     R"("last_ts","samples"])"
                     "\n";

// Both sides meet as JSON text: Python dumps what cbor2 decoded, and ident_key must give the same
// text for the original value, including sorted keys, number spelling, NaN and -Infinity.
TEST(AdvStreamCodecPeer, Cbor2DecodesEveryValueTheEncoderWrites) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 is not installed";
  // The two integers are the ends of CBOR's plain integer range: a 64-bit argument n stands for n
  // or for -1 - n, so -2^64 is still written without a tag.
  std::vector<Value> values = {
      Value(), Value::boolean(true), Value::integer((static_cast<Int>(1) << 64) - 1),
      Value::integer(-(static_cast<Int>(1) << 64)), Value(-0.0), Value(std::nan("")),
      Value(-std::numeric_limits<double>::infinity()), Value(1e16), Value("h\xC3\xA9llo"),
      Value::from_json(Json::parse(R"({"primary":{"connected":true,"rssi":-40,"connected_for_ms":123456789},
        "secondary":{"connected":false},"proto_version":2,"samples_dropped":3,"other key":[1,2.5,"x",null]})")),
  };
  // Values as the encoder writes them inside frames: a generic identity,
  // a generic badge status and an extra map.
  AdvStreamEncoder enc(Value(5.0), 1);
  // samples_dropped is not among ROW_KNOWN_KEYS, so it gives the row the extra map that is
  // dereferenced below.
  const Json summary = Json::parse(R"({"timestamp":5.0,"connections":{"primary":{"rssi":-3}},"devices":[
    {"device_identifier":{"b":1,"a":[true]},"mac_addresses":"x","name":null,"xq_payload":{"odd":1},
     "count":3,"rssi_mean":-67.33,"rssi_min":-70,"rssi_max":-60,"samples_dropped":2}]})");
  // A new encoder starts with force_key_ set, so its first frame is a keyframe carrying the whole
  // row. The encoded string lives until the end of this statement, and Frame owns its texts and
  // values.
  const Frame f = parse_frame(*enc.encode(summary));
  values.push_back(f.connections);
  values.push_back(Value(Value::List{f.rows[0].second.ident->at(0), f.rows[0].second.ident->at(1),
                                     f.rows[0].second.ident->at(2)}));
  values.push_back(f.rows[0].second.xq->second);
  values.push_back(Value(*f.rows[0].second.extra));

  std::string input;
  // Hex keeps one value per line even when its encoding contains the byte 0x0A.
  for (const auto& v : values) input += hex(encode_value(v)) + "\n";
  // fix() turns integer keys into names before dumping, because sort_keys cannot compare integers
  // with text. An index past the table becomes "#" and its number, so it shows up as a mismatch.
  const std::string script = std::string("import sys, json, cbor2, math\n") + kTable + R"(
def fix(v):
    if isinstance(v, dict):
        return {(KEY[k] if k < len(KEY) else "#%d" % k) if isinstance(k, int) else k: fix(x) for k, x in v.items()}
    if isinstance(v, list):
        return [fix(x) for x in v]
    return v
for line in sys.stdin:
    print(json.dumps(fix(cbor2.loads(bytes.fromhex(line.strip()))), sort_keys=True, separators=(",", ":"), ensure_ascii=False))
)";
  const auto lines = run_python(script, input);
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(lines[i], ident_key(values[i])) << i;
}

TEST(AdvStreamCodecPeer, ItemsWrittenByCbor2AreAcceptedOrRefusedByTheFormatRules) {
  if (!have_cbor2()) GTEST_SKIP() << "python3-cbor2 is not installed";
  // Raw byte literals force forms such as indefinite lengths or an eight-byte head for 5. 2**64
  // exceeds the plain range, so cbor2 writes it as a tagged bignum, while -2**64 still fits. The
  // deep item has 33 lists, one more than MAX_VALUE_DEPTH.
  const std::string script = R"(import cbor2, struct
items = [
 ("tag", cbor2.dumps(cbor2.CBORTag(1, 5))),
 ("bignum", cbor2.dumps(2**64)),
 ("indef_array", b"\x9f\x01\xff"),
 ("indef_text", b"\x7f\x61a\xff"),
 ("half", cbor2.dumps(1.5, canonical=True)),
 ("single", b"\xfa" + struct.pack(">f", 0.25)),
 ("undefined", cbor2.dumps(cbor2.undefined)),
 ("long_head", b"\x1b" + (5).to_bytes(8, "big")),
 ("bytes", cbor2.dumps(b"\x01\xab")),
 ("simple_16", cbor2.dumps(cbor2.CBORSimpleValue(16))),
 ("float_key", cbor2.dumps({1.5: 1})),
 ("neg_big", cbor2.dumps(-2**64)),
 ("nested", cbor2.dumps({"samples": [[1, -2]], "rssi": None})),
 ("deep", cbor2.dumps(eval("[" * 33 + "0" + "]" * 33))),
]
for name, raw in items:
    print(name, raw.hex())
)";
  // A leading "!" marks a refusal followed by the exact error text, so rewording an error in the
  // codec fails here. Other entries are the ident_key text of the accepted value.
  const std::map<std::string, std::string> want = {
      {"tag", "!CBOR tags are not part of the format"},
      {"bignum", "!CBOR tags are not part of the format"},
      {"indef_array", "!indefinite-length CBOR is not part of the format"},
      {"indef_text", "!indefinite-length CBOR is not part of the format"},
      {"half", "1.5"},
      {"single", "0.25"},
      {"undefined", "null"},
      {"long_head", "5"},
      {"bytes", "\"01ab\""},
      {"simple_16", "!unsupported CBOR simple value 16"},
      {"float_key", "!a map key must be text or a key index"},
      {"neg_big", "-18446744073709551616"},
      {"nested", R"({"rssi":null,"samples":[[1,-2]]})"},
      {"deep", "!value is nested too deeply"},
  };
  const auto lines = run_python(script, "");
  ASSERT_EQ(lines.size(), want.size());
  for (const auto& line : lines) {
    const auto sp = line.find(' ');
    const std::string name = line.substr(0, sp);
    std::string got;
    // Only the codec's own error counts as a refusal; another exception type escapes and fails the
    // test.
    try {
      got = ident_key(decode_value(unhex(line.substr(sp + 1))));
    } catch (const AdvStreamError& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, want.at(name)) << name;
  }
}

}  // namespace
}  // namespace talvenor::bridge::adv_stream_codec
