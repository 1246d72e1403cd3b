#include "bridge/adv_stream_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bridge/adv_stream_codec_detail.h"

namespace talvenor::bridge::adv_stream_codec {
namespace {

std::string unhex(std::string_view h) {
  std::string s;
  std::string digits;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) s.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return s;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[static_cast<unsigned char>(c) >> 4]);
    out.push_back(d[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AdvStreamError& e) {
    return e.what();
  }
  return "<no error>";
}

Value I(long long v) { return Value::integer(v); }
Value J(const char* json) { return Value::from_json(Json::parse(json)); }
constexpr Int kTwo64 = static_cast<Int>(1) << 64;

// ---------------------------------------------------------------- vocabulary

TEST(AdvStreamVocabulary, KeyTableAndMasks) {
  EXPECT_EQ(KEY_TABLE.size(), 47u);
  EXPECT_EQ(key_index("connected"), 0);
  EXPECT_EQ(key_index("rssi"), 3);
  EXPECT_EQ(key_index("samples"), 46);
  EXPECT_EQ(key_index("bridge_id"), -1);
  EXPECT_EQ(ROW_RESERVED, static_cast<std::uint8_t>(~0x3F));
  EXPECT_EQ(DELTA_RESERVED, static_cast<std::uint8_t>(~0x07));
  EXPECT_EQ(PATCH_RESERVED, static_cast<std::uint8_t>(~0x0F));
  EXPECT_TRUE(is_row_known_key("xq_payload"));
  EXPECT_FALSE(is_row_known_key("samples_dropped"));
  const AdvStreamUnsupported u("x");
  EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&u), nullptr);
}

// ---------------------------------------------------------------- varints and reader

TEST(AdvStreamVarint, WritesUnsignedAndZigZag) {
  const std::vector<std::pair<UInt, std::string>> u = {
      {0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"},
      {static_cast<UInt>(kTwo64 - 1), "FF FF FF FF FF FF FF FF FF 01"}};
  for (const auto& [n, h] : u) EXPECT_EQ(hex(uvarint(n)), h);
  const std::vector<std::pair<Int, std::string>> s = {{0, "00"},  {-1, "01"},    {1, "02"},   {-64, "7F"},
                                                      {63, "7E"}, {64, "80 01"}, {-65, "81 01"}};
  for (const auto& [n, h] : s) EXPECT_EQ(hex(svarint(n)), h);
}

TEST(AdvStreamReader, VarintBoundsAndErrors) {
  struct Case {
    const char* in;
    bool is_signed;
    const char* want;  // decimal or error text
  };
  const Case cases[] = {
      {"80 00", false, "0"},
      {"FF FF FF FF FF FF FF FF FF 01", false, "18446744073709551615"},
      {"FF FF FF FF FF FF FF FF FF 02", false, "uvarint overflows 64 bits"},
      {"80 80 80 80 80 80 80 80 80 80", false, "uvarint is longer than 10 bytes"},
      {"80", false, "frame is truncated"},
      {"FF FF FF FF FF FF FF FF FF 01", true, "-9223372036854775808"},
      {"FE FF FF FF FF FF FF FF FF 01", true, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    const std::string raw = unhex(c.in);
    std::string got;
    try {
      Reader r(raw);
      got = c.is_signed ? std::to_string(r.svarint()) : std::to_string(r.uvarint());
      EXPECT_EQ(r.remaining(), 0u) << c.in;
    } catch (const AdvStreamError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(AdvStreamReader, FixedFieldsTextsAndValues) {
  {
    const std::string raw = unhex("34 12 FF 80");
    Reader r(raw);
    EXPECT_EQ(r.u16le(), 0x1234u);
    EXPECT_EQ(r.i8(), -1);
    EXPECT_EQ(r.i8(), -128);
    EXPECT_EQ(r.take(0), "");
    EXPECT_EQ(error_of([&] { r.take(1); }), "frame is truncated");
  }
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"03 61 62 63", "abc"}, {"00", ""}, {"01 FF", "!text is not UTF-8"}, {"05 61", "!frame is truncated"}};
  for (const auto& [in, want] : texts) {
    const std::string raw = unhex(in);
    Reader r(raw);
    std::string got;
    try {
      got = r.text();
    } catch (const AdvStreamError& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, want) << in;
  }
  const std::string v1 = unhex("01 F6");
  Reader r1(v1);
  EXPECT_TRUE(r1.value().is_null());
  const std::string v2 = unhex("00");
  EXPECT_EQ(error_of([&] { Reader r(v2); r.value(); }), "frame is truncated");
  const std::string v3 = unhex("02 F5 00");
  EXPECT_EQ(error_of([&] { Reader r(v3); r.value(); }), "bytes after the end of a value");
}

// ---------------------------------------------------------------- value codec

TEST(AdvStreamValue, EncodesShortestForms) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), "F6"},
      {Value::boolean(true), "F5"},
      {Value::boolean(false), "F4"},
      {I(0), "00"},
      {I(23), "17"},
      {I(24), "18 18"},
      {I(255), "18 FF"},
      {I(256), "19 01 00"},
      {Value::integer(static_cast<Int>(1) << 32), "1B 00 00 00 01 00 00 00 00"},
      {Value::integer(kTwo64 - 1), "1B FF FF FF FF FF FF FF FF"},
      {Value::integer(kTwo64), "FB 43 F0 00 00 00 00 00 00"},
      {I(-1), "20"},
      {I(-24), "37"},
      {I(-25), "38 18"},
      {Value::integer(-kTwo64), "3B FF FF FF FF FF FF FF FF"},
      {Value::integer(-kTwo64 - 1), "FB C3 F0 00 00 00 00 00 00"},
      {Value(1.5), "FB 3F F8 00 00 00 00 00 00"},
      {Value(-0.0), "FB 80 00 00 00 00 00 00 00"},
      {Value(1.0), "FB 3F F0 00 00 00 00 00 00"},
      {Value(""), "60"},
      {Value(Value::List{}), "80"},
      {Value(Value::List{I(1), I(2)}), "82 01 02"},
      {J(R"({"rssi": -50})"), "A1 03 38 31"},
      {J(R"({"samples": 1})"), "A1 18 2E 01"},
      {J(R"({"foo": 1})"), "A1 63 66 6F 6F 01"},
      {J(R"({"5": "x"})"), "A1 61 35 61 78"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(hex(encode_value(v)), want);
    const Value back = decode_value(encode_value(v));
    if (v.is_int() && (v.as_int() >= kTwo64 || v.as_int() < -kTwo64)) {
      EXPECT_TRUE(back.is_float());
    } else {
      EXPECT_EQ(back, v) << want;
    }
  }
}

