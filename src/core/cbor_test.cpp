/*
 * Checks the CBOR value type, encoder and decoder in two ways: against tables of fixed bytes, and
 * against Python's cbor2 as an independent second implementation. The table tests turn hex into
 * wire bytes with unhex, then compare re-encoded bytes, diagnostic text, or the message, offset
 * and kind of a DecodeError. The oracle tests pass random values in both directions through a
 * Python child process and compare its output line by line. They depend on diagnostic() and the
 * Python diag function writing the same text, and on generators that leave out values where the
 * two libraries legitimately differ.
 */
#include "core/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/process.h"

namespace talvenor::core::cbor {
namespace {

// Throws on bad hex instead of returning an empty string, so a typo in a table cannot pass for a
// CBOR error. The tests that expect failures catch only DecodeError, and this exception goes past
// them.
std::string unhex(std::string_view h) {
  auto b = hex_decode(h);
  if (!b) throw std::invalid_argument("bad hex in test: " + std::string(h));
  return *b;
}

// Called with 25 to cross the limit of 23 above which a length no longer fits in the head byte:
// the array starts 98 19, and its last two elements become 1818 and 1819.
Value array_1_to(int n) {
  Array a;
  for (int i = 1; i <= n; ++i) a.emplace_back(i);
  return Value(std::move(a));
}

struct Vector {
  Value value;
  // Lower case without separators, because it is compared as text with the output of hex_encode.
  const char* hex;
};

// The examples of RFC 8949 Appendix A that have one shortest encoding.
std::vector<Vector> rfc_vectors() {
  // Keys are added in canonical order here and in ints, because the test expects plain and
  // canonical encoding to give the same bytes.
  Map ab;
  ab.emplace_back("a", 1);
  ab.emplace_back("b", Value(Array{2, 3}));
  Map ints;
  ints.emplace_back(1, 2);
  ints.emplace_back(3, 4);
  // A negative integer carries the argument -1 - n, so -1000 is written as 39 followed by 999
  // (03e7), and negative_int(18446744073709551615) stands for -2^64, which no int64_t can hold.
  return {
      {0, "00"},
      {1, "01"},
      {10, "0a"},
      {23, "17"},
      {24, "1818"},
      {25, "1819"},
      {100, "1864"},
      {1000, "1903e8"},
      {1000000, "1a000f4240"},
      {1000000000000LL, "1b000000e8d4a51000"},
      {Value::unsigned_int(18446744073709551615ULL), "1bffffffffffffffff"},
      {Value::negative_int(18446744073709551615ULL), "3bffffffffffffffff"},
      {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
      {-1, "20"},
      {-10, "29"},
      {-100, "3863"},
      {-1000, "3903e7"},
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.1, "fb3ff199999999999a"},
      {1.5, "f93e00"},
      {65504.0, "f97bff"},
      {100000.0, "fa47c35000"},
      {3.4028234663852886e+38, "fa7f7fffff"},
      {1.0e+300, "fb7e37e43c8800759c"},
      {5.960464477539063e-8, "f90001"},
      {0.00006103515625, "f90400"},
      {-4.0, "f9c400"},
      {-4.1, "fbc010666666666666"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
      {false, "f4"},
      {true, "f5"},
      {nullptr, "f6"},
      {Value::undefined(), "f7"},
      {Value::simple(16), "f0"},
      {Value::simple(255), "f8ff"},
      {Value::tag(1, 1363896240), "c11a514b67b0"},
      {Value::tag(23, Value::bytes(unhex("01020304"))), "d74401020304"},
      {Value::tag(24, Value::bytes(unhex("6449455446"))), "d818456449455446"},
      {Value::bytes(""), "40"},
      {Value::bytes(unhex("01020304")), "4401020304"},
      {"", "60"},
      {"a", "6161"},
      {"IETF", "6449455446"},
      {"\"\\", "62225c"},
      {"\xc3\xbc", "62c3bc"},
      {"\xe6\xb0\xb4", "63e6b0b4"},
      {"\xf0\x90\x85\x91", "64f0908591"},
      {Value(Array{}), "80"},
      {Value(Array{1, 2, 3}), "83010203"},
      {Value(Array{1, Value(Array{2, 3}), Value(Array{4, 5})}), "8301820203820405"},
      {array_1_to(25), "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
      {Value(Map{}), "a0"},
      {Value(ints), "a201020304"},
      {Value(ab), "a26161016162820203"},
      {Value(Array{"a", Value(Map{{"b", "c"}})}), "826161a161626163"},
  };
}

TEST(Cbor, EncodesAndDecodesTheStandardExamples) {
  for (const auto& [value, hex] : rfc_vectors()) {
    EXPECT_EQ(hex_encode(encode(value)), hex) << diagnostic(value);
    EXPECT_EQ(hex_encode(encode_canonical(value)), hex) << diagnostic(value);
    const Value back = decode(unhex(hex));
    // Works for the NaN row too, because Value equality treats one NaN as equal to another, unlike
    // the comparison of doubles.
    EXPECT_EQ(back, value) << hex << " decoded as " << diagnostic(back);
  }
}

TEST(Cbor, DecodesIndefiniteAndLongFormsToTheSameValues) {
  // In the first row 5f opens a byte string of unknown length, 42 0102 and 43 030405 are its
  // chunks, and ff ends it, which leaves five joined bytes. The chunk borders are gone from the
  // value, so the diagnostic text shows one plain string.
  const struct {
    const char* hex;
    const char* diag;
  } cases[] = {
      {"5f42010243030405ff", "h'0102030405'"},
      {"7f657374726561646d696e67ff", "\"streaming\""},
      {"5fff", "h''"},
      {"9fff", "[]"},
      {"9f018202039f0405ffff", "[1, [2, 3], [4, 5]]"},
      {"9f01820203820405ff", "[1, [2, 3], [4, 5]]"},
      {"83018202039f0405ff", "[1, [2, 3], [4, 5]]"},
      {"bf61610161629f0203ffff", "{\"a\": 1, \"b\": [2, 3]}"},
      {"826161bf61626163ff", "[\"a\", {\"b\": \"c\"}]"},
      {"bf6346756ef563416d7421ff", "{\"Fun\": true, \"Amt\": -2}"},
      // Longer-than-needed heads and floats are read as the values they carry.
      {"1b0000000000000001", "1"},
      {"3a00000000", "-1"},
      {"fa3fc00000", "1.5"},
      {"fb3ff8000000000000", "1.5"},
      {"f97e01", "nan"},
      {"f90400", "6.103515625e-05"},
      {"f903ff", "6.097555160522461e-05"},
      {"f8ff", "simple(255)"},
      {"f820", "simple(32)"},
      {"e0", "simple(0)"},
      {"f3", "simple(19)"},
      {"c0c0c0f6", "0(0(0(null)))"},
      {"c6d0d4d5d7f4", "6(16(20(21(23(false)))))"},
      {"d9d9f780", "55799([])"},
      {"dbffffffffffffffff00", "18446744073709551615(0)"},
      {"3bffffffffffffffff", "-18446744073709551616"},
      {"a1f97e00f6", "{nan: null}"},
      {"62000a", "\"\\u0000\\u000a\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic(decode(unhex(c.hex))), c.diag) << c.hex;
  }
}

TEST(Cbor, ShortestFloatIsExact) {
  // Each value goes to the first width that holds it exactly, never rounded.
  const struct {
    double value;
    const char* hex;
  } cases[] = {
      {65505.0, "fa477fe100"},                     // just above the half range's last step
      {65536.0, "fa47800000"},                     // above the largest half
      {std::ldexp(1.0, -25), "fa33000000"},        // below the smallest half subnormal
      {std::ldexp(3.0, -24), "f90003"},            // half subnormal
      {std::ldexp(1025.0, -24), "f90401"},         // smallest step above the least normal half
      {std::ldexp(1025.0, -25), "fa38002000"},     // half a subnormal step: a single
      {std::ldexp(1.0, -149), "fa00000001"},       // smallest single subnormal
      {std::ldexp(1.0, -150), "fb3690000000000000"},
      {16777217.0, "fb4170000010000000"},          // 2^24 + 1 is no single
      {1.0 / 3.0, "fb3fd5555555555555"},
      {-65504.0, "f9fbff"},
  };
  // Near 2^-14 the step between halves is 2^-24, so 1025 * 2^-24 fits as 0401, while 1025 * 2^-25
  // falls between two steps and needs a single. Likewise 2^-149 is the last power of two a single
  // can hold, and 2^-150 needs a double.
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(encode(Value(c.value))), c.hex) << c.value;
    EXPECT_EQ(decode(unhex(c.hex)), Value(c.value)) << c.hex;
  }
}

TEST(Cbor, CanonicalOrderSortsMajorTypeThenLengthThenBytes) {
  Map m;
  // Each entry's value is its place in the insertion order, so the expected bytes show where an
  // entry moved: key 1 was added eighth and comes out first as 01 07. The leading aa in the
  // expected bytes is the head of a map with ten entries, not the text key.
  m.emplace_back("aa", 0);
  m.emplace_back(Value::bytes("ab"), 1);
  m.emplace_back(1000, 2);
  m.emplace_back("a", 3);
  m.emplace_back(-1, 4);
  m.emplace_back(10, 5);
  m.emplace_back("b", 6);
  m.emplace_back(1, 7);
  m.emplace_back(-25, 8);
  m.emplace_back(Value(Map{{2, 0}, {1, 0}}), 9);
  // 1, 10, 1000 | -1, -25 | h'6162' | "a", "b", "aa" | {1: 0, 2: 0}; the nested key map
  // is sorted too.
  EXPECT_EQ(hex_encode(encode_canonical(Value(m))),
            "aa"
            "0107" "0a05" "1903e802"
            "2004" "381808"
            "42616201"
            "616103" "616206" "62616100"
            "a201000200" "09");
  // Plain encoding keeps the wire order, and decoding keeps it too.
  const std::string plain = encode(Value(m));
  // Ten hex digits are five bytes: the map head aa, the key 62 61 61 and its value 00, so the
  // first entry added is still the first one written.
  EXPECT_EQ(hex_encode(plain).substr(0, 10), "aa62616100");
  EXPECT_EQ(decode(plain), Value(m));
  EXPECT_EQ(diagnostic(decode(plain)).substr(0, 12), "{\"aa\": 0, h'");

  // The arguments are encoded keys, not values. Here both are unsigned integers and the shorter
  // encoding comes first.
  EXPECT_TRUE(canonical_less(unhex("0a"), unhex("1818")));
  // Major type outranks length: three bytes of an unsigned integer still sort before the single
  // byte of -1.
  EXPECT_TRUE(canonical_less(unhex("1903e8"), unhex("20")));
  EXPECT_TRUE(canonical_less(unhex("6161"), unhex("6162")));
  // A key must not be less than itself, since sorting needs a strict order.
  EXPECT_FALSE(canonical_less(unhex("6162"), unhex("6162")));
}

TEST(Cbor, CanonicalOrderAppliesInsideArraysAndTags) {
  // Both maps are built in descending key order. The expected bytes have 6179 (y) before 617a (z)
  // under tag 7 and 2 before 3 in the second map, while the array elements keep their places.
  const Value v(Array{Value::tag(7, Value(Map{{"z", 1}, {"y", 2}})), Value(Map{{3, 0}, {2, 0}})});
  EXPECT_EQ(hex_encode(encode_canonical(v)), "82c7a2617902617a01a202000300");
}

TEST(Cbor, AccessorsReadEveryKindAndIntegerRange) {
  EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).as_int64(), std::numeric_limits<std::int64_t>::min());
  // The argument 2^63 is one more than int64_t's minimum needs, as that minimum has the argument
  // 2^63 - 1. The accessor reports such a value as absent instead of wrapping it.
  EXPECT_EQ(Value::negative_int(1ULL << 63).as_int64(), std::nullopt);  // -2^63 - 1
  EXPECT_EQ(Value::unsigned_int(1ULL << 63).as_int64(), std::nullopt);
  EXPECT_EQ(Value::unsigned_int(1ULL << 63).as_uint64(), 1ULL << 63);
  EXPECT_EQ(Value(-5).as_uint64(), std::nullopt);
  EXPECT_EQ(Value(-5).integer_argument(), 4u);
  EXPECT_EQ(Value(-5).type(), Type::Negative);
  EXPECT_EQ(Value(5u).type(), Type::Unsigned);
  EXPECT_EQ(Value("x").as_bytes(), nullptr);
  EXPECT_EQ(*Value::bytes("x").as_bytes(), "x");
  EXPECT_NE(Value("x"), Value::bytes("x"));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(0.0), Value(-0.0));
  // NaN payloads do not count in equality. Duplicate detection relies on this kind of sameness:
  // two NaN keys in one map are refused further below.
  EXPECT_EQ(Value(std::nan("1")), Value(std::nan("2")));
  EXPECT_NE(Value::undefined(), Value());
  // Simple values 20 to 23 are false, true, null and undefined, which have their own constructors,
  // and 24 to 31 are reserved. The two calls test both ends of that range.
  EXPECT_THROW(Value::simple(20), std::invalid_argument);
  EXPECT_THROW(Value::simple(31), std::invalid_argument);
  EXPECT_EQ(Value::simple(19).as_simple(), 19);

