#include "ui/settings_ui_values.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/json_values.h"
#include "core/pytext.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui::settings_ui {
namespace {
namespace schema = settings::settings_schema;

Field make(std::string kind, Json minimum = nullptr, Json maximum = nullptr, std::string unit = "") {
  Field f;
  f.key = "k";
  f.label = "Thing";
  f.kind = std::move(kind);
  f.section = "bridge_settings";
  f.minimum = std::move(minimum);
  f.maximum = std::move(maximum);
  f.unit = std::move(unit);
  return f;
}

Field choice_field(schema::Choices choices) {
  Field f = make(std::string(schema::CHOICE));
  f.choices = std::move(choices);
  return f;
}

Json oracle() {
  std::ifstream in(std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/settings_ui_oracle.json");
  return Json::parse(in);
}

std::string refusal(const Field& f, const Json& raw, const Json& accept = nullptr) {
  try {
    (void)parse_value(f, raw, accept);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(SettingsUiOracle, FloatsAndTextsShowAsPythonWritesThem) {
  const Json o = oracle();
  for (const auto& row : o["repr_float"]) {
    const double d = std::strtod(row[0].get<std::string>().c_str(), nullptr);
    EXPECT_EQ(plain_text(Json(d)), row[1].get<std::string>()) << row[0];
  }
  for (const auto& row : o["repr_str"]) EXPECT_EQ(quoted(row[0]), row[1].get<std::string>()) << row[0];
  for (const auto& row : o["equality"]) {
    EXPECT_EQ(core::json::values_equal(row[0], row[1]), row[2].get<bool>()) << row.dump();
  }
}

// Python's int()/float() over the same texts: the same acceptance and value,
// except the departures the oracle marks (separators, words, other digits)
// infinities, which parse_value never gives, and unbounded whole numbers
// beyond 64 bits.
TEST(SettingsUiOracle, NumberGrammarAgainstPython) {
  const Field int_field = make(std::string(schema::INT));
  const Field float_field = make(std::string(schema::FLOAT));
  const Json table = oracle();
  for (const auto& row : table["numbers"]) {
    const std::string text = row["input"];
    const bool empty = std::string(core::pytext::strip(text)).empty();
    if (empty) {
      EXPECT_TRUE(parse_value(int_field, text).is_null());
      continue;
    }
    // Whole numbers beyond 64 bits meet only the bounds; unbounded they are refused.
    const bool fits = !row["python_int"].is_null() && row["python_int"].get<std::string>().size() < 19;
    const bool int_ok = fits && !row["int_departure"].get<bool>();
    if (int_ok) {
      EXPECT_EQ(parse_value(int_field, text).dump(), row["python_int"].get<std::string>()) << text;
    } else {
      EXPECT_NE(refusal(int_field, text), "<accepted>") << text;
    }
    const std::string py_float = row["python_float"].is_null() ? "" : row["python_float"].get<std::string>();
    const bool float_ok = !py_float.empty() && !row["float_departure"].get<bool>() && py_float != "inf" &&
                          py_float != "-inf";
    if (float_ok) {
      EXPECT_EQ(plain_text(parse_value(float_field, text)), py_float) << text;
    } else {
      EXPECT_EQ(refusal(float_field, text), "Thing: " + core::pytext::repr_str(std::string(core::pytext::strip(text))) +
                                                " is not a number")
          << text;
    }
  }
}

TEST(SettingsUiValues, ChoicesMatchByValueAndTrimmedWholeNumbers) {
  const Field numbers = choice_field({{0, "zero"}, {1, "one"}, {2, "two"}});
  EXPECT_EQ(choice_of(numbers, 1), Json(1));
  EXPECT_EQ(choice_of(numbers, 1.0), Json(1));
  EXPECT_EQ(choice_of(numbers, true), Json(1));
  EXPECT_EQ(choice_of(numbers, " 1 "), Json(1));
  for (const char* miss : {"1.0", "01", "+2", "3"}) EXPECT_EQ(choice_of(numbers, miss), NO_CHOICE) << miss;
  EXPECT_EQ(choice_label(numbers, "2"), "two");
  const Field texts = choice_field({{"", "Machine default"}, {"en", "English"}});
  EXPECT_EQ(choice_of(texts, " en"), NO_CHOICE);
  EXPECT_EQ(choice_of(texts, ""), Json(""));
  EXPECT_EQ(format_value(texts, ""), "Machine default");
  EXPECT_EQ(choice_of(make("text"), "x"), NO_CHOICE);  // no choices at all
}

TEST(SettingsUiValues, FormatValueTable) {
  const Field* connect = _schema_field("bridge_settings", "rssi_connect_threshold");
  const Field* disconnect = _schema_field("bridge_settings", "rssi_disconnect_threshold");
  ASSERT_TRUE(connect && disconnect);
  const Field seconds = make(std::string(schema::FLOAT), nullptr, nullptr, "s");
  const Field flag = make(std::string(schema::BOOL));
  const Field numbers = choice_field({{0, "zero"}, {2, "two"}});
  struct C {
    const Field* field;
    Json value;
    std::string shown;
  } cases[] = {
      {connect, nullptr, "(not set)"},   {&flag, nullptr, "(not set)"},      {&numbers, nullptr, "(not set)"},
      {connect, 0, "0 (any distance)"},  {connect, 0.0, "0 (any distance)"}, {connect, -40, "-40 dBm"},
      {connect, false, "False dBm"},     {disconnect, 0, "0 (off)"},        {&seconds, 5.0, "5.0 s"},
      {&seconds, 5, "5 s"},              {&seconds, 1e-05, "1e-05 s"},     {&seconds, 1e16, "1e+16 s"},
      {&flag, true, "on"},               {&flag, 0, "off"},                 {&flag, "x", "on"},
      {&flag, "", "off"},                {&numbers, "abc", "'abc' (not a valid choice)"},
      {&numbers, 7, "7 (not a valid choice)"}, {&numbers, " 2 ", "two"}, {&numbers, true, "True (not a valid choice)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(*c.field, c.value), c.shown) << c.value.dump();
  EXPECT_EQ(format_value(make("text"), ""), "");
}

TEST(SettingsUiValues, ParseValueResultsAndMessages) {
  const Field count = make(std::string(schema::INT), -100, 0, "dBm");
  const Field seconds = make(std::string(schema::FLOAT), 0.0, 300.0, "s");
  const Field unbounded = make(std::string(schema::INT));
  const Field upper_only = make(std::string(schema::INT), nullptr, 10);
  const Field text = make(std::string(schema::TEXT));
  const Field flag = make(std::string(schema::BOOL));
  const Field numbers = choice_field({{0, "zero"}, {2, "two"}});
  EXPECT_EQ(parse_value(flag, nullptr), Json(false));
  EXPECT_EQ(parse_value(flag, "0"), Json(true));  // a text is true when not empty
  EXPECT_EQ(parse_value(text, "   "), Json(nullptr));
  EXPECT_EQ(parse_value(text, " a b "), Json("a b"));
  EXPECT_EQ(parse_value(count, " -40 ").dump(), "-40");
  EXPECT_EQ(parse_value(count, 5 - 5).dump(), "0");
  EXPECT_EQ(parse_value(count, "-100").dump(), "-100");
  EXPECT_EQ(parse_value(count, "").dump(), "null");
  EXPECT_EQ(parse_value(seconds, "1e2").dump(), "100.0");
  EXPECT_EQ(parse_value(seconds, "300").dump(), "300.0");
  EXPECT_EQ(parse_value(numbers, " 2"), Json(2));
  EXPECT_EQ(parse_value(numbers, 9, 9), Json(9));  // a stored unlisted value saved back
  struct C {
    const Field* field;
    Json raw;
    std::string message;
  } refused[] = {
      {&count, "4.5", "Thing: '4.5' is not a whole number"},
      {&count, "-101", "Thing: -101 is below the minimum -100 dBm"},
      {&count, "5", "Thing: 5 is above the maximum 0 dBm"},
      {&count, "99999999999999999999", "Thing: 99999999999999999999 is above the maximum 0 dBm"},
      {&count, "-000099999999999999999999", "Thing: -99999999999999999999 is below the minimum -100 dBm"},
      {&unbounded, "99999999999999999999", "Thing: '99999999999999999999' is not a whole number"},
      {&upper_only, "-99999999999999999999", "Thing: '-99999999999999999999' is not a whole number"},
      {&seconds, "1e999", "Thing: inf is above the maximum 300.0 s"},
      {&seconds, "300.5", "Thing: 300.5 is above the maximum 300.0 s"},
      {&seconds, "-0.5", "Thing: -0.5 is below the minimum 0.0 s"},
      {&seconds, "nan", "Thing: 'nan' is not a number"},
      {&seconds, "1_0", "Thing: '1_0' is not a number"},
      {&numbers, nullptr, "Thing: None is not one of the choices"},
      {&numbers, " 7 ", "Thing: ' 7 ' is not one of the choices"},
  };
  for (const auto& c : refused) EXPECT_EQ(refusal(*c.field, c.raw), c.message) << c.raw.dump();
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