TEST(AdvStreamValue, DecodesSubsetAndRefusesTheRest) {
  struct Case {
    const char* in;
    const char* want;  // canonical JSON of the value, or "!" and the error
  };
  const Case cases[] = {
      {"A1 18 2F 01", R"({"#47":1})"},
      {"A1 80 00", "!a map key must be text or a key index"},
      {"A1 F5 00", "!a map key must be text or a key index"},
      {"F7", "null"},
      {"F9 3C 00", "1.0"},
      {"FA 3F C0 00 00", "1.5"},
      {"F9 7C 00", "Infinity"},
      {"F9 00 01", "5.960464477539063e-08"},
      {"E0", "!unsupported CBOR simple value 0"},
      {"F8 05", "!unsupported CBOR simple value 24"},
      {"FF", "!unsupported CBOR simple value 31"},
      {"5F", "!indefinite-length CBOR is not part of the format"},
      {"9F", "!indefinite-length CBOR is not part of the format"},
      {"BF", "!indefinite-length CBOR is not part of the format"},
      {"1C", "!indefinite-length CBOR is not part of the format"},
      {"C1 00", "!CBOR tags are not part of the format"},
      {"42 AB CD", "\"abcd\""},
      {"18 05", "5"},
      {"00 00", "!bytes after the end of a value"},
      {"82 01", "!array is longer than the frame"},
      {"82 81 01", "!frame is truncated"},
      {"A2 01", "!map is longer than the frame"},
      {"62 C3 28", "!text is not UTF-8"},
      {"", "!frame is truncated"},
      {"1B 00 00 00 01", "!frame is truncated"},
      {"A2 61 61 01 61 61 02", R"({"a":2})"},
      {"3B FF FF FF FF FF FF FF FF", "-18446744073709551616"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = ident_key(decode_value(unhex(c.in)));
    } catch (const AdvStreamError& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(AdvStreamValue, DepthLimitIsTheSameBothWays) {
  auto nest = [](int lists, Value inner) {
    for (int i = 0; i < lists; ++i) inner = Value(Value::List{std::move(inner)});
    return inner;
  };
  const Value ok = nest(32, I(0));
  EXPECT_EQ(decode_value(encode_value(ok)), ok);
  const Value deep = nest(33, I(0));
  EXPECT_EQ(error_of([&] { encode_value(deep); }), "value is nested too deeply");
  std::string raw(33, static_cast<char>(0x81));
  raw.push_back(0x00);
  EXPECT_EQ(error_of([&] { decode_value(raw); }), "value is nested too deeply");
  // A map at depth 32: empty passes, one entry fails (its key sits at 33).
  EXPECT_NO_THROW(encode_value(nest(32, Value(Value::Map{}))));
  EXPECT_EQ(error_of([&] { encode_value(nest(32, J(R"({"a":1})"))); }), "value is nested too deeply");
  std::string raw_map(32, static_cast<char>(0x81));
  raw_map += unhex("A1 61 61 01");
  EXPECT_EQ(error_of([&] { decode_value(raw_map); }), "value is nested too deeply");
}

TEST(AdvStreamValue, JsonEdgesKeepIntegersExact) {
  const Json j = Json::parse(R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 2.5, "l": [true, null]})");
  const Value v = Value::from_json(j);
  EXPECT_EQ(v.find("big")->as_int(), kTwo64 - 1);
  EXPECT_EQ(normalize(v).to_json(), j);
  // Below int64 the JSON side gets the nearest double.
  EXPECT_TRUE(Value::integer(-kTwo64).to_json().is_number_float());
}

// ---------------------------------------------------------------- packing

TEST(AdvStreamPacking, MacText) {
  EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(mac_to_bytes(Value("AB:CD:EF:01:23:45"))->data()), 6)),
            "AB CD EF 01 23 45");
  for (const Value& bad : {Value("ab:cd:ef:01:23:45"), Value("AB-CD-EF-01-23-45"), Value("AB:CD:EF:01:23:45 "),
                           Value("AB:CD:EF:01:23:4"), Value("ABC:D:EF:01:23:45"), I(5), Value()})
    EXPECT_FALSE(mac_to_bytes(bad).has_value());
  EXPECT_EQ(mac_from_bytes(unhex("0A 0B 0C 0D 0E 0F")), "0A:0B:0C:0D:0E:0F");
}

TEST(AdvStreamPacking, IdentityPacksOnlyWhenExact) {
  const Value mac("AB:CD:EF:01:23:45");
  const Value macs(Value::List{mac});
  EXPECT_EQ(hex(pack_ident({mac, macs, Value("XQ@ABCDEF012345")})), "01 AB CD EF 01 23 45");
  EXPECT_EQ(hex(pack_ident({mac, macs, Value("XQ_ABCDEF012345")})), "02 AB CD EF 01 23 45");
  const std::vector<Ident> generic = {
      {Value("ab:cd:ef:01:23:45"), Value(Value::List{Value("ab:cd:ef:01:23:45")}), Value("XQ@abcdef012345")},
      {mac, Value(Value::List{mac, Value("11:22:33:44:55:66")}), Value("XQ@ABCDEF012345")},
      {mac, Value(Value::List{}), Value("XQ@ABCDEF012345")},
      {mac, macs, Value()},
      {Value("11:22:33:44:55:66"), Value(Value::List{Value("11:22:33:44:55:66")}), Value("XQ@ABCDEF012345")},
  };
  for (const auto& id : generic) {
    const std::string block = pack_ident(id);
    ASSERT_EQ(block[0], 0);
    std::string frame_row = std::string(1, ROW_IDENT) + block;
    Reader r(frame_row);
    const Row row = parse_row(r);
    EXPECT_EQ(*row.ident, id);
  }
}

