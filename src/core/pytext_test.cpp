/*
 * Checks a C++ counterpart of Python's text behaviour: repr, str and ascii, % formatting, JSON
 * dumping, stripping, number parsing, difflib matching, case mapping, rounding, hex decoding and
 * line splitting. Literal tables near the top feed loop-driven tests, which report a bad row and
 * carry on to the next. Other tests take their answers from a JSON fixture read by
 * load_case_oracle, or from an installed python3 reached through run_python, and the latter skip
 * themselves when no interpreter answers. The random tests use fixed seeds. repr_str and
 * repr_float also build failure messages and compare parsed floats, so a change in them can
 * disturb tests of unrelated functions.
 */
#include "core/pytext.h"

#include "core/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <random>
#include <string>
#include <vector>

namespace talvenor::core::pytext {
namespace {

// One row of fmt % args. A null error_type marks a row that must produce text; otherwise the row
// must throw, and only the two error fields are checked.
struct FormatCase {
  const char* fmt;
  // Acts as the tuple to the right of Python's % operator. A single dict also serves as the
  // mapping for keys such as %(a)s, and its unused entries are no error, whereas a surplus plain
  // argument is.
  std::vector<PyValue> args;
  // Not looked at on rows with an error_type, which leave it empty.
  std::string expected;
  const char* error_type;  // Python exception name, or nullptr on success
  // Compared in full with what(), so the wording, the quoted character and the index are all part
  // of the contract. The index counts code points: in the row where é precedes %z, the bad
  // character z is at 2, although it is at byte 3.
  const char* error_message;
};

// A text with its three stripped forms. Rows build strings with an explicit byte length, and many
// hold raw UTF-8 or stray bytes, so adding a row means counting bytes and not visible characters.
struct StripCase {
  std::string text, strip, lstrip, rstrip;
};

// Like StripCase, but with the characters to remove given by the row. They form a set of code
// points and not a prefix or suffix: "abcba" with "ab" leaves "c".
struct StripCharsCase {
  std::string text, chars, strip, lstrip, rstrip;
};

// One call of int(text, base). When ok is false the parser must return no value, and the value
// field is just a filler zero.
struct IntCase {
  std::string text;
  // Base 0 lets a prefix in the text choose the base. "0x1f" gives 31 with base 0 or 16 but fails
  // with base 10, and "010" is ten in base 10 yet refused in base 0 because of its leading zero.
  int base;
  bool ok;
  // Limited to 64 bits, unlike Python's int: 9223372036854775807 parses, while a value one higher
  // is expected to fail.
  std::int64_t value;
};

// One call of float(text). Overflow and underflow count as success: "1e400" gives inf and "1e-325"
// gives 0.0, so ok is false only for malformed text.
struct FloatCase {
  std::string text;
  bool ok;
  // The result is held as its repr and not as a double, because NaN never equals itself and -0.0
  // equals 0.0. As text, "nan" matches "nan" and the sign of "-0.0" is kept.
  const char* repr;
};

// Expected difflib figures for a pair of strings. The ratio is twice the matched characters over
// the total length: "abcd" against "bcde" matches 3 of 8, so 6/8 = 0.75. The quick forms are upper
// bounds and may be larger, here 0.75 and 1.0.
struct RatioCase {
  std::string a, b;
  double ratio, quick_ratio, real_quick_ratio;
  // Includes the zero-length block that ends the list, so two empty strings still have 1 block,
  // and "abcd" against "bcde" has 2.
  std::size_t blocks;
};

// One get_close_matches call. The order of expected matters: best score first, and among equal
// scores the greater string first. For "ab", the candidates "ca", "bb", "ba", "ac" and "aa" all
// score 2*1/4 = 0.5 and come out in exactly that order.
struct CloseCase {
  std::string word;
  std::vector<std::string> possibilities;
  // Upper limit on the number of results; fewer come back when fewer candidates reach the cutoff.
  int n;
  // Inclusive lower bound on the score: with cutoff 0.5, candidates scoring exactly 0.5 are kept.
  double cutoff;
  std::vector<std::string> expected;
};

// Expected values below were produced by python3 (3.11) and are kept as literals so the
// tests need no interpreter.
// repr(text)
const std::vector<std::pair<std::string, std::string>> kReprText = {
    {std::string("", 0), std::string("''", 2)},
    {std::string("abc", 3), std::string("'abc'", 5)},
    {std::string("it's", 4), std::string("\"it's\"", 6)},
    {std::string("say \"hi\"", 8), std::string("'say \"hi\"'", 10)},
    {std::string("both ' and \"", 12), std::string("'both \\' and \"'", 15)},
    {std::string("\011\012\015", 3), std::string("'\\t\\n\\r'", 8)},
    {std::string("\000\001\037\177", 4), std::string("'\\x00\\x01\\x1f\\x7f'", 18)},
    {std::string("\302\200\302\205\302\237", 6), std::string("'\\x80\\x85\\x9f'", 14)},
    {std::string("\302\240 nbsp", 7), std::string("'\\xa0 nbsp'", 11)},
    {std::string("\302\255 soft hyphen", 14), std::string("'\\xad soft hyphen'", 18)},
    {std::string("caf\303\251", 5), std::string("'caf\303\251'", 7)},
    {std::string("line\342\200\250sep", 10), std::string("'line\\u2028sep'", 15)},
    {std::string("ideo\343\200\200space", 12), std::string("'ideo\\u3000space'", 17)},
    {std::string("\360\237\230\200", 4), std::string("'\360\237\230\200'", 6)},
    {std::string("grin \360\237\230\200!", 10), std::string("'grin \360\237\230\200!'", 12)},
    {std::string("\200", 1), std::string("'\\udc80'", 8)},
    {std::string("\377", 1), std::string("'\\udcff'", 8)},
    {std::string("a\\b", 3), std::string("'a\\\\b'", 6)},
    {std::string("\357\273\277 bom", 7), std::string("'\\ufeff bom'", 12)},
    {std::string("\363\240\200\201 tag", 8), std::string("'\\U000e0001 tag'", 16)},
    {std::string("\364\217\277\277", 4), std::string("'\\U0010ffff'", 12)},
    {std::string("\315\270 unassigned", 13), std::string("'\\u0378 unassigned'", 19)},
    {std::string("\356\200\200 private", 11), std::string("'\\ue000 private'", 16)},
    {std::string("\357\254\201", 3), std::string("'\357\254\201'", 5)},
    {std::string("\342\200\213 zwsp", 8), std::string("'\\u200b zwsp'", 13)},
    {std::string("x\342\200\251y", 5), std::string("'x\\u2029y'", 10)},
    {std::string("\303\251\314\201", 4), std::string("'\303\251\314\201'", 6)},
    {std::string("\330\200", 2), std::string("'\\u0600'", 8)},
    {std::string("bad \342\202 seq", 10), std::string("'bad \\udce2\\udc82 seq'", 22)},
    {std::string("\355\240\200", 3), std::string("'\\udced\\udca0\\udc80'", 20)},
    {std::string("mix '\"\\\012", 8), std::string("'mix \\'\"\\\\\\n'", 13)},
    {std::string("\033[0m", 4), std::string("'\\x1b[0m'", 9)},
    {std::string("tab\011here", 8), std::string("'tab\\there'", 11)},
    {std::string("\330\234", 2), std::string("'\\u061c'", 8)},
    {std::string("\342\201\240", 3), std::string("'\\u2060'", 8)},
    {std::string("\360\235\220\200", 4), std::string("'\360\235\220\200'", 6)},
};

// ascii(text)
const std::vector<std::pair<std::string, std::string>> kAsciiText = {
    {std::string("caf\303\251", 5), std::string("'caf\\xe9'", 9)},
    {std::string("\360\237\230\200", 4), std::string("'\\U0001f600'", 12)},
    {std::string("a\342\200\250b", 5), std::string("'a\\u2028b'", 10)},
    {std::string("it's", 4), std::string("\"it's\"", 6)},
    {std::string("\200", 1), std::string("'\\udc80'", 8)},
    {std::string("plain", 5), std::string("'plain'", 7)},
};

// repr(float)
const std::vector<std::pair<double, std::string>> kReprFloat = {
    {0x1.999999999999ap-4, "0.1"},
    {0x1.4f8b588e368f1p-17, "1e-05"},
    {0x1.1c37937e08000p+53, "1e+16"},
    {0x1.0f0cf064dd592p+73, "1e+22"},
    {-0x0.0p+0, "-0.0"},
    {0x0.0p+0, "0.0"},
    {0x1.b69b4ba630f35p+56, "1.2345678901234568e+17"},
    {0x0.0000000000001p-1022, "5e-324"},
    {0x1.a36e2eb1c432dp-14, "0.0001"},
    {0x1.c6bf526340000p+49, "1000000000000000.0"},
    {0x1.4000000000000p+2, "5.0"},
    {0x1.8000000000000p+0, "1.5"},
    {0x1.5555555555555p-1, "0.6666666666666666"},
    {0x1.249ad2594c37dp+332, "1e+100"},
    {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
    {HUGE_VAL, "inf"},
    {-HUGE_VAL, "-inf"},
    {std::nan(""), "nan"},
    {0x1.1c37937e07fffp+53, "9999999999999998.0"},
    {0x1.3333333333333p-2, "0.3"},
    {0x1.a36e2eb1c432dp-14, "0.0001"},
    {0x1.02e4b6ce5dc68p-13, "0.00012345"},
    {0x1.edd2f1a9fbe77p+6, "123.456"},
    {0x1.a36e2eb1c432dp-16, "2.5e-05"},
    {0x1.9000000000000p+6, "100.0"},
    {0x1.ad7f29abcaf48p-24, "1e-07"},
    {-0x1.49da7e361ce4cp-33, "-1.5e-10"},
    {0x1.0000000000000p-1022, "2.2250738585072014e-308"},
    {0x1.18b54f22aeb03p+50, "1234567890123456.8"},
    {0x1.5ee2a2eb5a5c4p+53, "1.2345678901234568e+16"},
    {0x1.3333333333334p-2, "0.30000000000000004"},
    {0x1.5555555555555p-2, "0.3333333333333333"},
    {0x1.1666666666666p+2, "4.35"},
    {0x1.52d02c7e14af6p+76, "1e+23"},
    {0x1.0000000000000p+53, "9007199254740992.0"},
    {-0x1.ec00000000000p+6, "-123.0"},
    {0x1.0d4c9c2c71122p-995, "3.14159e-300"},
};

// fmt % args
const std::vector<FormatCase> kFormatCases = {
    {"%s", {PyValue(std::string("x", 1))}, std::string("x", 1), nullptr, nullptr},
    {"%r", {PyValue(std::string("x", 1))}, std::string("'x'", 3), nullptr, nullptr},
    {"%s %r", {PyValue(std::string("it's", 4)), PyValue(std::string("it's", 4))}, std::string("it's \"it's\"", 11), nullptr, nullptr},
    {"%d", {PyValue(INT64_C(42))}, std::string("42", 2), nullptr, nullptr},
    {"%i", {PyValue(INT64_C(-7))}, std::string("-7", 2), nullptr, nullptr},
    {"%d", {PyValue(true)}, std::string("1", 1), nullptr, nullptr},
    {"%d", {PyValue(0x1.feb851eb851ecp+1)}, std::string("3", 1), nullptr, nullptr},
    {"%d", {PyValue(-0x1.0000000000000p-1)}, std::string("0", 1), nullptr, nullptr},
    {"%d", {PyValue(0x1.5af1d78b58c40p+66)}, std::string("100000000000000000000", 21), nullptr, nullptr},
    {"%d", {PyValue(UINT64_C(9223372036854775813))}, std::string("9223372036854775813", 19), nullptr, nullptr},
    {"%d", {PyValue(INT64_MIN)}, std::string("-9223372036854775808", 20), nullptr, nullptr},
    {"%x", {PyValue(INT64_C(255))}, std::string("ff", 2), nullptr, nullptr},
    {"%X", {PyValue(INT64_C(255))}, std::string("FF", 2), nullptr, nullptr},
    {"%#x", {PyValue(INT64_C(255))}, std::string("0xff", 4), nullptr, nullptr},
    {"%#X", {PyValue(INT64_C(255))}, std::string("0XFF", 4), nullptr, nullptr},
    {"%o", {PyValue(INT64_C(8))}, std::string("10", 2), nullptr, nullptr},
    {"%#o", {PyValue(INT64_C(8))}, std::string("0o10", 4), nullptr, nullptr},
    {"%x", {PyValue(INT64_C(-255))}, std::string("-ff", 3), nullptr, nullptr},
    {"%x", {PyValue(UINT64_C(18446744073709551615))}, std::string("ffffffffffffffff", 16), nullptr, nullptr},
    {"%#06x", {PyValue(INT64_C(255))}, std::string("0x00ff", 6), nullptr, nullptr},
    {"%#.3x", {PyValue(INT64_C(5))}, std::string("0x005", 5), nullptr, nullptr},
    {"%5d|", {PyValue(INT64_C(42))}, std::string("   42|", 6), nullptr, nullptr},
    {"%-5d|", {PyValue(INT64_C(42))}, std::string("42   |", 6), nullptr, nullptr},
    {"%05d", {PyValue(INT64_C(-42))}, std::string("-0042", 5), nullptr, nullptr},
    {"%+d", {PyValue(INT64_C(5))}, std::string("+5", 2), nullptr, nullptr},
    {"% d", {PyValue(INT64_C(5))}, std::string(" 5", 2), nullptr, nullptr},
    {"%+05d", {PyValue(INT64_C(-3))}, std::string("-0003", 5), nullptr, nullptr},
    {"%.3d", {PyValue(INT64_C(5))}, std::string("005", 3), nullptr, nullptr},
    {"%-05d|", {PyValue(INT64_C(3))}, std::string("3    |", 6), nullptr, nullptr},
    {"%u", {PyValue(INT64_C(-3))}, std::string("-3", 2), nullptr, nullptr},
    {"%f", {PyValue(0x1.8000000000000p+0)}, std::string("1.500000", 8), nullptr, nullptr},
    {"%.2f", {PyValue(0x1.5666666666666p+1)}, std::string("2.67", 4), nullptr, nullptr},
    {"%.0f", {PyValue(0x1.0000000000000p-1)}, std::string("0", 1), nullptr, nullptr},
    {"%.0f", {PyValue(0x1.8000000000000p+0)}, std::string("2", 1), nullptr, nullptr},
    {"%.0f", {PyValue(0x1.4000000000000p+1)}, std::string("2", 1), nullptr, nullptr},
    {"%.1f", {PyValue(0x1.999999999999ap-5)}, std::string("0.1", 3), nullptr, nullptr},
    {"%.1f", {PyValue(0x1.0000000000000p-2)}, std::string("0.2", 3), nullptr, nullptr},
    {"%.1f", {PyValue(0x1.6666666666666p-2)}, std::string("0.3", 3), nullptr, nullptr},
    {"%.3f", {PyValue(0x1.0020c49ba5e35p+0)}, std::string("1.000", 5), nullptr, nullptr},
    {"%.2f", {PyValue(0x1.7e43c8800759cp+996)}, std::string("1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.00", 304), nullptr, nullptr},
    {"%f", {PyValue(INT64_C(1000000000000000))}, std::string("1000000000000000.000000", 23), nullptr, nullptr},
    {"%f", {PyValue(true)}, std::string("1.000000", 8), nullptr, nullptr},
    {"%.2f", {PyValue(-0x0.0p+0)}, std::string("-0.00", 5), nullptr, nullptr},
    {"%08.3f", {PyValue(-0x1.921f9f01b866ep+1)}, std::string("-003.142", 8), nullptr, nullptr},
    {"%+.2f", {PyValue(0x1.0000000000000p+0)}, std::string("+1.00", 5), nullptr, nullptr},
    {"%#.0f", {PyValue(0x1.0000000000000p+0)}, std::string("1.", 2), nullptr, nullptr},
    {"%f", {PyValue(HUGE_VAL)}, std::string("inf", 3), nullptr, nullptr},
    {"%f", {PyValue(-HUGE_VAL)}, std::string("-inf", 4), nullptr, nullptr},
    {"%f", {PyValue(std::nan(""))}, std::string("nan", 3), nullptr, nullptr},
    {"%F", {PyValue(std::nan(""))}, std::string("NAN", 3), nullptr, nullptr},
    {"%F", {PyValue(HUGE_VAL)}, std::string("INF", 3), nullptr, nullptr},
    {"%05f", {PyValue(HUGE_VAL)}, std::string("00inf", 5), nullptr, nullptr},
    {"%06f", {PyValue(-HUGE_VAL)}, std::string("-00inf", 6), nullptr, nullptr},
    {"%+f", {PyValue(std::nan(""))}, std::string("+nan", 4), nullptr, nullptr},
    {"%e", {PyValue(0x1.81cd6c8b43958p+13)}, std::string("1.234568e+04", 12), nullptr, nullptr},
    {"%E", {PyValue(0x1.01f31f46ed246p-13)}, std::string("1.230000E-04", 12), nullptr, nullptr},
    {"%.0e", {PyValue(0x1.81c8000000000p+13)}, std::string("1e+04", 5), nullptr, nullptr},
    {"%+.2e", {PyValue(0x1.81cd6c8b43958p+13)}, std::string("+1.23e+04", 9), nullptr, nullptr},
    {"%e", {PyValue(0x0.0p+0)}, std::string("0.000000e+00", 12), nullptr, nullptr},
    {"%e", {PyValue(0x0.012688b70e62bp-1022)}, std::string("1.000000e-310", 13), nullptr, nullptr},
    {"%g", {PyValue(0x1.4f8b588e368f1p-17)}, std::string("1e-05", 5), nullptr, nullptr},
    {"%g", {PyValue(0x1.86a0000000000p+16)}, std::string("100000", 6), nullptr, nullptr},
    {"%g", {PyValue(0x1.e848000000000p+19)}, std::string("1e+06", 5), nullptr, nullptr},
    {"%G", {PyValue(0x1.b7cdfd9d7bdbbp-34)}, std::string("1E-10", 5), nullptr, nullptr},
    {"%.3g", {PyValue(0x1.02c9dedbc309dp-13)}, std::string("0.000123", 8), nullptr, nullptr},
    {"%#g", {PyValue(0x1.0000000000000p+0)}, std::string("1.00000", 7), nullptr, nullptr},
    {"%.0g", {PyValue(0x1.0000000000000p-1)}, std::string("0.5", 3), nullptr, nullptr},
    {"%g", {PyValue(0x1.999999999999ap-4)}, std::string("0.1", 3), nullptr, nullptr},
    {"%g", {PyValue(INT64_C(123456789))}, std::string("1.23457e+08", 11), nullptr, nullptr},
    {"%%", {}, std::string("%", 1), nullptr, nullptr},
    {"100%% of %s", {PyValue(std::string("x", 1))}, std::string("100% of x", 9), nullptr, nullptr},
    {"%5s|", {PyValue(std::string("ab", 2))}, std::string("   ab|", 6), nullptr, nullptr},
    {"%-5s|", {PyValue(std::string("ab", 2))}, std::string("ab   |", 6), nullptr, nullptr},
    {"%.2s", {PyValue(std::string("abc", 3))}, std::string("ab", 2), nullptr, nullptr},
    {"%5.1s|", {PyValue(std::string("abc", 3))}, std::string("    a|", 6), nullptr, nullptr},
    {"%-8.3s|", {PyValue(std::string("h\303\251llo", 6))}, std::string("h\303\251l     |", 10), nullptr, nullptr},
    {"%3s|", {PyValue(std::string("\303\251\303\251", 4))}, std::string(" \303\251\303\251|", 6), nullptr, nullptr},
    {"%05s", {PyValue(std::string("ab", 2))}, std::string("   ab", 5), nullptr, nullptr},
    {"%s", {PyValue()}, std::string("None", 4), nullptr, nullptr},
    {"%s", {PyValue(true)}, std::string("True", 4), nullptr, nullptr},
    {"%r", {PyValue(false)}, std::string("False", 5), nullptr, nullptr},
    {"%s", {PyValue(0x1.0000000000000p+0)}, std::string("1.0", 3), nullptr, nullptr},
    {"%s", {PyValue(0x1.1c37937e08000p+53)}, std::string("1e+16", 5), nullptr, nullptr},
    {"%r", {PyValue(-0x0.0p+0)}, std::string("-0.0", 4), nullptr, nullptr},
    {"%s", {PyValue(0x1.4f8b588e368f1p-17)}, std::string("1e-05", 5), nullptr, nullptr},
    {"%s", {PyValue(PyList{PyValue(INT64_C(1)), PyValue(std::string("a", 1)), PyValue::tuple({PyValue(INT64_C(1))}), PyValue::tuple({})})}, std::string("[1, 'a', (1,), ()]", 18), nullptr, nullptr},
    {"%s", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(INT64_C(1))}, {PyValue(std::string("b", 1)), PyValue(PyList{PyValue(), PyValue(0x1.4000000000000p+1)})}})}, std::string("{'a': 1, 'b': [None, 2.5]}", 26), nullptr, nullptr},
    {"%r", {PyValue::tuple({PyValue(std::string("host", 4)), PyValue(INT64_C(8883))})}, std::string("('host', 8883)", 14), nullptr, nullptr},
    {"%s", {PyValue::tuple({PyValue(INT64_C(1))})}, std::string("(1,)", 4), nullptr, nullptr},
    {"%r", {PyValue(std::string("\012\000\360\237\230\200", 6))}, std::string("'\\n\\x00\360\237\230\200'", 12), nullptr, nullptr},
    {"%a", {PyValue(std::string("caf\303\251", 5))}, std::string("'caf\\xe9'", 9), nullptr, nullptr},
    {"%a", {PyValue(PyList{PyValue(std::string("\303\251", 2))})}, std::string("['\\xe9']", 8), nullptr, nullptr},
    {"%c", {PyValue(INT64_C(65))}, std::string("A", 1), nullptr, nullptr},
    {"%c", {PyValue(std::string("\303\251", 2))}, std::string("\303\251", 2), nullptr, nullptr},
    {"%c", {PyValue(INT64_C(128512))}, std::string("\360\237\230\200", 4), nullptr, nullptr},
    {"%5c|", {PyValue(std::string("a", 1))}, std::string("    a|", 6), nullptr, nullptr},
    {"%c", {PyValue(true)}, std::string("\001", 1), nullptr, nullptr},
    {"%(a)s %(b)r", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(std::string("x", 1))}, {PyValue(std::string("b", 1)), PyValue(std::string("y", 1))}})}, std::string("x 'y'", 5), nullptr, nullptr},
    {"%(a)s", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(INT64_C(1))}, {PyValue(std::string("b", 1)), PyValue(INT64_C(2))}})}, std::string("1", 1), nullptr, nullptr},
    {"%(a)05.1f", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(0x1.2000000000000p+1)}})}, std::string("002.2", 5), nullptr, nullptr},
    {"%s", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(INT64_C(1))}})}, std::string("{'a': 1}", 8), nullptr, nullptr},
    {"%*d", {PyValue(INT64_C(5)), PyValue(INT64_C(3))}, std::string("    3", 5), nullptr, nullptr},
    {"%-*d|", {PyValue(INT64_C(5)), PyValue(INT64_C(3))}, std::string("3    |", 6), nullptr, nullptr},
    {"%*s|", {PyValue(INT64_C(-5)), PyValue(std::string("a", 1))}, std::string("a    |", 6), nullptr, nullptr},
    {"%.*f", {PyValue(INT64_C(2)), PyValue(0x1.921f9f01b866ep+1)}, std::string("3.14", 4), nullptr, nullptr},
    {"%ld %hd %Lf", {PyValue(INT64_C(1)), PyValue(INT64_C(2)), PyValue(0x1.8000000000000p+1)}, std::string("1 2 3.000000", 12), nullptr, nullptr},
    {"%s and %s", {PyValue(std::string("one", 3)), PyValue(std::string("two", 3))}, std::string("one and two", 11), nullptr, nullptr},
    {"no args", {}, std::string("no args", 7), nullptr, nullptr},
    {"%s", {PyValue(std::string("\200raw", 4))}, std::string("\200raw", 4), nullptr, nullptr},
    {"%r", {PyValue(std::string("\200raw", 4))}, std::string("'\\udc80raw'", 11), nullptr, nullptr},
    {"%.3s", {PyValue(std::string("ab\200cd", 5))}, std::string("ab\200", 3), nullptr, nullptr},
    {"%d", {PyValue(std::string("x", 1))}, "", "TypeError", "%d format: a real number is required, not str"},
    {"%i", {PyValue(std::string("x", 1))}, "", "TypeError", "%i format: a real number is required, not str"},
    {"%u", {PyValue()}, "", "TypeError", "%u format: a real number is required, not NoneType"},
    {"%x", {PyValue(0x1.8000000000000p+0)}, "", "TypeError", "%x format: an integer is required, not float"},
    {"%X", {PyValue(std::string("a", 1))}, "", "TypeError", "%X format: an integer is required, not str"},
    {"%o", {PyValue(0x1.8000000000000p+0)}, "", "TypeError", "%o format: an integer is required, not float"},
    {"%f", {PyValue(std::string("x", 1))}, "", "TypeError", "must be real number, not str"},
    {"%e", {PyValue()}, "", "TypeError", "must be real number, not NoneType"},
    {"%s %s", {PyValue(std::string("a", 1))}, "", "TypeError", "not enough arguments for format string"},
    {"%s", {PyValue(std::string("a", 1)), PyValue(std::string("b", 1))}, "", "TypeError", "not all arguments converted during string formatting"},
    {"%s", {}, "", "TypeError", "not enough arguments for format string"},
    {"%q", {PyValue(INT64_C(1))}, "", "ValueError", "unsupported format character 'q' (0x71) at index 1"},
    {"%", {}, "", "ValueError", "incomplete format"},
    {"abc%", {PyValue(INT64_C(1))}, "", "ValueError", "incomplete format"},
    {"%5%", {PyValue(INT64_C(1))}, "", "ValueError", "unsupported format character '%' (0x25) at index 2"},
    {"%(a)s", {PyValue(INT64_C(1))}, "", "TypeError", "format requires a mapping"},
    {"%(a)s", {PyValue(PyDict{{PyValue(std::string("b", 1)), PyValue(INT64_C(1))}})}, "", "KeyError", "'a'"},
    {"%(a", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(INT64_C(1))}})}, "", "ValueError", "incomplete format key"},
    {"%c", {PyValue(std::string("ab", 2))}, "", "TypeError", "%c requires int or char"},
    {"%c", {PyValue(INT64_C(-1))}, "", "OverflowError", "%c arg not in range(0x110000)"},
    {"%c", {PyValue(0x1.8000000000000p+0)}, "", "TypeError", "%c requires int or char"},
    {"%d", {PyValue(HUGE_VAL)}, "", "OverflowError", "cannot convert float infinity to integer"},
    {"%d", {PyValue(std::nan(""))}, "", "ValueError", "cannot convert float NaN to integer"},
    {"%*d", {PyValue(std::string("a", 1)), PyValue(INT64_C(3))}, "", "TypeError", "* wants int"},
    {"%s %s", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(INT64_C(1))}})}, "", "TypeError", "not enough arguments for format string"},
    {"%(a)s %s", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(INT64_C(1))}})}, "", "TypeError", "not enough arguments for format string"},
    {"%\303\251", {PyValue(INT64_C(1))}, "", "ValueError", "unsupported format character '?' (0xe9) at index 1"},
    {"\303\251%z", {PyValue(INT64_C(1))}, "", "ValueError", "unsupported format character 'z' (0x7a) at index 2"},
    {"%(a)d", {PyValue(PyDict{{PyValue(std::string("a", 1)), PyValue(std::string("x", 1))}})}, "", "TypeError", "%d format: a real number is required, not str"},
    {"no args", {PyValue(INT64_C(1))}, "", "TypeError", "not all arguments converted during string formatting"},
};

