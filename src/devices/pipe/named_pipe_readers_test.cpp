// Reader records and the two state updates of the reader-event pipe server,
// on a server that serves no client (the broadcast path is the server test's).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/json.h"
#include "core/pytext.h"
#include "devices/pipe/named_pipe.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices::named_pipe {
namespace {

// Feeds device lists and state-listener updates to a server and checks the message it stores and
// the lines it prints. The fixture builds the server on a fake clock and captures its output, so
// expected times and lines are exact. Most tests go through update_devices_direct and read the
// result back from last_state_message; the failure and listener tests also use
// update_state_listener. The server holds a pointer to the clock and callbacks into the vectors
// and the optional, so it is declared last: members are destroyed in reverse order, and it must go
// first.
class ReaderUpdateTest : public ::testing::Test {
 protected:
  ReaderUpdateTest() {
    // The .75 tells flooring from rounding: the message test expects 1700000000, where rounding
    // would give 1700000001.
    clock.set_time(1700000000.75);
    Server::Options o;
    // A path set here keeps the constructor from deriving one with socket_path. The name is bound
    // in start_server, which these tests don't call, so no socket appears in the directory.
    o.path = dir.path() / "p";
    o.send_keepalives = false;
    o.clock = &clock;
    o.print = [this](std::string_view l) { lines.emplace_back(l); };
    // Reads the member at call time, so a test can change the answer after the server is built.
    // The recorded ids show whether a lookup took place.
    o.find_reader_name = [this](const std::string& id, const Json&) -> std::optional<std::string> {
      lookups.push_back(id);
      return found;
    };
    server = std::make_unique<Server>(std::move(o));
  }
  // Works with no client because the update stores its message regardless of who is connected. If
  // nothing was stored, value() throws and the test fails. A null event means the update has no
  // event.
  Json readers_of(const Json& devices, const Json& event = nullptr) {
    server->update_devices_direct(devices, event);
    return server->last_state_message().value()["readers"];
  }
  // Matches a whole line exactly, not a part of one.
  bool printed(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }

  talvenor::testing::TempDir dir{"reader-updates"};
  core::FakeClock clock;
  std::vector<std::string> lines;
  std::vector<std::string> lookups;
  std::optional<std::string> found;
  std::unique_ptr<Server> server;
};

// Compares the dumped text rather than a value, so key order is checked along with the defaults.
TEST_F(ReaderUpdateTest, BareDeviceGetsEveryDefaultInOrder) {
  const Json r = readers_of(Json::array({{{"device_id", "X1"}}}))[0];
  EXPECT_EQ(r.dump(),
            R"j({"device_id":"X1","reader_name":"Talvenor Device (X1)","fw_version":"unknown","hw_version":"unknown",)j"
            R"j("hw_version_integer":0,"pin_set":false,"fingerprint_templates":0,"battery_voltage_mv":0,)j"
            R"j("battery_level":0,"battery_level_full":0,"interface_type":"unknown","connection_type":"unknown",)j"
            R"j("usb_instance_path":"","device_path":"","correlation_method":"basic_detection","ctap_device_path":"",)j"
            R"j("ccid_device_path":"","interface_paths":{},"detection_status":"basic_only","detection_method":"usb_event"})j");
}

TEST_F(ReaderUpdateTest, ReaderNamesAndDetectionStatus) {
  struct Case {
    const char* device;
    std::optional<std::string> found;
    const char* name;
    const char* status;
    bool looked_up;
  };
  // A non-empty reader_name in the device wins and skips the lookup; an empty or null one counts
  // as missing. A lookup that answers with empty text falls through to the built name, which takes
  // "unknown" for a missing id, and for CTAP another product word and a suffix. Only a non-empty
  // fw_version makes the status "complete".
  const std::vector<Case> cases = {
      {R"({"device_id": "X1", "interface_type": "CTAP"})", std::nullopt, "Talvenor Cofferon (X1) [CTAP]", "basic_only", true},
      {R"({})", std::nullopt, "Talvenor Device (unknown)", "basic_only", true},
      {R"({"device_id": "X1", "reader_name": "Given"})", "Found", "Given", "basic_only", false},
      {R"({"device_id": "X1", "reader_name": ""})", "Found", "Found", "basic_only", true},
      {R"({"device_id": "X1", "reader_name": null})", "", "Talvenor Device (X1)", "basic_only", true},
      {R"({"device_id": "X1", "fw_version": "2.0"})", std::nullopt, "Talvenor Device (X1)", "complete", true},
      {R"({"device_id": "X1", "fw_version": ""})", std::nullopt, "Talvenor Device (X1)", "basic_only", true},
      {R"({"device_id": "X1", "fw_version": null})", std::nullopt, "Talvenor Device (X1)", "basic_only", true},
  };
  for (const auto& c : cases) {
    found = c.found;
    // Cleared per case, so the size checked below counts this device's lookups alone: one or none.
    lookups.clear();
    const Json r = readers_of(Json::array({Json::parse(c.device)}))[0];
    EXPECT_EQ(r["reader_name"], c.name) << c.device;
    EXPECT_EQ(r["detection_status"], c.status) << c.device;
    EXPECT_EQ(lookups.size(), c.looked_up ? 1u : 0u) << c.device;
  }
}

TEST_F(ReaderUpdateTest, ValuesAreCopiedUnchangedAndOtherKeysDropped) {
  const Json r = readers_of(Json::parse(
      R"([{"device_id": 7, "battery_level": null, "pin_set": "yes", "interface_paths": {"hid": "/dev/hidraw3"},
          "battery_charging": true, "bridge_serial": "B1", "badge_settings": {}}])"))[0];
  // Defaults fill absent keys only: a key that is present keeps its value, even null or of another
  // type. The number 7 stays a number here but becomes text inside the built name.
  EXPECT_EQ(r["device_id"], 7);
  EXPECT_TRUE(r["battery_level"].is_null());
  EXPECT_EQ(r["pin_set"], "yes");
  EXPECT_EQ(r["interface_paths"], Json({{"hid", "/dev/hidraw3"}}));
  EXPECT_EQ(r["reader_name"], "Talvenor Device (7)");
  // The first three keys were in the input and are dropped. The last is absent because this update
  // had no event.
  for (const char* k : {"battery_charging", "bridge_serial", "badge_settings", "last_event_timestamp"})
    EXPECT_FALSE(r.contains(k)) << k;
}