Value xq_payload(const char* fw, long long panic = 3, Value flag = Value::boolean(true)) {
  Value v = J(R"({"fw_version":"1.2.3","hw_version":513,
    "status_bits":{"moving":true,"steps":false,"double_tap":true,"tilt":false,"has_credentials":true,"panic":3},
    "power_time":{"low_power":false,"log_on_cancel":true,"crash_active":false,"rtc_hour":31,"rtc_minute":63},
    "crash_code":65535})");
  v.set("fw_version", Value(fw));
  Value sb = *v.find("status_bits");
  sb.set("panic", I(panic));
  sb.set("moving", flag);
  v.set("status_bits", sb);
  return v;
}

TEST(AdvStreamPacking, BadgeStatusPacksOrTravelsGeneric) {
  for (const char* fw : {"0.0.65535", "255.255.0", "1.2.3"}) {
    const Value v = xq_payload(fw);
    const auto packed = pack_xq(v);
    ASSERT_TRUE(packed) << fw;
    const Value back = unpack_xq(std::string_view(reinterpret_cast<const char*>(packed->data()), 11));
    EXPECT_EQ(ident_key(back), ident_key(v)) << fw;
  }
  for (const char* fw : {"0.0.65536", "256.0.0", "1.2", "1.2.3.4", "1.02.3", "01.2.3", "+1.2.3", "1.2.-3", ""})
    EXPECT_FALSE(pack_xq(xq_payload(fw))) << fw;
  EXPECT_TRUE(pack_xq(xq_payload("1.2.3", 7)));
  EXPECT_FALSE(pack_xq(xq_payload("1.2.3", 8)));
  EXPECT_FALSE(pack_xq(xq_payload("1.2.3", 3, I(1))));
  Value extra_key = xq_payload("1.2.3");
  extra_key.set("more", I(1));
  EXPECT_FALSE(pack_xq(extra_key));
  // Bits 3 and 4 of the power word are ignored when read and written as 0.
  const auto packed = *pack_xq(xq_payload("1.2.3"));
  std::string raw(reinterpret_cast<const char*>(packed.data()), 11);
  raw[7] = static_cast<char>(raw[7] | 0x18);
  const auto repacked = *pack_xq(unpack_xq(raw));
  EXPECT_EQ(repacked, packed);
}

// ---------------------------------------------------------------- frames

TEST(AdvStreamFrame, WorkedKeyframeAndDelta) {
  const std::string key = unhex("11 07 00 00 E8 07 88 27 E9 07 90 4E 02 42 31 01 F6 01 12 01 AA BB CC DD EE FF F4 03 C4");
  ASSERT_EQ(key.size(), 29u);
  const Frame f = parse_frame(key);
  EXPECT_EQ(f.type, FRAME_KEY);
  EXPECT_EQ(f.sid, 7);
  EXPECT_EQ(f.seq, 0u);
  EXPECT_EQ(f.t_ms, 1000u);
  EXPECT_EQ(f.kf_ms, 5000u);
  EXPECT_EQ(f.interval_ms, 1000u);
  EXPECT_EQ(f.window_ms, 10000u);
  EXPECT_EQ(f.conn_mode, DELTA_CONN_FULL);
  EXPECT_TRUE(f.connections.is_null());
  ASSERT_EQ(f.rows.size(), 1u);
  EXPECT_FALSE(f.rows[0].first);
  const Row& row = f.rows[0].second;
  EXPECT_EQ(row.flags, 0x12);
  EXPECT_EQ(row.ident->at(2), Value("XQ@AABBCCDDEEFF"));
  EXPECT_EQ(row.last, std::make_pair(std::int64_t{250}, -60));
  EXPECT_EQ(peek_header(key), std::make_tuple(1, 1, 7ull, 0ull, 1000ull));

  const std::string delta = unhex("12 07 00 01 D0 0F 04 01 03 01 05 10 27 BA");
  const Frame d = parse_frame(delta);
  EXPECT_EQ(d.conn_mode, 0);
  EXPECT_FALSE(d.patch);
  EXPECT_EQ(d.removals, std::vector<std::uint64_t>{3});
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0].first, 5u);
  EXPECT_EQ(d.rows[0].second.last, std::make_pair(std::int64_t{-20}, -70));

  const Frame p = parse_frame(unhex("12 07 00 02 D0 0F 02 05 05 04 00"));
  ASSERT_TRUE(p.patch);
  ASSERT_EQ(p.patch->size(), 2u);
  EXPECT_EQ((*p.patch)[0].value, -3);
  EXPECT_EQ((*p.patch)[1].section, "secondary");
  EXPECT_EQ((*p.patch)[1].value, 2);
}

