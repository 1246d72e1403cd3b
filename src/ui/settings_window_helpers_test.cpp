/*
 * Checks the display-free helpers by calling them on plain values, and the wheel binding on real
 * Tk widgets. The read-back and complaint tests take their fields from the live schema, so
 * expected texts are mostly built from the field's own label, presets and minimum and follow a
 * schema change. An Unlisted map plays the part of a stored value that is no longer among a
 * field's choices. Only the wheel test needs Xvfb, and it skips itself when that does not start.
 */
#include "ui/settings_window_helpers.h"

#include <climits>

#include <gtest/gtest.h>

#include "tests/fixtures/xvfb_display.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui {
namespace {

namespace su = settings_ui;

TEST(WindowHelpers, WheelStepsInvertAndTruncateWithAFloorOfOneUnit) {
  // 60 / 120 is 0 and becomes -1, while -239 / 120 truncates to -1 and gives 1, not 2. The two
  // LLONG extremes have quotients far outside int, so they must stop at its limits instead of
  // wrapping.
  const std::vector<std::pair<long long, int>> cases = {
      {120, -1}, {-120, 1}, {240, -2}, {60, -1}, {-30, 1}, {0, 1}, {-360, 3}, {119, -1}, {-239, 1},
      {LLONG_MAX, INT_MIN}, {LLONG_MIN, INT_MAX}};
  for (const auto& [delta, units] : cases) EXPECT_EQ(wheel_units(delta), units) << delta;
}

TEST(WindowHelpers, ComboWidthIsBetween28And44Characters) {
  EXPECT_EQ(combo_width_chars(300, 8), 39);  // ceil(37.5) + 1
  // ceil(0 / 8) + 1 is 1, which the lower bound lifts to 28.
  EXPECT_EQ(combo_width_chars(0, 8), 28);
  EXPECT_EQ(combo_width_chars(296, 8), 38);  // an exact fit takes no extra ceiling
  EXPECT_EQ(combo_width_chars(100000, 8), 44);
  EXPECT_EQ(combo_width_chars(300, 0), 44);  // a zero-width "0" counts one pixel
  // The extreme width must be clamped without overflowing on the way; rounding up by adding to the
  // dividend first would overflow here.
  EXPECT_EQ(combo_width_chars(LLONG_MAX, 1), 44);
}

TEST(WindowHelpers, ShownTextsReadBackToRawValues) {
  // The dereferences need all four fields to exist in the schema; renaming one there means
  // renaming it here.
  const su::Field& method = *su::_schema_field("credential_provider", "credprov_logon_method");
  const su::Field& auto_start = *su::_schema_field("credential_provider", "credprov_auto_start");
  const su::Field& format = *su::_schema_field("bridge_settings", "adv_stream_format");
  const su::Field& distance = *su::_schema_field("bridge_settings", "rssi_disconnect_threshold");
  Unlisted none;

  auto automatic = _raw_for(method, method.automatic, none);
  EXPECT_FALSE(automatic.raw);
  EXPECT_FALSE(automatic.stated);
  EXPECT_EQ(_raw_for(method, "Entra FIDO", none).raw, su::Json("aad_fido"));
  EXPECT_EQ(_raw_for(auto_start, "Off", none).raw, su::Json(false));  // a BOOL's options are On and Off
  EXPECT_EQ(_raw_for(format, "Compact - far less data", none).raw, su::Json("compact"));
  EXPECT_EQ(_raw_for(format, "compact", none).raw, su::Json("compact"));  // no label: the text itself
  EXPECT_EQ(_raw_for(format, "", none).raw, su::Json(""));  // no automatic label to match
  EXPECT_TRUE(_raw_for(format, "", none).stated);

  // An unlisted value shown as its formatted text comes back as itself, allowed.
  Unlisted unlisted{{{"bridge_settings", "adv_stream_format"}, su::Json("future")}};
  // The shown text is made with format_value, the same formatting _raw_for has to recognise when
  // it compares the text with the unlisted value.
  const std::string shown = su::format_value(format, su::Json("future"));
  auto back = _raw_for(format, shown, unlisted);
  EXPECT_EQ(back.raw, su::Json("future"));
  EXPECT_EQ(back.allowed, su::Json("future"));
  // The map still holds "future", but the shown text is a listed choice, so nothing extra is
  // allowed.
  EXPECT_FALSE(_raw_for(format, "Compact - far less data", unlisted).allowed);

  // A field with presets reads through them; a plain number field gives its text.
  ASSERT_TRUE(distance.presets && distance.presets->size() >= 2);
  // Index 1 is within range because of the size check just above.
  const auto& p = (*distance.presets)[1];
  EXPECT_EQ(_raw_for(distance, su::preset_label(distance, p.value, p.label), none).raw,
            su::Json(su::preset_raw(distance, su::preset_label(distance, p.value, p.label))));
  // Text full of Tcl's special characters must come through as plain data. The expectation calls
  // preset_raw itself, so it pins that _raw_for hands the text on, not what the result is.
  EXPECT_EQ(_raw_for(distance, "[exit 3] $x {\\", none).raw, su::Json(su::preset_raw(distance, "[exit 3] $x {\\")));

  EXPECT_EQ(_options(auto_start).size(), 2u);
  EXPECT_EQ(_options(method).size(), 3u);
  EXPECT_TRUE(_options(*su::_schema_field("bridge_settings", "rssi_disconnect_threshold")).empty());
}

TEST(WindowHelpers, RowComplaintsOnlyWhileInUseWithPresetHintsAndRangeTextsKept) {
  const su::Field& distance = *su::_schema_field("bridge_settings", "rssi_disconnect_threshold");
  const su::Field& method = *su::_schema_field("credential_provider", "credprov_logon_method");
  const su::Field& format = *su::_schema_field("bridge_settings", "adv_stream_format");
  Unlisted none;
  // The second preset's value is what the hint offers as its example number.
  const std::string second = su::plain_text((*distance.presets)[1].value);
  EXPECT_EQ(row_complaint(distance, "far-ish", none, true),
            distance.label + ": pick one from the list, or type a number such as " + second + ".");
  EXPECT_EQ(row_complaint(distance, "far-ish", none, false), std::nullopt);
  EXPECT_EQ(row_complaint(method, method.automatic, none, true), std::nullopt);
  EXPECT_EQ(row_complaint(method, "Entra FIDO", none, true), std::nullopt);
  ASSERT_FALSE(distance.minimum.is_null());
  // One below the schema's own minimum is the nearest value that must be refused, and this refusal
  // keeps its range wording instead of turning into the preset hint.
  const auto below = row_complaint(distance, std::to_string(distance.minimum.get<long long>() - 1), none, true);
  ASSERT_TRUE(below);
  EXPECT_NE(below->find("is below the minimum"), std::string::npos) << *below;
  // A CHOICE field's own refusal passes unchanged; the unlisted value shown is accepted.
  const auto refused = row_complaint(format, "nonsense", none, true);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("is not one of the choices"), std::string::npos);
  Unlisted unlisted{{{"bridge_settings", "adv_stream_format"}, su::Json("future")}};
  EXPECT_EQ(row_complaint(format, su::format_value(format, su::Json("future")), unlisted, true), std::nullopt);
}

