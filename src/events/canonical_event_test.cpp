#include "events/canonical_event.h"

#include <gtest/gtest.h>

#include <random>

#include "core/clock_fake.h"

namespace talvenor::events {
namespace {

const Json kMachine = Json::parse(R"({"machine_id":"M-1","durer_version":"1.0.7","other":"x"})");

Json build(const Json& inner, std::string_view type, const Json& state = Json(),
           const Json& machine = kMachine) {
  return build_canonical_event(inner, type, state, machine, std::string("inst-1"), 3, 42,
                               "ev-1", 1700000000123);
}

std::string build_error(const Json& inner, std::string_view type, const Json& machine = kMachine) {
  try {
    build(inner, type, Json(), machine);
  } catch (const CanonicalBuildError& e) {
    return e.what();
  }
  return "<no error>";
}

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    out.push_back(it.key());
  }
  return out;
}

// ------------------------------------------------------------------ envelope

TEST(CanonicalEventTest, EnvelopeHasTheFixedMembersInOrder) {
  const Json inner = Json::parse(R"({"change":"fido_auth_failed","transaction_id":"{T}"})");
  const Json env = build(inner, "webauthn");
  EXPECT_EQ(keys(env), (std::vector<std::string>{"schema_version", "event_id", "timestamp_ms",
                                                 "boot_seq", "seq", "event_type", "action",
                                                 "machine_id", "durer", "subject", "details",
                                                 "correlation"}));
  EXPECT_EQ(env["schema_version"], 1);
  EXPECT_EQ(env["event_id"], "ev-1");
  EXPECT_EQ(env["timestamp_ms"], 1700000000123);
  EXPECT_EQ(env["boot_seq"], 3);
  EXPECT_EQ(env["seq"], 42);
  EXPECT_EQ(env["machine_id"], "M-1");
  EXPECT_EQ(env["durer"], Json::parse(R"({"instance_id":"inst-1","version":"1.0.7"})"));
  EXPECT_EQ(env["correlation"], Json::parse(R"({"transaction_id":"{T}"})"));
}

TEST(CanonicalEventTest, EmptyPartsBecomeEmptyObjectsAndNoCorrelationMember) {
  const Json env = build(Json::object(), "service");
  EXPECT_EQ(env.size(), 11u);
  EXPECT_EQ(env["subject"], Json::object());
  EXPECT_EQ(env["details"], Json::object());
  EXPECT_FALSE(env.contains("correlation"));
}

TEST(CanonicalEventTest, UsbIsReadAsReaderButOnlyInLowerCase) {
  const Json env = build(Json::parse(R"({"change":"PLUGGED_IN","device_id":"d1"})"), "usb");
  EXPECT_EQ(env["event_type"], "reader");
  EXPECT_EQ(env["action"], "connected");
  EXPECT_EQ(build_error(Json::object(), "USB"), "unknown event_type: 'USB'");
  EXPECT_EQ(build_error(Json::object(), "it's"), "unknown event_type: \"it's\"");
}