// strip / lstrip / rstrip
const std::vector<StripCase> kStripCases = {
    {std::string("  abc  ", 7), std::string("abc", 3), std::string("abc  ", 5), std::string("  abc", 5)},
    {std::string("\343\200\200\302\205abc\302\240\342\200\250", 13), std::string("abc", 3), std::string("abc\302\240\342\200\250", 8), std::string("\343\200\200\302\205abc", 8)},
    {std::string("\342\200\213x\342\200\213", 7), std::string("\342\200\213x\342\200\213", 7), std::string("\342\200\213x\342\200\213", 7), std::string("\342\200\213x\342\200\213", 7)},
    {std::string("\034\035\036\037x\013\014", 7), std::string("x", 1), std::string("x\013\014", 3), std::string("\034\035\036\037x", 5)},
    {std::string("", 0), std::string("", 0), std::string("", 0), std::string("", 0)},
    {std::string("   ", 3), std::string("", 0), std::string("", 0), std::string("", 0)},
    {std::string("\343\200\200", 3), std::string("", 0), std::string("", 0), std::string("", 0)},
    {std::string("a b", 3), std::string("a b", 3), std::string("a b", 3), std::string("a b", 3)},
    {std::string("\011\012 x \015\012", 7), std::string("x", 1), std::string("x \015\012", 4), std::string("\011\012 x", 4)},
    {std::string("\341\240\216x\341\240\216", 7), std::string("\341\240\216x\341\240\216", 7), std::string("\341\240\216x\341\240\216", 7), std::string("\341\240\216x\341\240\216", 7)},
    {std::string("\342\200\200\342\200\212\342\200\257\342\201\237y\341\232\200", 16), std::string("y", 1), std::string("y\341\232\200", 4), std::string("\342\200\200\342\200\212\342\200\257\342\201\237y", 13)},
    {std::string("\200 x \200", 5), std::string("\200 x \200", 5), std::string("\200 x \200", 5), std::string("\200 x \200", 5)},
    {std::string(" \200 ", 3), std::string("\200", 1), std::string("\200 ", 2), std::string(" \200", 2)},
    {std::string("caf\303\251 ", 6), std::string("caf\303\251", 5), std::string("caf\303\251 ", 6), std::string("caf\303\251", 5)},
    {std::string("\302\240\302\240", 4), std::string("", 0), std::string("", 0), std::string("", 0)},
};