TEST_F(ReaderUpdateTest, MessageCarriesCountTimestampAndTheEvent) {
  found = "Talvenor Ext Reader";
  const Json event = {{"device_id", "A"}, {"change", "PLUGGED_IN"}, {"timestamp", 1700000000.25}};
  server->update_devices_direct(Json::array({{{"device_id", "A"}}, {{"device_id", "A"}}}), event);
  const Json m = server->last_state_message().value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys counts too.
  EXPECT_EQ(keys, (std::vector<std::string>{"message_type", "readers", "device_count", "timestamp", "last_event"}));
  EXPECT_EQ(m["device_count"], 2);
  EXPECT_EQ(m["readers"].size(), 2u);  // the same device twice gives two records
  // The message's own time is the clock's with the fraction dropped, while the event's time,
  // copied into the records below, keeps its .25.
  EXPECT_EQ(m["timestamp"], 1700000000);
  EXPECT_EQ(m["last_event"], event);
  EXPECT_EQ(m["readers"][1]["last_event_timestamp"], 1700000000.25);
  EXPECT_EQ(m["readers"][1]["reader_name"], "Talvenor Ext Reader");
  EXPECT_TRUE(printed("[PIPE] Received device update - 2 devices, 0 clients connected"));
  EXPECT_TRUE(printed("[PIPE] Event info - {'device_id': 'A', 'change': 'PLUGGED_IN', 'timestamp': 1700000000.25}"));
  EXPECT_TRUE(printed("[PIPE] WARNING No clients connected - message not sent"));

  // Event info without a time stamp, and none at all.
  lines.clear();
  // An event without a timestamp still becomes last_event, but the records get no
  // last_event_timestamp.
  EXPECT_FALSE(readers_of(Json::array({{{"device_id", "A"}}}), {{"change", "X"}})[0].contains("last_event_timestamp"));
  EXPECT_TRUE(server->last_state_message().value().contains("last_event"));
  // Drops the event line of the update before, which would otherwise fail the loop at the end of
  // this test.
  lines.clear();
  // An empty object counts as no event, just as null does: no last_event key and no event line.
  server->update_devices_direct(Json::array(), Json::object());
  const Json empty = server->last_state_message().value();
  EXPECT_FALSE(empty.contains("last_event"));
  EXPECT_EQ(empty["readers"], Json::array());
  EXPECT_EQ(empty["device_count"], 0);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[PIPE] Event info", 0), std::string::npos);
}