TEST(AdvStreamFrame, RefusesWithTheRightMessage) {
  const std::string head = "12 07 00 01 D0 0F";
  struct Case {
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "frame is truncated"},
      {"21", "format version 2 (this decoder reads 1)"},
      {"13 07 00 00 00", "frame type 3"},
      {"13 07", "frame is truncated"},
      {head + " 03 00", "a delta carries the connections whole or patched, not both"},
      {head + " 0B 00", "a reserved delta flag is set"},
      {head + " 02 10 00", "a reserved connection-patch bit is set"},
      {head + " 04 05 01", "more removals than the frame can hold"},
      {head + " 00 01 00 40", "a reserved row flag is set"},
      {head + " 00 01 00 02 03", "unknown identity kind 3"},
      {head + " 00 01 00 04 03", "unknown payload kind 3"},
      {head + " 00 01 00 02 00 03 A1 01 01", "a generic identity is [device_identifier, mac_addresses, name]"},
      {head + " 00 01 00 02 00 03 82 01 02", "a generic identity is [device_identifier, mac_addresses, name]"},
      {head + " 00 01 00 01 03 00 01 00 01 00", "more samples than the frame can hold"},
      {head + " 00 01 00 20 02 81 01", "a row's extra block must be a map"},
      {head + " 00 01 00 02 01 AA BB", "frame is truncated"},
      {head + " 00 01 00 04 01 00 00", "frame is truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { parse_frame(unhex(c.in)); }), c.want) << c.in;
  }
  EXPECT_THROW(parse_frame(unhex("21")), AdvStreamUnsupported);
  EXPECT_EQ(peek_header(unhex("21")), std::make_tuple(2, 1, 0ull, 0ull, 0ull));
  EXPECT_EQ(error_of([] { peek_header(""); }), "frame is truncated");
  EXPECT_EQ(std::get<1>(peek_header(unhex("13 07 00 00 00"))), 3);

  // Row counts: 4097 refused even with the bytes; 4096 accepted.
  std::string big = unhex(head + " 00") + uvarint(4097) + std::string(2 * 4097, '\0');
  EXPECT_EQ(error_of([&] { parse_frame(big); }), "more rows than the frame can hold");
  std::string ok = unhex(head + " 00") + uvarint(4096);
  for (int i = 0; i < 4096; ++i) ok += std::string(1, '\0') + std::string(1, '\0');
  EXPECT_EQ(parse_frame(ok).rows.size(), 4096u);
  // Trailing bytes are not looked at.
  EXPECT_EQ(parse_frame(unhex(head + " 00 00 FF FF")).rows.size(), 0u);
  const Frame empty_patch = parse_frame(unhex(head + " 02 00 00"));
  EXPECT_EQ(empty_patch.conn_mode, DELTA_CONN_PATCH);
  EXPECT_TRUE(empty_patch.patch && empty_patch.patch->empty());
}

// ---------------------------------------------------------------- stream state

Frame keyframe(std::vector<Row> rows, Value connections = Value(), std::uint64_t t_ms = 1000) {
  Frame f;
  f.type = FRAME_KEY;
  f.t_ms = t_ms;
  f.conn_mode = DELTA_CONN_FULL;
  f.connections = std::move(connections);
  for (auto& r : rows) f.rows.emplace_back(std::nullopt, std::move(r));
  return f;
}

Frame delta(std::vector<std::pair<std::uint64_t, Row>> rows, std::vector<std::uint64_t> removals = {},
            std::uint64_t seq = 1, std::uint64_t t_ms = 2000) {
  Frame f;
  f.type = FRAME_DELTA;
  f.seq = seq;
  f.t_ms = t_ms;
  f.removals = std::move(removals);
  for (auto& [i, r] : rows) f.rows.emplace_back(i, std::move(r));
  return f;
}

Row ident_row(const char* id) {
  Row r;
  r.ident = Ident{Value(id), Value(Value::List{}), Value("n")};
  return r;
}

std::vector<std::string> present_ids(const StreamState& st) {
  std::vector<std::string> out;
  const Value summary = st.summary();
  for (const auto& d : summary.find("devices")->as_list()) out.push_back(d.find("device_identifier")->as_text());
  return out;
}

TEST(AdvStreamState, FailedFramesChangeNothing) {
  StreamState st;
  EXPECT_EQ(error_of([&] { st.apply(delta({})); }), "a delta needs the keyframe before it");
  EXPECT_FALSE(st.synced);
  EXPECT_FALSE(st.seq);
  st.apply(keyframe({ident_row("a"), ident_row("b"), ident_row("c"), ident_row("d"), ident_row("e")}, J(R"({"primary":{"rssi":1}})")));
  const Value before = st.summary();
  const std::vector<std::pair<std::string, Frame>> bad = {
      {"a keyframe row must carry its identity", keyframe({ident_row("x"), ident_row("y"), Row{}})},
      {"a removal names a device that was never sent", delta({}, {5})},
      {"a row skips a device index", delta({{7, ident_row("z")}})},
      {"a new device must carry its identity", delta({{5, Row{}}})},
      {"a connection patch names a slot that is not there", [] {
         Frame f = delta({{0, ident_row("a2")}}, {1});
         f.conn_mode = DELTA_CONN_PATCH;
         f.patch = std::vector<PatchEntry>{{"secondary", "rssi", 2}};
         return f;
       }()},
  };
  for (const auto& [msg, f] : bad) {
    EXPECT_EQ(error_of([&, &f = f] { st.apply(f); }), msg);
    EXPECT_EQ(st.summary(), before) << msg;
    EXPECT_EQ(*st.seq, 0u);
  }
}

