// Roster configuration, hint record, presentation helpers, debug formatters
// and the roster's configuration changes.
#include "logon/pipe/cp_hint_roster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::logon::cp_hint_roster {
namespace {

using core::logging::ScopedCapture;

// ---- RosterConfig ----------------------------------------------------------------

TEST(RosterConfig, DefaultsAndFieldTableInDeclarationOrder) {
  const RosterConfig c;
  EXPECT_FALSE(c.enabled);
  const auto table = c.field_table();
  ASSERT_EQ(table.size(), 22u);
  EXPECT_EQ(table.front().first, "enabled");
  EXPECT_EQ(table.back().first, "badge_absent_action");
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].first, ROSTER_FIELDS[i]);
  EXPECT_EQ(c.to_dict().dump(),
            R"({"enabled":false,"rssi_min":-70,"rssi_hysteresis_db":6,"membership_dwell_sec":10.0,)"
            R"("arrival_debounce_sec":0.0,"disconnect_grace_sec":10.0,"max_tiles":5,"freshness_sec":10.0,)"
            R"("hint_ttl_sec":120.0,"named_only":false,"show_unknown_as_generic":true,"name_display":"full",)"
            R"("name_from_credential":true,"offer_fido_action":true,"auto_connect_on_select":true,)"
            R"("auto_fido_after_connect":false,"show_diagnostics":false,"sort_by_signal":false,)"
            R"("rssi_display_step":1,"rssi_display_interval_sec":2.0,"rssi_display_delta_db":2,)"
            R"("badge_absent_action":"lock"})");
}

TEST(RosterConfig, FromDictOfNothingIsTheDefault) {
  EXPECT_EQ(RosterConfig::from_dict(nullptr), RosterConfig{});
  EXPECT_EQ(RosterConfig::from_dict(Json::object()), RosterConfig{});
  EXPECT_EQ(RosterConfig::from_dict(Json::array({1, 2})), RosterConfig{});
  ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(RosterConfig::from_dict(Json{{"unlisted", 3}, {"credprov_rssi_min", -50}}), RosterConfig{});
  EXPECT_TRUE(cap.messages().empty());
}

TEST(RosterConfig, MergedLeavesTheReceiverAlone) {
  const RosterConfig base;
  const RosterConfig m = base.merged(Json{{"enabled", true}, {"rssi_min", -60}});
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.rssi_min, -60);
  EXPECT_EQ(base, RosterConfig{});
}

struct MergeCase {
  const char* name;
  Json d;
  std::function<bool(const RosterConfig&)> check;
  const char* warning;  // "" = no message
};