// The trace lines print Python's repr of the raw device, of each reader
// record and of the whole message; values of every kind that a device record
// may carry print as Python prints them.
TEST_F(ReaderUpdateTest, TraceLinesPrintThePythonReprOfDeviceRecordAndMessage) {
  namespace py = core::pytext;
  // The first device leaves everything to defaults. The second mixes both quote kinds, a
  // backslash, non-ASCII text, negative zero, the largest unsigned 64-bit integer and nested
  // containers; 1e16 is where Python's repr turns to exponent form. The third has bytes that are
  // not valid UTF-8, and control characters.
  const std::vector<Json> devices = {
      Json::object(),
      Json::parse(R"({"device_id": "it's \"q\" \\ back", "reader_name": "R\u00e9ader \u2603", "pin_set": true,
                      "battery_level": 1e16, "battery_voltage_mv": -0.0, "fingerprint_templates": 18446744073709551615,
                      "interface_paths": {"ctap": ["a", {"b": null}], "e": {}, "l": []}, "extra": [1.5, false, null]})"),
      Json{{"device_id", std::string("bad\xff\xfe utf8")}, {"hw_version", "tab\there\nline\x01"},
           {"usb_instance_path", "USB\\VID_1915&PID_520F\\SN"}},
  };
  for (const Json& device : devices) {
    lines.clear();
    // The apostrophe in the id makes Python's repr choose double quotes for that one string.
    const Json event = {{"device_id", "E'1"}, {"change", "PLUGGED_IN"}, {"timestamp", 1700000000.5}};
    server->update_devices_direct(Json::array({device, device}), event);
    const Json m = server->last_state_message().value();
    EXPECT_TRUE(printed("Named pipe: Raw device data: " + py::repr(py::PyValue(device)))) << device.dump();
    // The expected text is built from the stored message, so the trace must show the very record
    // that was kept.
    EXPECT_TRUE(printed("[PIPE] Converted reader_info: " + py::repr(py::PyValue(m["readers"][0])))) << device.dump();
    EXPECT_TRUE(printed("[PIPE] Final message to send: " + py::repr(py::PyValue(m)))) << device.dump();
  }
  // Without an event the message ends at its time stamp.
  lines.clear();
  server->update_devices_direct(Json::array({devices[1]}));
  EXPECT_TRUE(printed("[PIPE] Final message to send: " + py::repr(py::PyValue(server->last_state_message().value()))));
}

TEST_F(ReaderUpdateTest, InterfacePathLineClipsAtFiftyCharacters) {
  const std::string fifty(50, 'c');
  // With both paths empty no interface path line is printed at all.
  server->update_devices_direct(Json::parse(R"([{"device_id": "P"}])"));
  for (const auto& l : lines) EXPECT_EQ(l.find("interface paths"), std::string::npos);
  // Sits on both sides of the limit: 50 characters print whole, while 51 print as the first 50
  // followed by "...".
  server->update_devices_direct(Json::array({{{"device_id", "P"}, {"ctap_device_path", fifty},
                                              {"ccid_device_path", fifty + "d"}}}));
  EXPECT_TRUE(printed("[PIPE] Device P interface paths - CTAP: " + fifty + ", CCID: " + fifty + "..."));
  // Characters, not bytes: fifty "é" stay whole.
  std::string e;
  // Each of these takes two bytes in UTF-8, so the text is 100 bytes long and a limit counted in
  // bytes would cut it after 25 characters.
  for (int i = 0; i < 50; ++i) e += "\u00e9";
  server->update_devices_direct(Json::array({{{"device_id", "P"}, {"ccid_device_path", e}}}));
  // One non-empty path is enough for the line; the other prints as blank.
  EXPECT_TRUE(printed("[PIPE] Device P interface paths - CTAP: , CCID: " + e));
}