TEST(CanonicalEventTest, BuilderRefusalsInTheirOrder) {
  const struct {
    Json inner;
    std::string type;
    Json machine;
    std::string message;
  } cases[] = {
      {Json::array(), "", kMachine, "inner_event must be a dict, got list"},
      {Json("x"), "user", kMachine, "inner_event must be a dict, got str"},
      {Json(), "user", kMachine, "inner_event must be a dict, got NoneType"},
      {Json(1.5), "user", kMachine, "inner_event must be a dict, got float"},
      {Json::object(), "", kMachine, "event_type is required"},
      {Json::object(), "nope", Json(), "unknown event_type: 'nope'"},
      {Json::object(), "user", Json(), "machine_id missing from machine_info"},
      {Json::object(), "user", Json::array({1}), "machine_id missing from machine_info"},
      {Json::object(), "user", Json::parse(R"({"durer_version":"1"})"),
       "machine_id missing from machine_info"},
      {Json::object(), "user", Json::parse(R"({"machine_id":""})"),
       "machine_id missing from machine_info"},
      {Json::object(), "user", Json::parse(R"({"machine_id":7})"),
       "machine_id missing from machine_info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_error(c.inner, c.type, c.machine), c.message) << c.inner << " " << c.type;
  }
  EXPECT_EQ(build(Json::object(), "user", Json(), Json::parse(R"({"machine_id":"  "})"))["machine_id"],
            "  ");
}

TEST(CanonicalEventTest, IdentifierAndTimeAreDrawnOnlyWhenNotGiven) {
  core::FakeClock clock;
  clock.set_time(1750000000.9876);
  const Json env = build_canonical_event(Json::object(), "service", Json(), kMachine, std::nullopt,
                                         0, 1, "", std::nullopt, clock);
  const std::string id = env["event_id"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(env["timestamp_ms"], 1750000000987);
  EXPECT_EQ(env["durer"], Json::parse(R"({"instance_id":null,"version":"1.0.7"})"));
  const Json other = build_canonical_event(Json::object(), "service", Json(), kMachine,
                                           std::nullopt, 0, 1, "", std::nullopt, clock);
  EXPECT_NE(other["event_id"], env["event_id"]);
  try {
    build_canonical_event(Json::object(), "service", Json(), kMachine, std::nullopt, 0, 1, "x", -1);
    FAIL();
  } catch (const CanonicalBuildError& e) {
    EXPECT_STREQ(e.what(), "timestamp_ms must be a non-negative int");
  }
}

TEST(CanonicalEventTest, AgentBlockVersionIsTheTextOfANonEmptyValue) {
  EXPECT_EQ(build_durer(Json::parse(R"({"durer_version":""})"), "i"),
            Json::parse(R"({"instance_id":"i"})"));
  EXPECT_EQ(build_durer(Json::parse(R"({"machine_id":"m"})"), "i"),
            Json::parse(R"({"instance_id":"i"})"));
  EXPECT_EQ(build_durer(Json::parse(R"({"durer_version":2.0})"), "i"),
            Json::parse(R"({"instance_id":"i","version":"2.0"})"));
  EXPECT_EQ(build_durer(Json(), std::nullopt), Json::parse(R"({"instance_id":null})"));
}

TEST(CanonicalEventTest, BridgeEventNeedsAUsableBridgeId) {
  for (const char* bad : {R"({"change":"CONNECTED"})", R"({"device_id":"   "})",
                          R"({"device_id":" UnKnown "})", R"({"device_id":7})"}) {
    EXPECT_EQ(build_error(Json::parse(bad), "bridge"),
              "bridge event requires non-empty subject.bridge_id")
        << bad;
  }
  EXPECT_EQ(build(Json::parse(R"({"device_id":"BR-1"})"), "bridge")["subject"],
            Json::parse(R"({"bridge_id":"BR-1"})"));
}

// ------------------------------------------------------------------ details cap

Json service_details_of_size(std::size_t total, std::string_view extra) {
  // {"message":"..."} is 14 bytes around the text.
  const std::size_t extra_bytes = extra.empty() ? 0 : compact_json_size(Json(std::string(extra))) - 2;
  std::string message(total - 14 - extra_bytes, 'x');
  message += extra;
  return Json::object({{"change", "SERVICE_HEARTBEAT"}, {"message", message}});
}

TEST(CanonicalEventTest, DetailsCapCountsCompactAsciiJsonBytes) {
  const struct {
    std::string_view extra;  // one character counted by its escape
    std::size_t escaped;
  } chars[] = {{"", 0}, {"\xC3\xA9", 6}, {"\xF0\x9F\x98\x80", 12}, {"\"", 2}, {"\n", 2}};
  for (const auto& c : chars) {
    const Json at_cap = service_details_of_size(DETAILS_MAX_BYTES, c.extra);
    const Json env = build(at_cap, "service");
    EXPECT_EQ(compact_json_size(env["details"]), DETAILS_MAX_BYTES);
    EXPECT_EQ(env["details"]["message"], at_cap["message"]);

    const Json over = service_details_of_size(DETAILS_MAX_BYTES + 1, c.extra);
    EXPECT_EQ(build(over, "service")["details"],
              Json::parse(R"({"_truncated":true,"_original_size_bytes":8193,"_max_bytes":8192})"));
  }
}

TEST(CanonicalEventTest, DetailsCapPassesOrReplacesWhole) {
  EXPECT_EQ(enforce_details_cap(Json()), Json::object());
  EXPECT_EQ(enforce_details_cap(Json::array()), Json::object());
  EXPECT_EQ(enforce_details_cap(Json(0)), Json::object());
  EXPECT_EQ(enforce_details_cap(Json::array({1})), Json::array({1}));
  const Json small = Json::parse(R"({"a":1})");
  EXPECT_EQ(enforce_details_cap(small), small);
  // Invalid UTF-8 is measured as its replacement, never a failure.
  Json bad = Json::object({{"t", std::string(8000, 'x') + "\xff"}});
  EXPECT_EQ(compact_json_size(bad), 8000u + 6 + 8);
  EXPECT_EQ(enforce_details_cap(bad), bad);
}

// ------------------------------------------------------------------ validation

TEST(CanonicalEventTest, ValidationRulesAndMessages) {
  const Json good = build(Json::parse(R"({"device_id":"b"})"), "bridge");
  validate_canonical(good);
  const struct {
    const char* member;
    Json value;  // discarded = remove the member
    std::string message;
  } cases[] = {
      {"schema_version", Json(2), "schema_version must be 1"},
      {"schema_version", Json(Json::value_t::discarded), "schema_version must be 1"},
      {"event_id", Json(""), "event_id must be a non-empty string"},
      {"event_id", Json(5), "event_id must be a non-empty string"},
      {"timestamp_ms", Json(-1), "timestamp_ms must be a non-negative int"},
      {"timestamp_ms", Json(1.5), "timestamp_ms must be a non-negative int"},
      {"timestamp_ms", Json(true), "timestamp_ms must be a non-negative int"},
      {"event_type", Json("usb"),
       "event_type must be one of ['badgelink', 'ble_advertisement_summary', 'bridge', 'cp', "
       "'firmware_update', 'reader', 'service', 'user', 'webauthn']"},
      {"action", Json("Bad"), "action must match ^[a-z][a-z0-9_]*$, got 'Bad'"},
      {"action", Json(), "action must match ^[a-z][a-z0-9_]*$, got None"},
      {"machine_id", Json(""), "machine_id must be a non-empty string"},
      {"subject", Json::array(), "subject must be a dict"},
      {"details", Json("x"), "details must be a dict"},
      {"subject", Json::parse(R"({"bridge_id":"unknown"})"),
       "bridge event requires non-empty subject.bridge_id"},
  };
  for (const auto& c : cases) {
    Json env = good;
    if (c.value.is_discarded()) {
      env.erase(c.member);
    } else {
      env[c.member] = c.value;
    }
    try {
      validate_canonical(env);
      ADD_FAILURE() << "no error for " << c.member;
    } catch (const CanonicalBuildError& e) {
      EXPECT_EQ(e.what(), c.message) << c.member;
    }
  }
  EXPECT_THROW(validate_canonical(Json::array()), CanonicalBuildError);
  Json extra = good;
  extra["boot_seq"] = "anything";
  extra.erase("subject");
  extra["subject"] = Json::parse(R"({"bridge_id":"b"})");
  validate_canonical(extra);
}

// ------------------------------------------------------------------ actions

TEST(CanonicalEventTest, FallbackActionExamples) {
  const struct {
    Json change;
    const char* action;
  } cases[] = {
      {"WTS_SESSION_LOGON", "wts_session_logon"},
      {"  Plugged In ", "plugged_in"},
      {"a--b", "a_b"},
      {"__x__", "x"},
      {"2fa", "a_2fa"},
      {"!!!", "unknown"},
      {"", "unknown"},
      {Json(), "unknown"},
      {Json(false), "false"},
      {Json(5), "a_5"},
      {"caf\xC3\xA9 au lait", "caf_au_lait"},
      {"\xE2\x80\x83tab\t", "tab"},  // Unicode white space is stripped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallback_action(c.change), c.action) << c.change;
  }
}

TEST(CanonicalEventTest, FallbackActionAlwaysObeysTheGrammar) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(0, 24);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int n = len(rng); n > 0; --n) {
      text.push_back(static_cast<char>(byte(rng)));
    }
    EXPECT_TRUE(action_ok(std::string_view(fallback_action(std::string_view(text))))) << text;
  }
  EXPECT_FALSE(action_ok(std::string_view("")));
  EXPECT_FALSE(action_ok(std::string_view("a\n")));
  EXPECT_FALSE(action_ok(std::string_view("_a")));
  EXPECT_FALSE(action_ok(Json(1)));
  EXPECT_TRUE(action_ok(std::string_view("a_1")));
}