TEST(AdvStreamState, RemovalsReturnsAndOrder) {
  StreamState st;
  st.apply(keyframe({ident_row("a"), ident_row("b"), ident_row("c"), ident_row("d"), ident_row("e")}));
  st.apply(delta({}, {4}));
  EXPECT_EQ(present_ids(st), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(st.table[4]->present);
  // Removed and re-added in one frame: moves to the end, window reset first.
  Row stats;
  stats.stats = Stats{2, -80, -75, -155};
  st.apply(delta({{1, stats}}, {}, 2));
  Row back;
  back.samples = std::vector<std::pair<std::int64_t, int>>{{0, -60}};
  st.apply(delta({{1, back}}, {1}, 3));
  EXPECT_EQ(present_ids(st), (std::vector<std::string>{"a", "c", "d", "b"}));
  EXPECT_EQ(st.table[1]->count, 1);
  // A returning device without identity keeps the one it had.
  st.apply(delta({{4, Row{}}}, {}, 4));
  EXPECT_EQ(present_ids(st).back(), "e");
  // Rows for 5 then 6 open two devices.
  st.apply(delta({{5, ident_row("f")}, {6, ident_row("g")}}, {}, 5));
  EXPECT_EQ(st.table.size(), 7u);
}

TEST(AdvStreamState, WindowsLastSightingsAndSamples) {
  StreamState st;
  Row r = ident_row("a");
  r.stats = Stats{2, -80, -75, -155};
  st.apply(keyframe({r}));
  Row add;
  add.samples = std::vector<std::pair<std::int64_t, int>>{{100, -60}, {50, -70}, {-20, -50}};
  Row second;
  second.samples = std::vector<std::pair<std::int64_t, int>>{{0, -55}};
  Frame d = delta({{0, add}, {0, second}}, {}, 1, 1000);
  st.apply(d);
  const Value row = st.device_row(0);
  EXPECT_EQ(*row.find("count"), I(6));
  EXPECT_EQ(*row.find("rssi_min"), I(-80));
  EXPECT_EQ(*row.find("rssi_max"), I(-50));
  EXPECT_EQ(row.find("rssi_mean")->as_float(), -390.0 / 6);
  EXPECT_EQ(ident_key(*row.find("samples")), "[[1.1,-60],[1.15,-70],[1.13,-50],[1.0,-55]]");
  EXPECT_EQ(*row.find("last_ts"), Value(1.0));
  // Count 0 in stats leaves min, max and mean absent whatever bytes came.
  Row zero;
  zero.stats = Stats{0, -5, 7, 0};
  zero.last = std::make_pair(std::int64_t{250}, -61);
  st.apply(delta({{0, zero}}, {}, 2, 10000));
  const Value z = st.device_row(0);
  EXPECT_TRUE(z.find("rssi_min")->is_null());
  EXPECT_TRUE(z.find("rssi_mean")->is_null());
  EXPECT_EQ(*z.find("last_ts"), Value(9.75));
  // A frame without a row for the device empties its samples.
  st.apply(delta({{1, ident_row("b")}}, {}, 3));
  EXPECT_TRUE(st.device_row(0).find("samples")->as_list().empty());
  EXPECT_FALSE(st.device_row(0).find("xq_payload"));
}

TEST(AdvStreamState, ConnectionsPatchCopiesAndIntervals) {
  StreamState st;
  st.apply(keyframe({}));
  Frame patch = delta({}, {}, 1);
  patch.conn_mode = DELTA_CONN_PATCH;
  patch.patch = std::vector<PatchEntry>{{"primary", "rssi", -3}};
  EXPECT_EQ(error_of([&] { st.apply(patch); }), "a connection patch needs a connections map to patch");
  st.apply(keyframe({}, J(R"({"primary":{"rssi":-1,"x":1},"secondary":5})")));
  const Value before = st.summary();
  st.apply(patch);
  EXPECT_EQ(ident_key(*before.find("connections")), R"({"primary":{"rssi":-1,"x":1},"secondary":5})");
  EXPECT_EQ(ident_key(st.connections), R"({"primary":{"rssi":-3,"x":1},"secondary":5})");

  StreamState k;
  EXPECT_FALSE(k.interval_seconds());
  EXPECT_EQ(k.keyframe_interval_seconds(), 1.0);
  k.kf_ms = 5000;
  EXPECT_EQ(k.keyframe_interval_seconds(), 5.0);
  k.kf_ms = 600000;
  EXPECT_EQ(k.keyframe_interval_seconds(), 300.0);
  k.kf_ms = 0;
  k.interval_ms = 2500;
  EXPECT_EQ(k.keyframe_interval_seconds(), 2.5);
  k.interval_ms = 0;
  EXPECT_EQ(*k.interval_seconds(), 0.0);
}

TEST(AdvStreamState, TableIsBoundedAt4096) {
  StreamState st;
  std::vector<Row> rows;
  for (int i = 0; i < 4096; ++i) rows.push_back(ident_row("d"));
  st.apply(keyframe(rows));
  EXPECT_EQ(error_of([&] { st.apply(delta({{4096, Row{}}})); }), "a new device must carry its identity");
  EXPECT_EQ(error_of([&] { st.apply(delta({{4096, ident_row("x")}})); }), "too many devices in one stream");
}

// ---------------------------------------------------------------- row encoder

TEST(AdvStreamRows, WorkedDeltaRow) {
  Device dev;
  dev.present = true;
  dev.ident = input_ident(Json::parse(R"({})"));
  dev.ident[1] = Value();
  const Json row = Json::parse(R"({"samples": [[9.0, -50], [9.5, -52]], "last_ts": 9.5, "rssi_last": -52,
    "count": 2, "rssi_min": -52, "rssi_max": -50, "rssi_mean": -51.0})");
  EXPECT_EQ(hex(*row_bytes(row, &dev, 10000, false, false)), "01 02 CF 0F CE E8 07 CC");
}