// Covers sets holding multi-byte characters, which must be matched as whole code points and not
// byte by byte. An empty set strips nothing; it does not fall back to white space.
const std::vector<StripCharsCase> kStripCharsCases = {
    {std::string("xxhixx", 6), std::string("x", 1), std::string("hi", 2), std::string("hixx", 4), std::string("xxhi", 4)},
    {std::string("<<a>>", 5), std::string("<>", 2), std::string("a", 1), std::string("a>>", 3), std::string("<<a", 3)},
    {std::string("\303\251\303\251a\303\251", 7), std::string("\303\251", 2), std::string("a", 1), std::string("a\303\251", 3), std::string("\303\251\303\251a", 5)},
    {std::string("abc", 3), std::string("", 0), std::string("abc", 3), std::string("abc", 3), std::string("abc", 3)},
    {std::string("aaa", 3), std::string("a", 1), std::string("", 0), std::string("", 0), std::string("", 0)},
    {std::string("\360\237\230\200 ok \360\237\230\200", 12), std::string("\360\237\230\200 ", 5), std::string("ok", 2), std::string("ok \360\237\230\200", 7), std::string("\360\237\230\200 ok", 7)},
    {std::string("abcba", 5), std::string("ab", 2), std::string("c", 1), std::string("cba", 3), std::string("abc", 3)},
};