TEST(CanonicalEventTest, CutCodePointsNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";
  EXPECT_EQ(cut_code_points(text, 1), "a");
  EXPECT_EQ(cut_code_points(text, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_code_points(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_code_points(text, 10), text);
  EXPECT_EQ(count_code_points(text), 4u);
  // A stray byte counts as one character; a truncated sequence too.
  EXPECT_EQ(cut_code_points("\xff\xC3", 1), "\xff");
  EXPECT_EQ(count_code_points("\xff\xC3"), 2u);
}

// ------------------------------------------------------------------ user

Json users_state(const char* state_json) {
  return Json::object({{"users_state", Json::object({{"state", Json::parse(state_json)}})}});
}

TEST(UserNormalizerTest, CompleteLockEvent) {
  const Json inner = Json::parse(R"({
    "change":"WTS_SESSION_LOCK","session":2,
    "session_info":{"Sid":"S-1-5-21","UserName":"alice","LogonDomain":"CORP","DnsDomainName":"",
      "Upn":"alice@corp","IsActive":0,"LogonId":0,"LogonType":2,"AuthenticationPackage":"",
      "LogonServer":null,"LogonTime":133,"UserFlags":1,"SessionState":"x"},
    "auth_method":{"transaction_id":"{t}","aaguid":null,"initiator":"cp_ceremony"},
    "walkaway":{"trigger":"rssi","reason":null,"badge_mac":"AA","extra":1},
    "locked_by":{"by":"walkaway","armed_by":"cp"}})");
  const auto n = normalize_user(inner, users_state(R"({"workstation_locked":1,"console_state":"active"})"));
  EXPECT_EQ(n.action, "session_locked");
  EXPECT_EQ(n.subject, Json::parse(R"({"session_id":"2","sid":"S-1-5-21","username":"alice",)"
                                   R"("domain":"CORP","upn":"alice@corp"})"));
  EXPECT_EQ(n.details, Json::parse(R"({"is_active":false,"LogonId":0,"LogonType":2,)"
                                   R"("AuthenticationPackage":"","LogonTime":133,"UserFlags":1,)"
                                   R"("auth_method":"unknown","auth_transaction_id":"{t}",)"
                                   R"("auth_initiator":"cp_ceremony","walkaway_trigger":"rssi",)"
                                   R"("walkaway_badge_mac":"AA","locked_by":"walkaway",)"
                                   R"("locked_by_armed_by":"cp","workstation_locked":true,)"
                                   R"("console_state":"active"})"));
  EXPECT_EQ(n.correlation, Json::parse(R"({"session_id":"2"})"));
}

TEST(UserNormalizerTest, ActionsMatchExactlyOrFallBack) {
  const struct {
    Json change;
    const char* action;
  } cases[] = {{"wts_session_logon", "wts_session_logon"},
               {"WTS_Unknown", "wts_unknown"},
               {Json(), "unknown"},
               {"WALKAWAY_WOULD_LOCK", "walkaway_would_lock"},
               {"WTS_SESSION_REMOTE_CONTROL", "session_remote_control"}};
  for (const auto& c : cases) {
    Json inner = Json::object();
    if (!c.change.is_null()) {
      inner["change"] = c.change;
    }
    EXPECT_EQ(normalize_user(inner, Json::object()).action, c.action) << c.change;
  }
}

TEST(UserNormalizerTest, LogonRecordComesFromTheStateWhenTheEventHasNone) {
  const Json state = users_state(R"({"sessions":{"2":{"UserName":"bob","IsActive":1}}})");
  EXPECT_EQ(normalize_user(Json::parse(R"({"session":2})"), state).subject,
            Json::parse(R"({"session_id":"2","username":"bob"})"));
  EXPECT_EQ(normalize_user(Json::parse(R"({"session":"2"})"), state).details,
            Json::parse(R"({"is_active":true})"));
  // An event record, even an empty one, wins over the state.
  EXPECT_EQ(normalize_user(Json::parse(R"({"session":2,"session_info":{}})"), state).subject,
            Json::parse(R"({"session_id":"2"})"));
  // Session 0 is a real session.
  const Json zero = users_state(R"({"sessions":{"0":{"UserName":"sys"}}})");
  const auto n0 = normalize_user(Json::parse(R"({"session":0})"), zero);
  EXPECT_EQ(n0.subject, Json::parse(R"({"session_id":"0","username":"sys"})"));
  EXPECT_EQ(n0.correlation, Json::parse(R"({"session_id":"0"})"));
}

TEST(UserNormalizerTest, NothingReadableGivesTheSmallestResult) {
  const auto n = normalize_user(Json::object(), Json::object());
  EXPECT_EQ(n.action, "unknown");
  EXPECT_EQ(n.subject, Json::parse(R"({"session_id":""})"));
  EXPECT_EQ(n.details, Json::object());
  EXPECT_FALSE(n.correlation);
  // Without a session the state is not searched, but its flags still count.
  const Json state = users_state(R"({"sessions":{"":{"UserName":"x"}},"workstation_locked":0})");
  const auto n2 = normalize_user(Json::object(), state);
  EXPECT_EQ(n2.subject, Json::parse(R"({"session_id":""})"));
  EXPECT_EQ(n2.details, Json::parse(R"({"workstation_locked":false})"));
}

TEST(UserNormalizerTest, IllTypedMembersAreLeftOut) {
  const Json inner = Json::parse(R"({"session":"3","auth_method":"fido",
      "walkaway":[1],"locked_by":{"by":"","trigger":"t","reason":"r"}})");
  EXPECT_EQ(normalize_user(inner, Json::parse(R"({"users_state":"x"})")).details, Json::object());
  EXPECT_EQ(normalize_user(inner, users_state(R"({"console_state":5})")).details, Json::object());
  EXPECT_EQ(normalize_user(Json::parse(R"({"auth_method":{"auth_method":null}})"), Json::object())
                .details,
            Json::parse(R"({"auth_method":null})"));
}