TEST(AdvStreamRows, InputReaders) {
  struct WindowCase {
    const char* row;
    const char* want;  // "count,min,max,sum" or "none"
  };
  const WindowCase windows[] = {
      {R"({"count":0})", "0,-,-,0"},
      {R"({"count":2,"rssi_min":-70,"rssi_max":-65,"rssi_mean":-67.5})", "2,-70,-65,-135"},
      {R"({"count":5,"rssi_min":-70,"rssi_max":-65,"rssi_mean":-67.4})", "5,-70,-65,-337"},
      {R"({"count":3,"rssi_min":-70,"rssi_max":-65,"rssi_mean":-67.33})", "none"},
      {R"({"count":2,"rssi_min":-70,"rssi_max":-65,"rssi_mean":-67.45})", "none"},
      {R"({"count":0,"rssi_min":-70})", "none"},
      {R"({"count":true})", "none"},
      {R"({"count":-1})", "none"},
      {R"({"count":2,"rssi_min":-70,"rssi_max":200,"rssi_mean":-67.5})", "none"},
      {R"({"count":2,"rssi_min":-70.0,"rssi_max":-65,"rssi_mean":-67.5})", "none"},
      {R"({})", "none"},
  };
  for (const auto& c : windows) {
    const auto w = input_window(Json::parse(c.row));
    std::string got = "none";
    if (w) {
      auto o = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); };
      got = std::to_string(static_cast<long long>(w->count)) + "," + o(w->rmin) + "," + o(w->rmax) + "," +
            std::to_string(static_cast<long long>(w->rsum));
    }
    EXPECT_EQ(got, c.want) << c.row;
  }
  const char* bad_samples[] = {R"([[1.0, 200]])", R"([[1.0, true]])", R"([[1.0, -5, 3]])", R"("x")", R"({"a":1})"};
  for (const char* s : bad_samples) {
    const Json row = Json::parse(std::string(R"({"samples":)") + s + "}");
    const auto [list, raw] = input_samples(row);
    EXPECT_FALSE(list) << s;
    EXPECT_EQ(*raw, row["samples"]);
  }
  const auto [rounded, none] = input_samples(Json::parse(R"({"samples":[[0.0015,-1],[0.0025,-2],[2.5,-3]]})"));
  ASSERT_TRUE(rounded);
  EXPECT_EQ((*rounded)[0].first, 2);
  EXPECT_EQ((*rounded)[1].first, 2);
  EXPECT_EQ((*rounded)[2].first, 2500);
}

TEST(AdvStreamRows, UnfitGroupsTravelInExtra) {
  const Json row = Json::parse(R"({"device_identifier":"x","count":3,"rssi_min":-70,"rssi_max":-60,
    "rssi_mean":-67.33,"samples":"junk","rssi_last":-50,"samples_dropped":4})");
  const auto block = row_bytes(row, nullptr, 0, true, false);
  std::string frame_row = *block;
  Reader r(frame_row);
  const Row parsed = parse_row(r);
  ASSERT_TRUE(parsed.extra);
  EXPECT_EQ(ident_key(Value(*parsed.extra)),
            R"({"count":3,"last_ts":null,"rssi_last":-50,"rssi_max":-60,"rssi_mean":-67.33,"rssi_min":-70,"samples":"junk","samples_dropped":4})");
  EXPECT_FALSE(parsed.stats);
  EXPECT_FALSE(parsed.samples);
  // The empty window in a keyframe is the four bytes 00 00 00 00.
  const auto empty = row_bytes(Json::parse(R"({"device_identifier":"x","count":0})"), nullptr, 0, true, false);
  EXPECT_NE(empty->find(std::string("\0\0\0\0", 4)), std::string::npos);
}

// ---------------------------------------------------------------- encoder and reassembler

Json summary_at(double ts, Json devices, Json connections = nullptr) {
  Json s = {{"timestamp", ts}, {"bridge_device_id", "B1"}, {"interval_seconds", 1.0}, {"window_seconds", 10.0},
            {"devices", std::move(devices)}};
  if (!connections.is_null()) s["connections"] = std::move(connections);
  return s;
}

Json dev_row(const std::string& id, int rssi, double ts, bool with_samples = true) {
  Json row = {{"device_identifier", id}, {"mac_addresses", Json::array({id})}, {"name", "XQ@" + id},
              {"count", 1}, {"rssi_min", rssi}, {"rssi_max", rssi}, {"rssi_mean", static_cast<double>(rssi)},
              {"rssi_last", rssi}, {"last_ts", ts}};
  if (with_samples) row["samples"] = Json::array({Json::array({ts, rssi})});
  return row;
}

TEST(AdvStreamEncoder, KeyframesDeltasAndSilence) {
  AdvStreamEncoder enc(Value(5.0), 70000);
  EXPECT_EQ(enc.sid(), 4464);
  // Rows without samples: a summary that repeats them brings nothing new.
  const Json devs = Json::array({dev_row("a", -50, 100.0, false), dev_row("b", -60, 100.0, false)});
  const auto first = enc.encode(summary_at(100.0, devs));
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(first->substr(0, 4)), "11 70 11 00");
  // The same summary a second later: nothing to send, nothing counted.
  const auto bytes_before = enc.bytes_out();
  EXPECT_FALSE(enc.encode(summary_at(101.0, devs)));
  EXPECT_EQ(enc.seq(), 1u);
  EXPECT_EQ(enc.bytes_out(), bytes_before);
  // Device b leaves: a delta with its removal.
  const auto leave = enc.encode(summary_at(102.0, Json::array({devs[0]})));
  ASSERT_TRUE(leave);
  const Frame lf = parse_frame(*leave);
  EXPECT_EQ(lf.type, FRAME_DELTA);
  EXPECT_EQ(lf.removals, std::vector<std::uint64_t>{1});
  // It comes back as the last row: same index, still a delta.
  const auto back = enc.encode(summary_at(103.0, devs));
  const Frame bf = parse_frame(*back);
  EXPECT_EQ(bf.type, FRAME_DELTA);
  EXPECT_EQ(bf.rows.at(0).first, 1u);
  // Swapped order needs a keyframe; so does 5 s after the last keyframe.
  EXPECT_EQ(parse_frame(*enc.encode(summary_at(104.0, Json::array({devs[1], devs[0]})))).type, FRAME_KEY);
  EXPECT_EQ(parse_frame(*enc.encode(summary_at(109.0, Json::array({devs[1], devs[0]})))).type, FRAME_KEY);
  // Going back in time, or force_keyframe, also gives a keyframe.
  EXPECT_EQ(parse_frame(*enc.encode(summary_at(108.0, Json::array({devs[1]})))).type, FRAME_KEY);
  enc.force_keyframe();
  EXPECT_EQ(parse_frame(*enc.encode(summary_at(108.5, Json::array({devs[1]})))).type, FRAME_KEY);
  EXPECT_EQ(enc.frames_key(), 5u);
  EXPECT_EQ(enc.frames_delta(), 2u);
  // Two rows with one identity: keyframe each time.
  EXPECT_EQ(parse_frame(*enc.encode(summary_at(109.0, Json::array({devs[0], devs[0]})))).type, FRAME_KEY);
  EXPECT_EQ(parse_frame(*enc.encode(summary_at(109.5, Json::array({devs[0], dev_row("a", -40, 109.5)})))).type,
            FRAME_KEY);
}