  const Value m = decode(unhex("a3016161616b0303f6"));  // {1: "a", "k": 3, 3: null}
  // An assertion that stops the test, because the next line dereferences the result.
  ASSERT_NE(m.find(1), nullptr);
  EXPECT_EQ(*m.find(1)->as_text(), "a");
  EXPECT_EQ(m.find("k")->as_int64(), 3);
  EXPECT_TRUE(m.find(3)->is_null());
  EXPECT_EQ(m.find(2), nullptr);
  // "a" occurs in this map only as a value, so a lookup by key must miss it.
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_EQ(Value(1).find(1), nullptr);

  // Copies of a tag own their item.
  Value original = Value::tag(5, m);
  Value copy = original;
  // Drops the first holder of the item, so a copy that merely pointed into the original would now
  // be left dangling.
  original = Value();
  EXPECT_EQ(*copy.as_tagged()->item, m);
  EXPECT_EQ(copy.as_tagged()->tag, 5u);
}

TEST(Cbor, RefusesMalformedInputWithItsOffset) {
  // The offset names the start of the offending item, not the byte where reading stopped: 1a0000
  // fails at 0, and 8201 at 2, where its second element would begin. In 7f61c361a9ff the two
  // chunks would join to a valid character, yet each chunk must be valid UTF-8 alone, so the first
  // one fails at 1. The length in 5bffffffffffffffff is 2^64 - 1; added to the position 9 after
  // the head it would wrap to 8, so a bounds check by 64-bit addition would miss it.
  const struct {
    const char* hex;
    const char* error;
    std::size_t offset;
  } cases[] = {
      {"", "truncated CBOR input", 0},
      {"18", "truncated CBOR input", 0},
      {"1a0000", "truncated CBOR input", 0},
      {"6261", "truncated CBOR input", 0},
      {"8201", "truncated CBOR input", 2},
      {"5b7fffffffffffffff", "truncated CBOR input", 0},
      {"ff", "unexpected CBOR break", 0},
      {"81ff", "unexpected CBOR break", 1},
      {"1c", "malformed CBOR item", 0},
      {"fc", "malformed CBOR item", 0},
      {"1f", "malformed CBOR item", 0},
      {"dc00", "malformed CBOR item", 0},
      {"d9ff", "truncated CBOR input", 0},
      {"c6ff", "unexpected CBOR break", 1},
      {"f818", "invalid two-byte simple value 24", 0},
      {"f8", "truncated CBOR input", 0},
      {"62c328", "CBOR text string is not valid UTF-8", 0},
      {"63eda080", "CBOR text string is not valid UTF-8", 0},
      {"7f61c361a9ff", "CBOR text string is not valid UTF-8", 1},
      {"5f6161ff", "indefinite-length string holds an item that is not a chunk of its kind", 1},
      {"5f01ff", "indefinite-length string holds an item that is not a chunk of its kind", 1},
      {"5f5f40ffff", "indefinite-length string holds an item that is not a chunk of its kind", 1},
      {"bf01ff", "CBOR map ends after a key without its value", 2},
      {"a101ff", "unexpected CBOR break", 2},
      {"a201010102", "duplicate CBOR map key 1", 3},
      {"5bffffffffffffffff", "truncated CBOR input", 0},
      {"a261610161610f", "duplicate CBOR map key \"a\"", 4},
      {"9affffffff", "declared CBOR length 4294967295 exceeds the remaining input", 0},
      {"ba7fffffff00", "declared CBOR length 2147483647 exceeds the remaining input", 0},
      {"a20102", "declared CBOR length 2 exceeds the remaining input", 0},
      {"0000", "1 bytes after the CBOR item", 1},
  };
  for (const auto& c : cases) {
    try {
      const Value v = decode(unhex(c.hex));
      // Without this a wrongly accepted input would pass unnoticed, as the checks sit in the catch
      // block.
      ADD_FAILURE() << c.hex << " decoded as " << diagnostic(v);
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.hex;
      EXPECT_EQ(e.offset(), c.offset) << c.hex;
    }
  }
}

