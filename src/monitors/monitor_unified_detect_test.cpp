// CTAP processing, the PIV probe and detection with retry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/json.h"
#include "core/logging_fake.h"
#include "devices/pipe/named_pipe.h"
#include "monitors/monitor_unified.h"
#include "platform/device_change.h"
#include "platform/smartcard_fake.h"

namespace talvenor::monitors::monitor_unified {
namespace {

namespace logging = core::logging;
namespace sc = platform::smartcard;
namespace cbor = core::cbor;

// The ATR the probe accepts. It is the same 17 bytes that the mismatch line in PivProbeCases
// prints as hex, so the two have to change together.
const std::vector<std::uint8_t> kPivAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

// A device-information answer: the map, then 90 00.
std::vector<std::uint8_t> info_answer(cbor::Map map) {
  const std::string wire = cbor::encode(cbor::Value(std::move(map)));
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  // 90 00 is the ISO 7816 status word for success, which a card sends after its data.
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// A complete answer with keys 1 to 9. The serial and the two versions are byte strings, the rest
// integers. The entries stand in key order because tests replace them by position: index 0 is key
// 1, index 1 is key 2.
cbor::Map full_info(const std::string& serial) {
  cbor::Map m;
  m.emplace_back(1, cbor::Value::bytes(serial));
  m.emplace_back(2, cbor::Value::bytes("2.1.0"));
  m.emplace_back(3, cbor::Value::bytes("B3"));
  m.emplace_back(4, 3);
  m.emplace_back(5, 1);
  m.emplace_back(6, 2);
  m.emplace_back(7, 3900);
  m.emplace_back(8, 80);
  m.emplace_back(9, 100);
  return m;
}

// Wires a monitor to a fake clock, sleeper and smart card library and captures its log. Nothing
// really waits: a pause through the fake sleeper moves the fake clock, so tests can compare exact
// times.
struct Fixture : ::testing::Test {
  Fixture() {
    env.clock = &clock;
    env.console = colored_logger::Console{false, false};
    env.pcsc = &lib;
    env.sleeper = &sleeper;
    // The time is noted before the failure is thrown, so list_times counts failed listings as well
    // as good ones. The listing is read at each call; a test can change it between polls.
    env.ctap_list = [this] {
      list_times.push_back(clock.monotonic());
      if (list_failure) throw std::runtime_error("hid enumeration failed");
      return listing;
    };
  }
  // Built on the first call, without an event handler or a pipe server. A test that changes env
  // has to do so before that call, or call m.reset() so that the next call builds a new monitor.
  UnifiedDeviceMonitor& monitor() {
    if (!m) m = std::make_unique<UnifiedDeviceMonitor>(nullptr, 10.0, true, nullptr, env);
    return *m;
  }
  std::vector<std::string> lines() { return cap.messages(); }
  // Looks for a part of a line in the whole capture since the last clear. An expected absence such
  // as that of "PIV" therefore rules out every line containing it.
  bool has_line(const std::string& text) {
    for (const auto& l : cap.messages()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The order of the members matters: the clock comes before the sleeper built on it, and the fake
  // card API before the library built on it.
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  logging::ScopedCapture cap{LOGGER_NAME};
  sc::FakeSmartCard api;
  pcsc_cards::Library lib{api};
  MonitorEnvironment env;
  std::vector<devices::CtapVendorInfo> listing;
  bool list_failure = false;
  std::vector<core::Clock::MonoTime> list_times;
  // Declared last, so it is destroyed first, while the clock, sleeper and library that env points
  // to still exist.
  std::unique_ptr<UnifiedDeviceMonitor> m;
};

// ---------------------------------------------------------------- CTAP processing

Json vendor_map(const std::string& serial, const std::string& hid_path) {
  Json j = Json::object();
  j["device_id"] = serial;
  j["fw_version"] = "3.0.0";
  j["pin_set"] = true;
  j["battery_level"] = 55;
  j["crash_available"] = false;
  // An empty path leaves the key out altogether, which the merge treats differently from a key
  // with an empty value.
  if (!hid_path.empty()) j["usb_instance_path"] = hid_path;
  return j;
}

TEST_F(Fixture, CtapNewDevice) {
  auto& mon = monitor();
  cap.clear();
  // Both arrival paths are empty and still replace the listed one: usb_instance_path ends up
  // empty, in its old place, while /dev/hidraw3 moves on to ctap_device_path.
  mon._process_ctap_device("S1", vendor_map("S1", "/dev/hidraw3"), "", "", "USB001");
  const DeviceRecord* e = mon.connected_devices.find("S1");
  ASSERT_NE(e, nullptr);
  // Comparing the dumped text checks the order of the fields along with their values.
  EXPECT_EQ(e->render().dump(),
            R"({"device_id":"S1","fw_version":"3.0.0","pin_set":true,"battery_level":55,"crash_available":false,)"
            R"("usb_instance_path":"","usb_device_path":"","ctap_device_path":"/dev/hidraw3","ccid_device_path":"",)"
            R"("interface_paths":{"CTAP":"/dev/hidraw3"}})");
  // Compares pointers: the record and the table share one map.
  EXPECT_EQ(e->interface_paths, mon.device_interface_paths.at("S1"));
  EXPECT_FALSE(e->fields.contains("interface_type"));
  // The path in brackets is empty rather than "N/A", because the field exists with an empty value.
  EXPECT_EQ(lines().back(), "[" + mon.clog._get_timestamp() +
                                "] [USB001] CTAP: Successfully processed CTAP device: S1 (USB path: )");
}

TEST_F(Fixture, CtapWithoutHidPathUsesEarlierInterfacesOrPrivateMap) {
  auto& mon = monitor();
  mon._process_ctap_device("S1", vendor_map("S1", ""), "u", "d", "E");
  const DeviceRecord* e = mon.connected_devices.find("S1");
  EXPECT_EQ(e->fields["ctap_device_path"], "");
  EXPECT_FALSE(mon.device_interface_paths.contains("S1"));  // a private map
  ASSERT_TRUE(e->interface_paths);
  EXPECT_TRUE(e->interface_paths->empty());

  // Both interfaces are known before the listing arrives. The listing brings no HID path of its
  // own, so nothing is correlated anew and the map's "hid-old" stands in place of the empty
  // default.
  mon.correlate_interface_paths("S2", "hid-old", "CTAP");
  mon.correlate_interface_paths("S2", "ccid-1", "CCID");
  mon._process_ctap_device("S2", vendor_map("S2", ""), "u", "d", "E");
  const DeviceRecord* e2 = mon.connected_devices.find("S2");
  EXPECT_EQ(e2->fields["ctap_device_path"], "hid-old");
  EXPECT_EQ(e2->fields["ccid_device_path"], "ccid-1");
}

// Each case merges a listing with HID path "hid9" into a stored record and checks which of the
// stored, listed and arrival paths comes out.
TEST_F(Fixture, CtapMergeRules) {
  struct Case {
    const char* name;
    Json existing;
    std::string arg_instance, arg_device;
    Json want_instance, want_device;  // null: absent
  };
  // In the second case the stored device path is empty: it is filled with "ad" from the arrival.
  // In the third no instance path is stored, so the listed "hid9" goes in before the arrival's
  // "ai" gets a chance.
  const Case cases[] = {
      {"keeps existing paths", Json{{"usb_instance_path", "ui"}, {"usb_device_path", "ud"}}, "ai", "ad", "ui", "ud"},
      {"empty existing device path takes the argument", Json{{"usb_instance_path", "ui"}, {"usb_device_path", ""}},
       "ai", "ad", "ui", "ad"},
      {"no instance path: the HID path", Json{{"usb_device_path", "ud"}}, "ai", "ad", "hid9", "ud"},
      {"absent device path and empty argument stays absent", Json{{"usb_instance_path", "ui"}}, "ai", "", "ui",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& mon = monitor();
    DeviceRecord prior;
    prior.fields = Json{{"device_id", "S1"}, {"reader_name", "Reader 1"}, {"fw_version", "1.0"}};
    for (const auto& [k, v] : c.existing.items()) prior.fields[k] = v;
    // A second device in front, so that S1 stands at index 1 and a merge that removed and re-added
    // an earlier record would be noticed by its place.
    mon.connected_devices.set("S0", DeviceRecord{});
    mon.connected_devices.set("S1", prior);
    mon._process_ctap_device("S1", vendor_map("S1", "hid9"), c.arg_instance, c.arg_device, "E");
    const DeviceRecord* e = mon.connected_devices.find("S1");
    EXPECT_EQ(mon.connected_devices.entries()[1].first, "S1");  // kept its place
    EXPECT_EQ(e->fields["reader_name"], "Reader 1");
    // The listing wins for ordinary fields: the stored 1.0 gives way to 3.0.0, while reader_name,
    // which the listing lacks, stays.
    EXPECT_EQ(e->fields["fw_version"], "3.0.0");
    EXPECT_EQ(e->fields["crash_available"], false);
    // A missing key yields null here, which is how the table writes "absent". An empty string
    // would not compare equal to it.
    EXPECT_EQ(e->fields.value("usb_instance_path", Json()), c.want_instance);
    EXPECT_EQ(e->fields.value("usb_device_path", Json()), c.want_device);
    // Twice gives the same fields.
    const std::string once = e->render().dump();
    mon._process_ctap_device("S1", vendor_map("S1", "hid9"), c.arg_instance, c.arg_device, "E");
    EXPECT_EQ(mon.connected_devices.find("S1")->render().dump(), once);
    // The next case needs a monitor with empty tables; otherwise the paths correlated for S1 in
    // this case would still be there.
    m.reset();
  }
}

// The merge done the plain way: a copy of the stored fields, the listing
// over it, the stored USB paths put back, empty ones filled from the arrival.
Json copying_merge(const Json& stored, const Json& listed, const std::string& ui, const std::string& ud) {
  Json merged = stored;
  for (const auto& [k, v] : listed.items()) merged[k] = v;
  for (const char* key : {"usb_instance_path", "usb_device_path"}) {
    // The listing has already overwritten the path in its stored place, so putting the value back
    // restores it without changing the order.
    if (stored.contains(key)) merged[key] = stored[key];
  }
  // Runs after the stored paths are back, so an empty stored path is filled from the arrival and
  // not from the listing.
  if (!core::json::truthy(merged.value("usb_instance_path", Json())) && !ui.empty()) merged["usb_instance_path"] = ui;
  if (!core::json::truthy(merged.value("usb_device_path", Json())) && !ud.empty()) merged["usb_device_path"] = ud;
  return merged;
}

// Field order and values, whatever the order of the listing against the
// stored record, new fields among known ones, and empty or odd path values.
TEST_F(Fixture, CtapMergeKeepsOrderAndValuesOfACopyingMerge) {
  struct Case {
    const char* name;
    Json stored, listed;
    std::string ui, ud;
  };
  const Json listed = Json{{"device_id", "S1"}, {"fw_version", "3.1"}, {"battery_level", 40}, {"pin_set", false}};
  // With the same order each listed field is found at the guessed place. Reversed, device_id is
  // found at place 3, so the next guess lies past the end and each later field needs the search.
  // Among the odd paths, a stored 0 counts as empty and becomes "ai", while the empty array stays
  // because the arrival has no device path.
  const Case cases[] = {
      {"same order", Json{{"device_id", "S1"}, {"fw_version", "3.0"}, {"battery_level", 50}, {"pin_set", true}}, listed,
       "ai", "ad"},
      {"reversed", Json{{"pin_set", true}, {"battery_level", 50}, {"fw_version", "3.0"}, {"device_id", "S1"}}, listed,
       "", ""},
      {"new fields among known ones", Json{{"fw_version", "3.0"}, {"reader_name", "R"}, {"usb_instance_path", "kept"}},
       Json{{"device_id", "S1"},
            {"fw_version", "3.1"},
            {"extra", 1},
            {"usb_instance_path", "listed"},
            {"usb_device_path", "listed-d"},
            {"more", Json::array({1})}},
       "ai", "ad"},
      {"empty and odd stored paths",
       Json{{"usb_instance_path", 0}, {"usb_device_path", Json::array()}, {"fw_version", "3.0"}},
       Json{{"usb_instance_path", "listed"}, {"usb_device_path", "listed-d"}}, "ai", ""},
      {"paths only from the listing", Json{{"fw_version", "3.0"}},
       Json{{"usb_device_path", ""}, {"usb_instance_path", Json::array({"x"})}}, "", "ad"},
      {"empty listing", Json{{"fw_version", "3.0"}}, Json::object(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& mon = monitor();
    DeviceRecord prior;
    prior.fields = c.stored;
    mon.connected_devices.set("S1", prior);
    cap.clear();
    // The listing is passed as a copy, since c.listed is needed again below for the expected
    // record.
    mon._process_ctap_device("S1", c.listed, c.ui, c.ud, "E");
    Json want = copying_merge(c.stored, c.listed, c.ui, c.ud);
    const auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    // The logged path has to be the final field, taken from the reference merge; "N/A" is expected
    // only where the key is missing in the end.
    const std::string usb_path = want.contains("usb_instance_path") ? text(want["usb_instance_path"]) : "N/A";
    // The listed path ends up as the CTAP path whether or not it was accepted as
    // usb_instance_path. An array is expected as its JSON text, ["x"] for one.
    want["ctap_device_path"] = c.listed.contains("usb_instance_path") ? text(c.listed["usb_instance_path"]) : "";
    want["ccid_device_path"] = "";
    // The stored field holds null as a placeholder, so the raw fields are compared here and not
    // the rendered record.
    want["interface_paths"] = nullptr;
    EXPECT_EQ(mon.connected_devices.find("S1")->fields.dump(), want.dump());
    EXPECT_TRUE(has_line("Successfully processed CTAP device: S1 (USB path: " + usb_path + ")"));
    m.reset();
  }
  // A stored record that is not a map is merged as before.
  auto& mon = monitor();
  // Null fields fail the is_object() check and take the copying route. No path is stored or
  // listed, so both come from the arrival and are appended after the listed fields.
  mon.connected_devices.set("S1", DeviceRecord{Json(), nullptr});
  mon._process_ctap_device("S1", listed, "ai", "ad", "E");
  EXPECT_EQ(mon.connected_devices.find("S1")->fields.dump(),
            R"({"device_id":"S1","fw_version":"3.1","battery_level":40,"pin_set":false,"usb_instance_path":"ai",)"
            R"("usb_device_path":"ad","ctap_device_path":"","ccid_device_path":"","interface_paths":null})");
}

TEST_F(Fixture, CtapLogShowsTheEntryPath) {
  auto& mon = monitor();
  DeviceRecord prior;
  prior.fields = Json{{"usb_instance_path", "kept"}};
  mon.connected_devices.set("S1", prior);
  // Three different candidates for the path: the stored "kept" has to win over the listed "hid"
  // and the arrival's "arg", in the log as in the record.
  mon._process_ctap_device("S1", vendor_map("S1", "hid"), "arg", "arg", "E");
  EXPECT_TRUE(has_line("Successfully processed CTAP device: S1 (USB path: kept)"));
  // An array is no map, so the call throws instead of making an entry.
  EXPECT_THROW(mon._process_ctap_device("S1", Json::array(), "", "", "E"), std::exception);
}

// ---------------------------------------------------------------- PIV probe

TEST_F(Fixture, PivProbeCases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> atr;  // empty: no card
    std::vector<std::uint8_t> answer;
    bool want;
    const char* line;  // a line the probe writes
    bool apdu_sent;
  };
  // The serial as a text string instead of bytes. It reads the same, but the probe refuses the
  // type.
  cbor::Map text_serial = full_info("S1");
  text_serial[0].second = cbor::Value("S1");
  // Just the three byte-string fields; the probe has to accept an answer without keys 4 to 9.
  cbor::Map bare;
  bare.emplace_back(1, cbor::Value::bytes("S1"));
  bare.emplace_back(2, cbor::Value::bytes("2.1.0"));
  bare.emplace_back(3, cbor::Value::bytes("B3"));
  // The byte FF cannot occur in UTF-8, so the version under key 2 cannot be read as text. The CBOR
  // itself remains well-formed, which makes this a parse error and not a decoding error.
  cbor::Map bad_utf8 = full_info("S1");
  bad_utf8[1].second = cbor::Value::bytes("\xff");
  // The broken answers fail at two different steps. 01 is a whole CBOR integer, so that answer
  // decodes and then fails for not being a map. A2 announces two pairs but the data ends after the
  // first key, so that one fails in the decoder.
  const Case cases[] = {
      {"arriving serial", kPivAtr, info_answer(full_info("S1")), true,
       "SUCCESS: Successfully processed PIV device S1 with reader name 'R' (USB path: ui)", true},
      {"another ATR", {0x3B, 0x00}, {}, false,
       "Reader R ATR 3B00 does not match Talvenor PIV ATR 3BF89500008011FE0073C8400000900069", false},
      {"no card", {}, {}, false, "No card in reader: R", false},
      // 6D opens a 13-byte text string: the decoder runs out of bytes.
      {"status word alone", kPivAtr, {0x6D, 0x00}, false, "ERROR: Failed to decode CBOR response from reader R: ",
       true},
      {"status word that decodes", kPivAtr, {0x01, 0x90}, false,
       "ERROR: Failed to parse PIV device data from reader R: device information is not a map", true},
      {"truncated map", kPivAtr, {0xA2, 0x01}, false, "ERROR: Failed to decode CBOR response from reader R: ", true},
      {"serial as text", kPivAtr, info_answer(text_serial), false,
       "ERROR: Failed to parse PIV device data from reader R: ", true},
      {"bad utf-8", kPivAtr, info_answer(bad_utf8), false, "ERROR: Failed to parse PIV device data from reader R: ",
       true},
      {"keys 4-9 absent", kPivAtr, info_answer(bare), true, "Successfully parsed PIV data for device S1 from reader R",
       true},
      {"another serial", kPivAtr, info_answer(full_info("S2")), false,
       "ERROR: PIV device ID mismatch on reader R: expected S1, got S2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case: the open-card count and the list of dispositions checked below
    // then belong to this case alone.
    sc::FakeSmartCard card_api;
    pcsc_cards::Library card_lib(card_api);
    env.pcsc = &card_lib;
    // Without the reset monitor() would hand back the monitor of the case before, which was built
    // with that case's library.
    m.reset();
    auto& mon = monitor();
    card_api.add_reader("R");
    bool sent = false;
    if (!c.atr.empty()) {
      card_api.insert_card("R", c.atr, [&](std::span<const std::uint8_t> cmd) {
        sent = true;
        // Checked inside the card's reply function, so it applies just to the cases in which the
        // probe gets as far as sending the command.
        EXPECT_EQ(pcsc_cards::to_hex_spaced(cmd), "AC C9 00 00 00");
        return c.answer;
      });
    }
    cap.clear();
    EXPECT_EQ(mon._try_piv_reader("R", "S1", "ui", "ud", "USB004"), c.want);
    EXPECT_TRUE(has_line(c.line)) << c.line;
    // With no card or a foreign ATR the command must not be sent at all.
    EXPECT_EQ(sent, c.apdu_sent);
    // A failed probe may not leave a partial record behind.
    EXPECT_EQ(mon.connected_devices.size(), c.want ? 1u : 0u);
    // Holds for the failing cases too: the card has to be closed on the error paths as well.
    EXPECT_EQ(card_api.open_cards(), 0);
    // The card is left as it is on disconnect, neither reset nor powered down, so other programs
    // using it keep its state.
    for (auto d : card_api.dispositions()) EXPECT_EQ(d, sc::SCARD_LEAVE_CARD);
    // The conversion makes this a comparison of text; two character pointers would be compared by
    // address. Missing keys come out as null, except pin_set, which becomes false.
    if (std::string(c.name) == "keys 4-9 absent") {
      EXPECT_EQ(mon.connected_devices.find("S1")->render().dump(),
                R"({"reader_name":"R","device_id":"S1","fw_version":"2.1.0","hw_version":"B3",)"
                R"("hw_version_integer":null,"pin_set":false,"fingerprint_templates":null,"battery_voltage_mv":null,)"
                R"("battery_level":null,"battery_level_full":null,"usb_instance_path":"ui","usb_device_path":"ud",)"
                R"("ctap_device_path":"","ccid_device_path":"","interface_paths":{}})");
    }
  }
  // The last case's library no longer exists here, so env has to point back to the fixture's own.
  env.pcsc = &lib;
}

// A device first entered through CTAP and then read through PIV ends up as one record. The card's
// values replace those of fields both sides have, while crash_available, known to CTAP alone,
// stays.
TEST_F(Fixture, PivProbeMergesIntoACtapEntry) {
  auto& mon = monitor();
  mon._process_ctap_device("S1", vendor_map("S1", "hid5"), "ui", "ud", "E");
  api.add_reader("R");
  api.insert_card("R", kPivAtr, [](std::span<const std::uint8_t>) { return info_answer(full_info("S1")); });
  // The probe is given other USB paths than the stored ones, which must not replace "ui" and "ud".
  EXPECT_TRUE(mon._try_piv_reader("R", "S1", "other", "other", "E"));
  const Json e = mon.connected_devices.find("S1")->render();
  EXPECT_EQ(e["reader_name"], "R");
  EXPECT_EQ(e["fw_version"], "2.1.0");
  EXPECT_EQ(e["pin_set"], true);
  // The CTAP entry said 55; the card's 80 has replaced it.
  EXPECT_EQ(e["battery_level"], 80);
  EXPECT_EQ(e["crash_available"], false);
  EXPECT_EQ(e["usb_instance_path"], "ui");
  EXPECT_EQ(e["usb_device_path"], "ud");
  // The probe itself brings no HID path. This one was correlated when the CTAP entry was made and
  // is kept for the device.
  EXPECT_EQ(e["ctap_device_path"], "hid5");
  EXPECT_EQ(e["interface_paths"].dump(), R"({"CTAP":"hid5"})");
}

TEST_F(Fixture, PivProbeFailureOfAnotherKindIsAnErrorLine) {
  auto& mon = monitor();
  api.add_reader("R");
  api.insert_card("R", kPivAtr);
  // The ATR still matches, so the probe gets as far as the command and fails there. The failure
  // must end as a false result with a log line, not as an exception to the caller.
  api.set_transmit_failure(sc::SCARD_E_NOT_TRANSACTED);
  EXPECT_FALSE(mon._try_piv_reader("R", "S1", "", "", "E"));
  EXPECT_TRUE(has_line("ERROR: Exception reading PIV card from reader R: SCardTransmit failed"));
  EXPECT_EQ(api.open_cards(), 0);
}


// ---------------------------------------------------------------- detection with retry

bool run_detect(Fixture& f, const std::string& id, std::optional<int> retries = std::nullopt) {
  return f.monitor().detect_device_with_retry(id, Json{{"usb_instance_path", "ui"}, {"usb_device_path", "ud"}},
                                              "USB001", retries);
}

devices::CtapVendorInfo listed(const std::string& serial, const std::string& fw = "3.0.0") {
  devices::CtapVendorInfo info;
  info.add("device_id", cbor::Value(serial));
  info.add("fw_version", cbor::Value(fw));
  // AB cannot start a UTF-8 character, so this value cannot become text in the record and serves
  // to test the hex form.
  info.add("bl_pk_prefix", cbor::Value::bytes(std::string("\x01\xab", 2)));
  info.add("usb_instance_path", cbor::Value("/dev/hidraw1"));
  return info;
}

// Seconds on the fake clock from `start` to listing number i, counted from 0. at() throws when
// there was no such listing, so a missing one fails the test.
double since(const Fixture& f, core::Clock::MonoTime start, std::size_t i) {
  return std::chrono::duration<double>(f.list_times.at(i) - start).count();
}

TEST_F(Fixture, FoundInTheFirstListingWithoutSleeping) {
  // Two entries carry the wanted serial and the first has to win. The last differs only in case
  // and must not match.
  listing = {listed("OTHER"), listed("S1", "first"), listed("S1", "second"), listed("s1")};
  // Builds the monitor ahead of the start time and the clear, so that lines written during
  // construction do not count.
  monitor();
  const auto start = clock.monotonic();
  cap.clear();
  EXPECT_TRUE(run_detect(*this, "S1"));
  // The clock has not moved, so there was no pause before the first listing.
  EXPECT_EQ(clock.monotonic(), start);
  EXPECT_EQ(list_times.size(), 1u);
  const Json e = monitor().connected_devices.find("S1")->render();
  EXPECT_EQ(e["fw_version"], "first");
  EXPECT_EQ(e["bl_pk_prefix"], "01ab");  // bytes that are no UTF-8 become hex
  EXPECT_EQ(e["usb_instance_path"], "ui");
  EXPECT_EQ(e["ctap_device_path"], "/dev/hidraw1");
  const std::string p = "[" + monitor().clog._get_timestamp() + "] [USB001] CTAP: ";
  // The whole capture is compared, which also rules out any PIV or retry line after the match. The
  // 4 counts all listed devices, not the matching ones.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         p + "Immediate CTAP detection attempt for device S1",
                         p + "Found 4 CTAP devices total (attempt 0)",
                         "[" + monitor().clog._get_timestamp() + "] DEBUG: Device S1 interfaces: CTAP",
                         p + "Successfully processed CTAP device: S1 (USB path: ui)",
                         p + "CTAP detection successful on attempt 0 for device S1",
                     }));
  EXPECT_FALSE(monitor().connected_devices.contains("s1"));
}

TEST_F(Fixture, WithoutSmartcardsFourListingsOnTheBackOff) {
  // Set before monitor() builds the monitor. Without the PIV stage its reader delay drops out of
  // the times below.
  env.smartcard_available = false;
  listing = {listed("OTHER")};
  monitor();
  const auto start = clock.monotonic();
  cap.clear();
  EXPECT_FALSE(run_detect(*this, "S1"));
  ASSERT_EQ(list_times.size(), 4u);
  // Each retry waits its number in seconds plus a further 0.5: 1 + 0.5 gives 1.5, then 2 + 0.5
  // leads to 4.0 and 3 + 0.5 to 7.5.
  const double want[] = {0, 1.5, 4.0, 7.5};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(since(*this, start, i), want[i]) << i;
  EXPECT_FALSE(has_line("PIV"));
  EXPECT_TRUE(has_line("[USB001] DEBUG: Retry #1 for device S1 after 1.0s delay"));
  EXPECT_TRUE(has_line("[USB001] CTAP: Retry CTAP detection for device S1 (attempt 3)"));
  // The fourth attempt has no such line, as nothing follows it; the closing line about all 4
  // attempts stands in its place.
  for (const char* n : {"1/4", "2/4", "3/4"}) {
    EXPECT_TRUE(has_line(std::string("ERROR: ERROR: Detection attempt ") + n + " failed for device S1, will retry"));
  }
  EXPECT_NE(lines().back().find(
                "[USB001] ERROR: ERROR: All 4 detection attempts failed for device S1 - device will be added with "
                "basic info only"),
            std::string::npos);
}

TEST_F(Fixture, OneAttemptWithMaxRetriesZero) {
  env.smartcard_available = false;
  monitor();
  // An explicit 0 is not the same as no value: it leaves the first attempt and no retry.
  EXPECT_FALSE(run_detect(*this, "S1", 0));
  EXPECT_EQ(list_times.size(), 1u);
  EXPECT_FALSE(has_line("Retry #"));
  EXPECT_TRUE(has_line("ERROR: All 1 detection attempts failed for device S1"));
}

TEST_F(Fixture, ListingFailureStillRunsThePivStageAndTheSecondReaderHoldsTheCard) {
  // The listing throws on each call, which must cost the CTAP route of the attempt and nothing
  // more.
  list_failure = true;
  api.add_reader("Reader A");
  api.add_reader("Reader B");
  // Reader A stays without a card, so the probe has to fail there and go on to Reader B.
  api.insert_card("Reader B", kPivAtr, [](std::span<const std::uint8_t>) { return info_answer(full_info("S1")); });
  monitor();
  const auto start = clock.monotonic();
  cap.clear();
  EXPECT_TRUE(run_detect(*this, "S1"));
  // Exactly one pause: the reader delay of 2 seconds. The failed listing adds none, and success on
  // this attempt spares the back-off.
  EXPECT_EQ(sleeper.sleeps(), std::vector<core::Clock::Duration>{std::chrono::seconds(2)});
  EXPECT_EQ(clock.monotonic() - start, std::chrono::seconds(2));
  EXPECT_TRUE(has_line("[USB001] ERROR: Error during CTAP detection attempt 0 for device S1"));
  EXPECT_TRUE(has_line("[USB001] PIV: PIV detection attempt for device S1 (with 2.0s delay)"));
  EXPECT_TRUE(has_line("[USB001] PIV: Found 2 smartcard readers (attempt 0)"));
  EXPECT_TRUE(has_line("[USB001] DEBUG: Reader 1: Reader A"));
  EXPECT_TRUE(has_line("[USB001] DEBUG: Reader 2: Reader B"));
  EXPECT_TRUE(has_line("[USB001] DEBUG: PIV detection failed on reader Reader A for device S1"));
  EXPECT_TRUE(has_line("[USB001] PIV: SUCCESS: PIV detection successful on reader Reader B for device S1"));
  EXPECT_NE(lines().back().find("[USB001] PIV: PIV detection successful on attempt 0 for device S1"),
            std::string::npos);
  EXPECT_EQ(monitor().connected_devices.find("S1")->fields["reader_name"], "Reader B");
}

TEST_F(Fixture, NoReaderLines) {
  monitor();
  cap.clear();
  EXPECT_FALSE(run_detect(*this, "S1", 0));
  // The first ERROR is the kind of event the logger writes, the second belongs to the message
  // itself. With no readers both this line and the one about all 0 readers appear.
  EXPECT_TRUE(has_line("ERROR: ERROR: No smartcard readers found on attempt 0 for device S1"));
  EXPECT_TRUE(has_line("ERROR: ERROR: PIV detection failed on all 0 readers for device S1 (attempt 0)"));
}

TEST_F(Fixture, ReaderListingFailureIsTheExceptionLine) {
  // The PC/SC service is down, so asking for a context fails before any reader name is known. That
  // has to be told apart from an empty list of readers.
  api.set_service(false);
  monitor();
  cap.clear();
  EXPECT_FALSE(run_detect(*this, "S1", 0));
  EXPECT_TRUE(has_line("ERROR: ERROR: Exception during PIV detection attempt 0 for device S1: SCardEstablishContext"));
}

// A FIDO operation between two fake-clock instants.
class TimedFido : public FidoActivity {
 public:
  // Keeps a reference to the clock, which has to outlive this object; the fixture's clock does.
  TimedFido(const core::Clock& c, core::Clock::MonoTime from, core::Clock::MonoTime to)
      : clock_(c), from_(from), to_(to) {}
  bool is_fido_in_progress() override {
    const auto now = clock_.monotonic();
    // The start counts as busy and the end as idle, so an operation up to second 6 is over at
    // exactly 6.
    return now >= from_ && now < to_;
  }
  std::optional<double> seconds_since_last_fido_end() override { return std::nullopt; }

 private:
  const core::Clock& clock_;
  core::Clock::MonoTime from_, to_;
};

TEST_F(Fixture, DeferredUntilTheFidoOperationEnds) {
  using namespace std::chrono;
  listing = {listed("S1")};
  const auto start = clock.monotonic();
  // Idle at the arrival and busy from second 1 to 6. A single check at the arrival would miss it,
  // so this also tests the watch before the check.
  monitor().set_webauthn_monitor(std::make_shared<TimedFido>(clock, start + seconds(1), start + seconds(6)));
  cap.clear();
  EXPECT_TRUE(run_detect(*this, "S1"));
  ASSERT_EQ(list_times.size(), 1u);
  EXPECT_NEAR(since(*this, start, 0), 6.0, 0.11);  // the gate polls every 0.1 s
  // The deferral has to be the first line, ahead of any sign of a listing.
  EXPECT_NE(lines().front().find("[USB001] DEV: Deferring CTAP detection for S1 - WebAuthN op in progress"),
            std::string::npos);
}

TEST_F(Fixture, FidoThatNeverEndsSkipsDetection) {
  using namespace std::chrono;
  listing = {listed("S1")};
  const auto start = clock.monotonic();
  // Busy from the start and for an hour, far beyond the 30 seconds the gate waits, so only the
  // time limit can end the wait.
  monitor().set_webauthn_monitor(std::make_shared<TimedFido>(clock, start, start + hours(1)));
  cap.clear();
  EXPECT_FALSE(run_detect(*this, "S1"));
  // Giving up must leave the device alone: no listing is made, and as checked below no PIV line
  // appears either.
  EXPECT_TRUE(list_times.empty());
  EXPECT_NEAR(duration<double>(clock.monotonic() - start).count(), 30.0, 0.11);
  EXPECT_NE(lines().back().find("[USB001] ERROR: FIDO op still in progress after 30s - skipping CTAP detection for "
                                "S1 (will retry on next poll)"),
            std::string::npos);
  EXPECT_FALSE(has_line("PIV"));
}

// Busy for ever; it counts the probes, and after `spin_limit` of them moves
// the fake clock an hour on, so a gate that spins on a stopped sleeper still
// ends (and the test sees the spin) instead of hanging.
class EndlessFido : public FidoActivity {
 public:
  EndlessFido(core::FakeClock& c, int spin_limit) : clock_(c), limit_(spin_limit) {}
  bool is_fido_in_progress() override {
    // Equality makes the jump happen once, at the probe that reaches the limit.
    if (++probes == limit_) clock_.advance(std::chrono::hours(1));
    return true;
  }
  std::optional<double> seconds_since_last_fido_end() override { return std::nullopt; }
  int probes = 0;

 private:
  core::FakeClock& clock_;
  int limit_;
};

TEST_F(Fixture, StopWhileTheGateWaitsEndsTheDetectionAtOnce) {
  listing = {listed("S1")};
  env.sleeper = nullptr;  // the monitor's own pauses on its stop event
  auto& mon = monitor();
  auto fido = std::make_shared<EndlessFido>(clock, 10000);
  mon.set_webauthn_monitor(fido);
  // Stopped before the detection begins, so the gate finds the stop already in place when it first
  // tries to pause.
  mon.stop();
  cap.clear();
  const auto start = clock.monotonic();
  EXPECT_FALSE(run_detect(*this, "S1"));
  EXPECT_LE(fido->probes, 3);  // the watch's, the check's and the gate's first
  // An unmoved clock shows that the hour's jump was not needed: the gate ended because of the
  // stop.
  EXPECT_EQ(clock.monotonic(), start);
  EXPECT_TRUE(list_times.empty());
  EXPECT_FALSE(has_line("FIDO op still in progress"));
}

TEST_F(Fixture, StopCutsTheRemainingSleepsShort) {
  env.smartcard_available = false;
  env.sleeper = nullptr;  // the monitor's own pauses on its stop event
  auto& mon = monitor();
  // Sets the event alone, without a call of stop(), so that the test concerns just the pauses.
  mon.stop_event().set();
  const auto start = clock.monotonic();
  EXPECT_FALSE(mon.detect_device_with_retry("S1", Json::object(), "E"));  // no driver: nothing may wait
  EXPECT_EQ(clock.monotonic(), start);
  // All four attempts are still made; the stop takes away the pauses between them, not the
  // listings.
  EXPECT_EQ(list_times.size(), 4u);
}


// ---------------------------------------------------------------- arrivals and removals

TEST_F(Fixture, PlugInDetectsAndUnplugDefers) {
  listing = {listed("S1")};
  // A reader name keeps the pipe server from asking PC/SC for one.
  listing[0].add("reader_name", cbor::Value("Talvenor Reader S1"));
  std::vector<Json> changes;
  auto server = std::make_shared<devices::named_pipe::Server>(false);
  // A monitor of its own instead of the fixture's, since this test needs an event handler and a
  // pipe server.
  UnifiedDeviceMonitor mon([&](const Json&, const Json& c) { changes.push_back(c); }, 10.0, true, server, env);
  const Json ev{{"device_id", "S1"}, {"usb_instance_path", "\\\\?\\HID#VID_1915&PID_520B&MI_00#x"},
                {"usb_device_path", "\\\\?\\USB#VID_1915&PID_520B#S1#{a5dcbf10}"}};
  mon.handle_event(ev, "PLUGGED_IN");
  ASSERT_TRUE(mon.connected_devices.contains("S1"));
  EXPECT_EQ(mon.connected_devices.find("S1")->render()["fw_version"], "3.0.0");
  EXPECT_TRUE(has_line("Device S1 successfully detected and added"));
  EXPECT_TRUE(has_line("PIPE: Successfully delivered PLUGGED_IN event for device S1 to named pipe"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (Json{{"device_id", "S1"}, {"change", "PLUGGED_IN"}}));

  // Times from the plug-in: first unplug at 0.3 s, repeated notice at 0.5 s, return at 1.0 s. The
  // reconnection and cooldown lines below follow from these.
  clock.advance(std::chrono::milliseconds(300));
  mon.handle_event(ev, "PLUGGED_OUT");
  ASSERT_EQ(mon.pending_removals.size(), 1u);
  const double deferred = mon.pending_removals[0].second;
  EXPECT_TRUE(has_line("Device S1 disconnect detected - deferring removal for 3.0s grace period"));
  clock.advance(std::chrono::milliseconds(200));
  // Windows may report one unplug more than once. The repeat must neither add a second entry nor
  // restart the grace period.
  mon.handle_event(ev, "PLUGGED_OUT");
  EXPECT_TRUE(has_line("Device S1 already pending removal"));
  EXPECT_EQ(mon.pending_removals[0].second, deferred);  // the grace period runs from the first unplug
  EXPECT_TRUE(has_line("Connected devices count: 1 (pending removals: 1)"));
  EXPECT_EQ(changes.size(), 1u);  // an unplug sends nothing

  clock.advance(std::chrono::milliseconds(500));
  cap.clear();
  mon.handle_event(ev, "PLUGGED_IN");  // back 0.7 s after the first unplug, 1.0 s after the last notice
  EXPECT_TRUE(has_line("Device S1 reconnected after 0.7s - cancelling pending removal"));
  EXPECT_TRUE(mon.pending_removals.empty());
  EXPECT_TRUE(has_line("PIPE: Suppressing PLUGGED_IN for device S1 - cooldown (1.0s < 2.0s)"));
  EXPECT_EQ(changes.size(), 2u);  // the handler still hears it
  // Well past the 3 seconds of grace. If the return had not cancelled the pending removal, this
  // step would now drop the device.
  clock.advance(std::chrono::seconds(5));
  mon._process_pending_removals();
  EXPECT_TRUE(mon.connected_devices.contains("S1"));  // never reported gone
}

TEST_F(Fixture, FailedDetectionStoresTheBasicRecord) {
  UnifiedDeviceMonitor mon(nullptr, 10.0, true, nullptr, env);
  const Json ev{{"device_id", "S2"}, {"usb_instance_path", "\\\\?\\HID#VID_1915&PID_520B&MI_00#y"},
                {"usb_device_path", "dev-path"}};
  // No device is listed and there is no reader, so all attempts fail on the fake clock before the
  // basic record is stored.
  mon.handle_event(ev, "PLUGGED_IN");
  const DeviceRecord* r = mon.connected_devices.find("S2");
  ASSERT_NE(r, nullptr);
  const Json j = r->render();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys is checked as well, since it is the order in which the record is written
  // out.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "interface_type", "usb_instance_path", "usb_device_path",
                                            "ctap_device_path", "ccid_device_path", "interface_paths"}));
  EXPECT_EQ(j["interface_type"], "unknown");
  EXPECT_EQ(j["usb_device_path"], "dev-path");
  // Nothing was listed, so the HID path of the arrival itself serves as the CTAP path.
  EXPECT_EQ(j["ctap_device_path"], "\\\\?\\HID#VID_1915&PID_520B&MI_00#y");
  EXPECT_TRUE(has_line("Added device with basic info only: S2"));
  EXPECT_TRUE(has_line("No event handler registered"));
  for (const auto& l : lines()) EXPECT_EQ(l.find("PIPE:"), std::string::npos) << l;  // no pipe server
  cap.clear();
  // An unplug for an unknown device writes a line and must not queue a removal.
  mon.handle_event(Json{{"device_id", "NOPE"}}, "PLUGGED_OUT");
  EXPECT_TRUE(has_line("Device NOPE not found in connected devices during removal"));
  EXPECT_EQ(mon.pending_removals.size(), 0u);
}


TEST_F(Fixture, WindowProcedurePicksTheMakersDevices) {
  namespace dc = platform::device_change;
  UnifiedDeviceMonitor mon(nullptr, 10.0, true, nullptr, env);
  // Sends one device-change message with the given path. The record stays alive until wnd_proc
  // returns, since the message carries only a pointer to it and its size.
  auto send = [&](std::uintptr_t wparam, const std::string& name) {
    const auto rec = dc::interface_broadcast(name);
    return mon.wnd_proc(1, dc::WM_DEVICECHANGE, wparam, {rec.data(), rec.size()});
  };
  cap.clear();
  // A message of another kind gives 0 and leaves no line.
  EXPECT_EQ(mon.wnd_proc(1, 0x0001, 0, {}), 0);
  EXPECT_TRUE(lines().empty());

  const std::string usb = "\\\\?\\USB#VID_1915&PID_520B#S7#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  // An event that is neither arrival nor removal is logged and recognised, serial included, but
  // must not enter the device.
  send(7, usb);
  EXPECT_TRUE(has_line("Other USB event (wparam=7): " + usb));
  EXPECT_TRUE(has_line("Filtered device detected: S7 from " + usb));
  EXPECT_FALSE(mon.connected_devices.contains("S7"));

  cap.clear();
  // A broadcast of another kind than send() builds. The arrival is logged in raw form and then
  // falls out at the filter.
  const std::vector<std::uint8_t> volume = {20, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  mon.wnd_proc(1, dc::WM_DEVICECHANGE, dc::DBT_DEVICEARRIVAL, {volume.data(), volume.size()});
  EXPECT_TRUE(has_line("Raw USB ARRIVAL: "));
  EXPECT_TRUE(has_line("Device not in filter: "));
  // The same path in small letters: the match depends on case, so nothing is entered.
  send(dc::DBT_DEVICEARRIVAL, "\\\\?\\usb#vid_1915&pid_520b#s7#{x}");
  EXPECT_FALSE(mon.connected_devices.contains("s7"));

  cap.clear();
  // The vendor and product match, but the path ends before the part that holds the serial.
  send(dc::DBT_DEVICEARRIVAL, "\\\\?\\USB#VID_1915&PID_520B");
  EXPECT_TRUE(has_line("Failed to parse device_id from \\\\?\\USB#VID_1915&PID_520B"));
  cap.clear();
  // A HID path carries no serial in that part, here 7&abc&0&0000. Before a USB arrival supplies
  // one there is no identifier to enter the device under.
  send(dc::DBT_DEVICEARRIVAL, "\\\\?\\HID#VID_1915&PID_520B&MI_00#7&abc&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_TRUE(has_line("HID device detected but no USB correlation found yet: "));
  EXPECT_TRUE(mon.connected_devices.empty());

  send(dc::DBT_DEVICEARRIVAL, usb);
  ASSERT_TRUE(mon.connected_devices.contains("S7"));  // basic record: detection finds nothing
  const Json rec = mon.connected_devices.find("S7")->render();
  EXPECT_EQ(rec["usb_device_path"], usb);
  // The USB path serves for both fields in this case.
  EXPECT_EQ(rec["usb_instance_path"], usb);
  // A removal notice only queues the device; it leaves the table after the grace period.
  send(dc::DBT_DEVICEREMOVECOMPLETE, usb);
  ASSERT_EQ(mon.pending_removals.size(), 1u);
  EXPECT_EQ(mon.pending_removals[0].first, "S7");
}


// ---------------------------------------------------------------- poll cycle

devices::CtapVendorInfo polled(const std::string& serial, std::int64_t battery, bool pin_set = true) {
  devices::CtapVendorInfo info = listed(serial);
  info.add("battery_level", cbor::Value(battery));
  info.add("pin_set", cbor::Value(pin_set));
  info.add("battery_voltage_mv", cbor::Value(std::int64_t{3900}));
  return info;
}

TEST_F(Fixture, PollCycleUpdatesAndAnnouncesWithAPipe) {
  auto server = std::make_shared<devices::named_pipe::Server>(false);
  int handled = 0;
  UnifiedDeviceMonitor mon([&](const Json&, const Json&) { ++handled; }, 10.0, true, server, env);
  DeviceRecord stored;
  // The stored record differs from the listing in three values: battery_level, pin_set and
  // battery_voltage_mv. The first two count as changes; the voltage is taken over along with them
  // but not named in the line.
  stored.fields = Json{{"device_id", "S1"}, {"battery_level", 80}, {"pin_set", true}, {"battery_voltage_mv", 3700},
                       {"usb_device_path", "udp"}, {"usb_instance_path", "uip"}, {"reader_name", "R1"}};
  mon.connected_devices.set("S1", stored);
  listing = {polled("S1", 75, false), polled("N1", 50)};
  // The length is given because the second byte is zero and would otherwise end the string.
  listing[1].add("raw", cbor::Value::bytes(std::string("\xff\x00", 2)));
  listing[1].add("reader_name", cbor::Value("RN1"));  // keeps the pipe server off PC/SC
  // An entry without a device_id has to be passed over; the cycle ends with 2 devices although 3
  // were listed.
  devices::CtapVendorInfo nameless;
  nameless.add("fw_version", cbor::Value("1"));
  listing.push_back(nameless);
  mon._poll_cycle(1);
  const Json s1 = mon.connected_devices.find("S1")->render();
  EXPECT_EQ(s1["battery_level"], 75);
  EXPECT_EQ(s1["battery_voltage_mv"], 3900);  // the listing's fields are taken over...
  EXPECT_EQ(s1["usb_device_path"], "udp");    // ...but the paths and the reader name stay
  EXPECT_EQ(s1["usb_instance_path"], "uip");
  EXPECT_EQ(s1["reader_name"], "R1");
  EXPECT_EQ(s1["interface_type"], "CTAP");
  EXPECT_TRUE(has_line("Device S1 updated - changes: pin_set: True -> False, battery_level: 80 -> 75"));
  EXPECT_TRUE(has_line("PIPE: Successfully delivered DEVICE_UPDATED event for device S1 to named pipe"));
  EXPECT_TRUE(has_line("New device detected during polling: N1"));
  EXPECT_TRUE(has_line("PIPE: Successfully delivered PLUGGED_IN event (polling) for device N1 to named pipe"));
  EXPECT_EQ(mon.connected_devices.find("N1")->render()["raw"], "ff00");
  const std::string last = server->last_state_message()->dump();
  // The message handed to the pipe last is marked as coming from a poll and not from a plug event.
  EXPECT_NE(last.find("POLLING"), std::string::npos);
  EXPECT_EQ(handled, 0);  // with a pipe server the handler hears nothing of polls
  EXPECT_TRUE(has_line("Poll cycle #1: No device removals detected"));
  EXPECT_TRUE(has_line("Poll cycle #1 completed - 2 devices connected"));

  // Within the cooldown: the record still changes, the pipe is held back.
  listing = {polled("S1", 70, false), polled("N1", 50)};
  listing[1].add("reader_name", cbor::Value("RN1"));
  // Half a second is within the 2 seconds of cooldown that followed the first update.
  clock.advance(std::chrono::milliseconds(500));
  mon._poll_cycle(2);
  EXPECT_TRUE(has_line("PIPE: Suppressing DEVICE_UPDATED for S1 - cooldown"));
  EXPECT_EQ(mon.connected_devices.find("S1")->render()["battery_level"], 70);
  EXPECT_TRUE(has_line("Device N1 polled - no changes"));
}

TEST_F(Fixture, PollCycleComparesOnlyItsFieldsAndTellsTheHandlerWithoutAPipe) {
  std::vector<Json> changes;
  UnifiedDeviceMonitor mon([&](const Json&, const Json& c) { changes.push_back(c); }, 10.0, true, nullptr, env);
  DeviceRecord stored;
  // pin_set is stored as the number 1 and listed as true. The two must compare equal, or each poll
  // would report a change.
  stored.fields = Json{{"device_id", "S1"}, {"battery_level", 50}, {"pin_set", 1}, {"battery_voltage_mv", 1}};
  mon.connected_devices.set("S1", stored);
  devices::CtapVendorInfo same = polled("S1", 50, true);  // pin_set true == 1; crash_available only listed
  same.add("crash_available", cbor::Value(true));
  listing = {same, polled("N2", 10)};
  mon._poll_cycle(1);
  EXPECT_TRUE(has_line("Device S1 polled - no changes"));
  // Since no compared field differs, the stored record is left as it was, and the listed 3900 does
  // not replace the 1.
  EXPECT_EQ(mon.connected_devices.find("S1")->render()["battery_voltage_mv"], 1);  // not taken over
  ASSERT_EQ(changes.size(), 1u);
  // Without a pipe server the handler is told of the new device. The unchanged S1 causes no call.
  EXPECT_EQ(changes[0], (Json{{"device_id", "N2"}, {"change", "PLUGGED_IN"}}));
}

TEST_F(Fixture, PollCycleDefersMissingDevicesAndCancelsOnReturn) {
  UnifiedDeviceMonitor mon(nullptr, 10.0, true, nullptr, env);
  DeviceRecord usb_only;
  // A device known only from its USB arrival, without any of the fields a poll compares.
  usb_only.fields = Json{{"device_id", "U1"}, {"interface_type", "unknown"}};
  mon.connected_devices.set("U1", usb_only);
  listing = {};
  mon._poll_cycle(1);
  EXPECT_TRUE(has_line("Poll cycle #1: Found 0 CTAP devices"));
  EXPECT_TRUE(has_line("Poll cycle #1: 1 device(s) not found in CTAP - deferring removal for 3.0s"));
  EXPECT_TRUE(has_line("Device U1 not found in CTAP poll - pending removal (grace period 3.0s)"));
  ASSERT_EQ(mon.pending_removals.size(), 1u);
  const double since = mon.pending_removals[0].second;
  clock.advance(std::chrono::seconds(1));
  mon._poll_cycle(2);
  EXPECT_TRUE(has_line("Poll cycle #2: 1 device(s) already pending removal"));
  // The second cycle must not restart the grace period, or a device polled often enough would
  // never be removed.
  EXPECT_EQ(mon.pending_removals[0].second, since);
  clock.advance(std::chrono::milliseconds(500));
  listing = {polled("U1", 40)};
  // The device is back 1.5 seconds after it was first missed, within the 3 seconds, so its pending
  // removal is dropped.
  mon._poll_cycle(3);
  EXPECT_TRUE(has_line("Device U1 reappeared in CTAP poll after 1.5s - cancelling pending removal"));
  EXPECT_TRUE(mon.pending_removals.empty());
  EXPECT_TRUE(has_line("Device U1 polled - no changes"));  // the stored record has none of the fields
}

// A key-storage device's vendor information whose field nests maps as the
// keys of maps (twenty levels) becomes a record a small multiple of it, not a
// key that doubles at every level.
TEST(VendorInfoJson, MapsKeyedByMapsMakeASmallRecord) {
  // The innermost key consists of a quote and a backslash, both of which JSON has to escape. A key
  // written as the text of a map would escape them again at each level and so double in length.
  cbor::Value nested(cbor::Map{{cbor::Value("\"\\"), cbor::Value(0)}});
  // Each round makes the map so far the key of a new one, twenty levels in all.
  for (int i = 0; i < 20; ++i) nested = cbor::Value(cbor::Map{{std::move(nested), cbor::Value(0)}});
  devices::CtapVendorInfo info;
  info.add("device_id", cbor::Value("D1"));
  info.add("fingerprint_templates", nested);
  const std::size_t wire = cbor::encode(nested).size();
  const std::string record = vendor_info_json(info).dump();
  // The limit grows with the encoded size, so a record that doubled with each level would go far
  // beyond it.
  EXPECT_LE(record.size(), 16 * wire + 64) << record.substr(0, 200);
  // A map used as a key is written as its number of entries; its content does not appear in the
  // record.
  EXPECT_EQ(vendor_info_json(info)["fingerprint_templates"], (Json{{"(map of 1)", 0}}));
}

}  // namespace
}  // namespace talvenor::monitors::monitor_unified