// ------------------------------------------------------------------ reader

TEST(ReaderNormalizerTest, MatchesTheReaderHoldingTheEventsDevice) {
  const Json state = Json::parse(R"({"reader_state":{"state":{
      "R0":"not an object",
      "R1":{"cofferon_info":{"device_id":"other","fw_version":"9"}},
      "R2":{"cofferon_info":{"device_id":"d1","fw_version":"1.2","unlisted":1,"battery_level":null}}}}})");
  const auto n = normalize_reader(Json::parse(R"({"change":"PLUGGED_IN","device_id":"d1"})"), state);
  EXPECT_EQ(n.action, "connected");
  EXPECT_EQ(n.subject, Json::parse(R"({"device_id":"d1","reader_name":"R2"})"));
  EXPECT_EQ(n.details, Json::parse(R"({"fw_version":"1.2","battery_level":null})"));
  EXPECT_FALSE(n.correlation);
}

TEST(ReaderNormalizerTest, NoMatchOrNoDeviceId) {
  const Json state = Json::parse(R"({"reader_state":{"state":{
      "R1":{"cofferon_info":"x"},
      "R2":{"cofferon_info":{"device_id":"D1","pin_set":true}}}}})");
  // Identifiers compare by value and type.
  for (const char* inner : {R"({"device_id":"d1"})", R"({"device_id":1})"}) {
    const auto n = normalize_reader(Json::parse(inner), state);
    EXPECT_EQ(n.subject.size(), 1u);
    EXPECT_EQ(n.details, Json::object());
  }
  const auto first = normalize_reader(Json::object(), state);
  EXPECT_EQ(first.subject, Json::parse(R"({"device_id":"D1","reader_name":"R2"})"));
  EXPECT_EQ(first.details, Json::parse(R"({"pin_set":true})"));
  EXPECT_EQ(normalize_reader(Json::object(), Json::parse(R"({"reader_state":[]})")).details,
            Json::object());
}