TEST(Cbor, DuplicateKeysAreFoundInLargeMaps) {
  // 40 distinct keys, then key 7 again: past the linear scan, through the key set.
  std::string wire = unhex("b829");
  for (int i = 0; i < 40; ++i) wire += encode(Value(i)) + encode(Value(i));
  wire += encode(Value(7)) + encode(Value(0));
  EXPECT_THROW(decode(wire), DecodeError);
  // The same map without the repeat decodes, all 40 entries in order.
  std::string ok = unhex("b828");
  for (int i = 0; i < 40; ++i) ok += encode(Value(i)) + encode(Value(i));
  const Value v = decode(ok);
  ASSERT_EQ(v.as_map()->size(), 40u);
  EXPECT_EQ(v.as_map()->back().first.as_int64(), 39);
  // NaN keys are one key; -0.0 and 0.0 are two.
  EXPECT_THROW(decode(unhex("a2f97e0000f97e0101")), DecodeError);
  EXPECT_EQ(decode(unhex("a2f9000000f9800001")).as_map()->size(), 2u);
}

// What the decoder accepts encodes and decodes back, plain and canonical.
void expect_written_back(const std::string& wire, const std::string& label) {
  Value value;
  try {
    // Reads one item and ignores bytes after it, since fuzzer inputs often carry a tail. The
    // limits keep hostile nesting and sizes bounded.
    value = decode_prefix(wire, {.max_depth = 16, .max_length = 64 * 1024}).first;
  } catch (const DecodeError&) {
    return;  // refused: nothing to write back
  }
  // The length limit is doubled because a rewritten value can be longer than its input: an
  // indefinite array of 256 elements spends two bytes on 9f and ff, but its definite form needs
  // the three-byte head 99 0100. The depth stays at 16, as encoding adds no nesting.
  const DecodeOptions again{.max_depth = 16, .max_length = 128 * 1024};
  try {
    EXPECT_EQ(decode(encode(value), again), value) << label;
    const std::string canonical = encode_canonical(value);
    const Value sorted = decode(canonical, again);
    // Decoding keeps the wire order, so plain encoding of the decoded canonical form must repeat
    // it byte for byte. The next check asks that sorting an already sorted value changes nothing.
    EXPECT_EQ(encode(sorted), canonical) << label;
    EXPECT_EQ(encode_canonical(sorted), canonical) << label;
  } catch (const DecodeError& e) {
    ADD_FAILURE() << label << ": accepted " << diagnostic(value) << ", yet its encoding is refused: " << e.what();
  }
}