TEST(RosterConfig, MergedConvertsLenientlyAndWarnsWithKeeping) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<MergeCase> cases = {
      {"max_tiles negative", {{"max_tiles", -3}}, [](auto& c) { return c.max_tiles == 0; },
       "cp_hints: negative max_tiles=-3, using 0"},
      {"max_tiles text", {{"max_tiles", "4"}}, [](auto& c) { return c.max_tiles == 4; }, ""},
      {"max_tiles real", {{"max_tiles", 4.9}}, [](auto& c) { return c.max_tiles == 4; }, ""},
      {"max_tiles bool", {{"max_tiles", true}}, [](auto& c) { return c.max_tiles == 1; }, ""},
      {"rssi_min text", {{"rssi_min", " -65 "}}, [](auto& c) { return c.rssi_min == -65; }, ""},
      {"rssi_min real text", {{"rssi_min", "5.0"}}, [](auto& c) { return c.rssi_min == -70; },
       "cp_hints: bad rssi_min='5.0', keeping -70"},
      {"rssi_min -70.9", {{"rssi_min", -70.9}}, [](auto& c) { return c.rssi_min == -70; }, ""},
      {"rssi_min abc then max_tiles", {{"rssi_min", "abc"}, {"max_tiles", 2}},
       [](auto& c) { return c.rssi_min == -70 && c.max_tiles == 2; }, "cp_hints: bad rssi_min='abc', keeping -70"},
      {"rssi_min null", {{"rssi_min", nullptr}}, [](auto& c) { return c.rssi_min == -70; },
       "cp_hints: bad rssi_min=None, keeping -70"},
      {"rssi_min infinite", {{"rssi_min", inf}}, [](auto& c) { return c.rssi_min == -70; },
       "cp_hints: bad rssi_min=inf, keeping -70"},
      {"rssi_min beyond int64", {{"rssi_min", 18446744073709551615ull}}, [](auto& c) { return c.rssi_min == -70; },
       "cp_hints: bad rssi_min=18446744073709551615, keeping -70"},
      {"rssi_min 1e300", {{"rssi_min", 1e300}}, [](auto& c) { return c.rssi_min == -70; },
       "cp_hints: bad rssi_min=1e+300, keeping -70"},
      {"freshness text", {{"freshness_sec", "12.5"}}, [](auto& c) { return c.freshness_sec == 12.5; }, ""},
      {"freshness exponent", {{"freshness_sec", "1e1"}}, [](auto& c) { return c.freshness_sec == 10.0; }, ""},
      {"freshness negative", {{"freshness_sec", -1}}, [](auto& c) { return c.freshness_sec == -1.0; }, ""},
      {"freshness nan text", {{"freshness_sec", "nan"}}, [](auto& c) { return c.freshness_sec == 10.0; },
       "cp_hints: bad freshness_sec='nan', keeping 10.0"},
      {"freshness list", {{"freshness_sec", Json::array()}}, [](auto& c) { return c.freshness_sec == 10.0; },
       "cp_hints: bad freshness_sec=[], keeping 10.0"},
      {"enabled 1", {{"enabled", 1}}, [](auto& c) { return c.enabled; }, ""},
      {"enabled 0", {{"enabled", 0}}, [](auto& c) { return !c.enabled; }, ""},
      {"enabled text", {{"enabled", "true"}}, [](auto& c) { return !c.enabled; },
       "cp_hints: unusable bool 'true', keeping False"},
      {"enabled 1.0", {{"enabled", 1.0}}, [](auto& c) { return !c.enabled; },
       "cp_hints: unusable bool 1.0, keeping False"},
      {"auto_connect false", {{"auto_connect_on_select", false}}, [](auto& c) { return !c.auto_connect_on_select; },
       ""},
      {"name_display blanks", {{"name_display", " First_Initial "}},
       [](auto& c) { return c.name_display == "first_initial"; }, ""},
      {"name_display empty", {{"name_display", ""}}, [](auto& c) { return c.name_display == "full"; }, ""},
      {"name_display null", {{"name_display", nullptr}}, [](auto& c) { return c.name_display == "full"; }, ""},
      {"name_display short", {{"name_display", "short"}}, [](auto& c) { return c.name_display == "full"; },
       "cp_hints: unknown name_display 'short', keeping 'full'"},
      {"name_display both", {{"name_display", "none"}, {"credprov_name_display", "badge_label"}},
       [](auto& c) { return c.name_display == "badge_label"; }, ""},
      {"name_display unusable second", {{"name_display", "none"}, {"credprov_name_display", "x"}},
       [](auto& c) { return c.name_display == "none"; }, "cp_hints: unknown name_display 'x', keeping 'none'"},
      {"action LOG", {{"badge_absent_action", " LOG "}}, [](auto& c) { return c.badge_absent_action == "log"; },
       ""},
      {"action reboot", {{"badge_absent_action", "reboot"}},
       [](auto& c) { return c.badge_absent_action == "lock"; },
       "cp_hints: bad badge_absent_action='reboot', keeping 'lock'"},
  };
  for (const auto& tc : cases) {
    ScopedCapture cap(LOGGER_NAME);
    const RosterConfig c = RosterConfig{}.merged(tc.d);
    EXPECT_TRUE(tc.check(c)) << tc.name;
    const auto msgs = cap.messages();
    if (std::string_view(tc.warning).empty()) {
      EXPECT_TRUE(msgs.empty()) << tc.name << ": " << (msgs.empty() ? "" : msgs.front());
    } else {
      ASSERT_EQ(msgs.size(), 1u) << tc.name;
      EXPECT_EQ(msgs.front(), tc.warning) << tc.name;
      EXPECT_EQ(cap.records().front().level, core::logging::WARNING) << tc.name;
    }
  }
}