TEST_F(ReaderUpdateTest, BadInputFailsAndKeepsTheStoredMessage) {
  // The stored message holds a NaN (which never equals itself as a value):
  // kept means the bytes a client would be sent are the same.
  const auto stored = [this] { return render_body(server->last_state_message().value()); };
  // Uses the project's own parser because NaN is not standard JSON and Json::parse would reject
  // it.
  server->update_devices_direct(core::json::try_parse(R"([{"device_id": "OK", "battery_level": NaN}])").value(),
                                core::json::try_parse(R"({"timestamp": NaN})").value());
  const std::string before = stored();
  // Without a NaN in the stored bytes the comparisons below would not cover that case, so the test
  // stops here.
  ASSERT_NE(before.find("NaN"), std::string::npos);
  struct Case {
    const char* devices;  // null: the state listener's update with `other`
    const char* other;
  };
  // Covers a wrong type at each level: the list, a device, the event, the reader state, one reader
  // and its info. Where a valid entry comes before a bad one, as with R1 and R2, the whole update
  // must fail and leave nothing of the valid part behind. The long negative number lies outside
  // the 64-bit integer range.
  const std::vector<Case> cases = {
      {R"([{"device_id": "A"}, 5])", nullptr},
      {R"({"device_id": "A"})", nullptr},
      {R"([null])", nullptr},
      {"-9999999999999999949997", nullptr},
      {"[]", R"("event")"},
      {"[]", "-9999999999999999949997"},
      {R"([{"device_id": "A"}])", "[1]"},
      {nullptr, R"({"reader_state": 5})"},
      {nullptr, R"({"reader_state": {"state": [1]}})"},
      {nullptr, R"({"reader_state": {"state": {"R1": {"cofferon_info": {"a": 1}}, "R2": 5}}})"},
      {nullptr, R"({"reader_state": {"state": {"R1": {"cofferon_info": 7}}}})"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.devices ? c.devices : "listener") + " / " + (c.other ? c.other : "-");
    if (c.devices) {
      const Json devices = core::json::try_parse(c.devices).value();
      const Json event = c.other ? core::json::try_parse(c.other).value() : Json(nullptr);
      EXPECT_THROW(server->update_devices_direct(devices, event), std::invalid_argument) << label;
    } else {
      EXPECT_THROW(server->update_state_listener(nullptr, "reader", nullptr, core::json::try_parse(c.other).value()),
                   std::invalid_argument)
          << label;
    }
    // Checked after each case, since all share one server and a partial store would otherwise be
    // blamed on a later case.
    EXPECT_EQ(stored(), before) << label;
  }
}

TEST_F(ReaderUpdateTest, StateListenerTakesCofferonInfoOfReaderEvents) {
  const Json state = Json::parse(R"({"reader_state": {"state": {
      "R1": {"cofferon_info": {"device_id": "C1", "battery_level": 80}},
      "R2": {"present": true},
      "R3": {"cofferon_info": {"fw_version": "1.2"}}}}})");
  // The same state is accepted further down under "reader", so it is the "device" argument that
  // makes the server ignore it here.
  server->update_state_listener(nullptr, "device", nullptr, state);
  EXPECT_FALSE(server->last_state_message());
  // A null state or a missing reader_state is passed over quietly: no exception and no stored
  // message.
  server->update_state_listener(nullptr, "reader", nullptr, Json::parse(R"({"reader_state": {"state": null}})"));
  server->update_state_listener(nullptr, "reader", nullptr, Json::object());
  EXPECT_FALSE(server->last_state_message());
  server->update_state_listener(nullptr, "reader", nullptr, state);
  // R2 has no cofferon_info and yields no record. The two battery keys come first and default to
  // 0, so C1 shows 80 and 0, and R3 shows 0 and 0. Unlike a direct update, this message has no
  // count or timestamp.
  EXPECT_EQ(server->last_state_message().value().dump(),
            R"({"message_type":"READERS_CHANGED","readers":[{"battery_level":80,"battery_voltage_mv":0,"device_id":"C1"},)"
            R"({"battery_level":0,"battery_voltage_mv":0,"fw_version":"1.2"}]})");
  // A reader that is not an object is an error, whereas an object without the info, like R2 above,
  // is merely skipped.
  EXPECT_THROW(server->update_state_listener(nullptr, "reader", nullptr,
                                             Json::parse(R"({"reader_state": {"state": {"R": 5}}})")),
               std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::devices::named_pipe