TEST(Cbor, KeysAlikeButForTheOrderOfMapsInsideThemAreDuplicates) {
  // Both keys of the first row become a201020304 once their entries are sorted. If the decoder
  // compared only the bytes as read, it would accept the map, and the canonical encoder would then
  // write one key twice, which the decoder refuses.
  const struct {
    const char* hex;
    const char* what;
  } refused[] = {
      {"a2a201020304f6a203040102f6", "{{1: 2, 3: 4}: null, {3: 4, 1: 2}: null}"},
      {"a281a2010203048081a20304010280", "maps inside arrays"},
      {"a2c1a201020304f6c1a203040102f6", "maps inside tags"},
  };
  for (const auto& c : refused) {
    try {
      const Value v = decode(unhex(c.hex));
      ADD_FAILURE() << c.what << " decoded as " << diagnostic(v);
    } catch (const DecodeError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("duplicate CBOR map key")) << c.what << ": " << e.what();
    }
  }
  // Distinct map keys stay distinct, in a large map too.
  EXPECT_EQ(decode(unhex("a2a10102f6a10103f6")).as_map()->size(), 2u);
  std::string many = unhex("b828");
  for (int i = 0; i < 40; ++i) {
    Map key;
    // The keys i run from 0 up and so never clash with -1. Each outer key therefore has two
    // distinct entries, and the 40 outer keys differ from one another in i.
    key.emplace_back(i, 0);
    key.emplace_back(-1, i);
    many += encode(Value(std::move(key))) + encode(Value(i));
  }
  EXPECT_EQ(decode(many).as_map()->size(), 40u);
  Map late;
  late.emplace_back(-1, 7);
  late.emplace_back(7, 0);  // key 7 again, its entries the other way round
  // substr(2) cuts off the old head b828 so that b829, for 41 entries, can take its place. The
  // late key lists -1 before 7, while the matching earlier key lists them the other way.
  EXPECT_THROW(decode(unhex("b829") + many.substr(2) + encode(Value(std::move(late))) + encode(Value(0))), DecodeError);

  // Inputs the fuzzer found: accepted, yet not written back.
  for (const char* hex :
       {"a2a2e103000100a20001e10300010000000000000025001ebf",
        "a3a3c1d7a00001000038cb000ca3a3d7a03838000ca3a3d7a0000100000000a300000100d7a000a02c200404a02c20000060400069a9d004",
        "a2a2a2a2a2a2a223a2fafafafafafafafa67fa3bfafafaa2a2a2000000000000000000a20000a223a2fafafafafafafafa67fa3bfafafaa2"
        "a2a2000000000000000000000000001800000000000017"}) {
    expect_written_back(unhex(hex), hex);
  }
}