// int(text, base)
const std::vector<IntCase> kIntCases = {
    {std::string("0", 1), 10, true, INT64_C(0)},
    {std::string("42", 2), 10, true, INT64_C(42)},
    {std::string(" -42 ", 5), 10, true, INT64_C(-42)},
    {std::string("+7", 2), 10, true, INT64_C(7)},
    {std::string("1_000", 5), 10, true, INT64_C(1000)},
    {std::string("1__0", 4), 10, false, 0},
    {std::string("_1", 2), 10, false, 0},
    {std::string("1_", 2), 10, false, 0},
    {std::string("010", 3), 10, true, INT64_C(10)},
    {std::string("010", 3), 0, false, 0},
    {std::string("00", 2), 0, true, INT64_C(0)},
    {std::string("0_0", 3), 0, true, INT64_C(0)},
    {std::string("0x1f", 4), 0, true, INT64_C(31)},
    {std::string("0X1F", 4), 0, true, INT64_C(31)},
    {std::string("0o17", 4), 0, true, INT64_C(15)},
    {std::string("0b101", 5), 0, true, INT64_C(5)},
    {std::string("0x_1f", 5), 0, true, INT64_C(31)},
    {std::string("0x__1f", 6), 0, false, 0},
    {std::string("0x", 2), 0, false, 0},
    {std::string("-0x10", 5), 0, true, INT64_C(-16)},
    {std::string("0x1f", 4), 16, true, INT64_C(31)},
    {std::string("1f", 2), 16, true, INT64_C(31)},
    {std::string("0b11", 4), 2, true, INT64_C(3)},
    {std::string("0o7", 3), 8, true, INT64_C(7)},
    {std::string("z", 1), 36, true, INT64_C(35)},
    {std::string("Z", 1), 36, true, INT64_C(35)},
    {std::string("12", 2), 2, false, 0},
    {std::string("", 0), 10, false, 0},
    {std::string(" ", 1), 10, false, 0},
    {std::string("- 1", 3), 10, false, 0},
    {std::string("1 2", 3), 10, false, 0},
    {std::string("1.0", 3), 10, false, 0},
    {std::string("9223372036854775807", 19), 10, true, INT64_C(9223372036854775807)},
    {std::string("-9223372036854775808", 20), 10, true, INT64_MIN},
    {std::string("9223372036854775808", 19), 10, false, 0},  // 9223372036854775808 does not fit int64
    {std::string("\331\243\331\244", 4), 10, true, INT64_C(34)},
    {std::string("\343\200\200 12 \343\200\200", 10), 10, true, INT64_C(12)},
    {std::string("\357\274\221\357\274\222", 6), 10, true, INT64_C(12)},
    {std::string("\302\262", 2), 10, false, 0},
    {std::string("0x1f", 4), 10, false, 0},
    {std::string("1e3", 3), 10, false, 0},
    {std::string("+_1", 3), 10, false, 0},
    {std::string("00012", 5), 10, true, INT64_C(12)},
    {std::string("\011\0125\014", 4), 10, true, INT64_C(5)},
    {std::string("0b", 2), 2, false, 0},
    {std::string("0b1_1", 5), 0, true, INT64_C(3)},
    {std::string("0_7", 3), 0, false, 0},
    {std::string("1_2_3", 5), 0, true, INT64_C(123)},
    {std::string("\302\205 3", 4), 10, true, INT64_C(3)},
    {std::string("\342\200\2133", 4), 10, false, 0},
    {std::string("ff", 2), 15, false, 0},
    {std::string("-0", 2), 0, true, INT64_C(0)},
};

// float(text)
const std::vector<FloatCase> kFloatCases = {
    {std::string("1.5", 3), true, "1.5"},
    {std::string(" -2.5 ", 6), true, "-2.5"},
    {std::string("1_000.5", 7), true, "1000.5"},
    {std::string("1__0", 4), false, ""},
    {std::string("_1", 2), false, ""},
    {std::string("1_", 2), false, ""},
    {std::string("1_.5", 4), false, ""},
    {std::string("1._5", 4), false, ""},
    {std::string("1e1_0", 5), true, "10000000000.0"},
    {std::string(".5", 2), true, "0.5"},
    {std::string("5.", 2), true, "5.0"},
    {std::string(".", 1), false, ""},
    {std::string("e5", 2), false, ""},
    {std::string("1e", 2), false, ""},
    {std::string("1e+5", 4), true, "100000.0"},
    {std::string("1E-5", 4), true, "1e-05"},
    {std::string("inf", 3), true, "inf"},
    {std::string("-Infinity", 9), true, "-inf"},
    {std::string("+INF", 4), true, "inf"},
    {std::string("nan", 3), true, "nan"},
    {std::string("-NaN", 4), true, "nan"},
    {std::string("infinit", 7), false, ""},
    {std::string("in_f", 4), false, ""},
    {std::string("1e400", 5), true, "inf"},
    {std::string("-1e400", 6), true, "-inf"},
    {std::string("1e-400", 6), true, "0.0"},
    {std::string("0x10", 4), false, ""},
    {std::string("1.5f", 4), false, ""},
    {std::string("", 0), false, ""},
    {std::string("  ", 2), false, ""},
    {std::string("\343\200\200 3.25\342\200\251", 11), true, "3.25"},
    {std::string("\331\243.\331\244", 5), true, "3.4"},
    {std::string("0.1", 3), true, "0.1"},
    {std::string("4.35", 4), true, "4.35"},
    {std::string("1_2.3_4e-1_0", 12), true, "1.234e-09"},
    {std::string("00.5", 4), true, "0.5"},
    {std::string("2.2250738585072011e-308", 23), true, "2.225073858507201e-308"},
    {std::string("5e-324", 6), true, "5e-324"},
    {std::string("1e-325", 6), true, "0.0"},
    {std::string("1.7976931348623159e308", 22), true, "inf"},
    {std::string("+.5e-3", 6), true, "0.0005"},
    {std::string("- 1", 3), false, ""},
    {std::string("1,5", 3), false, ""},
    {std::string("nan(123)", 8), false, ""},
    {std::string("0", 1), true, "0.0"},
    {std::string("-0", 2), true, "-0.0"},
    {std::string("123456789012345678901234567890", 30), true, "1.2345678901234568e+29"},
};

