/*
 * Checks the envelopes built from typed bus records and from loose dictionaries, and the plain
 * serialiser of the records. The helpers typed and dict fill in the arguments a test does not vary
 * and share one fake clock; typed_error and dict_error turn a refusal into its text, so a call
 * with two faults shows which check runs first. Layouts are compared as compact JSON text, which
 * makes key order and number spelling part of the expectation. A TypedEvent refers to its record
 * by pointer, so the tests keep their records in named locals for as long as the event is used.
 */
#include "durer_v2/cloud/canonical_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "core/clock_fake.h"
#include "core/pytext.h"

namespace talvenor::durer_v2 {
namespace {

namespace dv = talvenor::devices;

// Sound machine info for tests about something else; durer_version comes back as durer.version in
// the envelope.
const Json kMachine = Json::parse(R"({"machine_id":"M-1","durer_version":"2.1"})");
// One clock for the whole program, built on first use. Nothing here moves it, so a test can work
// out the same "now" as the builder.
core::FakeClock& fixed_clock() {
  static core::FakeClock clock;
  return clock;
}

std::string text(const Json& j) { return core::pytext::dumps_compact(j); }

// The 2 and 9 come back as boot_seq and seq. An empty id asks the builder for a fresh one, so the
// default is a fixed text that can be compared.
Json typed(const TypedEvent& ev, const Json& machine = kMachine, const std::string& id = "E-1") {
  return build_canonical_from_typed(ev, machine, "inst", 2, 9, id, fixed_clock());
}

// A build that succeeds gives "<no error>", so a missing refusal shows up as a plain text
// mismatch. Other exception types pass through and fail the test.
std::string typed_error(const TypedEvent& ev, const Json& machine = kMachine) {
  try {
    typed(ev, machine);
  } catch (const CanonicalBuildError& e) {
    return e.what();
  }
  return "<no error>";
}

dv::DevicePtr device(std::string serial, dv::DeviceType type, std::string reader = {}) {
  return std::make_shared<const dv::TalvenorDevice>(
      dv::TalvenorDevice{.serial = std::move(serial), .device_type = type, .reader_name = std::move(reader)});
}

// Replaces the time the record got when it was constructed, so the expected milliseconds are
// known.
template <class T>
T at(T ev, double ts) {
  ev.timestamp = ts;
  return ev;
}

// ------------------------------------------------------------------ typed path

TEST(DurerV2CanonicalTest, EnvelopeOfATypedRecordHasTheFixedLayout) {
  // 1700000000.5 s becomes 1700000000500 ms. The session number 3 is written as the text "3" in
  // both subject and correlation, and the empty user name leaves no key.
  const auto ev = at(dv::UserSessionChanged("unlock", "", 3), 1700000000.5);
  const Json env = typed(&ev);
  EXPECT_EQ(text(env),
            R"({"schema_version":1,"event_id":"E-1","timestamp_ms":1700000000500,"boot_seq":2,"seq":9,)"
            R"("event_type":"user","action":"session_unlocked","machine_id":"M-1",)"
            R"("durer":{"instance_id":"inst","version":"2.1"},"subject":{"session_id":"3"},)"
            R"("details":{"workstation_locked":false,"is_active":true},"correlation":{"session_id":"3"}})");
}

// Each adapter's event type, action, subject, details and correlation.
TEST(DurerV2CanonicalTest, AdaptersMapEachRecordType) {
  // A badge behind a bridge still counts as a "reader" event; only the type BRIDGE gives "bridge".
  auto badge = std::make_shared<const dv::TalvenorDevice>(dv::TalvenorDevice{
      .serial = "K1", .device_type = dv::DeviceType::BADGE_VIA_BRIDGE, .fw_version = "1.2", .reader_name = "R 0"});
  // The reader name is set to show that it stays out of a bridge's subject, which holds bridge_id
  // alone.
  const auto bridge = device("B7", dv::DeviceType::BRIDGE, "ignored");
  const auto conn_badge = dv::DeviceConnected(badge);
  const auto conn_bridge = dv::DeviceConnected(bridge);
  const auto conn_noname = dv::DeviceConnected(device("K2", dv::DeviceType::BADGE));
  const auto disc_bridge = dv::DeviceDisconnected("B7", dv::DeviceType::BRIDGE);
  // A device of unknown type is reported as a reader, not refused.
  const auto disc_reader = dv::DeviceDisconnected("K1", dv::DeviceType::UNKNOWN);
  // The change reason "FW" does not reach the envelope. The same record type gives
  // "settings_changed" for a bridge and "updated" for a badge.
  const auto info_bridge = dv::DeviceInfoUpdated(bridge, {"FW"});
  const auto info_badge = dv::DeviceInfoUpdated(badge);
  const auto settings_empty = dv::BridgeSettingsApplied("B7", Json::object());
  const auto settings = dv::BridgeSettingsApplied("B7", Json::parse(R"({"tx":4})"));
  // The uptime 12.9 is cut to 12, not rounded to 13.
  const auto heartbeat = dv::DurerHeartbeat(12.9, 0, 2);
  const auto crash = dv::CrashDetected("K1", "https://c.invalid/r/x");
  const auto crash_empty = dv::CrashDetected("", "");
  const auto fw_avail = dv::FirmwareUpdateAvailable(badge, "1.0", "1.1");
  // Zero is treated differently by field: percent 0.0 is kept, as an update may just have begun,
  // while speed 0.0 is left out. The empty serial leaves the subject empty.
  const auto fw_prog = dv::FirmwareUpdateProgress("", "write", 0.0, 0.0);
  const auto fw_prog2 = dv::FirmwareUpdateProgress("B7", "write", 12.5, 3.25);
  const auto ble = dv::BleAdvertisementReceived("", std::nullopt, -60, Json::object());
  // An rssi of 0 is a reading and stays; in the record above it, the missing badge and the empty
  // structures leave no key.
  const auto ble2 = dv::BleAdvertisementReceived("B7", "K9", 0, Json::parse(R"({"1":"06"})"));
  const auto lock = dv::UserSessionChanged("lock", "ann", 1);
  // Session 0 is a real session and gives "0", unlike the empty user name beside it, which is
  // dropped.
  const auto logoff = dv::UserSessionChanged("logoff", "", 0);
  // A word without a mapping of its own is made into a valid action: lower case, the space as an
  // underscore and the final "!" gone, which gives "remote_control".
  const auto other_word = dv::UserSessionChanged("Remote Control!", "", 5);

  // ev points at the records above, so they must outlive the table. Subject and details are the
  // exact compact text, key order included.
  struct Case {
    TypedEvent ev;
    const char* type;
    const char* action;
    const char* subject;
    const char* details;
  };
  const Case cases[] = {
      {&conn_badge, "reader", "connected", R"({"device_id":"K1","reader_name":"R 0"})", R"({"fw_version":"1.2"})"},
      {&conn_bridge, "bridge", "connected", R"({"bridge_id":"B7"})", "{}"},
      {&conn_noname, "reader", "connected", R"({"device_id":"K2"})", "{}"},
      {&disc_bridge, "bridge", "disconnected", R"({"bridge_id":"B7"})", "{}"},
      {&disc_reader, "reader", "disconnected", R"({"device_id":"K1"})", "{}"},
      {&info_bridge, "bridge", "settings_changed", R"({"bridge_id":"B7"})", "{}"},
      {&info_badge, "reader", "updated", R"({"device_id":"K1","reader_name":"R 0"})", R"({"fw_version":"1.2"})"},
      {&settings_empty, "bridge", "settings_changed", R"({"bridge_id":"B7"})", "{}"},
      {&settings, "bridge", "settings_changed", R"({"bridge_id":"B7"})", R"({"settings":{"tx":4}})"},
      {&heartbeat, "service", "heartbeat", "{}", R"({"uptime_seconds":12,"bridge_count":2})"},
      {&crash, "service", "crash_detected", R"({"device_id":"K1"})", R"({"crash_url":"https://c.invalid/r/x"})"},
      {&crash_empty, "service", "crash_detected", "{}", "{}"},
      {&fw_avail, "firmware_update", "available", R"({"bridge_id":"K1"})",
       R"({"current_version":"1.0","available_version":"1.1"})"},
      {&fw_prog, "firmware_update", "in_progress", "{}", R"({"phase":"write","percent":0.0})"},
      {&fw_prog2, "firmware_update", "in_progress", R"({"bridge_id":"B7"})",
       R"({"phase":"write","percent":12.5,"speed_kbps":3.25})"},
      {&ble, "ble_advertisement_summary", "summary_emitted", "{}", R"({"rssi":-60})"},
      {&ble2, "ble_advertisement_summary", "summary_emitted", R"({"bridge_id":"B7"})",
       R"({"badge_serial":"K9","rssi":0,"ad_structures":{"1":"06"}})"},
      {&lock, "user", "session_locked", R"({"session_id":"1","username":"ann"})", R"({"workstation_locked":true})"},
      {&logoff, "user", "session_logoff", R"({"session_id":"0"})", R"({"is_active":false})"},
      {&other_word, "user", "remote_control", R"({"session_id":"5"})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(event_class_name(c.ev)) + " " + c.action);
    const Json env = typed(c.ev);
    EXPECT_EQ(env["event_type"], c.type);
    EXPECT_EQ(env["action"], c.action);
    EXPECT_EQ(text(env["subject"]), c.subject);
    EXPECT_EQ(text(env["details"]), c.details);
    // Only user records carry a correlation.
    EXPECT_EQ(env.contains("correlation"), std::string(c.type) == "user");
  }
}

TEST(DurerV2CanonicalTest, DeviceDetailsCopyOnlyTheReportedState) {
  // The serial is no detail, as it belongs to the subject, and fields left at their defaults add
  // nothing.
  EXPECT_EQ(text(_device_details(dv::TalvenorDevice{.serial = "X"})), "{}");
  // Tells "reported as false" from "not reported". The false battery_level_full and
  // battery_charging are optionals that were set, so they are written; pin_set false and
  // battery_level 0 are left out. The crash flag, device path and container id are set but must
  // not appear.
  dv::TalvenorDevice d{.serial = "X",
                       .device_type = dv::DeviceType::BADGE,
                       .fw_version = "f",
                       .hw_version = "h",
                       .hw_version_int = 5,
                       .battery_voltage_mv = 3700,
                       .battery_level = 0,
                       .battery_level_full = false,
                       .battery_charging = false,
                       .pin_set = false,
                       .fingerprint_templates = 2,
                       .crash_available = true,
                       .bl_version = 3,
                       .bl_pk_prefix = "ab",
                       .device_path = "/dev/hidraw0",
                       .container_id = "c"};
  EXPECT_EQ(text(_device_details(d)),
            R"({"fw_version":"f","hw_version":"h","hw_version_integer":5,"battery_voltage_mv":3700,)"
            R"("battery_level_full":false,"battery_charging":false,"bl_version":3,"bl_pk_prefix":"ab",)"
            R"("fingerprint_templates":2})");
  // The two fields missing above appear once they hold true and a level above zero.
  d.pin_set = true;
  d.battery_level = 40;
  const Json j = _device_details(d);
  EXPECT_EQ(j["pin_set"], true);
  EXPECT_EQ(j["battery_level"], 40);
}

TEST(DurerV2CanonicalTest, TimestampIsTruncatedMillisecondsAndRangeChecked) {
  // 0.9999 s is 999.9 ms, and the fraction is cut off, not rounded up to 1000.
  const auto early = at(dv::CrashDetected("K", ""), 0.9999);
  EXPECT_EQ(typed(&early)["timestamp_ms"], 999);
  const auto tiny_negative = at(dv::CrashDetected("K", ""), -0.0004);  // truncates to 0 ms
  EXPECT_EQ(typed(&tiny_negative)["timestamp_ms"], 0);
  // The limit is the signed 64-bit range, about 9.223e18: 9.2e15 s gives 9.2e18 ms and fits, while
  // 9.3e15 s in the list below gives 9.3e18 and is refused.
  const auto big = at(dv::CrashDetected("K", ""), 9.2e15);  // 9.2e18 ms still fits
  EXPECT_EQ(typed(&big)["timestamp_ms"], std::int64_t(9200000000000000000));
  // The sign is judged after the cut to whole milliseconds: -0.5 s is -500 ms and refused, whereas
  // -0.0004 s above became 0. NaN and the infinities get the same message.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     9.3e15, 1e300, -1.0, -0.5}) {
    SCOPED_TRACE(bad);
    const auto ev = at(dv::CrashDetected("K", ""), bad);
    EXPECT_EQ(typed_error(&ev), "timestamp_ms must be a non-negative int");
  }
  // The uptime has a refusal of its own, as an infinite value has no whole number of seconds.
  const auto hb = dv::DurerHeartbeat(std::numeric_limits<double>::infinity(), 0, 0);
  EXPECT_EQ(typed_error(&hb), "uptime must be a finite number of seconds");
}

TEST(DurerV2CanonicalTest, MachineIdStepRunsBeforeTheRecordTypeIsLookedAt) {
  // Every call in the loop has two faults, an unsupported record and unusable machine info, and
  // the machine message must win. The number 7 shows that an id which is not a string counts as
  // missing.
  const OtherEvent other{"Mystery", 1.0, Json("x")};
  for (const Json& machine : {Json(), Json::array(), Json::parse(R"({"machine_id":""})"),
                              Json::parse(R"({"machine_id":7})"), Json::parse(R"({"other":"M"})")}) {
    SCOPED_TRACE(text(machine));
    EXPECT_EQ(typed_error(&other, machine), "machine_id missing from machine_info");
  }
  EXPECT_EQ(typed_error(&other), "unsupported event type: Mystery");
  const auto crash = dv::CrashDetected("K", "");
  // The word "unknown" is accepted as a machine id, although a bridge serial with that text is
  // refused.
  EXPECT_EQ(typed(&crash, Json::parse(R"({"machine_id":"unknown"})"))["machine_id"], "unknown");
}

TEST(DurerV2CanonicalTest, EventIdIsKeptOrFreshVersion4) {
  const auto crash = dv::CrashDetected("K", "");
  // A given id is kept as it stands; it need not look like a UUID.
  EXPECT_EQ(typed(&crash, kMachine, "not-a-uuid")["event_id"], "not-a-uuid");
  const std::string a = typed(&crash, kMachine, "")["event_id"];
  const std::string b = typed(&crash, kMachine, "")["event_id"];
  EXPECT_NE(a, b);
  // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
  // fourth is the standard variant.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
}

TEST(DurerV2CanonicalTest, BridgeRecordsNeedAUsableSerial) {
  // The serial is judged without its outer spaces and without regard to case, so " Unknown " and
  // "UNKNOWN" are as unusable as an empty one. Both record types that lead to a bridge event are
  // tried.
  for (const char* serial : {"", "   ", " Unknown ", "UNKNOWN"}) {
    SCOPED_TRACE(serial);
    const auto s = dv::BridgeSettingsApplied(serial, Json::object());
    EXPECT_EQ(typed_error(&s), "bridge event requires non-empty subject.bridge_id");
    const auto c = dv::DeviceConnected(device(serial, dv::DeviceType::BRIDGE));
    EXPECT_EQ(typed_error(&c), "bridge event requires non-empty subject.bridge_id");
  }
  // Without a device there is no type to choose between bridge and reader, hence a message of its
  // own.
  const auto none = dv::DeviceConnected(nullptr);
  EXPECT_EQ(typed_error(&none), "event record holds no device");
}

TEST(DurerV2CanonicalTest, NonUtf8SerialsAndLargeDetailsStillGiveJson) {
  // The size is that of the compact details: 9000 letters, 8 characters for {"k":""} and 13 for
  // the settings object around it make 9021. That is past 8192, so a marker takes the place of the
  // whole details object.
  const auto s = dv::BridgeSettingsApplied("B\xff\xfe", Json::object({{"k", std::string(9000, 'a')}}));
  const Json env = typed(&s);
  EXPECT_EQ(text(env["details"]), R"({"_truncated":true,"_original_size_bytes":9021,"_max_bytes":8192})");
  // Each of the two invalid bytes becomes one replacement character, written as an ASCII escape.
  EXPECT_EQ(text(env["subject"]), R"({"bridge_id":"B\ufffd\ufffd"})");
}

TEST(DurerV2CanonicalTest, ValidationListsThisHostsSixTypes) {
  const auto crash = dv::CrashDetected("K", "");
  // Starts from an envelope that passed and changes one field, so the type check alone can refuse
  // it.
  Json env = typed(&crash);
  env["event_type"] = "webauthn";  // a first-host type
  try {
    // The second argument narrows the accepted types to this host's set; the message lists them
    // sorted, in Python's list style.
    events::validate_canonical(env, v2_event_types());
    FAIL() << "accepted";
  } catch (const CanonicalBuildError& e) {
    EXPECT_STREQ(e.what(),
                 "event_type must be one of ['ble_advertisement_summary', 'bridge', 'firmware_update', 'reader', "
                 "'service', 'user']");
  }
  EXPECT_NO_THROW(events::validate_canonical(env));  // the first host still takes it
}

// ------------------------------------------------------------------ dictionary path

Json dict(const Json& inner, std::string_view type, const Json& state = Json(), const Json& ts = 1234) {
  // The null event id lets the builder make one, so no dictionary test compares it.
  return build_canonical_event(inner, type, state, kMachine, "inst", 1, 2, Json(), ts, fixed_clock());
}

// The time 5 is valid and the state is null, so a refusal comes from the event, its type or the
// machine info.
std::string dict_error(const Json& inner, std::string_view type, const Json& machine = kMachine) {
  try {
    build_canonical_event(inner, type, Json(), machine, "inst", 1, 2, Json(), 5, fixed_clock());
  } catch (const CanonicalBuildError& e) {
    return e.what();
  }
  return "<no error>";
}

// The first, third and fourth calls each have a later fault too, which fixes the order: the
// event's shape, its type, the machine id, then the bridge subject. A list is named "list", as
// Python calls it.
TEST(DurerV2CanonicalTest, DictionaryPathRefusalsInOrder) {
  EXPECT_EQ(dict_error(Json::array(), ""), "inner_event must be a dict, got list");
  EXPECT_EQ(dict_error(Json::object(), ""), "event_type is required");
  EXPECT_EQ(dict_error(Json::object(), "abc", Json()), "unknown event_type: 'abc'");
  EXPECT_EQ(dict_error(Json::object(), "webauthn"), "unknown event_type: 'webauthn'");
  EXPECT_EQ(dict_error(Json::object(), "user", Json()), "machine_id missing from machine_info");
  EXPECT_EQ(dict_error(Json::object(), "bridge"), "bridge event requires non-empty subject.bridge_id");
}

// 90.109's cases through this host's builder; the last rows are where the
// first host's normalisers take more keys than this host does.
TEST(DurerV2CanonicalTest, DictionaryNormalisersTable) {
  // The lock flag is the number 1 here and must come out as true. The empty Sid and the LogonId
  // must not appear in the envelope.
  const Json users = Json::parse(R"({"users_state":{"state":{"workstation_locked":1,"sessions":{
      "3":{"UserName":"ann","IsActive":false,"Sid":"","LogonId":7}}}}})");
  // An event that names device X finds R1, one that names no device gets the first reader, R0, and
  // an unknown Z keeps its own id with no reader name or details. A null pin_set is still copied,
  // while badge_settings is not.
  const Json readers = Json::parse(R"({"reader_state":{"state":{
      "R0":{"cofferon_info":{"device_id":"Y","fw_version":"0"}},
      "R1":{"cofferon_info":{"device_id":"X","fw_version":"1","badge_settings":{"a":1},"pin_set":null}}}}})");
  // A null state pointer stands for an event without any state document.
  struct Case {
    const char* inner;
    const char* type;
    const Json* state;
    const char* action;
    const char* subject;
    const char* details;
    const char* correlation;  // "" when none
  };
  // The number 3 finds the session stored under the text "3". A session_info inside the event
  // replaces the stored entry and is not merged with it, so the third row has neither "ann" nor
  // is_active. An event without a change word gives "unknown", except that the advertisement
  // summary has one fixed action.
  const Case cases[] = {
      {R"({"session":3})", "user", &users, "unknown", R"({"session_id":"3","username":"ann"})",
       R"({"is_active":false,"workstation_locked":true})", R"({"session_id":"3"})"},
      {R"({"change":"WTS_SESSION_LOCK"})", "user", &users, "session_locked", R"({"session_id":""})",
       R"({"workstation_locked":true})", ""},
      {R"({"session":"3","session_info":{"Upn":"u@x"}})", "user", &users, "unknown",
       R"({"session_id":"3","upn":"u@x"})", R"({"workstation_locked":true})", R"({"session_id":"3"})"},
      {R"({"change":"PLUGGED_IN","device_id":"X"})", "usb", &readers, "connected",
       R"({"device_id":"X","reader_name":"R1"})", R"({"fw_version":"1","pin_set":null})", ""},
      {R"({"change":"odd"})", "reader", &readers, "odd", R"({"device_id":"Y","reader_name":"R0"})",
       R"({"fw_version":"0"})", ""},
      {R"({"device_id":"Z"})", "reader", &readers, "unknown", R"({"device_id":"Z"})", "{}", ""},
      {R"({"change":"SETTINGS_CHANGED","bridge_info":{"device_id":"B1","hw_version":"h","usb_instance_path":"p"},
          "settings":{}})",
       "bridge", nullptr, "settings_changed", R"({"bridge_id":"B1"})", R"({"hw_version":"h"})", ""},
      {R"({"change":"SERVICE_STARTED","service_info":{"cpu_percent":1.5,"logonui":1},"message":""})", "service",
       nullptr, "started", "{}", R"({"cpu_percent":1.5})", ""},
      {R"({"change":"CRASH_DETECTED","device_id":"K","crash_url":"u"})", "service", nullptr, "crash_detected", "{}",
       "{}", ""},
      {R"({"error":null,"step":"s","bridge_id":"B"})", "firmware_update", nullptr, "unknown", R"({"bridge_id":"B"})",
       R"({"error":null})", ""},
      {R"({"result":"success"})", "firmware_update", nullptr, "succeeded", "{}", "{}", ""},
      {R"({"change":"x","bridge_id":"B","device_count":0,"devices":[]})", "ble_advertisement_summary", nullptr,
       "summary_emitted", R"({"bridge_id":"B"})", R"({"device_count":0,"devices":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    const Json env = dict(Json::parse(c.inner), c.type, c.state ? *c.state : Json());
    // "usb" is accepted as an input name only; the envelope says "reader".
    EXPECT_EQ(env["event_type"], std::string(c.type) == "usb" ? "reader" : c.type);
    EXPECT_EQ(env["action"], c.action);
    EXPECT_EQ(text(env["subject"]), c.subject);
    EXPECT_EQ(text(env["details"]), c.details);
    // Without a session the key must be absent altogether, not present with an empty object.
    if (*c.correlation) {
      EXPECT_EQ(text(env["correlation"]), c.correlation);
    } else {
      EXPECT_FALSE(env.contains("correlation"));
    }
  }
}