TEST(Cbor, DecodingIsBoundedInDepthAndLength) {
  // 0x81 opens an array of one element, so this is 40 arrays inside each other, with the integer 0
  // appended as the innermost element.
  std::string deep(40, '\x81');
  deep += '\x00';
  EXPECT_THROW(decode(deep), DecodeError);
  EXPECT_NO_THROW(decode(deep, {.max_depth = 40}));
  try {
    // The arrays at offsets 0, 1 and 2 use up the three levels, so the fourth, at offset 3, is the
    // one reported.
    decode(deep, {.max_depth = 3});
    ADD_FAILURE();
  } catch (const DecodeError& e) {
    EXPECT_EQ(std::string(e.what()), "CBOR nesting deeper than 3");
    EXPECT_EQ(e.offset(), 3u);
  }
  // Tags count as a level; indefinite containers too.
  EXPECT_THROW(decode(unhex("c1c1c1c100"), {.max_depth = 3}), DecodeError);
  EXPECT_THROW(decode(unhex("9f9f9f9fffffffff"), {.max_depth = 3}), DecodeError);
  // Three tags fill the limit, and the integer inside them takes no level of its own.
  EXPECT_NO_THROW(decode(unhex("c1c1c100"), {.max_depth = 3}));

  // The encoding is 102 bytes: the two-byte head 58 64 and 100 bytes of content. A limit equal to
  // the content alone is refused, and one equal to the whole encoding is enough.
  const std::string big = encode(Value::bytes(std::string(100, 'x')));
  EXPECT_THROW(decode(big, {.max_length = 100}), DecodeError);
  EXPECT_NO_THROW(decode(big, {.max_length = 102}));
}

TEST(Cbor, DecodePrefixLeavesTheRest) {
  const auto [v, used] = decode_prefix(unhex("8201020304"));
  EXPECT_EQ(v, Value(Array{1, 2}));
  // The item ends after 82 01 02, so the count points at the unread 03. The plain decode refuses
  // such a rest, as the row 0000 above shows.
  EXPECT_EQ(used, 3u);
}