TEST(WindowHelpers, TheWheelOverADropDownScrollsItsPageAndLeavesTheChoice) {
  if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
  tk::Interp tk;
  // One scroll unit is 10 pixels, and the 2000 pixel region leaves ample room below the 100 pixel
  // view, so no step is cut off at the bottom.
  tk.create("canvas", ".page", {"-height", "100", "-yscrollincrement", "10", "-scrollregion", "0 0 100 2000"});
  tk.pack(".page");
  tk.create("ttk::frame", ".page.card");
  tk.call({".page", "create", "window", "0", "0", "-anchor", "nw", "-window", ".page.card"});
  tk.create("ttk::combobox", ".page.card.box", {"-state", "readonly", "-values", tk::Value::list({"a", "b", "c"})});
  tk.pack(".page.card.box");
  tk.call({".page.card.box", "set", "b"});
  tk.create("ttk::combobox", ".loose", {"-state", "readonly", "-values", tk::Value::list({"a", "b", "c"})});
  tk.pack(".loose");
  tk.call({".loose", "set", "b"});
  _wheel_scrolls_page(tk, ".page.card.box");
  _wheel_scrolls_page(tk, ".loose");
  // The canvas needs its real size before its yview fractions mean anything.
  tk.update();
  auto top = [&] { return tk.call_list({".page", "yview"}).at(0); };
  const std::string start = top();
  tk.call({"event", "generate", ".page.card.box", "<Button-5>"});
  tk.call({"event", "generate", ".page.card.box", "<Button-5>"});
  const std::string down = top();
  EXPECT_NE(down, start);
  // Two steps down are undone by one <Button-4> and one <MouseWheel> of 120, so landing exactly on
  // the start shows that both bindings move by the same unit.
  tk.call({"event", "generate", ".page.card.box", "<Button-4>"});
  tk.call({"event", "generate", ".page.card.box", "<MouseWheel>", "-delta", "120"});
  EXPECT_EQ(top(), start);
  // Tk's own combobox class binding would step the choice to "a" or "c"; "b" survives only because
  // the widget's binding ends the chain.
  EXPECT_EQ(tk.call({".page.card.box", "get"}), "b");
  // Outside any canvas nothing scrolls and the choice stays all the same.
  tk.call({"event", "generate", ".loose", "<Button-5>"});
  tk.call({"event", "generate", ".loose", "<MouseWheel>", "-delta", "-240"});
  EXPECT_EQ(tk.call({".loose", "get"}), "b");
}

}  // namespace
}  // namespace talvenor::ui