// SequenceMatcher(None, a, b).ratio(), and quick_ratio / real_quick_ratio
const std::vector<RatioCase> kRatioCases = {
    {std::string("abcd", 4), std::string("bcde", 4), 0x1.8000000000000p-1, 0x1.8000000000000p-1, 0x1.0000000000000p+0, 2},
    {std::string("", 0), std::string("", 0), 0x1.0000000000000p+0, 0x1.0000000000000p+0, 0x1.0000000000000p+0, 1},
    {std::string("a", 1), std::string("", 0), 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 1},
    {std::string("apple", 5), std::string("ape", 3), 0x1.8000000000000p-1, 0x1.8000000000000p-1, 0x1.8000000000000p-1, 3},
    {std::string("hello world", 11), std::string("hallo welt", 10), 0x1.5555555555555p-1, 0x1.8618618618618p-1, 0x1.e79e79e79e79ep-1, 4},
    {std::string("private Thread currentThread;", 29), std::string("private volatile Thread currentThread;", 38), 0x1.bb39503d22635p-1, 0x1.bb39503d22635p-1, 0x1.bb39503d22635p-1, 3},
    {std::string("caf\303\251", 5), std::string("cafe", 4), 0x1.8000000000000p-1, 0x1.8000000000000p-1, 0x1.0000000000000p+0, 2},
    {std::string("\360\237\230\200abc", 7), std::string("abc\360\237\230\200", 7), 0x1.8000000000000p-1, 0x1.0000000000000p+0, 0x1.0000000000000p+0, 2},
    {std::string("abxcd", 5), std::string("abcd", 4), 0x1.c71c71c71c71cp-1, 0x1.c71c71c71c71cp-1, 0x1.c71c71c71c71cp-1, 3},
    {std::string("qabxcd", 6), std::string("abycdf", 6), 0x1.5555555555555p-1, 0x1.5555555555555p-1, 0x1.0000000000000p+0, 3},
    {std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 250), std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 250), 0x1.999999999999ap-2, 0x1.999999999999ap-1, 0x1.0000000000000p+0, 2},
    {std::string("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 250), std::string("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxy", 250), 0x1.fdf3b645a1cacp-1, 0x1.fdf3b645a1cacp-1, 0x1.0000000000000p+0, 2},
    {std::string("the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox the quick brown fox ", 240), std::string("the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog the quick brown dog ", 240), 0x1.1111111111111p-4, 0x1.ccccccccccccdp-1, 0x1.0000000000000p+0, 2},
    {std::string("ahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgnubipwdkryfmtahovcjqxelszgn", 300), std::string("afkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmrwbglqvafkpuzejotydinsxchmr", 280), 0x1.c3f8f01c3f8f0p-9, 0x1.ee58469ee5847p-1, 0x1.ee58469ee5847p-1, 2},
};

// get_close_matches(word, possibilities, n, cutoff)
const std::vector<CloseCase> kCloseCases = {
    {std::string("appel", 5), {std::string("ape", 3), std::string("apple", 5), std::string("peach", 5), std::string("puppy", 5)}, 3, 0x1.3333333333333p-1, {std::string("apple", 5), std::string("ape", 3)}},
    {std::string("wheel", 5), {std::string("while", 5), std::string("when", 4), std::string("whale", 5), std::string("whole", 5)}, 3, 0x1.3333333333333p-1, {std::string("when", 4), std::string("whole", 5), std::string("while", 5)}},
    {std::string("ab", 2), {std::string("ba", 2), std::string("ab", 2), std::string("aa", 2), std::string("bb", 2), std::string("ac", 2), std::string("ca", 2)}, 3, 0x0.0p+0, {std::string("ab", 2), std::string("ca", 2), std::string("bb", 2)}},
    {std::string("ab", 2), {std::string("ba", 2), std::string("ab", 2), std::string("aa", 2), std::string("bb", 2), std::string("ac", 2), std::string("ca", 2)}, 10, 0x1.0000000000000p-1, {std::string("ab", 2), std::string("ca", 2), std::string("bb", 2), std::string("ba", 2), std::string("ac", 2), std::string("aa", 2)}},
    {std::string("x", 1), {std::string("a", 1), std::string("b", 1)}, 3, 0x1.3333333333333p-1, {}},
    {std::string("abc", 3), {std::string("abc", 3), std::string("abc", 3), std::string("abd", 3)}, 2, 0x1.3333333333333p-1, {std::string("abc", 3), std::string("abc", 3)}},
    {std::string("cache", 5), {std::string("Cache", 5), std::string("cachE", 5), std::string("cach", 4), std::string("caches", 6)}, 4, 0x1.6666666666666p-1, {std::string("caches", 6), std::string("cach", 4), std::string("cachE", 5), std::string("Cache", 5)}},
    {std::string("setting", 7), {std::string("settings", 8), std::string("setter", 6), std::string("sitting", 7), std::string("set", 3), std::string("Setting", 7)}, 3, 0x1.3333333333333p-1, {std::string("settings", 8), std::string("sitting", 7), std::string("Setting", 7)}},
    {std::string("\303\251t\303\251", 5), {std::string("ete", 3), std::string("\303\251t\303\251s", 6), std::string("et\303\251", 4), std::string("\303\251te", 4)}, 3, 0x1.0000000000000p-1, {std::string("\303\251t\303\251s", 6), std::string("\303\251te", 4), std::string("et\303\251", 4)}},
    {std::string("aaa", 3), {std::string("aab", 3), std::string("aba", 3), std::string("baa", 3)}, 3, 0x1.3333333333333p-1, {std::string("baa", 3), std::string("aba", 3), std::string("aab", 3)}},
    {std::string("log_level", 9), {std::string("loglevel", 8), std::string("log-level", 9), std::string("level", 5), std::string("log_file", 8), std::string("LOG_LEVEL", 9)}, 3, 0x1.3333333333333p-1, {std::string("loglevel", 8), std::string("log-level", 9), std::string("level", 5)}},
    {std::string("", 0), {std::string("", 0), std::string("a", 1)}, 3, 0x0.0p+0, {std::string("", 0), std::string("a", 1)}},
};


TEST(PyTextRepr, TextMatchesPython) {
  for (const auto& [text, expected] : kReprText) {
    // The failure message prints the text through repr_str as well, which keeps control characters
    // and broken UTF-8 readable in the log.
    EXPECT_EQ(repr_str(text), expected) << "text " << repr_str(text);
    EXPECT_EQ(repr(PyValue(text)), expected);
  }
  // ascii differs from repr in that it escapes printable non-ASCII characters too: é stays as it
  // is in repr but becomes \xe9 here.
  for (const auto& [text, expected] : kAsciiText) EXPECT_EQ(ascii(PyValue(text)), expected);
}

// Inputs are hex float literals, so each row fixes the exact bits. Neighbouring doubles pin the
// switch to exponent form: 9999999999999998.0 is still written out, while the next double up
// prints as 1e+16. At the small end 0.0001 is written out and 1e-05 is not.
TEST(PyTextRepr, FloatMatchesPython) {
  for (const auto& [value, expected] : kReprFloat) {
    // Comparing text lets the NaN and negative zero rows work, which == on doubles could not do.
    EXPECT_EQ(repr_float(value), expected);
    // str and repr of a float are the same text in Python 3, so the one expected column serves
    // both calls.
    EXPECT_EQ(str(PyValue(value)), expected);
  }
}

// format(x, ".N") as python3 prints it.
TEST(PyTextFormatGeneral, MatchesPythonFormatSpec) {
  // The precision counts significant digits and not decimals: 3.14159 with 5 gives 3.1416.
  struct Case {
    double x;
    int precision;
    const char* expected;
  };
  // With no type letter in the format, a fixed result keeps a digit after the point, so 2.0 prints
  // as "2.0" and not "2". Exponent form starts one power of ten earlier than with %g: at precision
  // 2, 12.34 becomes 1.2e+01. The exponent is judged after rounding, so 9.96 turns into 10 and
  // prints as 1e+01.
  for (const Case c : {Case{0.123, 2, "0.12"}, Case{0.5, 2, "0.5"}, Case{2.0, 2, "2.0"}, Case{3.14159, 2, "3.1"},
                       Case{9.96, 2, "1e+01"}, Case{12.34, 2, "1.2e+01"}, Case{0.0, 2, "0.0"}, Case{-0.0, 2, "-0.0"},
                       Case{1e16, 2, "1e+16"}, Case{0.0001234, 2, "0.00012"}, Case{99.5, 2, "1e+02"},
                       Case{-3.14159, 2, "-3.1"}, Case{1e-5, 2, "1e-05"}, Case{3.14159, 1, "3e+00"},
                       Case{3.14159, 5, "3.1416"}, Case{100.0, 5, "100.0"}, Case{100.0, 1, "1e+02"}}) {
    EXPECT_EQ(format_general(c.x, c.precision), c.expected) << c.x << " ." << c.precision;
  }
}

// Calls repr and str on C++ values that convert implicitly to PyValue, which pins down the Python
// kind chosen for each C++ type as well as the printed form.
TEST(PyTextRepr, ScalarsAndContainers) {
  EXPECT_EQ(repr(PyValue()), "None");
  // A null pointer constant stands for None and must not be taken for a string pointer.
  EXPECT_EQ(repr(nullptr), "None");
  // A bool has to keep its own kind; were it converted to an integer, this would print 1.
  EXPECT_EQ(repr(true), "True");
  EXPECT_EQ(repr(false), "False");
  EXPECT_EQ(repr(-5), "-5");
  // The largest unsigned value does not fit a signed 64-bit integer. If PyValue stored it as one,
  // it would print as -1.
  EXPECT_EQ(repr(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(repr(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(repr(PyValue::tuple({"host", 8883})), "('host', 8883)");
  // The comma is what makes a one-element tuple in Python; without it the text would read as a
  // bracketed number. An empty tuple takes no comma.
  EXPECT_EQ(repr(PyValue::tuple({1})), "(1,)");
  EXPECT_EQ(repr(PyValue::tuple({})), "()");
  EXPECT_EQ(repr(PyList{"a", "b"}), "['a', 'b']");
  EXPECT_EQ(repr(PyList{}), "[]");
  EXPECT_EQ(repr(PyDict{}), "{}");
  // Entries keep insertion order, so 'b' comes before 'a', and keys need not be strings. Nested
  // values use repr as well, which is why it's gets double quotes inside the list.
  EXPECT_EQ(repr(PyDict{{"b", 1}, {"a", PyList{2.0, nullptr, "it's"}}, {3, PyValue::tuple({true})}}),
            "{'b': 1, 'a': [2.0, None, \"it's\"], 3: (True,)}");
  EXPECT_EQ(str(PyValue("plain")), "plain");
  // Only the outermost value gets the plain str form. Elements of a container are shown with repr,
  // so the quotes return.
  EXPECT_EQ(str(PyList{"plain"}), "['plain']");
  EXPECT_EQ(str(PyValue(5.0)), "5.0");
  // A char becomes a one-character string and not the integer 120.
  EXPECT_EQ(repr(PyValue('x')), "'x'");
}

// Converts parsed JSON to a PyValue and checks that key order and the difference between integers
// and floats survive.
TEST(PyTextValue, FromJsonKeepsKinds) {
  // The ordered variant is needed here: nlohmann's default object type sorts its keys, and "z"
  // would no longer come first. The large number is UINT64_MAX, which needs unsigned storage.
  const auto j = nlohmann::ordered_json::parse(R"({"z": 1, "a": [10.0, 18446744073709551615, "t", null, false], "o": {}})");
  const PyValue v = j;
  // Fatal on failure, since the lines below index into the dict.
  ASSERT_TRUE(v.is_dict());
  EXPECT_EQ(repr(v), "{'z': 1, 'a': [10.0, 18446744073709551615, 't', None, False], 'o': {}}");
  // as_dict gives key and value pairs in order, so the index is a position and not a key: [0] is
  // "z" and [1] is "a".
  EXPECT_TRUE(v.as_dict()[0].second.is_int());
  // 10.0 must stay a float though it has no fraction; as an integer it would print as 10.
  EXPECT_TRUE(v.as_dict()[1].second.as_list()[0].is_float());
  // The default, key-sorting json type has to convert too, and a C++ int inside it must arrive as
  // Int.
  EXPECT_EQ(PyValue(nlohmann::json(3)).kind(), PyValue::Kind::Int);
}

// Pins the == operator of PyValue to Python's rules: numbers compare by value across kinds, while
// other kinds do not mix.
TEST(PyTextValue, PythonEquality) {
  EXPECT_EQ(PyValue(1), PyValue(1.0));
  // Python's bool is a kind of integer, so True equals 1 although the two print differently.
  EXPECT_EQ(PyValue(true), PyValue(1));
  EXPECT_FALSE(PyValue(1) == PyValue(1.5));
  // Both have the same 64-bit pattern, so a comparison that casts one side to the other's type
  // would wrongly call them equal.
  EXPECT_FALSE(PyValue(-1) == PyValue(UINT64_MAX));
  EXPECT_FALSE(PyValue("1") == PyValue(1));
  // A list and a tuple are unequal even when their elements match.
  EXPECT_FALSE(PyValue(PyList{1}) == PyValue::tuple({1}));
  // Dict equality ignores the order of entries and applies the numeric rule to the values, so 2
  // matches 2.0.
  EXPECT_EQ(PyValue(PyDict{{"a", 1}, {"b", 2}}), PyValue(PyDict{{"b", 2.0}, {"a", 1}}));
  EXPECT_FALSE(PyValue(std::nan("")) == PyValue(std::nan("")));
}

// Drives percent_format through the whole table. Success rows compare the text; error rows must
// throw a FormatError with the right Python exception name and message.
TEST(PyTextFormat, TableMatchesPython) {
  for (const auto& c : kFormatCases) {
    // Attaches the format and its arguments to any failure in this iteration, since the checks
    // below don't say which row they belong to.
    SCOPED_TRACE(std::string("format ") + repr_str(c.fmt) + " args " + repr(PyValue::tuple(c.args)));
    if (!c.error_type) {
      EXPECT_EQ(percent_format(c.fmt, c.args), c.expected);
      continue;
    }
    try {
      // Getting past this call means that nothing was thrown. The failure is non-fatal, so the
      // remaining rows still run, and the message shows the text that came back.
      const std::string got = percent_format(c.fmt, c.args);
      ADD_FAILURE() << "expected " << c.error_type << ", got " << repr_str(got);
    } catch (const FormatError& e) {
      // Several Python exceptions share the one C++ type FormatError, so the name is what tells a
      // TypeError from a ValueError, KeyError or OverflowError. An exception of another type is
      // not caught here and ends the test as a failure.
      EXPECT_EQ(e.python_type(), c.error_type);
      EXPECT_STREQ(e.what(), c.error_message);
    }
  }
}

// Exercises the variadic front end, which takes plain C++ arguments, and checks that its errors
// can be caught through the standard exception types.
TEST(PyTextFormat, VariadicAndCatchable) {
  EXPECT_EQ(pytext::format("%s:%d", "host", 8883), "host:8883");
  EXPECT_EQ(pytext::format("%r", std::string("it's")), "\"it's\"");
  // Even without arguments the format is still processed, so %% shrinks to a single percent sign.
  EXPECT_EQ(pytext::format("100%%"), "100%");
  // The double nearest 2.675 lies slightly below it, so rounding its exact value gives 2.67 and
  // not 2.68.
  EXPECT_EQ(pytext::format("%.2f", 2.675), "2.67");
  // These three values are exact ties in binary and go to the even neighbour: 0.5 to 0, 1.5 to 2
  // and 2.5 to 2.
  EXPECT_EQ(pytext::format("%.0f %.0f %.0f", 0.5, 1.5, 2.5), "0 2 2");
  EXPECT_EQ(pytext::format("%s %s %s", std::string_view("sv"), 7u, nullptr), "sv 7 None");
  // An unsigned char counts as a number, while a plain char becomes a string. Treating both alike
  // would make %d fail here.
  EXPECT_EQ(pytext::format("%d", static_cast<unsigned char>(200)), "200");
  // The logging module catches the error through its base classes.
  EXPECT_THROW(pytext::format("%s %s", 1), std::runtime_error);
  // Catches by std::exception to show that the message stays readable without knowing FormatError.
  try {
    pytext::format("%d", "x");
    // Reached only if format did not throw. FAIL records the failure and returns from the test, so
    // it does not land in the handler below.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "%d format: a real number is required, not str");
  }
}

TEST(PyTextFormat, HugeFloatPrecisionIsExact) {
  // Needs a result longer than any fixed buffer.
  const std::string s = pytext::format("%.60f", 0.1);
  // The exact decimal expansion of the double nearest 0.1 has 55 decimals, so a precision of 60
  // adds five zeros. Any other digit near the end would mean the value was rounded on the way.
  EXPECT_EQ(s, "0.100000000000000005551115123125782702118158340454101562500000");
  // 1e300 has 301 digits before the point, and with no decimals nothing else is added.
  EXPECT_EQ(pytext::format("%.0f", 1e300).size(), 301u);
}

// Bytes that aren't valid UTF-8 must become U+FFFD in both keys and values, so that the output is
// always valid JSON.
TEST(PyTextDumps, InvalidUtf8IsReplaced) {
  // The literal is split before b because b is a hex digit and would be read as part of the \x82
  // escape.
  nlohmann::ordered_json j = {{"k\xff", "a\xe2\x82" "b\xc0\xaf\xed\xa0\x80"}};
  // A cut-off but well-started sequence gives a single replacement, so e2 82 counts once. In c0 af
  // ed a0 80 no byte can join a valid sequence with the next, so those five bytes give five
  // replacements.
  EXPECT_EQ(dumps(j), R"({"k\ufffd": "a\ufffdb\ufffd\ufffd\ufffd\ufffd\ufffd"})");
  DumpOptions raw;
  raw.ensure_ascii = false;
  // Parses the output and dumps it again. Equal text shows that the first dump was well formed and
  // that replacing bad bytes is stable.
  EXPECT_EQ(dumps(j), dumps(nlohmann::ordered_json::parse(dumps(j))));
  // f4 90 would start a code point above U+10FFFF, so f4 is rejected alone and each later byte
  // after it: four replacements of three bytes each.
  EXPECT_EQ(dumps(nlohmann::ordered_json("x\xf4\x90\x80\x80y"), raw), "\"x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy\"");
}

TEST(PyTextDumps, FloatKindsAndSpecialValues) {
  // Mixes the integer 10 with the float 10.0 and takes both ends of the 64-bit range. 1e15 and
  // 1e16 sit on either side of the switch to exponent form.
  nlohmann::ordered_json j = nlohmann::ordered_json::array(
      {10.0, 1e15, 1e16, std::nan(""), HUGE_VAL, -HUGE_VAL, 10, -0.0, UINT64_MAX, INT64_MIN});
  // NaN and the infinities are written as the words Python's json module uses, although strict
  // JSON has no such tokens.
  EXPECT_EQ(dumps(j), "[10.0, 1000000000000000.0, 1e+16, NaN, Infinity, -Infinity, 10, -0.0, "
                      "18446744073709551615, -9223372036854775808]");
  // Compact output differs only in its separators: no space after a comma, nor after a colon.
  EXPECT_EQ(dumps_compact(j), "[10.0,1000000000000000.0,1e+16,NaN,Infinity,-Infinity,10,-0.0,"
                              "18446744073709551615,-9223372036854775808]");
  std::string out = "prefix:";
  // Appends to what the string already holds, so the prefix must survive.
  dumps_append(out, nlohmann::ordered_json{{"a", "\xf0\x9f\x98\x80"}}, DumpOptions::compact());
  EXPECT_EQ(out, R"(prefix:{"a":"\ud83d\ude00"})");
}

// Checks the three strip functions on both tables, first with white space and then with a given
// set of characters.
TEST(PyTextStrip, TableMatchesPython) {
  // White space here means Python's Unicode set: U+3000, U+0085 and U+00A0 are removed, while the
  // zero-width space U+200B and U+180E stay. An invalid byte is not white space and stops the
  // stripping.
  for (const auto& c : kStripCases) {
    EXPECT_EQ(strip(c.text), c.strip) << repr_str(c.text);
    EXPECT_EQ(lstrip(c.text), c.lstrip) << repr_str(c.text);
    EXPECT_EQ(rstrip(c.text), c.rstrip) << repr_str(c.text);
  }
  for (const auto& c : kStripCharsCases) {
    EXPECT_EQ(strip(c.text, c.chars), c.strip) << repr_str(c.text);
    EXPECT_EQ(lstrip(c.text, c.chars), c.lstrip) << repr_str(c.text);
    EXPECT_EQ(rstrip(c.text, c.chars), c.rstrip) << repr_str(c.text);
  }
}

// The table covers Python's rules for underscores, prefixes, signs and non-ASCII digits. An
// underscore may stand only between digits or directly after a base prefix, so 1_000 and 0x_1f
// pass while 1__0, _1 and 1_ fail.
TEST(PyTextParse, IntTableMatchesPython) {
  for (const auto& c : kIntCases) {
    const auto got = parse_int(c.text, c.base);
    EXPECT_EQ(got.has_value(), c.ok) << repr_str(c.text) << " base " << c.base;
    // Reads the number only when there is one. If presence and ok disagree, the check above has
    // already reported it, and a second message would add nothing.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.value) << repr_str(c.text);
    }
  }
  // The valid bases are 0 and 2 to 36; the values just outside must give no result, even though 5
  // is a digit in base 37.
  EXPECT_FALSE(parse_int("5", 1));
  EXPECT_FALSE(parse_int("5", 37));
  // Far beyond 64 bits, where the result must be empty and not a wrapped or clamped number.
  EXPECT_FALSE(parse_int("99999999999999999999999999"));
}

// The same underscore rule holds around the point and in the exponent: 1e1_0 is ten to the tenth,
// while 1_.5 and 1._5 fail. Hex text, a trailing f and nan(123), which C's strtod would accept in
// whole or in part, are refused.
TEST(PyTextParse, FloatTableMatchesPython) {
  for (const auto& c : kFloatCases) {
    const auto got = parse_float(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << repr_str(c.text);
    if (got && c.ok) {
      // Shortest repr gives a different text for each different finite double, so this comparison
      // is as strict as comparing the values.
      EXPECT_EQ(repr_float(*got), c.repr) << repr_str(c.text);
    }
  }
}

// Checks the scores bit for bit. In the long rows Python's difflib ignores characters that are
// very frequent in a second string of 200 or more. The repeated fox and dog sentences therefore
// match only their first 16 characters, "the quick brown ", which gives 32/480, while quick_ratio
// still reports 0.9.
TEST(PyTextDifflib, RatioTableMatchesPython) {
  for (const auto& c : kRatioCases) {
    // Decodes both strings to code points first, so an emoji counts as one character. Counted as
    // bytes, the emoji rows would give other ratios.
    const auto m = SequenceMatcher::from_utf8(c.a, c.b);
    EXPECT_EQ(m.ratio(), c.ratio) << repr_str(c.a) << " / " << repr_str(c.b);
    EXPECT_EQ(m.quick_ratio(), c.quick_ratio) << repr_str(c.a);
    EXPECT_EQ(m.real_quick_ratio(), c.real_quick_ratio) << repr_str(c.a);
    EXPECT_EQ(m.get_matching_blocks().size(), c.blocks) << repr_str(c.a);
    // The one-call shortcut must agree with building the matcher and asking it.
    EXPECT_EQ(sequence_ratio(c.a, c.b), c.ratio);
  }
}

// Follows one small pair down to the positions of its matches, where the ratio table checks only
// how many there are.
TEST(PyTextDifflib, MatchingBlocksOfDocExample) {
  const auto m = SequenceMatcher::from_utf8("abxcd", "abcd");
  // Each entry is the start in the first text, the start in the second and the length: "ab" at 0
  // and 0, then "cd" at 3 and 2, skipping the x. The closing entry holds both text lengths, 5 and
  // 4, with length 0.
  const std::vector<SequenceMatcher::Match> expected = {{0, 0, 2}, {3, 2, 2}, {5, 4, 0}};
  EXPECT_EQ(m.get_matching_blocks(), expected);
  // The ranges are half-open, so 0 to 5 and 0 to 4 cover both texts in full. "ab" and "cd" are
  // equally long, and the earlier one wins.
  EXPECT_EQ(m.find_longest_match(0, 5, 0, 4), (SequenceMatcher::Match{0, 0, 2}));
}

// Compares whole result lists, so order and count matter as well as membership. Duplicate
// candidates are kept: "abc" listed twice comes back twice.
TEST(PyTextDifflib, CloseMatchesTableMatchesPython) {
  for (const auto& c : kCloseCases) {
    EXPECT_EQ(get_close_matches(c.word, c.possibilities, c.n, c.cutoff), c.expected) << repr_str(c.word);
  }
  // With no candidates there is nothing to score, so the two throws below show that the arguments
  // are checked up front.
  const std::vector<std::string> none;
  // n must be above zero; asking for no results is an error and not an empty list.
  EXPECT_THROW(get_close_matches("a", none, 0), std::invalid_argument);
  // Scores lie between 0 and 1, so a cutoff of 1.5 is refused instead of matching nothing.
  EXPECT_THROW(get_close_matches("a", none, 3, 1.5), std::invalid_argument);
}

// Spot checks of the character classes and decoders that repr and strip visibly depend on, at
// points where plain intuition tends to go wrong.
TEST(PyTextUnicode, Classes) {
  EXPECT_TRUE(is_space(U'\u3000'));
  EXPECT_TRUE(is_space(U'\u0085'));
  EXPECT_FALSE(is_space(U'\u200b'));
  EXPECT_TRUE(is_printable(U' '));
  // A no-break space counts as white space but not as printable, so repr escapes it. Among the
  // space characters only the ASCII one is shown as it is.
  EXPECT_FALSE(is_printable(U'\u00a0'));
  EXPECT_TRUE(is_printable(U'\u00e9'));
  EXPECT_FALSE(is_printable(0xDC80));
  // One past the last Unicode code point; out-of-range input must get a plain false.
  EXPECT_FALSE(is_printable(0x110000));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  // These bytes spell the surrogate U+D800, which has the right bit layout but is forbidden in
  // UTF-8.
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  // An undecodable byte maps to 0xDC00 plus its value, so 0xff becomes U+DCFF and the original
  // byte can be recovered later.
  EXPECT_EQ(decode_surrogateescape("a\xff"), std::u32string(U"a\xdcff"));
}

// Extra cross-checks against a live python3 on random values, when one is installed.
std::string run_python(const std::string& program, const std::string& input) {
  // mkstemp writes the chosen name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char in_path[] = "/tmp/pytext_in_XXXXXX";
  const int fd = mkstemp(in_path);
  // An empty result is the only failure signal, and the callers turn it into a skipped test.
  if (fd < 0) return {};
  // The stream takes over the descriptor, so closing the stream closes both. That also flushes the
  // input before python3 opens the file by name.
  FILE* f = fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  // The program is wrapped in single quotes for the shell, so it must not contain one itself;
  // callers write their Python strings with double quotes. Error output is dropped, so a Python
  // traceback shows up only as empty or short output.
  const std::string cmd = "python3 -c '" + program + "' < " + in_path + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the child to finish, so the input file is no longer in use when it is removed
    // below.
    pclose(p);
  }
  std::remove(in_path);
  return out;
}

// Sends random doubles to python3, one per line, and compares its repr and % results with the
// local ones line by line.
TEST(PyTextLivePython, RandomFloatsFormatLikePython) {
  // A probe run decides whether the interpreter exists, so machines without it skip the test and
  // do not fail it.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    double d;
    // Odd rounds reinterpret 64 random bits as a double, which spreads over the whole exponent
    // range. Even rounds scale an integer below a million by a power of two from -40 to 19, giving
    // everyday magnitudes and short binary fractions.
    if (i % 2) {
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      // Drops NaN and infinity before anything is stored, so the values and the input lines still
      // pair up.
      if (!std::isfinite(d)) continue;
    } else {
      d = std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 60) - 40);
    }
    values.push_back(d);
    char hex[64];
    // %a writes the double exactly in hex and Python's float.fromhex reads it back exactly, so no
    // decimal rounding can cause a false difference.
    std::snprintf(hex, sizeof hex, "%a\n", d);
    input += hex;
  }
  // print separates its fields with one space, and the last field is a dash for magnitudes of 1e30
  // and above. The line built below must keep the same fields, order and limit.
  const std::string program =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    x = float.fromhex(line.strip())\n"
      "    print(repr(x), \"%.3f\" % x, \"%e\" % x, \"%g\" % x, \"%.0f\" % x if abs(x) < 1e30 else \"-\")\n";
  const std::string out = run_python(program, input);
  if (out.empty()) GTEST_SKIP() << "python3 did not run";
  std::size_t pos = 0;
  for (double d : values) {
    const std::size_t nl = out.find('\n', pos);
    // Fatal when python3 returned fewer lines than there are values, since the lookups after that
    // would have nothing to read.
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    // Rebuilds Python's output line field by field. A difference in any one format shows up as a
    // mismatch of the whole line, with both versions printed.
    std::string mine = repr_float(d) + " " + pytext::format("%.3f %e %g", d, d, d) + " " +
                       (std::fabs(d) < 1e30 ? pytext::format("%.0f", d) : std::string("-"));
    EXPECT_EQ(mine, line);
  }
}

}  // namespace
}  // namespace talvenor::core::pytext