// ---------------------------------------------------------------- python3-cbor2 as oracle

// Writes any value as the test's diagnostic text; the same function in Python below.
const char* kPythonDiag = R"PY(
import sys, cbor2, random, math
def diag(o):
    if o is True: return "true"
    if o is False: return "false"
    if o is None: return "null"
    if o is cbor2.undefined: return "undefined"
    if isinstance(o, int): return str(o)
    if isinstance(o, float): return repr(o)
    if isinstance(o, bytes): return "h'" + o.hex() + "'"
    if isinstance(o, str):
        out = '"'
        for ch in o:
            if ch in '"\\': out += '\\' + ch
            elif ord(ch) < 0x20: out += '\\u%04x' % ord(ch)
            else: out += ch
        return out + '"'
    if isinstance(o, list): return "[" + ", ".join(diag(x) for x in o) + "]"
    if isinstance(o, dict): return "{" + ", ".join(diag(k) + ": " + diag(v) for k, v in o.items()) + "}"
    if isinstance(o, cbor2.CBORTag): return "%d(%s)" % (o.tag, diag(o.value))
    if isinstance(o, cbor2.CBORSimpleValue): return "simple(%d)" % o.value
    raise TypeError(type(o))
# cbor2 5.4 writes +-65504.0 as a single rather than the half f97bff: the generators
# leave that one value out (the standard examples cover it).
def canonical(o):
    return cbor2.dumps(o, canonical=True)
def out(s):
    sys.stdout.buffer.write(s.encode('utf-8', 'surrogateescape') + b"\n")
)PY";

// The program goes in as an argument and the test data through standard input, so the data needs
// no quoting. The time and output limits, 60 seconds and 64 MiB, stop a script that hangs or runs
// away.
core::ProcessResult run_python(const std::string& program, const std::string& input) {
  core::ProcessOptions opts;
  opts.input = input;
  opts.timeout = std::chrono::seconds(60);
  opts.max_output_bytes = 64 << 20;
  return core::run_process({"/usr/bin/python3", "-c", std::string(kPythonDiag) + program}, opts);
}

