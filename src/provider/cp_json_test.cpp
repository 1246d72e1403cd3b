/*
 * Checks the JSON value's parser, writer and lookups, and the text conversions that go with it.
 * The early tests are tables: a document goes through `Parse` or `Roundtrip` and the dump or the
 * verdict is compared with the expected one. Later tests bring in outside judges: `strtod_l` in
 * the C locale for number bits, a decimal-comma locale for independence from the process, and a
 * python3 script for a generated corpus. The locale test changes the calling thread's locale and
 * puts it back before it asserts, and the corpus test passes hex-encoded files between the two
 * programs.
 */
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "provider/cp_json.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/process.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

// The size is passed explicitly, so a view with an embedded zero byte, or one that is not
// zero-terminated, is parsed to its exact end.
bool Parse(std::string_view text, CpJson& out, std::size_t* offset = nullptr) {
  return CpJsonParse(text.data(), text.size(), &out, offset);
}

// Folds both outcomes into one string so a table row needs one expected value. "<fail>" cannot be
// mistaken for a dump, because no JSON text begins with '<'.
std::string Roundtrip(std::string_view text) {
  CpJson v;
  if (!Parse(text, v)) return "<fail>";
  return v.Dump();
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

struct ParseCase {
  std::string input;
  std::string dump;  // "<fail>" when the parse must fail
};

// Besides syntax, the rows fix some choices: a repeated key keeps its first position but takes the
// last value, an exponent too large for a double is a failure while one too small reads as 0, and
// a leading byte order mark is refused.
TEST(CpJsonParse, DocumentsParseOrFailAsTheGrammarSays) {
  const std::vector<ParseCase> cases = {
      {" \t\r\n{} \n", "{}"},
      {"{} x", "<fail>"},
      {"{},", "<fail>"},
      {"", "<fail>"},
      {"   ", "<fail>"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"tru", "<fail>"},
      {"nulll", "<fail>"},
      {"[true,false,null]", "[true,false,null]"},
      {"[truex]", "<fail>"},
      {"[ 1 , 2 ]", "[1,2]"},
      {"[1,]", "<fail>"},
      {"[,1]", "<fail>"},
      {"[1 2]", "<fail>"},
      {"[", "<fail>"},
      {"{\"a\":1,}", "<fail>"},
      {"{\"a\" 1}", "<fail>"},
      {"{a:1}", "<fail>"},
      {"{\"a\":1 \"b\":2}", "<fail>"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ude00\"", "<fail>"},
      {"\"\\ud83d\"", "<fail>"},
      {"\"\\ud83dx\"", "<fail>"},
      {"\"\\ud83d\\u0041\"", "<fail>"},
      {"\"\\u0000\"", std::string("\"\\u0000\"")},
      {"\"\\u12\"", "<fail>"},
      {"\"\\u12g4\"", "<fail>"},
      {"\"\\x\"", "<fail>"},
      {"\"\\", "<fail>"},
      {"\"abc", "<fail>"},
      {"\"a\tb\"", "<fail>"},
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\xFF\xFE\"", "\"\xFF\xFE\""},  // bytes above 0x7F are not checked
      {"-", "<fail>"},
      {"1.", "<fail>"},
      {".5", "<fail>"},
      {"1e", "<fail>"},
      {"1e+", "<fail>"},
      {"+1", "<fail>"},
      {"-0", "0"},
      {"01", "<fail>"},
      {"[01]", "<fail>"},
      {"0e0", "0"},
      {"1E+2", "100"},
      {"2.5e-1", "0.25"},
      {"-12.75", "-12.75"},
      {"1e999", "<fail>"},
      {"-1e999", "<fail>"},
      {"1e-400", "0"},
      {"NaN", "<fail>"},
      {"Infinity", "<fail>"},
      {"\xEF\xBB\xBF{}", "<fail>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Roundtrip(c.input), c.dump) << "input: " << c.input;
  }
}

// Rows come mostly in pairs, one exactly at a limit and one just past it. Depth starts at 0 for
// the top value, so the ninth nested array sits at depth 8 and passes, and a scalar inside it
// would be at depth 9 and fails.
TEST(CpJsonParse, BoundsOnDepthValuesStringsAndNumbers) {
  struct Bound {
    std::string what;
    std::string input;
    bool ok;
  };
  // 1 followed by 62 zeros is 63 bytes and far below the largest double, so the 64-byte variant
  // can fail only for its length.
  const std::string digits63 = "1" + std::string(62, '0');
  // The outer container counts as a value: 4095 numbers plus their array make 4096. Each
  // {"a":1,"a":1} starts three values, so 1364 of them give 4092 + 2 = 4094, and 1365 give 4097.
  // String limits apply to decoded bytes: 4096 escapes of two characters still fit, and a
  // surrogate pair adds four bytes, so 4092 + 4 fits and 4093 + 4 does not.
  const std::vector<Bound> bounds = {
      {"9 nested arrays", Repeat("[", 9) + Repeat("]", 9), true},
      {"10 nested arrays", Repeat("[", 10) + Repeat("]", 10), false},
      {"scalar at depth 8", Repeat("[", 8) + "1" + Repeat("]", 8), true},
      {"scalar at depth 9", Repeat("[", 9) + "1" + Repeat("]", 9), false},
      {"member at depth 9", Repeat("{\"a\":", 9) + "1" + Repeat("}", 9), false},
      {"4095 numbers", "[" + Repeat("1,", 4094) + "1]", true},
      {"4096 numbers", "[" + Repeat("1,", 4095) + "1]", false},
      {"4095 members", "{" + [] {
         // Builds distinct keys "0" to "4094". With the object itself this reaches 4096 values,
         // which shows that keys are not counted.
         std::string s;
         for (int i = 0; i < 4095; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
         return s;
       }() + "}", true},
      {"repeated keys count each value", "[" + Repeat("{\"a\":1,\"a\":1},", 1364) + "1]", true},
      {"repeated keys over the count", "[" + Repeat("{\"a\":1,\"a\":1},", 1365) + "1]", false},
      {"string of 4096 bytes", "\"" + std::string(4096, 'x') + "\"", true},
      {"string of 4097 bytes", "\"" + std::string(4097, 'x') + "\"", false},
      {"escaped string of 4096 bytes", "\"" + Repeat("\\n", 4096) + "\"", true},
      {"escaped string of 4097 bytes", "\"" + Repeat("\\n", 4097) + "\"", false},
      {"key of 4097 bytes", "{\"" + std::string(4097, 'k') + "\":1}", false},
      {"4-byte escape past the bound", "\"" + std::string(4093, 'x') + "\\ud83d\\ude00\"", false},
      {"4-byte escape at the bound", "\"" + std::string(4092, 'x') + "\\ud83d\\ude00\"", true},
      {"number token of 63 bytes", digits63, true},
      {"number token of 64 bytes", digits63 + "0", false},
      {"fraction token of 64 bytes", "0." + std::string(62, '1'), false},
  };
  for (const auto& b : bounds) {
    CpJson v;
    EXPECT_EQ(Parse(b.input, v), b.ok) << b.what;
    // A document can fail after thousands of values were read; none of that partial result may
    // reach the caller.
    if (!b.ok) {
      EXPECT_TRUE(v.IsNull()) << b.what;
    }
  }
}

TEST(CpJsonParse, FailureLeavesNullAndReportsTheStopOffset) {
  // Starts as an Object, and the offset as 999, so that the Null and the offset seen afterwards
  // must come from the failed call.
  CpJson v = CpJson::Object();
  std::size_t offset = 999;
  // Offsets count from 0: '[' is 0, '1' is 1, and the unexpected 'x' is 5.
  EXPECT_FALSE(Parse("[1,2,x]", v, &offset));
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(offset, 5u);

  EXPECT_FALSE(Parse("{} x", v, &offset));
  EXPECT_EQ(offset, 3u);

  offset = 999;
  v = CpJson::Array();
  // The nonzero length with a null pointer requires the pointer to be tested before any byte is
  // read.
  EXPECT_FALSE(CpJsonParse(nullptr, 10, &v, &offset));
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(offset, 0u);

  // Exactly `length` bytes are read: a longer buffer is not looked at.
  const char buffer[] = "[1]garbage";
  EXPECT_TRUE(CpJsonParse(buffer, 3, &v));
  EXPECT_EQ(v.Dump(), "[1]");
  // An embedded zero byte is an ordinary (unexpected) byte.
  EXPECT_FALSE(Parse(std::string_view("[1]\0", 4), v));
}

TEST(CpJsonParse, NumbersReadAsTheCLocaleStrtodDoes) {
  // The reference conversion gets its own C locale, so the expected values do not change with the
  // environment the test runs in.
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::mt19937_64 rng(7);
  // Hand-picked hard cases: the ends of the double range, the smallest subnormal, and
  // 9007199254740993, which is 2^53 + 1 and lies exactly halfway between two doubles.
  std::vector<std::string> tokens = {"0.1",  "0.2", "0.3", "1.7976931348623157e308", "2.2250738585072014e-308",
                                     "5e-324", "4.9e-324", "9007199254740993", "9007199254740992.5",
                                     "123456789012345678", "0.000000000000000000001", "1.5e-22", "-3.25"};
  // Generated tokens must satisfy the grammar and the length limit, since a refusal ends the test.
  // `std::to_string` writes no leading zeros, and the longest form is 1 sign + 20 digits + point +
  // 20 digits + "e-30", 46 bytes in all.
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    if (rng() % 2) t += '-';
    // About a quarter of the whole parts use the full 64 bits, more than the 53 bits a double
    // holds, so rounding is exercised.
    const std::uint64_t whole = rng() % 4 == 0 ? rng() : rng() % 100000;
    t += std::to_string(whole);
    if (rng() % 2) {
      t += '.';
      const int n = static_cast<int>(rng() % 20) + 1;
      for (int k = 0; k < n; ++k) t += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 4 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    tokens.push_back(t);
  }
  for (const auto& t : tokens) {
    CpJson v;
    ASSERT_TRUE(Parse(t, v)) << t;
    const double want = strtod_l(t.c_str(), nullptr, c);
    const double got = v.AsDouble(-1);
    // Compares bit patterns: `==` would treat -0.0 and 0.0 as equal and hide a lost sign.
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << t;
  }
  freelocale(c);
}

struct DumpCase {
  CpJson value;
  std::string text;
};

TEST(CpJsonDump, WritesNumbersStringsAndContainersCompactly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // "b" is set twice around "a"; the expected dump still begins with "b", so replacing a value
  // must not move its member.
  CpJson obj = CpJson::Object();
  obj.Set("b", CpJson::Number(1));
  obj.Set("a", CpJson::Array());
  obj.Set("b", CpJson::String("x"));  // replaced in place
  CpJson arr = CpJson::Array();
  arr.Append(CpJson());
  arr.Append(CpJson::Bool(7));
  arr.Append(CpJson::Bool(0));
  arr.Append(CpJson::Object());
  // Texts with control or zero bytes are built with an explicit length, because a plain literal
  // would end at the first zero. The expected numbers carry up to 17 significant digits, enough
  // for a double to read back unchanged, which is why 0.1 appears as 0.10000000000000001.
  const std::vector<DumpCase> cases = {
      {CpJson::Number(3.0), "3"},
      {CpJson::Number(-0.0), "0"},
      {CpJson::Number(9007199254740992.0), "9007199254740992"},
      {CpJson::Number(-9007199254740992.0), "-9007199254740992"},
      {CpJson::Number(9007199254740994.0), "9007199254740994"},
      {CpJson::Number(1e20), "1e+20"},
      {CpJson::Number(0.1), "0.10000000000000001"},
      {CpJson::Number(-2.5), "-2.5"},
      {CpJson::Number(5e-324), "4.9406564584124654e-324"},
      {CpJson::Number(1.7976931348623157e308), "1.7976931348623157e+308"},
      {CpJson::Number(nan), "null"},
      {CpJson::Number(inf), "null"},
      {CpJson::Number(-inf), "null"},
      {CpJson::String(std::string("\x01\x0b/\x7f\"\\\b\f\n\r\t\xC3\xA9", 13)),
       "\"\\u0001\\u000b/\x7f\\\"\\\\\\b\\f\\n\\r\\t\xC3\xA9\""},
      {CpJson::String(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {obj, "{\"b\":\"x\",\"a\":[]}"},
      {arr, "[null,true,false,{}]"},
      {CpJson(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Dump(), c.text);
}

TEST(CpJsonDump, ParseOfADumpGivesTheSameValue) {
  // The escaped surrogate pair is dumped as four raw UTF-8 bytes, so the second parse reads a
  // different spelling of the same value.
  const std::string text =
      "{\"s\":\"\\u0001\xE2\x82\xAC\\ud83d\\ude00\",\"n\":[0.1,-7,1e300,5e-324,123456789012345678],"
      "\"o\":{\"t\":true,\"f\":false,\"z\":null}}";
  CpJson first;
  ASSERT_TRUE(Parse(text, first));
  CpJson second;
  ASSERT_TRUE(Parse(first.Dump(), second));
  EXPECT_EQ(second.Dump(), first.Dump());
  // Equal dumps alone could share the same error, so two numbers are also compared with the
  // doubles the compiler makes from the literals.
  EXPECT_EQ(second.Get("n").At(0).AsDouble(0), 0.1);
  EXPECT_EQ(second.Get("n").At(4).AsDouble(0), 123456789012345678.0);
}

// A German locale (decimal comma) compiled into a scratch folder, or an
// installed one; null when neither can be had.
locale_t CommaLocale(const testing::TempDir& dir) {
  // Only the numeric category is requested; the decimal separator is what matters here. The caller
  // owns the returned locale and must free it.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
    if (locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(nullptr))) return loc;
  }
  const auto made = core::run_process(
      {"localedef", "-i", "de_DE", "-f", "UTF-8", (dir.path() / "de_DE.UTF-8").string()}, std::chrono::milliseconds(30000));
  if (!made.ok()) return static_cast<locale_t>(nullptr);
  const char* before = std::getenv("LOCPATH");
  // Copied before `setenv`, which may invalidate the pointer `getenv` returned.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  locale_t loc;
  {
#if defined(__SANITIZE_ADDRESS__)
    // glibc keeps the LOCPATH it searched for the life of the process.
    __lsan::ScopedDisabler keep_glibc_cache;
#endif
    loc = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  }
  // Only the nullness of `before` is used here; the text comes from the copy. A variable that was
  // set but empty is restored as empty, and one that was unset is removed again.
  if (before != nullptr) {
    ::setenv("LOCPATH", saved.c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  return loc;
}

TEST(CpJsonDump, IgnoresTheProcessLocale) {
  testing::TempDir dir("cp-json-locale");
  const locale_t comma = CommaLocale(dir);
  if (comma == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "no locale with a decimal comma (package locales)";
  // `uselocale` switches the calling thread only, so the parse and the dump must run on this
  // thread to see the comma.
  const locale_t before = uselocale(comma);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  CpJson v;
  const bool ok = Parse("[0.5,1e-7,2.5e300]", v);
  const std::string dump = v.Dump();
  // The old locale returns before any assertion, because a failing ASSERT leaves the function at
  // once and would keep the comma in force for later tests. The locale is freed only once it is no
  // longer in use.
  uselocale(before);
  freelocale(comma);
  ASSERT_STREQ(probe, "0,5");  // the locale is in force
  EXPECT_TRUE(ok);
  EXPECT_EQ(dump, "[0.5,9.9999999999999995e-08,2.5000000000000001e+300]");
}

TEST(CpJsonRead, LookupsNeverFailAndWrongKindsGiveDefaults) {
  CpJson v;
  ASSERT_TRUE(Parse("{\"i\":42.9,\"neg\":-42.9,\"s\":\"7\",\"b\":true,\"big\":1e19,\"edge\":9.223372036854774e18,"
                    "\"a\":[1,2]}",
                    v));
  EXPECT_EQ(v.GetInt("i", -1), 42);
  EXPECT_EQ(v.GetInt("neg", -1), -42);
  EXPECT_EQ(v.GetInt("s", -1), -1);
  // 1e19 is above the int64 range, where a plain cast would be undefined behaviour, so the default
  // comes back.
  EXPECT_EQ(v.GetInt("big", -1), -1);
  // Doubles of this size are 1024 apart, so 9223372036854774000 is stored as 9223372036854773760,
  // which is 2^63 - 2048.
  EXPECT_EQ(v.GetInt("edge", -1), 9223372036854773760LL);  // the double nearest the bound
  EXPECT_EQ(v.GetInt("missing", 5), 5);
  EXPECT_EQ(v.GetString("s", "d"), "7");
  EXPECT_EQ(v.GetString("i", "d"), "d");
  EXPECT_EQ(v.GetString("i", nullptr), "");
  EXPECT_TRUE(v.GetBool("b", false));
  EXPECT_TRUE(v.GetBool("i", true));   // numbers are not truth values
  EXPECT_FALSE(v.GetBool("s", false));
  EXPECT_EQ(v.Get("a").At(1).AsInt(0), 2);
  EXPECT_TRUE(v.Get("a").At(2).IsNull());
  EXPECT_TRUE(v.At(0).IsNull());
  // A lookup on the wrong kind yields a Null that can be queried again, so chained calls need no
  // checks in between.
  EXPECT_TRUE(v.Get("a").Get("x").IsNull());
  // Compares addresses: a failed lookup must return the shared instance, not a reference to some
  // other Null.
  EXPECT_EQ(&v.Get("nope"), &CpJson::SharedNull());
  EXPECT_EQ(CpJson::Number(std::nan("")).AsInt(3), 3);
  EXPECT_EQ(CpJson::Number(-1e30).AsInt(3), 3);
  EXPECT_EQ(CpJson::String("x").AsDouble(1.5), 1.5);
  EXPECT_EQ(v.Size(), 7u);
  EXPECT_EQ(CpJson::String("abc").Size(), 0u);

  // Building on the wrong kind drops the value.
  CpJson s = CpJson::String("x");
  s.Set("k", CpJson::Number(1));
  s.Append(CpJson::Number(1));
  EXPECT_EQ(s.Dump(), "\"x\"");
  CpJson a = CpJson::Array();
  a.Set("k", CpJson::Number(1));
  EXPECT_EQ(a.Dump(), "[]");
  CpJson o = CpJson::Object();
  o.Append(CpJson::Number(1));
  EXPECT_EQ(o.Dump(), "{}");

  // Copies are deep.
  CpJson copy = v;
  copy.Set("i", CpJson::Number(1));
  EXPECT_EQ(v.GetInt("i", 0), 42);
}

TEST(CpJsonText, Utf8ToWideReplacesMalformedSequences) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // The number of U+FFFD follows the longest valid prefix. E2 82 could begin a character and gives
  // one; ED cannot be followed by A0, so ED A0 80 gives three; C0 begins nothing valid and gives
  // two. The literal "a\xFF" "b" is split because the hex escape would otherwise take in the 'b'.
  const std::vector<Case> cases = {
      {"", u""},
      {"abc", u"abc"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xC3", u"\uFFFD"},
      {"\xE2\x82", u"\uFFFD"},              // one truncated sequence, one replacement
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xC0\xAF", u"\uFFFD\uFFFD"},        // overlong
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in;
}

TEST(CpJsonText, WideToUtf8ReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {u"", ""},
      {u"abc\u00e9", "abc\xC3\xA9"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, u'\xD83D'), "\xEF\xBF\xBD"},
      {std::u16string(1, u'\xDE00') + u"x", "\xEF\xBF\xBDx"},
      {std::u16string{u'\xDE00', u'\xD83D'}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.in), c.out);
}

TEST(CpJsonText, TruncateUnitsNeverEndsInHalfASurrogatePair) {
  struct Case {
    std::u16string text;
    std::size_t units;
    std::u16string want;
  };
  const std::u16string pair = u"\U0001F511";  // two units
  // In "ab" plus the pair, a cut at 3 would fall between the halves, so the result shrinks to 2
  // units. In "a" plus the pair plus "b", the same cut falls just after the pair and keeps it.
  for (const Case& c : {Case{u"abc", 3, u"abc"}, Case{u"abcd", 3, u"abc"}, Case{u"ab" + pair, 3, u"ab"},
                        Case{u"ab" + pair, 4, u"ab" + pair}, Case{u"a" + pair + u"b", 3, u"a" + pair},
                        Case{u"abc", 0, u""}, Case{pair, 1, u""}}) {
    EXPECT_EQ(TruncateUnits(c.text, c.units), c.want) << c.units;
  }
}

TEST(CpJsonText, ClipWideCutsWithAnEllipsisAndKeepsSurrogatePairsWhole) {
  const std::u16string name200(200, u'n');
  const std::u16string clipped = ClipWide(name200, 128);
  EXPECT_EQ(clipped, std::u16string(127, u'n') + u"\u2026");

  std::u16string with_pair(126, u'n');
  with_pair += u"\U0001F600";  // units 126 and 127
  with_pair += std::u16string(50, u'x');
  // The first 127 units would end in the high surrogate at index 126. It is dropped, so the result
  // is 126 + 1 = 127 units, one below the maximum.
  EXPECT_EQ(ClipWide(with_pair, 128), std::u16string(126, u'n') + u"\u2026");

  EXPECT_EQ(ClipWide(u"abc", 0), u"");
  EXPECT_EQ(ClipWide(u"abc", 3), u"abc");
  EXPECT_EQ(ClipWide(u"abcd", 3), u"ab\u2026");
  // With a maximum of 1, one unit is still kept before the ellipsis, so the result is 2 units long
  // and exceeds the maximum. In the next check that single unit is a high surrogate and is
  // dropped, leaving the ellipsis alone.
  EXPECT_EQ(ClipWide(u"abcd", 1), u"a\u2026");
  EXPECT_EQ(ClipWide(u"\U0001F600x", 1), u"\u2026");
  EXPECT_EQ(ClipWide(u"", 5), u"");
}

// python3's json module decides for a generated corpus what must parse and
// what the value is; the dumps go back to python to be compared.
TEST(CpJsonOracle, AgreesWithPythonOnAGeneratedCorpus) {
  const std::string script = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/cp_json_oracle.py";
  testing::TempDir dir("cp-json-oracle");
  const auto docs = dir.path() / "docs.txt";
  const auto results = dir.path() / "results.txt";
  const auto gen = core::run_process({"python3", script, "generate", "20261218", "3000", docs.string()},
                                     std::chrono::milliseconds(60000));
  ASSERT_TRUE(gen.ok()) << gen.output;

  std::ifstream in(docs);
  std::ofstream out(results);
  std::string line;
  int lines = 0;
  int accepted = 0;
  while (std::getline(in, line)) {
    // Each line is one document in hex, two digits per byte, so documents may themselves contain
    // line breaks.
    std::string doc(line.size() / 2, '\0');
    for (std::size_t i = 0; i < doc.size(); ++i) {
      // Handles digits and lowercase letters only: "7b" gives 7 * 16 + 11 = 123, the byte '{'.
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      doc[i] = static_cast<char>(nibble(line[2 * i]) * 16 + nibble(line[2 * i + 1]));
    }
    CpJson v;
    if (Parse(doc, v)) {
      static constexpr char HEX[] = "0123456789abcdef";
      out << "ok ";
      // `unsigned char` keeps bytes above 0x7F positive; as a negative `char`, the shift would
      // give an index outside HEX.
      for (unsigned char c : v.Dump()) out << HEX[c >> 4] << HEX[c & 15];
      out << '\n';
      ++accepted;
    } else {
      out << "fail\n";
    }
    ++lines;
  }
  // Closing flushes the buffered results, which the script opens by path in the next step.
  out.close();
  // One result line is written per document, in the same order, so a short read of the corpus must
  // stop the test before the comparison.
  ASSERT_EQ(lines, 3000);
  // Guards against a run in which nearly everything is refused and hardly any values get compared.
  EXPECT_GT(accepted, 1000);

  const auto check =
      core::run_process({"python3", script, "check", docs.string(), results.string()}, std::chrono::milliseconds(60000));
  EXPECT_TRUE(check.ok()) << check.output;
  std::cout << check.output;
}

}  // namespace
}  // namespace talvenor::provider