// ---- str.lower / str.upper and the compact JSON size, against python3's answers
// (tests/fixtures/cp_pytext_oracle.json, written by cp_pytext_oracle.py).

#include <fstream>
#include <sstream>

#include "core/json.h"
#include "platform/utf8.h"

#include <algorithm>

namespace talvenor::core::pytext {
namespace {

// Reads the fixture from the source tree, whose path comes from the TALVENOR_SOURCE_DIR macro as a
// string literal, so the working directory of the test run doesn't matter.
nlohmann::ordered_json load_case_oracle() {
  std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/cp_pytext_oracle.json");
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = json::parse(buf.str());
  // A non-fatal check, because gtest's fatal assertions work only in functions that return void.
  EXPECT_TRUE(parsed.ok()) << parsed.error;
  return parsed.value.value_or(nlohmann::ordered_json::object());
}

// Each row of the fixture holds a text, its lower form and its upper form, in that order. Failure
// messages show the input as JSON.
TEST(PyTextCase, LowerAndUpperMatchPython) {
  const auto oracle = load_case_oracle();
  // Guards against a fixture that has shrunk: with few or no rows, the loop below would pass while
  // checking almost nothing.
  ASSERT_GT(oracle["case"].size(), 400u);
  for (const auto& row : oracle["case"]) {
    const std::string text = row[0].get<std::string>();
    EXPECT_EQ(lower(text), row[1].get<std::string>()) << row[0].dump();
    EXPECT_EQ(upper(text), row[2].get<std::string>()) << row[0].dump();
  }
}

// Walks the code points from 0x80 up and collects those whose lower form contains a letter from a
// to z. Code that filters for ASCII after lowering depends on this list staying as short as it is.
TEST(PyTextCase, OnlyTwoNonAsciiCodePointsLowerToAscii) {
  // The incident word keeps [a-z0-9_] after lower(): these are the two ways in.
  EXPECT_EQ(lower("\u0130"), "i\u0307");
  // U+212A is the Kelvin sign, which looks like K and lowers to the ordinary ASCII k.
  EXPECT_EQ(lower("\u212a"), "k");
  std::vector<char32_t> into_ascii;
  for (char32_t cp = 0x80; cp <= 0x1FFFF; ++cp) {  // no case mappings above plane 1
    // Surrogates have no valid UTF-8 form, so they can't be given to lower as text.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    platform::utf8::append(one, cp);
    const std::string low = lower(one);
    // Searching bytes is enough, because every byte of a multi-byte UTF-8 sequence is 0x80 or
    // higher and can't look like a letter. Searching the whole result matters for U+0130, which
    // lowers to i followed by a combining dot.
    if (std::any_of(low.begin(), low.end(), [](char c) { return c >= 'a' && c <= 'z'; })) into_ascii.push_back(cp);
  }
  EXPECT_EQ(into_ascii, (std::vector<char32_t>{0x130, 0x212A}));
  // Capital sigma depends on its position: at the end of a word it becomes the final form U+03C2,
  // while standing alone it becomes U+03C3. A plain per-character table could not produce both.
  EXPECT_EQ(lower("\u039f\u0394\u039f\u03a3 \u03a3"), "\u03bf\u03b4\u03bf\u03c2 \u03c3");
  // Upper-casing can lengthen the text: sharp s becomes SS, and the single ligature U+FB03 becomes
  // the three letters FFI.
  EXPECT_EQ(upper("stra\u00dfe \ufb03"), "STRASSE FFI");
}

TEST(PyTextCase, InvalidBytesPassThrough) {
  // c3 opens a two-byte sequence, but B can't continue it. The lead byte must pass through alone
  // and B must still be lowered, not swallowed. The literal is split because B is also a hex
  // digit.
  EXPECT_EQ(lower("A\xff\xc3" "B"), "a\xff\xc3" "b");
  // After a stray continuation byte the decoder has to pick up again at once, so the valid é that
  // follows is still converted.
  EXPECT_EQ(upper("a\x80\u00e9"), "A\x80\u00c9");
}

// compact_size must predict the exact byte count of dumps_compact. The fixture ties the number to
// Python, and the random documents tie the two functions to each other.
TEST(PyTextCompactSize, EqualsTheLengthOfDumpsCompact) {
  const auto oracle = load_case_oracle();
  for (const auto& row : oracle["sizes"]) {
    // Each row holds a document and the size python3 reported for it. The next check then compares
    // with the text actually written, so a failure shows which of the two functions is off.
    EXPECT_EQ(compact_size(row[0]), row[1].get<std::size_t>()) << row[0].dump();
    EXPECT_EQ(compact_size(row[0]), dumps_compact(row[0]).size()) << row[0].dump();
  }
  std::mt19937 rng(7);
  // Random documents, including invalid UTF-8 (one U+FFFD escape per bad sequence).
  const std::string bytes[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xe2\x82",
                               "\x7f"};
  for (int n = 0; n < 300; ++n) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (int k = 0; k < 5; ++k) {
      std::string s;
      for (int m = 0; m < 6; ++m) s += bytes[rng() % std::size(bytes)];
      // Uses the same string as key and as value, so escaping is measured in both places.
      // Subtracting two billion from a 32-bit random number gives integers of both signs and of
      // varying length, and dividing by 7 gives floats with long fractions.
      doc[s] = nlohmann::ordered_json::array({s, static_cast<std::int64_t>(rng()) - 2000000000,
                                              static_cast<double>(rng()) / 7.0, nullptr, k % 2 == 0});
    }
    EXPECT_EQ(compact_size(doc), dumps_compact(doc).size()) << dumps_compact(doc);
  }
}

}  // namespace
}  // namespace talvenor::core::pytext