TEST(DurerV2CanonicalTest, DictionaryTimestampOnlyFromAnInteger) {
  EXPECT_EQ(dict(Json::object(), "service", Json(), 77)["timestamp_ms"], 77);
  // Taken from the same fake clock the builder gets, so the two values agree exactly.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          fixed_clock().now().time_since_epoch())
                          .count();
  // A time of the wrong kind is no error: the text "77" and the float 7.5 are both passed over and
  // the clock is used.
  EXPECT_EQ(dict(Json::object(), "service", Json(), "77")["timestamp_ms"], now_ms);
  EXPECT_EQ(dict(Json::object(), "service", Json(), 7.5)["timestamp_ms"], now_ms);
  try {
    // -1 is an integer, so it is taken as the event's time and refused; the clock does not step in
    // for it.
    dict(Json::object(), "service", Json(), -1);
    FAIL();
  } catch (const CanonicalBuildError& e) {
    EXPECT_STREQ(e.what(), "timestamp_ms must be a non-negative int");
  }
}

// ------------------------------------------------------------------ serialiser

TEST(DurerV2CanonicalTest, SerialiserWritesFieldsInOrderWithEnumTexts) {
  // Only three fields are set, to show that the serialiser writes the others as well: plain ones
  // with their defaults, unset optionals as null. The envelope's details would leave these out.
  auto d = std::make_shared<const dv::TalvenorDevice>(
      dv::TalvenorDevice{.serial = "B1", .device_type = dv::DeviceType::BRIDGE, .battery_level = 5});
  const auto ev = at(dv::DeviceConnected(d, {"NEW"}), 1748044799.9);
  EXPECT_EQ(text(_serialize_event(&ev)),
            R"({"device":{"serial":"B1","device_type":"DeviceType.BRIDGE","fw_version":"","hw_version":"",)"
            R"("hw_version_int":0,"battery_voltage_mv":null,"battery_level":5,"battery_level_full":null,)"
            R"("battery_charging":null,"pin_set":false,"fingerprint_templates":0,"crash_available":false,)"
            R"("bl_version":0,"bl_pk_prefix":"","device_path":"","ctap_device_path":"","ccid_device_path":"",)"
            R"("container_id":"","reader_name":"","bridge_serial":null,"fw_update_state":null,)"
            R"("badge_settings":null,"extra":{}},"timestamp":1748044799.9,"change_reasons":["NEW"]})");
  const auto disc = at(dv::DeviceDisconnected("K", dv::DeviceType::BADGE_VIA_BRIDGE), 1.0);
  EXPECT_EQ(text(_serialize_event(&disc)), R"({"serial":"K","device_type":"DeviceType.BADGE_VIA_BRIDGE","timestamp":1.0})");
  // Floats are spelled as Python does: 1e16 turns into 1e+16, while the 1.0 above keeps its
  // decimal point.
  const auto hb = at(dv::DurerHeartbeat(0.1, 2, 1), 1e16);
  EXPECT_EQ(text(_serialize_event(&hb)), R"({"uptime":0.1,"device_count":2,"bridge_count":1,"timestamp":1e+16})");
  // A record of an unlisted type gives its raw value alone; neither its name nor the missing time
  // adds a key.
  const OtherEvent other{"Mystery", std::nullopt, Json("<Mystery>")};
  EXPECT_EQ(text(_serialize_event(&other)), R"({"raw":"<Mystery>"})");
}

}  // namespace
}  // namespace talvenor::durer_v2