TEST(AdvStreamEncoder, KeyframeIntervalForms) {
  struct Case {
    Value interval;
    std::uint64_t kf_ms;
  };
  const Case cases[] = {{Value(0.0), 0},  {Value(-1.0), 0},       {Value(std::nan("")), 0}, {Value("abc"), 5000},
                        {Value(" 2.5 "), 2500}, {Value(), 5000}, {I(7), 7000},          {Value(0.0025), 2}};
  for (const auto& c : cases) {
    AdvStreamEncoder enc(c.interval, 1);
    EXPECT_EQ(enc.kf_ms(), c.kf_ms) << ident_key(c.interval);
  }
  AdvStreamEncoder inf(Value(std::numeric_limits<double>::infinity()), 1);
  EXPECT_THROW(inf.encode(summary_at(1.0, Json::array())), AdvStreamError);
  EXPECT_EQ(inf.seq(), 0u);
}

TEST(AdvStreamEncoder, ConnectionPatchesAndFullConnections) {
  AdvStreamEncoder enc(Value(60.0), 1);
  const Json conns = Json::parse(R"({"proto_version":2,"primary":{"rssi":-40,"connected_for_ms":10},
                                     "secondary":{"rssi":-50,"connected_for_ms":20}})");
  ASSERT_TRUE(enc.encode(summary_at(1.0, Json::array(), conns)));
  Json c2 = conns;
  c2["primary"]["rssi"] = -41;
  c2["secondary"]["connected_for_ms"] = 25;
  const Frame p = parse_frame(*enc.encode(summary_at(2.0, Json::array(), c2)));
  EXPECT_EQ(p.conn_mode, DELTA_CONN_PATCH);
  ASSERT_EQ(p.patch->size(), 2u);
  EXPECT_EQ((*p.patch)[1].key, "connected_for_ms");
  struct Case {
    Json value;
    int mode;
  };
  const Case cases[] = {{Json(4611686018427387904LL), DELTA_CONN_PATCH},
                        {Json(4611686018427387905LL), DELTA_CONN_FULL},
                        {Json(-40.5), DELTA_CONN_FULL}};
  double t = 3.0;
  for (const auto& c : cases) {
    Json c3 = c2;
    c3["primary"]["rssi"] = c.value;
    const Frame f = parse_frame(*enc.encode(summary_at(t, Json::array(), c3)));
    EXPECT_EQ(f.conn_mode, c.mode) << c.value;
    EXPECT_EQ(enc.state().connections.to_json(), c3);
    t += 1.0;
    enc.encode(summary_at(t, Json::array(), c2));
    t += 1.0;
  }
}

TEST(AdvStreamEncoder, FailuresLeaveTheEncoderUnchanged) {
  AdvStreamEncoder enc(Value(5.0), 1);
  ASSERT_TRUE(enc.encode(summary_at(1.0, Json::array({dev_row("a", -50, 1.0)}))));
  const std::uint64_t bytes = enc.bytes_out();
  Json too_many = Json::array();
  for (int i = 0; i < 4097; ++i) too_many.push_back(Json{{"device_identifier", i}});
  Json deep = 0;
  for (int i = 0; i < 33; ++i) deep = Json::array({deep});
  Json hostile_mean = dev_row("a", -50, 2.0);
  hostile_mean["count"] = 18446744073709551615ULL;
  hostile_mean["rssi_mean"] = -1e300;
  const std::vector<std::pair<Json, std::string>> cases = {
      {summary_at(2.0, too_many), "more rows than the frame can hold"},
      {summary_at(2.0, Json::array(), Json{{"x", deep}}), "value is nested too deeply"},
      {summary_at(1e300, Json::array()), "a time is out of range"},
      {summary_at(2.0, Json::array({hostile_mean})), "an RSSI sum is out of range"},
      {summary_at(2.0, Json::array({Json{{"device_identifier", "z"}, {"samples", Json::array({Json::array({1e300, -5})})}}})),
       "a time is out of range"},
  };
  for (const auto& [s, msg] : cases) {
    EXPECT_EQ(error_of([&, &s = s] { enc.encode(s); }), msg);
    EXPECT_EQ(enc.seq(), 1u);
    EXPECT_EQ(enc.bytes_out(), bytes);
  }
  const auto next = enc.encode(summary_at(2.0, Json::array({dev_row("a", -55, 2.0)})));
  EXPECT_EQ(std::get<3>(peek_header(*next)), 1u);
  // Missing, true or NaN time stamps take the wall clock; a negative one gives 0.
  AdvStreamEncoder walled(Value(5.0), 1, false, {}, [] { return 12.5; });
  Json no_ts = summary_at(0, Json::array());
  no_ts["timestamp"] = true;
  EXPECT_EQ(std::get<4>(peek_header(*walled.encode(no_ts))), 12500u);
  no_ts["timestamp"] = -5.0;
  walled.force_keyframe();
  EXPECT_EQ(std::get<4>(peek_header(*walled.encode(no_ts))), 0u);
}