TEST(RosterConfig, AsBoolNeverReplacesABoolean) {
  EXPECT_FALSE(_as_bool(false, true));
  EXPECT_TRUE(_as_bool(2, false));
  ScopedCapture cap(LOGGER_NAME);
  EXPECT_TRUE(_as_bool(nullptr, true));
  EXPECT_TRUE(cap.contains("cp_hints: unusable bool None, keeping True"));
}

// ---- Hint --------------------------------------------------------------------------

TEST(RosterHint, WireObjectOfAMinimalHint) {
  const Hint h{.hint_id = "h-1", .mac = "AA:BB:CC:DD:EE:FF", .display = "Alice"};
  EXPECT_EQ(h.to_wire().dump(),
            R"({"hint_id":"h-1","display":"Alice","subtitle":"","state":"advertising","rssi":0,)"
            R"("rssi_peak":-127,"known":false,"sid":"","hw_version":0,"fw_version":"","action_label":"",)"
            R"("action":"connect","avatar_seed":0,"piv_container":"","transport":"ble","reader":""})");
  Hint usb = h;
  usb.transport = std::string(TRANSPORT_USB);
  usb.avatar_seed = 4000000000u;
  EXPECT_EQ(usb.to_wire()["transport"], "usb");
  EXPECT_EQ(usb.to_wire()["avatar_seed"].get<std::uint64_t>(), 4000000000u);
  EXPECT_FALSE(usb.to_wire().contains("mac"));
  EXPECT_FALSE(usb.to_wire().contains("issued_at"));
}

// ---- Helpers --------------------------------------------------------------------------

TEST(RosterHelpers, AvatarSeedIsStableAcrossAddressForms) {
  EXPECT_EQ(avatar_seed_for("AA:BB:CC:DD:EE:FF"), 639172859u);
  EXPECT_EQ(avatar_seed_for("aa-bb-cc-dd-ee-ff"), 639172859u);
  EXPECT_EQ(avatar_seed_for(""), 0u);
}

TEST(RosterHelpers, QuantiseRssiTiesToEven) {
  const std::vector<std::array<std::int64_t, 3>> cases = {
      {-65, 2, -64}, {-67, 2, -68}, {-66, 2, -66}, {-75, 10, -80}, {-85, 10, -80},  {-65, 10, -60},
      {-63, 5, -65}, {-62, 5, -60}, {-70, 1, -70}, {-70, 0, -70},  {-70, -3, -70},  {-127, 1, -127},
      {-127, 2, -128}, {-127, 4, -128}, {-127, 3, -126}, {-127, 5, -125}};
  for (const auto& [rssi, step, want] : cases) EXPECT_EQ(quantise_rssi(rssi, step), want) << rssi << "/" << step;
  // Readings from outside saturate instead of overflowing.
  EXPECT_EQ(quantise_rssi(INT64_MAX, 2), INT64_MAX);
  EXPECT_EQ(quantise_rssi(INT64_MIN, 2), INT64_MIN);
  EXPECT_EQ(quantise_rssi(-70, INT64_MAX), 0);
}

TEST(RosterHelpers, MacTail) {
  EXPECT_EQ(_mac_tail("aa:bb:cc:dd:ee:0f"), "0F");
  EXPECT_EQ(_mac_tail("AA-BB-CC-DD-EE-FF"), "FF");
  EXPECT_EQ(_mac_tail(""), "??");
  EXPECT_EQ(_mac_tail("AA:BB:"), "??");
  EXPECT_EQ(_mac_tail("AABBCCDDEEFF"), "AABBCCDDEEFF");
}