// A final newline adds no empty entry, so text made by n calls of the Python out function gives n
// entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Random values of every kind cbor2 keeps as it reads them (tags it gives no meaning).
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // At depth 0 the pick stays within 0 to 8, the kinds without children. Containers pass depth - 1
  // on, so any(4) nests at most four levels and the recursion ends.
  Value any(int depth) {
    const int kinds = depth > 0 ? 12 : 9;
    switch (pick(kinds)) {
      case 0: return integer();
      // Lengths up to 300 reach all the short head forms: inside the head byte up to 23, one extra
      // byte up to 255, and two beyond that.
      case 1: return Value::bytes(bytes(pick(3) == 0 ? 300 : 12));
      case 2: return Value::text(text(pick(3) == 0 ? 200 : 8));
      case 3: return floating();
      case 4: return Value(pick(2) == 0);
      case 5: return Value();
      case 6: return Value::undefined();
      case 7: {
        // Gives 0 to 19 or 32 to 255 and so steps over 20 to 31, the range whose ends
        // Value::simple is shown to reject above.
        const std::uint8_t s = static_cast<std::uint8_t>(pick(2) ? pick(20) : 32 + pick(224));
        return Value::simple(s);
      }
      case 8: return integer();
      case 9: {
        Array a;
        for (int i = pick(6); i > 0; --i) a.push_back(any(depth - 1));
        return Value(std::move(a));
      }
      case 10: {
        // Keys of one major type, where cbor2's canonical order equals CTAP2's.
        Map m;
        const bool text_keys = pick(2) == 0;
        // Fixes one sign for the whole map. cbor2 sorts by length first and would put -1 (20)
        // before 24 (1818), whereas the order tested here puts every unsigned key before a
        // negative one.
        const int negative_keys = pick(2);
        for (int i = pick(7); i > 0; --i) {
          Value k = text_keys ? Value::text(text(pick(2) ? 3 : 30)) : integer(negative_keys);
          bool dup = false;
          // A repeated key is dropped, as the decoder would refuse the map. The map may therefore
          // end up with fewer entries than the loop count.
          for (const auto& e : m) dup = dup || e.first == k;
          if (!dup) m.emplace_back(std::move(k), any(depth - 1));
        }
        return Value(std::move(m));
      }
      default: {
        // The first two tags need a two-byte argument and the last two an eight-byte one.
        static const std::uint64_t tags[] = {1234, 40000, 4294967303ULL, 18446744073709551615ULL};
        return Value::tag(tags[pick(4)], any(depth - 1));
      }
    }
  }

 private:
  // Returns 0 to n - 1. n must be positive, as zero would divide by zero. The largest n used is
  // 2^20, so the bias of the remainder against 64 random bits is negligible.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // sign: 0 positive, 1 negative, else either.
  Value integer(int sign = 2) {
    // The values on both sides of each change in head size, such as 23 and 24 or 255 and 256,
    // which purely random numbers would rarely hit.
    static const std::uint64_t edges[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 4294967295ULL, 4294967296ULL,
                                          18446744073709551615ULL};
    // n is the encoded argument, so a negative result is -1 - n: 23 gives -24. The shift of 0 to
    // 63 spreads random numbers over all magnitudes, and a shift of 64 would be undefined.
    const std::uint64_t n = pick(2) ? edges[pick(11)] : (rng_() >> pick(64));
    const bool negative = sign == 2 ? pick(2) == 0 : sign == 1;
    return negative ? Value::negative_int(n) : Value::unsigned_int(n);
  }

  std::string bytes(int max) {
    std::string s(static_cast<std::size_t>(pick(max + 1)), '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }

  std::string text(int max) {
    std::string s;
    // max counts code points, not bytes, so the string can be up to four times as long in bytes.
    for (int i = pick(max + 1); i > 0; --i) {
      char32_t cp;
      switch (pick(4)) {
        case 0: cp = static_cast<char32_t>(pick(0x80)); break;
        case 1: cp = static_cast<char32_t>(0x80 + pick(0x780)); break;
        // Starts at U+E000 to stay clear of the surrogates U+D800 to U+DFFF, whose UTF-8 form the
        // decoder refuses.
        case 2: cp = static_cast<char32_t>(0xE000 + pick(0x2000)); break;
        default: cp = static_cast<char32_t>(0x10000 + pick(0x100000)); break;
      }
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        // For U+10151 the four parts are 0, 10, 05 and 11 in hex, giving f0 90 85 91, the same
        // bytes as in the standard examples.
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return s;
  }

  // Never +-65504.0, which cbor2 writes in a longer form than the shortest.
  Value floating() {
    const double v = *floating_any().as_double();
    // Both signs are replaced by +65503.0. A NaN compares unequal to 65504.0 and passes through
    // unchanged.
    return Value(std::fabs(v) == 65504.0 ? 65503.0 : v);
  }

  Value floating_any() {
    switch (pick(6)) {
      // An 11-bit integer is what a half's significand can hold, and the top case, 2047 * 2^5, is
      // exactly 65504, the largest half. Exponents below -24 can fall under the smallest half step
      // and then need a single.
      case 0: return Value(std::ldexp(static_cast<double>(pick(2048)), pick(40) - 34));  // often a half
      // Any 32-bit pattern may come up, including NaN, infinities and subnormals. Widening a
      // finite float to double is exact, so the encoder should find its way back to a single or a
      // half.
      case 1: return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(rng_()))));
      case 2: return Value(std::bit_cast<double>(rng_()));
      case 3: {
        static const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::denorm_min(), 65504.0, 65520.0};
        return Value(specials[pick(8)]);
      }
      // Multiples of 1/8 up to 12499.875 are exact and have at most 17 significant bits, so none
      // of them needs a double.
      default: return Value(static_cast<double>(pick(100000)) / 8.0);
    }
  }

  std::mt19937_64 rng_;
};

TEST(CborOracle, Cbor2ReadsOurEncodingsAndAgreesOnCanonicalBytes) {
  Generator gen(20261217);
  std::vector<Value> values;
  std::string input;
  for (int i = 0; i < 600; ++i) {
    values.push_back(gen.any(4));
    // One line per value, with the plain and the canonical hex separated by a space, which the
    // script's line.split() takes apart again.
    input += hex_encode(encode(values.back())) + " " + hex_encode(encode_canonical(values.back())) + "\n";
  }
  const std::string program = R"PY(
for line in sys.stdin:
    plain, canon = line.split()
    a = cbor2.loads(bytes.fromhex(plain))
    b = cbor2.loads(bytes.fromhex(canon))
    out(diag(a))
    out(diag(b))
    out(canonical(a).hex())
)PY";
  const auto r = run_python(program, input);
  ASSERT_TRUE(r.ok()) << r.output.substr(0, 2000);
  const auto lines = lines_of(r.output);
  // The script writes three lines per value. A mismatch must stop the test here, since the loop
  // below indexes by 3 * i.
  ASSERT_EQ(lines.size(), values.size() * 3);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string canon = encode_canonical(values[i]);
    EXPECT_EQ(lines[3 * i], diagnostic(values[i])) << i;
    // Compared with our own reading of the canonical bytes and not with values[i], because sorting
    // may have changed the order of map entries and the text shows that order.
    EXPECT_EQ(lines[3 * i + 1], diagnostic(decode(canon))) << i;
    EXPECT_EQ(lines[3 * i + 2], hex_encode(canon)) << i << ": " << diagnostic(values[i]);
  }
}