namespace talvenor::core::pytext {
namespace {

// Expected values printed by python3's round(x, n).
TEST(PyTextRound, MatchesPythonFloatRounding) {
  // n is the number of decimals and may be negative, which rounds to tens, hundreds and so on.
  struct Case {
    double x;
    int n;
    double want;
  };
  // Only values that are exact ties in binary go to the even digit: -67.25 gives -67.2 and 1250 at
  // -2 gives 1200. Others follow their stored value: 2.675 lies just below the tie and gives 2.67,
  // while 1.05 lies just above it and gives 1.1.
  const Case cases[] = {
      {-70.66666666666667, 1, -70.7}, {-67.25, 1, -67.2}, {-67.75, 1, -67.8},       {2.675, 2, 2.67},
      {0.125, 2, 0.12},               {1.0005, 3, 1.0},   {1234.5675, 3, 1234.568}, {-60.5, 1, -60.5},
      {1e16 + 0.5, 1, 1e16},          {5e-324, 3, 0.0},   {1700000000.1235, 3, 1700000000.124},
      {2.5, 0, 2.0},                  {3.5, 0, 4.0},      {1.05, 1, 1.1},           {1.15, 1, 1.1},
      {-1.25, 1, -1.2},               {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round(c.x, c.n), c.want) << c.x << " " << c.n;
  // The == operator treats -0.0 and 0.0 as equal, so the sign of a result that rounds to zero
  // needs its own check.
  EXPECT_TRUE(std::signbit(round(-0.04, 1)));
  EXPECT_TRUE(std::isnan(round(std::nan(""), 1)));
  EXPECT_EQ(round(INFINITY, 3), INFINITY);
  // To the nearest 1e308 this rounds up to 2e308, which is beyond the largest double. It must
  // throw and not return infinity.
  EXPECT_THROW(round(1.7e308, -308), std::overflow_error);
}

// The digits printf writes for the exact binary value, read back: the long
// way round, which must agree with round() everywhere, near ties most of all.
TEST(PyTextRound, AgreesWithPrintedDigitsAcrossMagnitudesAndNearTies) {
  // The reference for the comparisons below: format with n decimals, then parse the digits back to
  // the nearest double. It needs n to be zero or more, because a negative precision makes printf
  // use its default of six.
  const auto printed = [](double x, int n) {
    char buf[800];
    std::snprintf(buf, sizeof buf, "%.*f", n, x);
    return std::strtod(buf, nullptr);
  };
  std::mt19937_64 gen(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Up to 12 decimals, on magnitudes from about 1e-8 to 1e17. The upper end is past the point
  // where doubles still have fraction bits, so rounding must leave those values alone.
  std::uniform_int_distribution<int> digits(0, 12), scale(-8, 17);
  int mismatches = 0;
  for (int i = 0; i < 200000; ++i) {
    const int n = digits(gen);
    double x = unit(gen) * std::pow(10.0, scale(gen));
    if (i % 2) {
      // A decimal tie at n digits, and its neighbours one ulp away.
      const double tie = (std::trunc(x * std::pow(10.0, n)) + 0.5) / std::pow(10.0, n);
      // Since i is odd here, i % 3 shares the rounds out evenly among the tie, the next double
      // above and the next below. For x = 1.234 and n = 1 the tie is (12 + 0.5) / 10 = 1.25, and
      // its neighbours must round to 1.3 and 1.2.
      x = i % 3 == 0 ? tie : std::nextafter(tie, i % 3 == 1 ? INFINITY : -INFINITY);
    }
    const double got = round(x, n), want = printed(x, n);
    // Compares bytes so that 0.0 and -0.0 count as different. Each mismatch is counted, but only
    // the first five are printed, so a broken round can't flood the log.
    if (std::memcmp(&got, &want, sizeof got) != 0 && ++mismatches <= 5) {
      ADD_FAILURE() << std::setprecision(17) << x << " " << n << ": " << got << " != " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Edge values: signed zeros, small numbers that round to a signed zero, and doubles around 2^52,
  // where fractions end. 4503599627370495.5 is the largest double with a half, and a tie at n = 0.
  for (double x : {0.0, -0.0, -0.04, 0.04, -0.5, 0.5, 4503599627370495.5, -4503599627370497.0, 1e22, 5e-324}) {
    for (int n : {0, 1, 3, 22}) {
      const double got = round(x, n), want = printed(x, n);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << x << " " << n;
    }
  }
}

// Expected values printed by python3's bytes.fromhex().
TEST(PyTextBytesFromhex, MatchesPython) {
  // When error_at is -1 the text must decode; otherwise it gives the position that the exception
  // message must name.
  struct Case {
    std::string_view text;
    std::string_view hex;        // of the result; unused when `error_at` >= 0
    int error_at;
  };
  // White space is allowed between pairs of digits but not inside one, so "a b" fails at 1. A
  // missing second digit is reported where it should have been, even at the end of the text: "00
  // 0" has four characters and fails at position 4.
  const Case cases[] = {
      {"0a 1B", "0a1b", -1}, {"", "", -1},   {"  ", "", -1},        {"00ff\t10\n\v\f", "00ff10", -1},
      {"0g", "", 1},         {"0", "", 1},   {"a b", "", 1},        {"zz", "", 0},
      {"00 0", "", 4},       {"0x10", "", 1}, {"\xc3\xa9", "", 0},
  };
  for (const Case& c : cases) {
    if (c.error_at < 0) {
      // Encoding the result again turns the bytes into lowercase hex, so an expected row can be
      // written as text whatever the case and spacing of the input.
      EXPECT_EQ(core::hex_encode(bytes_fromhex(c.text)), c.hex) << c.text;
      continue;
    }
    try {
      bytes_fromhex(c.text);
      // Reached only when bad input was accepted; the loop then goes on with the next row.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "non-hexadecimal number found in fromhex() arg at position " + std::to_string(c.error_at))
          << c.text;
    }
  }
}

// Fixed sample of isalnum answers that needs no interpreter, unlike the full sweep in the next
// test.
TEST(PyTextAlnum, KnownCodePoints) {
  struct Case {
    char32_t cp;
    bool alnum;
  };
  // Python counts numeric characters as alphanumeric, so superscript two, one half and the Roman
  // numeral one are true, while combining marks and emoji are false. Surrogates and values above
  // 0x10FFFF, up to the largest 32-bit number, must give false.
  const Case cases[] = {
      {U'0', true},       {U'9', true},      {U'A', true},      {U'z', true},      {U'_', false},
      {U'-', false},      {U' ', false},     {0x7F, false},     {0xAA, true},      {0xB2, true},   // ª ²
      {0xBD, true},       {0xD7, false},     {0x0660, true},    {0x0300, false},   {0x2160, true},  // ½ × ٠ combining Ⅰ
      {0x4E2D, true},     {0x1F600, false},  {0x10400, true},   {0xDC80, false},   {0xD800, false},
      {0x10FFFF, false},  {0x110000, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_alnum(c.cp), c.alnum) << std::hex << static_cast<std::uint32_t>(c.cp);
}

// Every code point against a live python3's str.isalnum().
TEST(PyTextLivePython, IsAlnumMatchesPythonForEveryCodePoint) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  // Python prints one character per code point with no separators, so the position in the output
  // is the code point itself. Surrogates are written as 0 to match what is_alnum gives for them.
  const std::string out = run_python(
      "import sys\n"
      "sys.stdout.write(\"\".join(\"1\" if not 0xD800 <= c <= 0xDFFF and chr(c).isalnum() else \"0\"\n"
      "                             for c in range(0x110000)))\n",
      "");
  if (out.empty()) GTEST_SKIP() << "python3 did not run";
  // Must hold before the loop, which indexes the output by code point. A partial run of python3
  // would otherwise be read past its end.
  ASSERT_EQ(out.size(), 0x110000u);
  std::size_t wrong = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // The counter goes up only on a mismatch, and only the first ten are printed. The check after
    // the loop still reports the full count.
    if (is_alnum(cp) != (out[cp] == '1') && ++wrong <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace talvenor::core::pytext

// Checks the text for UTC times given as microseconds since 1970. The offset is always written as
// +00:00 and not as Z.
TEST(PyTextIsoformatUtc, MatchesPythonAwareIsoformat) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  // A value-initialised time_point is the clock's epoch, the start of 1970 in UTC, to which each
  // row adds its microseconds.
  const std::chrono::system_clock::time_point epoch{};
  struct Case {
    long long us;
    const char* text;  // datetime.isoformat() in python3
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1798286400000000LL, "2026-12-26T12:00:00+00:00"},
      {1798286400123456LL, "2026-12-26T12:00:00.123456+00:00"},
      {1798286400000001LL, "2026-12-26T12:00:00.000001+00:00"},
      {951782400999999LL, "2000-02-29T00:00:00.999999+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
  };
  // The fraction appears only when it isn't zero, and then with all six digits: one microsecond
  // prints as .000001. The -1 row needs rounding towards the past: the second must become 23:59:59
  // of the day before, with 999999 microseconds.
  for (const auto& c : cases) EXPECT_EQ(talvenor::core::pytext::isoformat_utc(epoch + microseconds(c.us)), c.text) << c.us;
  // Nanoseconds below a microsecond are dropped, never rounded up.
  EXPECT_EQ(talvenor::core::pytext::isoformat_utc(epoch + microseconds(1798286400000000LL) + nanoseconds(999)),
            "2026-12-26T12:00:00+00:00");
}

// Covers the line breaks Python knows beyond \n: \r, \r\n as a single break, \x1c, \x0b, \x0c,
// U+0085, U+2028 and U+2029. A break at the very end adds no empty last line.
TEST(PytextSplitlines, BreaksAsPythonsStrSplitlines) {
  using talvenor::core::pytext::splitlines;
  using V = std::vector<std::string_view>;
  // python3: "a\r\nb\rc\x1cd\x0be\x0cf\u0085g\u2028h\u2029i\n".splitlines()
  EXPECT_EQ(splitlines("a\r\nb\rc\x1c" "d\x0b" "e\x0c" "f\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n"),
            (V{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  // Empty text has no lines at all, which differs from one empty line.
  EXPECT_EQ(splitlines(""), V{});
  // Each leading break ends a line of its own, so empty lines are kept and not merged.
  EXPECT_EQ(splitlines("\n\nx"), (V{"", "", "x"}));
  EXPECT_EQ(splitlines("no end"), V{"no end"});
  // These two bytes are the start of both U+2028 and U+2029, so the check for the third byte has
  // to respect the end of the text.
  EXPECT_EQ(splitlines("\xE2\x80"), V{"\xE2\x80"});  // a cut sequence is text
}