TEST(RosterHelpers, RedundantAdvertisedName) {
  const std::string mac = "AA:BB:CC:DD:EE:FF";
  for (const char* name : {"xq@aabbccddeeff", "XQ@AA:BB:CC:DD:EE:FF", "AABBCCDDEEFF", " aa-bb-cc-dd-ee-ff "}) {
    EXPECT_TRUE(_is_redundant_adv_name(name, mac)) << name;
  }
  for (const char* name : {"XQ_AABBCCDDEEFF", "Badge 7", ""}) EXPECT_FALSE(_is_redundant_adv_name(name, mac)) << name;
  EXPECT_FALSE(_is_redundant_adv_name("AABBCCDDEEFF", ""));
}

TEST(RosterHelpers, ShapeNameFallsBack) {
  // An empty record gives an empty map; a record that is no map cannot be
  // shaped and comes back as it was.
  EXPECT_EQ(_shape_name("full", Json::object(), "AA"), Json::object());
  const Json rec = {{"display", "Alice"}, {"subtitle", "Ops"}, {"sid", "S-1"}, {"from_credential", "piv"}};
  EXPECT_EQ(_shape_name("full", rec, "AA"), (Json{{"display", "Alice"}, {"subtitle", "Ops"}, {"sid", "S-1"}}));
}

// ---- Debug formatters -------------------------------------------------------------

TEST(RosterDebugFormatters, ConvertOrDefault) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  EXPECT_EQ(_dbg_int(12.9), 12);
  EXPECT_EQ(_dbg_int(-3.7), -3);
  EXPECT_EQ(_dbg_int("42"), 42);
  EXPECT_EQ(_dbg_int(" 42 "), 42);
  EXPECT_EQ(_dbg_int("1.5"), 0);
  EXPECT_EQ(_dbg_int(nullptr), 0);
  EXPECT_EQ(_dbg_int(nullptr, -127), -127);
  EXPECT_EQ(_dbg_int(true), 1);
  EXPECT_EQ(_dbg_int(inf, 7), 7);
  EXPECT_EQ(_dbg_int(nan, 7), 7);

  EXPECT_EQ(_dbg_num("2.5"), 2.5);
  EXPECT_EQ(_dbg_num(3), 3.0);
  EXPECT_EQ(_dbg_num("abc"), std::nullopt);
  EXPECT_EQ(_dbg_num(nullptr), std::nullopt);
  EXPECT_EQ(_dbg_num(inf), std::nullopt);
  EXPECT_EQ(_dbg_num(nan), std::nullopt);

  EXPECT_EQ(_dbg_secs(0.25), 0.2);
  EXPECT_EQ(_dbg_secs(0.35), 0.3);
  EXPECT_EQ(_dbg_secs(0.45), 0.5);
  EXPECT_EQ(_dbg_secs(12.34), 12.3);
  EXPECT_EQ(_dbg_secs(nullptr), std::nullopt);
  EXPECT_EQ(_dbg_secs(inf), std::nullopt);

  EXPECT_EQ(_dbg_slot("primary"), "primary");
  EXPECT_EQ(_dbg_slot(""), std::nullopt);
  EXPECT_EQ(_dbg_slot(0), std::nullopt);
  EXPECT_EQ(_dbg_slot(false), std::nullopt);
  EXPECT_EQ(_dbg_slot(nullptr), std::nullopt);
  EXPECT_EQ(_dbg_slot(2), "2");
}

// ---- Roster state -------------------------------------------------------------------

TEST(RosterState, NewRosterIsDisabledAndEmpty) {
  HintRoster r;
  EXPECT_EQ(*r.config(), RosterConfig{});
  EXPECT_EQ(r.generation(), 0);
  EXPECT_TRUE(r.hints().empty());
  EXPECT_FALSE(r._tracking().shown_rssi_at.has_value());
}

TEST(RosterState, ConfigIsTheInstalledRecord) {
  HintRoster r;
  auto cfg = std::make_shared<const RosterConfig>(RosterConfig{}.merged(Json{{"enabled", true}}));
  r.set_config(cfg);
  EXPECT_EQ(r.config().get(), cfg.get());
}

}  // namespace
}  // namespace talvenor::logon::cp_hint_roster