TEST(CborOracle, WeReadCbor2EncodingsAndMatchItsCanonicalForm) {
  // The same kinds of value as in Generator, but built and encoded by cbor2, so that our decoder
  // meets bytes it did not write. Python dicts merge repeated keys by themselves, which replaces
  // the duplicate check in Generator::any. The fixed seed keeps a failure repeatable.
  const std::string program = R"PY(
rnd = random.Random(4242)
def text(n):
    s = ''
    for _ in range(rnd.randrange(n + 1)):
        r = rnd.randrange(4)
        if r == 0: s += chr(rnd.randrange(0x80))
        elif r == 1: s += chr(0x80 + rnd.randrange(0x780))
        elif r == 2: s += chr(0xE000 + rnd.randrange(0x2000))
        else: s += chr(0x10000 + rnd.randrange(0x100000))
    return s
def integer(sign=None):
    n = rnd.choice([0, 1, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1, rnd.getrandbits(rnd.randrange(1, 65))])
    if sign is None: sign = rnd.randrange(2)
    return -1 - n if sign else n
def flt():
    v = flt_any()
    return 65503.0 if abs(v) == 65504.0 else v
def flt_any():
    r = rnd.randrange(5)
    if r == 0: return math.ldexp(rnd.randrange(2048), rnd.randrange(40) - 34)
    if r == 1: return rnd.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, 65504.0, 1e300])
    if r == 2: return rnd.uniform(-1e6, 1e6)
    return rnd.randrange(100000) / 8
def any_(depth):
    r = rnd.randrange(12 if depth > 0 else 8)
    if r == 0: return integer()
    if r == 1: return rnd.randbytes(rnd.randrange(40))
    if r == 2: return text(10)
    if r == 3: return flt()
    if r == 4: return rnd.choice([True, False, None, cbor2.undefined])
    if r == 5: return cbor2.CBORSimpleValue(rnd.choice([0, 7, 19, 32, 100, 255]))
    if r == 6: return integer()
    if r == 7: return flt()
    if r == 8: return [any_(depth - 1) for _ in range(rnd.randrange(6))]
    if r == 9:
        if rnd.randrange(2):
            sign = rnd.randrange(2)  # one major type: cbor2 sorts by length before type
            return {integer(sign): any_(depth - 1) for _ in range(rnd.randrange(7))}
        return {text(4): any_(depth - 1) for _ in range(rnd.randrange(7))}
    if r == 10: return cbor2.CBORTag(rnd.choice([1234, 40000, 2**32 + 7, 2**64 - 1]), any_(depth - 1))
    return [integer(), text(3)]
for _ in range(600):
    o = any_(4)
    out(cbor2.dumps(o).hex())
    out(canonical(o).hex())
    out(diag(o))
)PY";
  const auto r = run_python(program, "");
  ASSERT_TRUE(r.ok()) << r.output.substr(0, 2000);
  const auto lines = lines_of(r.output);
  // 600 values with three lines each, in the order plain hex, canonical hex, diagnostic text. The
  // loop below steps by that group of three.
  ASSERT_EQ(lines.size(), 1800u);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    const std::string plain = unhex(lines[i]);
    const std::string canon = unhex(lines[i + 1]);
    const Value v = decode(plain);
    EXPECT_EQ(diagnostic(v), lines[i + 2]) << lines[i];
    EXPECT_EQ(hex_encode(encode_canonical(v)), lines[i + 1]) << lines[i + 2];
    // Uses plain encode on purpose: decoding keeps the order cbor2 sorted the keys into, so equal
    // bytes show that heads and floats are also written in the same shortest forms.
    EXPECT_EQ(hex_encode(encode(decode(canon))), lines[i + 1]) << lines[i + 2];
  }
}

TEST(Cbor, DecodeErrorsTellInputThatEndsInsideAnItem) {
  // Truncated means that more bytes could still complete the item, as a caller reading from a
  // stream needs to know. The kind does not follow from the message: a20102 is reported above as a
  // declared length that exceeds the input, yet it counts as truncated.
  struct Case {
    const char* hex;
    DecodeError::Kind kind;
  } cases[] = {
      {"19", DecodeError::Kind::truncated},        // header cut
      {"4501", DecodeError::Kind::truncated},      // byte string cut
      {"a20102", DecodeError::Kind::truncated},    // map cut
      {"830102", DecodeError::Kind::truncated},    // array cut
      {"fa0000", DecodeError::Kind::truncated},    // float cut
      {"0101", DecodeError::Kind::malformed},      // bytes after the item
      {"1c", DecodeError::Kind::malformed},        // invalid length code
      {"ff", DecodeError::Kind::malformed},        // a break alone
  };
  for (const auto& c : cases) {
    try {
      decode(unhex(c.hex));
      ADD_FAILURE() << c.hex << " decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.hex;
      // Checks that truncated() agrees with kind() in both directions, also for the malformed
      // rows, where it must be false.
      EXPECT_EQ(e.truncated(), c.kind == DecodeError::Kind::truncated) << c.hex;
    }
  }
}

}  // namespace
}  // namespace talvenor::core::cbor
