/*
 * Checks the JSON parser and the dumper against results recorded from Python, then pins down the
 * rules where the parser has limits or policies of its own. Two tables drive the first part:
 * kDumpCases pairs a document from kDumpDocs with a named option set, which options_named turns
 * into DumpOptions, and kParseCases pairs a text with its dumped value or its exact error message.
 * The later tests build their own input for number kinds, surrogates, invalid UTF-8, nesting, list
 * length and duplicate keys. The last one covers the helpers that read a finished value as Python
 * would.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pytext.h"

namespace talvenor::core::json {
namespace {

using pytext::DumpOptions;
using pytext::dumps;

// One row of the dump table: a document is parsed, dumped with the named options and compared byte
// for byte. The document is given by its index, so that one text can serve several option sets.
struct DumpCase {
  // A position in kDumpDocs, used without a range check. New documents belong at the end of that
  // list, as inserting one earlier would shift each later index and pair rows with the wrong text.
  int doc;
  // A name known to options_named. A misspelt name raises no error there; it gives the default
  // options, and the row then fails or passes on the default output.
  const char* options;
  // The literals come with an explicit byte count, which must be changed with the text: too small
  // a count cuts the string short, and too large a one reads past the literal. A newline is
  // written as the three-digit octal \012, so that a digit may follow it directly: \0121.0 is a
  // newline and then 1.0.
  std::string expected;
};

// One row of the parse table, run with the default ParseOptions, so invalid UTF-8 is replaced and
// nesting is limited to 128.
struct ParseCase {
  // The byte count beside each literal is part of the input. The empty document is a row of its
  // own and expects "Expecting value" at char 0.
  std::string text;
  // Decides how expected is read: as dumped output when true, as the full error text with its
  // position when false.
  bool ok;
  // The value "(surrogate)" is a marker and not real output; JsonParse.TableMatchesPython skips
  // the row that has it.
  std::string expected;  // json.dumps of the value, or Python's error message
};

// Expected values below were produced by python3 (3.11) json.loads / json.dumps.
// Documents for the dumps table.
const std::vector<std::string> kDumpDocs = {
    std::string("{\"a\": 1, \"b\": [1.0, 10.0, 1e15, 1e16, 0.1, -0.0, 1e-7, 5e-324, 123456789012345680.0], \"c\": null, \"d\": true, \"e\": false}", 119),
    std::string("{\"name\": \"caf\\u00e9 \\ud83d\\ude00\", \"ctl\": \"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\", \"ls\": \"\\u2028\\u2029\", \"pua\": \"\\ue000\"}", 117),
    std::string("{\"z\": 1, \"a\": {\"y\": [], \"b\": {}}, \"m\": [1, [2, [3, {}]]], \"\\u00e9\": 2, \"B\": 3}", 78),
    std::string("[]", 2),
    std::string("{}", 2),
    std::string("[[]]", 4),
    std::string("\"just text\"", 11),
    std::string("12", 2),
    std::string("-0", 2),
    std::string("3.0", 3),
    std::string("18446744073709551615", 20),
    std::string("-9223372036854775808", 20),
    std::string("9223372036854775808", 19),
    std::string("[NaN, Infinity, -Infinity, 1E400, -1e400]", 41),
    std::string("{\"a\": 1, \"b\": 2, \"a\": 3}", 24),
    std::string("{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":17,\"k3\":33,\"k17\":177,\"k0\":\"zero\"}", 173),
    std::string("[1.5e300, 2.5E-5, 100, 1e2, 0.0001, 0.00001, 12345678901234567890]", 66),
    std::string("  [1 , 2 ]  ", 12),
};

// json.dumps(json.loads(kDumpDocs[doc]), **options)
const std::vector<DumpCase> kDumpCases = {
    {0, "default", std::string("{\"a\": 1, \"b\": [1.0, 10.0, 1000000000000000.0, 1e+16, 0.1, -0.0, 1e-07, 5e-324, 1.2345678901234568e+17], \"c\": null, \"d\": true, \"e\": false}", 137)},
    {0, "compact", std::string("{\"a\":1,\"b\":[1.0,10.0,1000000000000000.0,1e+16,0.1,-0.0,1e-07,5e-324,1.2345678901234568e+17],\"c\":null,\"d\":true,\"e\":false}", 120)},
    {0, "sort_keys", std::string("{\"a\": 1, \"b\": [1.0, 10.0, 1000000000000000.0, 1e+16, 0.1, -0.0, 1e-07, 5e-324, 1.2345678901234568e+17], \"c\": null, \"d\": true, \"e\": false}", 137)},
    {0, "indent2", std::string("{\012  \"a\": 1,\012  \"b\": [\012    1.0,\012    10.0,\012    1000000000000000.0,\012    1e+16,\012    0.1,\012    -0.0,\012    1e-07,\012    5e-324,\012    1.2345678901234568e+17\012  ],\012  \"c\": null,\012  \"d\": true,\012  \"e\": false\012}", 189)},
    {0, "indent0", std::string("{\012\"a\": 1,\012\"b\": [\0121.0,\01210.0,\0121000000000000000.0,\0121e+16,\0120.1,\012-0.0,\0121e-07,\0125e-324,\0121.2345678901234568e+17\012],\012\"c\": null,\012\"d\": true,\012\"e\": false\012}", 141)},
    {0, "indent_neg", std::string("{\012\"a\": 1,\012\"b\": [\0121.0,\01210.0,\0121000000000000000.0,\0121e+16,\0120.1,\012-0.0,\0121e-07,\0125e-324,\0121.2345678901234568e+17\012],\012\"c\": null,\012\"d\": true,\012\"e\": false\012}", 141)},
    {0, "no_ascii", std::string("{\"a\": 1, \"b\": [1.0, 10.0, 1000000000000000.0, 1e+16, 0.1, -0.0, 1e-07, 5e-324, 1.2345678901234568e+17], \"c\": null, \"d\": true, \"e\": false}", 137)},
    {0, "indent2_sep", std::string("{\012  \"a\": 1, \012  \"b\": [\012    1.0, \012    10.0, \012    1000000000000000.0, \012    1e+16, \012    0.1, \012    -0.0, \012    1e-07, \012    5e-324, \012    1.2345678901234568e+17\012  ], \012  \"c\": null, \012  \"d\": true, \012  \"e\": false\012}", 201)},
    {0, "all", std::string("{\012    \"a\": 1,\012    \"b\": [\012        1.0,\012        10.0,\012        1000000000000000.0,\012        1e+16,\012        0.1,\012        -0.0,\012        1e-07,\012        5e-324,\012        1.2345678901234568e+17\012    ],\012    \"c\": null,\012    \"d\": true,\012    \"e\": false\012}", 237)},
    {1, "default", std::string("{\"name\": \"caf\\u00e9 \\ud83d\\ude00\", \"ctl\": \"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\", \"ls\": \"\\u2028\\u2029\", \"pua\": \"\\ue000\"}", 117)},
    {1, "compact", std::string("{\"name\":\"caf\\u00e9 \\ud83d\\ude00\",\"ctl\":\"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\",\"ls\":\"\\u2028\\u2029\",\"pua\":\"\\ue000\"}", 110)},
    {1, "sort_keys", std::string("{\"ctl\": \"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\", \"ls\": \"\\u2028\\u2029\", \"name\": \"caf\\u00e9 \\ud83d\\ude00\", \"pua\": \"\\ue000\"}", 117)},
    {1, "indent2", std::string("{\012  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\012  \"ctl\": \"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\",\012  \"ls\": \"\\u2028\\u2029\",\012  \"pua\": \"\\ue000\"\012}", 127)},
    {1, "indent0", std::string("{\012\"name\": \"caf\\u00e9 \\ud83d\\ude00\",\012\"ctl\": \"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\",\012\"ls\": \"\\u2028\\u2029\",\012\"pua\": \"\\ue000\"\012}", 119)},
    {1, "indent_neg", std::string("{\012\"name\": \"caf\\u00e9 \\ud83d\\ude00\",\012\"ctl\": \"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\",\012\"ls\": \"\\u2028\\u2029\",\012\"pua\": \"\\ue000\"\012}", 119)},
    {1, "no_ascii", std::string("{\"name\": \"caf\303\251 \360\237\230\200\", \"ctl\": \"\\u0000\\u001f\177\\b\\f\\n\\r\\t\\\"\\\\/\", \"ls\": \"\342\200\250\342\200\251\", \"pua\": \"\356\200\200\"}", 91)},
    {1, "indent2_sep", std::string("{\012  \"name\": \"caf\\u00e9 \\ud83d\\ude00\", \012  \"ctl\": \"\\u0000\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\/\", \012  \"ls\": \"\\u2028\\u2029\", \012  \"pua\": \"\\ue000\"\012}", 130)},
    {1, "all", std::string("{\012    \"ctl\": \"\\u0000\\u001f\177\\b\\f\\n\\r\\t\\\"\\\\/\",\012    \"ls\": \"\342\200\250\342\200\251\",\012    \"name\": \"caf\303\251 \360\237\230\200\",\012    \"pua\": \"\356\200\200\"\012}", 109)},
    {2, "default", std::string("{\"z\": 1, \"a\": {\"y\": [], \"b\": {}}, \"m\": [1, [2, [3, {}]]], \"\\u00e9\": 2, \"B\": 3}", 78)},
    {2, "compact", std::string("{\"z\":1,\"a\":{\"y\":[],\"b\":{}},\"m\":[1,[2,[3,{}]]],\"\\u00e9\":2,\"B\":3}", 63)},
    {2, "sort_keys", std::string("{\"B\": 3, \"a\": {\"b\": {}, \"y\": []}, \"m\": [1, [2, [3, {}]]], \"z\": 1, \"\\u00e9\": 2}", 78)},
    {2, "indent2", std::string("{\012  \"z\": 1,\012  \"a\": {\012    \"y\": [],\012    \"b\": {}\012  },\012  \"m\": [\012    1,\012    [\012      2,\012      [\012        3,\012        {}\012      ]\012    ]\012  ],\012  \"\\u00e9\": 2,\012  \"B\": 3\012}", 156)},
    {2, "indent0", std::string("{\012\"z\": 1,\012\"a\": {\012\"y\": [],\012\"b\": {}\012},\012\"m\": [\0121,\012[\0122,\012[\0123,\012{}\012]\012]\012],\012\"\\u00e9\": 2,\012\"B\": 3\012}", 88)},
    {2, "indent_neg", std::string("{\012\"z\": 1,\012\"a\": {\012\"y\": [],\012\"b\": {}\012},\012\"m\": [\0121,\012[\0122,\012[\0123,\012{}\012]\012]\012],\012\"\\u00e9\": 2,\012\"B\": 3\012}", 88)},
    {2, "no_ascii", std::string("{\"z\": 1, \"a\": {\"y\": [], \"b\": {}}, \"m\": [1, [2, [3, {}]]], \"\303\251\": 2, \"B\": 3}", 74)},
    {2, "indent2_sep", std::string("{\012  \"z\": 1, \012  \"a\": {\012    \"y\": [], \012    \"b\": {}\012  }, \012  \"m\": [\012    1, \012    [\012      2, \012      [\012        3, \012        {}\012      ]\012    ]\012  ], \012  \"\\u00e9\": 2, \012  \"B\": 3\012}", 164)},
    {2, "all", std::string("{\012    \"B\": 3,\012    \"a\": {\012        \"b\": {},\012        \"y\": []\012    },\012    \"m\": [\012        1,\012        [\012            2,\012            [\012                3,\012                {}\012            ]\012        ]\012    ],\012    \"z\": 1,\012    \"\303\251\": 2\012}", 220)},
    {3, "default", std::string("[]", 2)},
    {3, "compact", std::string("[]", 2)},
    {3, "sort_keys", std::string("[]", 2)},
    {3, "indent2", std::string("[]", 2)},
    {3, "indent0", std::string("[]", 2)},
    {3, "indent_neg", std::string("[]", 2)},
    {3, "no_ascii", std::string("[]", 2)},
    {3, "indent2_sep", std::string("[]", 2)},
    {3, "all", std::string("[]", 2)},
    {4, "default", std::string("{}", 2)},
    {4, "compact", std::string("{}", 2)},
    {4, "sort_keys", std::string("{}", 2)},
    {4, "indent2", std::string("{}", 2)},
    {4, "indent0", std::string("{}", 2)},
    {4, "indent_neg", std::string("{}", 2)},
    {4, "no_ascii", std::string("{}", 2)},
    {4, "indent2_sep", std::string("{}", 2)},
    {4, "all", std::string("{}", 2)},
    {5, "default", std::string("[[]]", 4)},
    {5, "compact", std::string("[[]]", 4)},
    {5, "sort_keys", std::string("[[]]", 4)},
    {5, "indent2", std::string("[\012  []\012]", 8)},
    {5, "indent0", std::string("[\012[]\012]", 6)},
    {5, "indent_neg", std::string("[\012[]\012]", 6)},
    {5, "no_ascii", std::string("[[]]", 4)},
    {5, "indent2_sep", std::string("[\012  []\012]", 8)},
    {5, "all", std::string("[\012    []\012]", 10)},
    {6, "default", std::string("\"just text\"", 11)},
    {6, "compact", std::string("\"just text\"", 11)},
    {6, "sort_keys", std::string("\"just text\"", 11)},
    {6, "indent2", std::string("\"just text\"", 11)},
    {6, "indent0", std::string("\"just text\"", 11)},
    {6, "indent_neg", std::string("\"just text\"", 11)},
    {6, "no_ascii", std::string("\"just text\"", 11)},
    {6, "indent2_sep", std::string("\"just text\"", 11)},
    {6, "all", std::string("\"just text\"", 11)},
    {7, "default", std::string("12", 2)},
    {7, "compact", std::string("12", 2)},
    {7, "sort_keys", std::string("12", 2)},
    {7, "indent2", std::string("12", 2)},
    {7, "indent0", std::string("12", 2)},
    {7, "indent_neg", std::string("12", 2)},
    {7, "no_ascii", std::string("12", 2)},
    {7, "indent2_sep", std::string("12", 2)},
    {7, "all", std::string("12", 2)},
    {8, "default", std::string("0", 1)},
    {8, "compact", std::string("0", 1)},
    {8, "sort_keys", std::string("0", 1)},
    {8, "indent2", std::string("0", 1)},
    {8, "indent0", std::string("0", 1)},
    {8, "indent_neg", std::string("0", 1)},
    {8, "no_ascii", std::string("0", 1)},
    {8, "indent2_sep", std::string("0", 1)},
    {8, "all", std::string("0", 1)},
    {9, "default", std::string("3.0", 3)},
    {9, "compact", std::string("3.0", 3)},
    {9, "sort_keys", std::string("3.0", 3)},
    {9, "indent2", std::string("3.0", 3)},
    {9, "indent0", std::string("3.0", 3)},
    {9, "indent_neg", std::string("3.0", 3)},
    {9, "no_ascii", std::string("3.0", 3)},
    {9, "indent2_sep", std::string("3.0", 3)},
    {9, "all", std::string("3.0", 3)},
    {10, "default", std::string("18446744073709551615", 20)},
    {10, "compact", std::string("18446744073709551615", 20)},
    {10, "sort_keys", std::string("18446744073709551615", 20)},
    {10, "indent2", std::string("18446744073709551615", 20)},
    {10, "indent0", std::string("18446744073709551615", 20)},
    {10, "indent_neg", std::string("18446744073709551615", 20)},
    {10, "no_ascii", std::string("18446744073709551615", 20)},
    {10, "indent2_sep", std::string("18446744073709551615", 20)},
    {10, "all", std::string("18446744073709551615", 20)},
    {11, "default", std::string("-9223372036854775808", 20)},
    {11, "compact", std::string("-9223372036854775808", 20)},
    {11, "sort_keys", std::string("-9223372036854775808", 20)},
    {11, "indent2", std::string("-9223372036854775808", 20)},
    {11, "indent0", std::string("-9223372036854775808", 20)},
    {11, "indent_neg", std::string("-9223372036854775808", 20)},
    {11, "no_ascii", std::string("-9223372036854775808", 20)},
    {11, "indent2_sep", std::string("-9223372036854775808", 20)},
    {11, "all", std::string("-9223372036854775808", 20)},
    {12, "default", std::string("9223372036854775808", 19)},
    {12, "compact", std::string("9223372036854775808", 19)},
    {12, "sort_keys", std::string("9223372036854775808", 19)},
    {12, "indent2", std::string("9223372036854775808", 19)},
    {12, "indent0", std::string("9223372036854775808", 19)},
    {12, "indent_neg", std::string("9223372036854775808", 19)},
    {12, "no_ascii", std::string("9223372036854775808", 19)},
    {12, "indent2_sep", std::string("9223372036854775808", 19)},
    {12, "all", std::string("9223372036854775808", 19)},
    {13, "default", std::string("[NaN, Infinity, -Infinity, Infinity, -Infinity]", 47)},
    {13, "compact", std::string("[NaN,Infinity,-Infinity,Infinity,-Infinity]", 43)},
    {13, "sort_keys", std::string("[NaN, Infinity, -Infinity, Infinity, -Infinity]", 47)},
    {13, "indent2", std::string("[\012  NaN,\012  Infinity,\012  -Infinity,\012  Infinity,\012  -Infinity\012]", 59)},
    {13, "indent0", std::string("[\012NaN,\012Infinity,\012-Infinity,\012Infinity,\012-Infinity\012]", 49)},
    {13, "indent_neg", std::string("[\012NaN,\012Infinity,\012-Infinity,\012Infinity,\012-Infinity\012]", 49)},
    {13, "no_ascii", std::string("[NaN, Infinity, -Infinity, Infinity, -Infinity]", 47)},
    {13, "indent2_sep", std::string("[\012  NaN, \012  Infinity, \012  -Infinity, \012  Infinity, \012  -Infinity\012]", 63)},
    {13, "all", std::string("[\012    NaN,\012    Infinity,\012    -Infinity,\012    Infinity,\012    -Infinity\012]", 69)},
    {14, "default", std::string("{\"a\": 3, \"b\": 2}", 16)},
    {14, "compact", std::string("{\"a\":3,\"b\":2}", 13)},
    {14, "sort_keys", std::string("{\"a\": 3, \"b\": 2}", 16)},
    {14, "indent2", std::string("{\012  \"a\": 3,\012  \"b\": 2\012}", 22)},
    {14, "indent0", std::string("{\012\"a\": 3,\012\"b\": 2\012}", 18)},
    {14, "indent_neg", std::string("{\012\"a\": 3,\012\"b\": 2\012}", 18)},
    {14, "no_ascii", std::string("{\"a\": 3, \"b\": 2}", 16)},
    {14, "indent2_sep", std::string("{\012  \"a\": 3, \012  \"b\": 2\012}", 23)},
    {14, "all", std::string("{\012    \"a\": 3,\012    \"b\": 2\012}", 26)},
    {15, "default", std::string("{\"k0\": \"zero\", \"k1\": 1, \"k2\": 2, \"k3\": 33, \"k4\": 4, \"k5\": 5, \"k6\": 6, \"k7\": 7, \"k8\": 8, \"k9\": 9, \"k10\": 10, \"k11\": 11, \"k12\": 12, \"k13\": 13, \"k14\": 14, \"k15\": 15, \"k16\": 16, \"k17\": 177}", 185)},
    {15, "compact", std::string("{\"k0\":\"zero\",\"k1\":1,\"k2\":2,\"k3\":33,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,\"k9\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16,\"k17\":177}", 150)},
    {15, "sort_keys", std::string("{\"k0\": \"zero\", \"k1\": 1, \"k10\": 10, \"k11\": 11, \"k12\": 12, \"k13\": 13, \"k14\": 14, \"k15\": 15, \"k16\": 16, \"k17\": 177, \"k2\": 2, \"k3\": 33, \"k4\": 4, \"k5\": 5, \"k6\": 6, \"k7\": 7, \"k8\": 8, \"k9\": 9}", 185)},
    {15, "indent2", std::string("{\012  \"k0\": \"zero\",\012  \"k1\": 1,\012  \"k2\": 2,\012  \"k3\": 33,\012  \"k4\": 4,\012  \"k5\": 5,\012  \"k6\": 6,\012  \"k7\": 7,\012  \"k8\": 8,\012  \"k9\": 9,\012  \"k10\": 10,\012  \"k11\": 11,\012  \"k12\": 12,\012  \"k13\": 13,\012  \"k14\": 14,\012  \"k15\": 15,\012  \"k16\": 16,\012  \"k17\": 177\012}", 223)},
    {15, "indent0", std::string("{\012\"k0\": \"zero\",\012\"k1\": 1,\012\"k2\": 2,\012\"k3\": 33,\012\"k4\": 4,\012\"k5\": 5,\012\"k6\": 6,\012\"k7\": 7,\012\"k8\": 8,\012\"k9\": 9,\012\"k10\": 10,\012\"k11\": 11,\012\"k12\": 12,\012\"k13\": 13,\012\"k14\": 14,\012\"k15\": 15,\012\"k16\": 16,\012\"k17\": 177\012}", 187)},
    {15, "indent_neg", std::string("{\012\"k0\": \"zero\",\012\"k1\": 1,\012\"k2\": 2,\012\"k3\": 33,\012\"k4\": 4,\012\"k5\": 5,\012\"k6\": 6,\012\"k7\": 7,\012\"k8\": 8,\012\"k9\": 9,\012\"k10\": 10,\012\"k11\": 11,\012\"k12\": 12,\012\"k13\": 13,\012\"k14\": 14,\012\"k15\": 15,\012\"k16\": 16,\012\"k17\": 177\012}", 187)},
    {15, "no_ascii", std::string("{\"k0\": \"zero\", \"k1\": 1, \"k2\": 2, \"k3\": 33, \"k4\": 4, \"k5\": 5, \"k6\": 6, \"k7\": 7, \"k8\": 8, \"k9\": 9, \"k10\": 10, \"k11\": 11, \"k12\": 12, \"k13\": 13, \"k14\": 14, \"k15\": 15, \"k16\": 16, \"k17\": 177}", 185)},
    {15, "indent2_sep", std::string("{\012  \"k0\": \"zero\", \012  \"k1\": 1, \012  \"k2\": 2, \012  \"k3\": 33, \012  \"k4\": 4, \012  \"k5\": 5, \012  \"k6\": 6, \012  \"k7\": 7, \012  \"k8\": 8, \012  \"k9\": 9, \012  \"k10\": 10, \012  \"k11\": 11, \012  \"k12\": 12, \012  \"k13\": 13, \012  \"k14\": 14, \012  \"k15\": 15, \012  \"k16\": 16, \012  \"k17\": 177\012}", 240)},
    {15, "all", std::string("{\012    \"k0\": \"zero\",\012    \"k1\": 1,\012    \"k10\": 10,\012    \"k11\": 11,\012    \"k12\": 12,\012    \"k13\": 13,\012    \"k14\": 14,\012    \"k15\": 15,\012    \"k16\": 16,\012    \"k17\": 177,\012    \"k2\": 2,\012    \"k3\": 33,\012    \"k4\": 4,\012    \"k5\": 5,\012    \"k6\": 6,\012    \"k7\": 7,\012    \"k8\": 8,\012    \"k9\": 9\012}", 259)},
    {16, "default", std::string("[1.5e+300, 2.5e-05, 100, 100.0, 0.0001, 1e-05, 12345678901234567890]", 68)},
    {16, "compact", std::string("[1.5e+300,2.5e-05,100,100.0,0.0001,1e-05,12345678901234567890]", 62)},
    {16, "sort_keys", std::string("[1.5e+300, 2.5e-05, 100, 100.0, 0.0001, 1e-05, 12345678901234567890]", 68)},
    {16, "indent2", std::string("[\012  1.5e+300,\012  2.5e-05,\012  100,\012  100.0,\012  0.0001,\012  1e-05,\012  12345678901234567890\012]", 84)},
    {16, "indent0", std::string("[\0121.5e+300,\0122.5e-05,\012100,\012100.0,\0120.0001,\0121e-05,\01212345678901234567890\012]", 70)},
    {16, "indent_neg", std::string("[\0121.5e+300,\0122.5e-05,\012100,\012100.0,\0120.0001,\0121e-05,\01212345678901234567890\012]", 70)},
    {16, "no_ascii", std::string("[1.5e+300, 2.5e-05, 100, 100.0, 0.0001, 1e-05, 12345678901234567890]", 68)},
    {16, "indent2_sep", std::string("[\012  1.5e+300, \012  2.5e-05, \012  100, \012  100.0, \012  0.0001, \012  1e-05, \012  12345678901234567890\012]", 90)},
    {16, "all", std::string("[\012    1.5e+300,\012    2.5e-05,\012    100,\012    100.0,\012    0.0001,\012    1e-05,\012    12345678901234567890\012]", 98)},
    {17, "default", std::string("[1, 2]", 6)},
    {17, "compact", std::string("[1,2]", 5)},
    {17, "sort_keys", std::string("[1, 2]", 6)},
    {17, "indent2", std::string("[\012  1,\012  2\012]", 12)},
    {17, "indent0", std::string("[\0121,\0122\012]", 8)},
    {17, "indent_neg", std::string("[\0121,\0122\012]", 8)},
    {17, "no_ascii", std::string("[1, 2]", 6)},
    {17, "indent2_sep", std::string("[\012  1, \012  2\012]", 13)},
    {17, "all", std::string("[\012    1,\012    2\012]", 16)},
};

// json.loads(doc): the value as json.dumps writes it, or the error message
const std::vector<ParseCase> kParseCases = {
    {std::string("", 0), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string(" ", 1), false, std::string("Expecting value: line 1 column 2 (char 1)", 41)},
    {std::string("nul", 3), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string("nulll", 5), false, std::string("Extra data: line 1 column 5 (char 4)", 36)},
    {std::string("[1,]", 4), false, std::string("Expecting value: line 1 column 4 (char 3)", 41)},
    {std::string("{\"a\":1,}", 8), false, std::string("Expecting property name enclosed in double quotes: line 1 column 8 (char 7)", 75)},
    {std::string("{\"a\" 1}", 7), false, std::string("Expecting ':' delimiter: line 1 column 6 (char 5)", 49)},
    {std::string("{a:1}", 5), false, std::string("Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", 75)},
    {std::string("[1 2]", 5), false, std::string("Expecting ',' delimiter: line 1 column 4 (char 3)", 49)},
    {std::string("\"abc", 4), false, std::string("Unterminated string starting at: line 1 column 1 (char 0)", 57)},
    {std::string("\"a\\qb\"", 6), false, std::string("Invalid \\escape: line 1 column 3 (char 2)", 41)},
    {std::string("\"a\\u12G4\"", 9), false, std::string("Invalid \\uXXXX escape: line 1 column 4 (char 3)", 47)},
    {std::string("\"tab\011here\"", 10), false, std::string("Invalid control character at: line 1 column 5 (char 4)", 54)},
    {std::string("\"line\012break\"", 12), false, std::string("Invalid control character at: line 1 column 6 (char 5)", 54)},
    {std::string("01", 2), false, std::string("Extra data: line 1 column 2 (char 1)", 36)},
    {std::string("1.", 2), false, std::string("Extra data: line 1 column 2 (char 1)", 36)},
    {std::string(".5", 2), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string("-", 1), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string("+1", 2), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string("1e", 2), false, std::string("Extra data: line 1 column 2 (char 1)", 36)},
    {std::string("1e+", 3), false, std::string("Extra data: line 1 column 2 (char 1)", 36)},
    {std::string("[1] x", 5), false, std::string("Extra data: line 1 column 5 (char 4)", 36)},
    {std::string("true false", 10), false, std::string("Extra data: line 1 column 6 (char 5)", 36)},
    {std::string("NaN", 3), true, std::string("NaN", 3)},
    {std::string("-NaN", 4), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string("nan", 3), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string("infinity", 8), false, std::string("Expecting value: line 1 column 1 (char 0)", 41)},
    {std::string("-Infinity", 9), true, std::string("-Infinity", 9)},
    {std::string("{\"a\":[1,{\"b\":null}]}", 20), true, std::string("{\"a\": [1, {\"b\": null}]}", 23)},
    {std::string("\012\012  [1,\012   2,,]", 15), false, std::string("Expecting value: line 4 column 6 (char 13)", 42)},
    {std::string("\"caf\303\251\" x", 9), false, std::string("Extra data: line 1 column 8 (char 7)", 36)},
    {std::string("[1]\012\012]", 6), false, std::string("Extra data: line 3 column 1 (char 5)", 36)},
    {std::string("{\"a\":1 \"b\":2}", 13), false, std::string("Expecting ',' delimiter: line 1 column 8 (char 7)", 49)},
    {std::string("\"\\", 2), false, std::string("Unterminated string starting at: line 1 column 1 (char 0)", 57)},
    {std::string("[", 1), false, std::string("Expecting value: line 1 column 2 (char 1)", 41)},
    {std::string("{", 1), false, std::string("Expecting property name enclosed in double quotes: line 1 column 2 (char 1)", 75)},
    {std::string("{\"a\":", 5), false, std::string("Expecting value: line 1 column 6 (char 5)", 41)},
    {std::string("\"\\ud800\\u0041\"", 14), true, std::string("(surrogate)", 11)},
    {std::string("1.5e3", 5), true, std::string("1500.0", 6)},
    {std::string("-0.0", 4), true, std::string("-0.0", 4)},
    {std::string("0e0", 3), true, std::string("0.0", 3)},
    {std::string("[-]", 3), false, std::string("Expecting value: line 1 column 2 (char 1)", 41)},
    {std::string("\"\177\"", 3), true, std::string("\"\\u007f\"", 8)},
    {std::string("\357\273\2771", 4), false, std::string("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)", 71)},
};


// Maps a table name to options by starting from the defaults and changing only what the name asks
// for. "default" matches no branch and so returns the defaults untouched.
DumpOptions options_named(const std::string& name) {
  DumpOptions o;
  // Replaces the whole object instead of one field, so any change made before this line would be
  // lost.
  if (name == "compact") o = DumpOptions::compact();
  if (name == "sort_keys") o.sort_keys = true;
  if (name == "indent2") o.indent = 2;
  // Zero is not the same as no indent: the table expects each item on its own line with nothing in
  // front of it, where the default keeps the document on one line.
  if (name == "indent0") o.indent = 0;
  // Expected to give the same output as indent 0. For [1, 2] both rows want a newline after the
  // bracket, after the comma and after the 2, with no spaces.
  if (name == "indent_neg") o.indent = -1;
  if (name == "no_ascii") o.ensure_ascii = false;
  // Sets the separators explicitly together with an indent. The table then expects the space of ",
  // " to stay at the end of each line, while plain "indent2" expects a bare comma there.
  if (name == "indent2_sep") {
    o.indent = 2;
    o.item_separator = ", ";
    o.key_separator = ": ";
  }
  // Combines three settings in one run, so the table also shows that they work together: keys are
  // sorted at each level, é is written as raw UTF-8 and the nesting grows by four spaces.
  if (name == "all") {
    o.indent = 4;
    o.sort_keys = true;
    o.ensure_ascii = false;
  }
  return o;
}

// Each row goes through both halves of the library, so a failure here can come from the parser as
// well as from the dumper. Document 8, "-0", shows this: it is parsed as the integer 0 and so
// dumps as "0", while the -0.0 in document 0 stays a float and keeps its sign.
TEST(JsonDumps, TableMatchesPython) {
  for (const auto& c : kDumpCases) {
    // Parsed afresh for each row, so one option set cannot influence the next through a shared
    // value.
    const auto parsed = parse(kDumpDocs[static_cast<std::size_t>(c.doc)]);
    // Must stop the test on failure, since the next line reads the value and an empty optional has
    // none.
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(dumps(*parsed.value, options_named(c.options)), c.expected)
        << "doc " << c.doc << " options " << c.options;
    // The compact rows serve twice: the shortcut dumps_compact has to give the same bytes as dumps
    // with the compact options.
    if (std::string(c.options) == "compact") {
      EXPECT_EQ(pytext::dumps_compact(*parsed.value), c.expected);
    }
  }
}

TEST(JsonParse, TableMatchesPython) {
  for (const auto& c : kParseCases) {
    const auto r = parse(c.text);
    // Names the failing row in the output. The text goes through repr_str because some rows hold
    // control characters or bytes outside ASCII.
    SCOPED_TRACE(pytext::repr_str(c.text));
    if (c.expected == "(surrogate)") continue;  // checked below: we hold no lone surrogates
    // Comes before the branch because a wrong outcome would make the code below read a value that
    // is not there.
    ASSERT_EQ(r.ok(), c.ok) << r.error;
    if (c.ok) {
      EXPECT_EQ(dumps(*r.value), c.expected);
      // An empty error on success is part of the contract of ParseResult, so it is checked beside
      // the value.
      EXPECT_TRUE(r.error.empty());
    } else {
      EXPECT_EQ(r.error, c.expected);
    }
  }
}

// Looks at the stored number types, which dumped text alone does not show. The list takes one
// number through each route of parse_number: uint64 for 18446744073709551615, int64 for -1, and a
// float for both 1e400 and an integer too large for 64 bits.
TEST(JsonParse, KindsAndOrder) {
  const auto r = parse(R"({"b": 1, "a": 1.0, "c": [18446744073709551615, -1, 1e400, 100000000000000000000]})");
  ASSERT_TRUE(r.ok());
  const auto& v = *r.value;
  // "b" comes first in the document but would be second if sorted, so this shows that the order of
  // the text is kept.
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_TRUE(v["b"].is_number_integer());
  // 1.0 has a whole value but was written with a fraction, and the spelling decides the type.
  EXPECT_TRUE(v["a"].is_number_float());
  // This number is the largest uint64 value. The int64 attempt overflows, and the unsigned attempt
  // then holds it exactly instead of rounding it to a float.
  EXPECT_TRUE(v["c"][0].is_number_unsigned());
  EXPECT_TRUE(v["c"][1].is_number_integer());
  // Too large for a double, so it ends as infinity and is not refused.
  EXPECT_TRUE(std::isinf(v["c"][2].get<double>()));
  // Python would keep an int beyond 64 bits; here it becomes the nearest float.
  EXPECT_EQ(v["c"][3].get<double>(), 1e20);
}

// Covers the ways a surrogate escape can stand: a high one before a plain letter, a low one with
// nothing before it, a proper pair, and a high one at the end of its string. Only the pair gives a
// real character; each of the others becomes one U+FFFD, whose UTF-8 form is ef bf bd.
TEST(JsonParse, LoneSurrogateEscapes) {
  auto r = parse(R"(["\ud800A", "x\udc00", "\ud83d\ude00", "\ud83d"])");
  ASSERT_TRUE(r.ok()) << r.error;
  // The literal is split in two because a hex escape in C++ takes as many hex digits as follow,
  // and the A would be read as part of \xbd.
  EXPECT_EQ((*r.value)[0], "\xef\xbf\xbd" "A");
  EXPECT_EQ((*r.value)[1], "x\xef\xbf\xbd");
  EXPECT_EQ((*r.value)[2], "\xf0\x9f\x98\x80");
  EXPECT_EQ((*r.value)[3], "\xef\xbf\xbd");
  // The document is pure ASCII, so it passes the UTF-8 check made before parsing. The refusal
  // comes from decoding the escape, and its offset 2 is that of the 'u', after the quote and the
  // backslash.
  r = parse(R"("\ud800")", {.invalid_utf8 = InvalidUtf8::kRefuse});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "Invalid \\uXXXX escape: lone surrogate: line 1 column 3 (char 2)");
}

TEST(JsonParse, InvalidUtf8Policies) {
  // Holds two kinds of damage: ff, which can never occur in UTF-8, and e2 82, the first two bytes
  // of a three-byte character cut off by the closing quote. The literal is split after \xff so
  // that the b is not read as another hex digit.
  const std::string doc = "{\"k\": \"a\xff" "b\xe2\x82\"}";
  auto r = parse(doc);
  ASSERT_TRUE(r.ok()) << r.error;
  // The cut-off e2 82 becomes a single U+FFFD and not one for each byte. The quote after it still
  // ends the string, so the damage does not spill into the rest of the document.
  EXPECT_EQ((*r.value)["k"], "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  r = parse(doc, {.invalid_utf8 = InvalidUtf8::kRefuse});
  EXPECT_FALSE(r.ok());
  // The bytes {"k": "a take offsets 0 to 7, so ff is at 8. Only this first bad byte is reported;
  // the later e2 82 is not mentioned.
  EXPECT_EQ(r.error, "Invalid UTF-8 byte 0xff: line 1 column 9 (char 8)");
  EXPECT_EQ(r.error_offset, 8u);
  // Outside strings a bad byte is a plain syntax error under either policy.
  EXPECT_FALSE(parse("[1, \xff]").ok());
}

// Fixes the limit from both sides: exactly 128 levels are accepted by default and 129 are not. The
// same is done for objects with a limit passed in.
TEST(JsonParse, DepthLimit) {
  // Brackets alone make the sum easy: the number of opening brackets is the depth of the innermost
  // list.
  std::string ok_doc = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok_doc).ok());
  std::string deep = std::string(129, '[') + std::string(129, ']');
  auto r = parse(deep);
  EXPECT_FALSE(r.ok());
  // The position is that of the bracket that goes one too deep. The 129th bracket has offset 128,
  // and columns count from 1.
  EXPECT_EQ(r.error, "Nesting deeper than 128 levels: line 1 column 129 (char 128)");
  // The same text passes once the caller allows more, which shows that the refusal came from the
  // default limit and not from the document.
  EXPECT_TRUE(parse(deep, {.max_depth = 200}).ok());
  // Objects count too.
  std::string objs;
  // Each round opens one more object as the value of "a", so the finished text is ten levels deep
  // with the number 1 in the middle.
  for (int i = 0; i < 10; ++i) objs += "{\"a\":";
  objs += "1" + std::string(10, '}');
  // One below the depth of ten, so the innermost object is refused; the next line uses exactly ten
  // and is accepted.
  EXPECT_FALSE(parse(objs, {.max_depth = 9}).ok());
  EXPECT_TRUE(parse(objs, {.max_depth = 10}).ok());
}

// The limit counts the items of each list separately. In the "rows" case the outer list has just
// the two items allowed, and the second inner list fails at its third item, the 3 at char 25. The
// four-item case fails at char 13, where the fourth {} begins.
TEST(JsonParse, ArrayItemLimitRefusesALongerListAtAnyDepth) {
  const struct {
    const char* text;
    // Zero is a real limit that allows only empty lists. It differs from leaving the option unset,
    // which sets no bound.
    std::size_t limit;
    const char* error;  // "" when accepted
  } cases[] = {
      {"[{}, {}, {}]", 3, ""},
      {"[{}, {}, {}, {}]", 3, "List longer than 3 items: line 1 column 14 (char 13)"},
      {"[]", 0, ""},
      {"[1]", 0, "List longer than 0 items: line 1 column 2 (char 1)"},
      {R"({"rows": [[1, 2], [1, 2, 3]]})", 2, "List longer than 2 items: line 1 column 26 (char 25)"},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", 2, ""},  // members are no list items
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse(c.text, {.max_array_items = c.limit});
    // Works for accepted rows too, since their error is the empty string.
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.ok(), std::string(c.error).empty());
    // Each refusal in this table is for length, so the flag has to be the opposite of ok(). A row
    // with another kind of fault would break this line.
    EXPECT_EQ(r.too_many_items, !r.ok());
  }
  EXPECT_TRUE(parse("[1, 2, 3, 4]").ok());  // no bound unless one is asked for
  // Another fault is not told as a list too long.
  const auto other = parse("[1, 2,", {.max_array_items = 5});
  // The text ends after a comma with two items read and five allowed, so the fault is a missing
  // value and the flag has to stay false.
  EXPECT_FALSE(other.ok());
  EXPECT_FALSE(other.too_many_items);
}

// Very deep input has to end in an ordinary error instead of using up the stack, since the parser
// calls itself once per level. The parser stops at the first bracket over the limit, so the
// remaining brackets are never read.
TEST(JsonParse, HostileNestingFailsCleanly) {
  // 262144 opening brackets and no closing one. The text is also incomplete, which is why the
  // message is checked: it has to name the nesting and not a missing value.
  const std::string hostile(256 * 1024, '[');
  auto r = parse(hostile);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error.find("Nesting deeper"), std::string::npos);
  // A caller's huge limit is still bounded, so the stack is safe.
  r = parse(hostile, {.max_depth = SIZE_MAX});
  // The requested SIZE_MAX is cut to 1000 in the constructor of Parser, so the 1001st bracket is
  // refused.
  EXPECT_FALSE(r.ok());
  const std::string mixed = [] {
    std::string s;
    // Each round opens an object and a list inside it, adding two levels. Both kinds share one
    // count, so 64 rounds reach 128 and the object of the 65th is refused.
    for (int i = 0; i < 50000; ++i) s += "{\"a\":[";
    return s;
  }();
  EXPECT_FALSE(parse(mixed).ok());
}

// Uses 40 keys so that the object grows past the size of 16 at which parse_object changes from a
// linear search to its hash index. Of the repeated keys, k3 and k0 were put into the index when it
// was built, and k30 was added to it later, so both ways in are covered.
TEST(JsonParse, DuplicateKeysLastWinsAtFirstPlace) {
  std::string doc = "{";
  // Each entry ends with a comma, the last one too, because the repeated keys follow directly.
  for (int i = 0; i < 40; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  doc += "\"k3\":\"three\",\"k30\":\"thirty\",\"k0\":null}";
  const auto r = parse(doc);
  ASSERT_TRUE(r.ok()) << r.error;
  // Three more members were read, but each replaced an existing one, so the count stays at 40.
  EXPECT_EQ(r.value->size(), 40u);
  EXPECT_EQ((*r.value)["k3"], "three");
  EXPECT_EQ((*r.value)["k30"], "thirty");
  EXPECT_TRUE((*r.value)["k0"].is_null());
  // k0 is repeated at the very end of the text and still comes first, so only its value was
  // replaced and not its place.
  EXPECT_EQ(r.value->begin().key(), "k0");
}

// The shortcut drops the message and the position: a caller sees either the value or an empty
// optional, as for the unclosed list here.
TEST(JsonParse, TryParse) {
  EXPECT_EQ(try_parse("[1]"), nlohmann::ordered_json::array({1}));
  EXPECT_FALSE(try_parse("[1"));
}

// Runs truthy and python_type_name over the same values and then checks member. The table holds
// both an empty or zero value and a filled one for most types, as the truth of a value depends on
// its content and not on its type.
TEST(JsonPythonView, TruthinessAndTypeNamesFollowPython) {
  using J = nlohmann::ordered_json;
  // The expected results follow Python, where "0" and [0] are true because they are not empty, and
  // NaN is true because it is not equal to zero. Signed and unsigned integers both go by the name
  // "int".
  struct Case {
    J value;
    bool truthy;
    std::string_view type;
  };
  const Case cases[] = {
      {J(), false, "NoneType"},
      {J(false), false, "bool"},
      {J(true), true, "bool"},
      {J(0), false, "int"},
      {J(-3), true, "int"},
      {J(std::uint64_t{0}), false, "int"},
      {J(UINT64_MAX), true, "int"},
      {J(0.0), false, "float"},
      {J(-0.0), false, "float"},
      {J(std::nan("")), true, "float"},
      {J(""), false, "str"},
      {J("0"), true, "str"},
      {J::array(), false, "list"},
      {J::array({0}), true, "list"},
      {J::object(), false, "dict"},
      {J::object({{"a", nullptr}}), true, "dict"},
      {J::binary({}), false, "bytes"},
      {J::binary({1}), true, "bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truthy(c.value), c.truthy) << c.value.dump();
    EXPECT_EQ(python_type_name(c.value), c.type) << c.value.dump();
  }
  // Built with the library's own parser, so this part does not depend on the parse() tested above.
  const J obj = J::parse(R"({"a": 1, "b": null})");
  // Has to stop the test if the pointer is null, because the next line reads through it.
  ASSERT_NE(member(obj, "a"), nullptr);
  EXPECT_EQ(*member(obj, "a"), 1);
  // A key that is present with a null value still gives a pointer. The next line shows the
  // contrast, as only an absent key gives nullptr, so callers can tell the two apart.
  EXPECT_TRUE(member(obj, "b") && member(obj, "b")->is_null());
  EXPECT_EQ(member(obj, "c"), nullptr);
  // A value that is no object gives nullptr instead of an exception, so a caller may ask for a
  // member without checking the type first.
  EXPECT_EQ(member(J::array({1}), "a"), nullptr);
  EXPECT_EQ(member(J("a"), "a"), nullptr);
}

}  // namespace
}  // namespace talvenor::core::json