// ------------------------------------------------------------------ bridge, service, firmware, ble

TEST(DeviceNormalizerTest, BridgeTakesItsIdFromTheEventOrItsInfo) {
  const auto n = normalize_bridge(Json::parse(
      R"({"change":"SETTINGS_CHANGED","bridge_info":{"device_id":"B9","fw_version":"2",)"
      R"("battery_level":null,"other":1},"settings":{"tx":4}})"));
  EXPECT_EQ(n.action, "settings_changed");
  EXPECT_EQ(n.subject, Json::parse(R"({"bridge_id":"B9"})"));
  EXPECT_EQ(n.details, Json::parse(R"({"fw_version":"2","battery_level":null,"settings":{"tx":4}})"));
  const auto m = normalize_bridge(Json::parse(R"({"device_id":"B1","bridge_info":[1],"settings":{}})"));
  EXPECT_EQ(m.subject, Json::parse(R"({"bridge_id":"B1"})"));
  EXPECT_EQ(m.details, Json::object());
}

TEST(DeviceNormalizerTest, ServiceCrashBranchAndHealthBranch) {
  const auto crash = normalize_service(Json::parse(
      R"({"change":"crash_detected","device_id":"k1","crash_url":"u","service_info":{"cpu_percent":1},"message":"m"})"));
  EXPECT_EQ(crash.action, "crash_detected");
  EXPECT_EQ(crash.subject, Json::parse(R"({"device_id":"k1"})"));
  EXPECT_EQ(crash.details, Json::parse(R"({"crash_url":"u"})"));
  const auto beat = normalize_service(Json::parse(
      R"({"change":"SERVICE_HEARTBEAT","device_id":"k1","service_info":{"logonui":0,"cpu_percent":null,"x":1},"message":""})"));
  EXPECT_EQ(beat.action, "heartbeat");
  EXPECT_EQ(beat.subject, Json::object());
  EXPECT_EQ(beat.details, Json::parse(R"({"cpu_percent":null,"logonui":0})"));
}