// Feeds a run of summaries through an encoder and a reassembler and checks
// that every applied message rebuilds the input rows.
TEST(AdvStreamRoundTrip, ReassemblerRebuildsEverySummary) {
  AdvStreamEncoder enc(Value(5.0), 9, true);
  AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  Json badge = Json::parse(R"({"fw_version":"1.2.3","hw_version":1,
    "status_bits":{"moving":true,"steps":false,"double_tap":false,"tilt":false,"has_credentials":true,"panic":0},
    "power_time":{"low_power":false,"log_on_cancel":false,"crash_active":false,"rtc_hour":1,"rtc_minute":2},
    "crash_code":0})");
  for (int step = 0; step < 40; ++step) {
    const double ts = 1000.0 + step * 1.0;
    Json devs = Json::array();
    for (int d = 0; d < 12; ++d) {
      if (d >= 8 && step % 5 == 0) continue;  // the last four leave and come back in order
      if (d == 3 && step >= 10 && step < 30) continue;  // one leaves from the middle
      char mac[18];
      std::snprintf(mac, sizeof mac, "AA:BB:CC:DD:EE:%02X", d);
      Json row = dev_row(mac, -40 - (step * d) % 50, ts);
      if (d % 3 == 0) row["xq_payload"] = badge;
      if (d % 4 == 0) row["samples_dropped"] = step;
      if (d == 5) row["rssi_mean"] = -50.123;  // does not fit: travels as extra
      devs.push_back(row);
    }
    Json conns = {{"primary", {{"rssi", -step}, {"connected", true}}}, {"secondary", {{"rssi", 0}}}};
    const Json s = summary_at(ts, devs, conns);
    const auto frame = enc.encode(s);
    if (!frame) continue;
    const auto msg = re.feed("m1", *frame, ts);
    ASSERT_TRUE(msg) << step;
    const Value summary = *msg->find("summary");
    const auto& rows = summary.find("devices")->as_list();
    ASSERT_EQ(rows.size(), devs.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const auto& [k, v] : devs[i].items()) {
        const Value* got = rows[i].find(k);
        ASSERT_TRUE(got) << k;
        EXPECT_EQ(ident_key(*got), ident_key(Value::from_json(v))) << "step " << step << " key " << k;
      }
    }
    EXPECT_EQ(summary.find("connections")->to_json(), conns);
  }
  EXPECT_GT(enc.frames_delta(), 0u);
  const auto st = re.stats();
  EXPECT_EQ(st.malformed + st.out_of_sync + st.duplicates, 0u);
}

TEST(AdvStreamReassembler, SequenceGapsDuplicatesAndRoom) {
  AdvStreamEncoder enc(Value(5.0), 3);
  std::vector<std::string> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(*enc.encode(summary_at(100.0 + i, Json::array({dev_row("a", -50 - i, 100.0 + i)}))));
  AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  EXPECT_FALSE(re.feed("m", frames[1], 0));  // delta without a stream
  EXPECT_EQ(re.stream_count(), 0u);
  EXPECT_EQ(*re.feed("m", frames[0], 0)->find("adv_stream")->find("frame"), Value("key"));
  EXPECT_FALSE(re.feed("m", frames[0], 0));  // duplicate
  EXPECT_FALSE(re.feed("m", frames[2], 0));  // gap
  EXPECT_FALSE(re.feed("m", frames[3], 0));  // still unsynchronised
  EXPECT_FALSE(re.feed("m", "\x21", 0));
  EXPECT_FALSE(re.feed("m", "\x11\x01", 0));
  const auto s = re.stats();
  EXPECT_EQ(s.frames, 7u);
  EXPECT_EQ(s.applied, 1u);
  EXPECT_EQ(s.duplicates, 1u);
  EXPECT_EQ(s.out_of_sync, 3u);
  EXPECT_EQ(s.unsupported, 1u);
  EXPECT_EQ(s.malformed, 1u);

  AdvStreamReassembler room(std::nullopt, [] { return 0.0; });
  for (int sid = 0; sid < 16; ++sid) {
    AdvStreamEncoder e(Value(5.0), sid);
    ASSERT_TRUE(room.feed("m", *e.encode(summary_at(1.0, Json::array())), 0));
  }
  AdvStreamEncoder extra(Value(5.0), 99);
  const std::string k = *extra.encode(summary_at(1.0, Json::array()));
  EXPECT_FALSE(room.feed("m", k, 0));
  EXPECT_TRUE(room.feed("other", k, 0));
  // Once the others are dead (12 s with 5 s keyframes) there is room again.
  EXPECT_TRUE(room.is_live("m", std::nullopt, 12.0));
  EXPECT_FALSE(room.is_live("m", std::nullopt, 12.001));
  EXPECT_TRUE(room.feed("m", k, 13.0));
}

TEST(AdvStreamReassembler, RepeatsUntilTheStreamDies) {
  AdvStreamEncoder enc(Value(5.0), 3);
  AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  Json s = summary_at(50.0, Json::array());
  s["bridge_device_id"] = 7;
  ASSERT_TRUE(re.feed("m", *enc.encode(s), 100.0));
  EXPECT_TRUE(re.is_live("m", Json(7), 100.0));
  EXPECT_FALSE(re.is_live("m", Json("8"), 100.0));
  EXPECT_TRUE(re.tick(101.4).empty());
  const auto reps = re.tick(120.0);
  ASSERT_EQ(reps.size(), 11u);
  for (std::size_t i = 0; i < reps.size(); ++i) {
    EXPECT_DOUBLE_EQ(reps[i].find("adv_stream")->find("at")->as_float(), 101.0 + i);
    EXPECT_DOUBLE_EQ(reps[i].find("timestamp")->as_float(), 51.0 + i);
  }
  EXPECT_EQ(re.stats().repeats, 11u);
  EXPECT_EQ(re.stream_count(), 0u);
}

}  // namespace
}  // namespace talvenor::bridge::adv_stream_codec