TEST(DeviceNormalizerTest, FirmwareUpdateActionsComeFromTheResult) {
  const struct {
    const char* inner;
    const char* action;
  } cases[] = {{R"({"result":"success","change":"x"})", "succeeded"},
               {R"({"result":""})", "unknown"},
               {R"({})", "unknown"},
               {R"({"result":"FAILURE"})", "failure"},
               {R"({"result":3})", "a_3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_firmware_update(Json::parse(c.inner)).action, c.action) << c.inner;
  }
  const auto n = normalize_firmware_update(
      Json::parse(R"({"bridge_id":"B","error":null,"step":"dfu","target_version":"2","x":1})"));
  EXPECT_EQ(n.subject, Json::parse(R"({"bridge_id":"B"})"));
  EXPECT_EQ(n.details, Json::parse(R"({"target_version":"2","error":null,"step":"dfu"})"));
}

TEST(DeviceNormalizerTest, BleSummaryHasOneActionAndCopiesTheDeviceList) {
  const auto n = normalize_ble_summary(
      Json::parse(R"({"change":"X","bridge_id":"B","devices":[{"a":1}],"device_count":1})"));
  EXPECT_EQ(n.action, "summary_emitted");
  EXPECT_EQ(n.details, Json::parse(R"({"device_count":1,"devices":[{"a":1}]})"));
}

// ------------------------------------------------------------------ sign-in, badge link

TEST(SignInNormalizerTest, VerdictLeavesTheCorrelationCopyOnly) {
  const Json inner = Json::parse(R"({"change":"FIDO_AUTH_FAILED","user_sid":"","username":"u",
      "transaction_id":"{x}","fido_correlation":{"a":1,"verdict":"v","b":2},"unlisted":1})");
  const auto n = normalize_webauthn(inner);
  EXPECT_EQ(n.action, "fido_auth_failed");
  EXPECT_EQ(n.subject, Json::parse(R"({"username":"u"})"));
  EXPECT_EQ(n.details, Json::parse(R"({"transaction_id":"{x}","fido_correlation":{"a":1,"b":2}})"));
  EXPECT_EQ(n.correlation, Json::parse(R"({"transaction_id":"{x}"})"));
  EXPECT_EQ(inner["fido_correlation"].size(), 3u);
  const auto empty_tx = normalize_webauthn(Json::parse(R"({"transaction_id":"","fido_correlation":[1]})"));
  EXPECT_EQ(empty_tx.details, Json::parse(R"({"transaction_id":"","fido_correlation":[1]})"));
  EXPECT_FALSE(empty_tx.correlation);
}

TEST(BadgelinkNormalizerTest, SubjectNeedsValuesDetailsNeedPresence) {
  const auto n = normalize_badgelink(Json::parse(
      R"({"change":"badge_clock_desync","badge_mac":"","owner_kid":"k","skew_sec":0,"clock_flags":null,"x":1})"));
  EXPECT_EQ(n.action, "clock_desync");
  EXPECT_EQ(n.subject, Json::parse(R"({"owner_kid":"k"})"));
  EXPECT_EQ(n.details, Json::parse(R"({"clock_flags":null,"skew_sec":0})"));
  EXPECT_FALSE(n.correlation);
  EXPECT_EQ(normalize_badgelink(Json::object()).action, "unknown");
  EXPECT_EQ(normalize_badgelink(Json::parse(R"({"change":"Other Thing"})")).action, "other_thing");
}

}  // namespace
}  // namespace talvenor::events
