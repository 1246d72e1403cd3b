#include "logon/sessions/monitor_webauthn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/event_log_fake.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::logon::monitor_webauthn {
namespace {

using platform::event_log::Action;
using platform::event_log::FakeEventLog;
using ::testing::ElementsAre;

constexpr const char* kNs = "http://schemas.microsoft.com/win/2004/08/events/event";

std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// One rendered record as the event log writes it.
std::string evt(std::int64_t eid, const std::vector<std::pair<std::string, std::string>>& data = {},
                const std::string& sid = "S-1-5-21-1000", int level = 4) {
  std::string x = std::string("<Event xmlns=\"") + kNs + "\"><System><Provider Name=\"P\"/>" +
                  "<EventID Qualifiers=\"0\">" + std::to_string(eid) + "</EventID><Level>" + std::to_string(level) +
                  "</Level><TimeCreated SystemTime=\"2026-01-01T00:00:00.0000000Z\"/>" +
                  (sid.empty() ? std::string("<Security/>") : "<Security UserID=\"" + sid + "\"/>") +
                  "</System><EventData>";
  for (const auto& [k, v] : data) x += "<Data Name=\"" + k + "\">" + xml_escape(v) + "</Data>";
  return x + "</EventData></Event>";
}

// ---------------------------------------------------------------- parsing

TEST(ParseEvtXml, ReadsSystemFieldsAndNamedDataInOrder) {
  const std::string x = std::string("<Event xmlns='") + kNs +
                        "'><System><EventID Qualifiers='7'> 1004 </EventID><Level>4</Level>"
                        "<TimeCreated SystemTime='T1'/><Security/></System><EventData>"
                        "<Data Name='TransactionId'>{ABC}</Data><Data Name='DevicePath'> \\\\?\\hid </Data>"
                        "<Data Name='Error'></Data><Data>no name</Data><Data Name='Dup'>a</Data>"
                        "<Data Name='Dup'>b</Data><Data Name='Level'>x</Data></EventData></Event>";
  const Json p = _parse_evt_xml(x);
  EXPECT_EQ(p.dump(),
            R"({"EventID":1004,"TimeCreated":"T1","UserID":"","Level":"x","TransactionId":"{ABC}",)"
            R"("DevicePath":" \\\\?\\hid ","Error":"","Dup":"b"})");
}

TEST(ParseEvtXml, BadInputGivesAnEmptyMapOrAConversionError) {
  for (const std::string& bad : {std::string(""), std::string("<Event"), std::string("<a></b>"), std::string("\xff<x/>"),
                                std::string("<Event xmlns='other'><System><EventID>1</EventID></System></Event>"),
                                std::string("<Event><System><EventID>1</EventID></System></Event>")}) {
    EXPECT_EQ(_parse_evt_xml(bad), Json::object()) << bad;
  }
  EXPECT_THROW(_parse_evt_xml(evt(0).replace(evt(0).find(">0<") + 1, 1, "abc")), EventParseError);
  const std::string huge = std::string("<Event xmlns='") + kNs +
                           "'><System><EventID>184467440737095516160</EventID></System></Event>";
  EXPECT_THROW(_parse_evt_xml(huge), EventParseError);
  // The root itself is not searched; an empty EventID is no key.
  EXPECT_EQ(_parse_evt_xml(std::string("<EventID xmlns='") + kNs + "'>5</EventID>"), Json::object());
  EXPECT_EQ(_parse_evt_xml(std::string("<Event xmlns='") + kNs + "'><System><EventID/></System></Event>"),
            Json::object());
}

TEST(ParseEvtXml, AgreesWithPythonElementTreeOnTheFixtures) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 missing";
  testing::TempDir dir;
  std::vector<std::string> fixtures = {
      evt(1004, {{"TransactionId", "{6f1e}"}, {"Response", "00a1"}}),
      evt(2104, {{"AAGuid", "g"}, {"DevicePath", "ble:aabbccddeeff#1"}, {"ProviderName", "p\xc3\xa9"}}, ""),
      std::string("<Event xmlns='") + kNs +
          "'><System><EventID>7</EventID></System><EventData><Data Name='A'>x<b/>y</Data>"
          "<Data Name='B'><![CDATA[c<d]]></Data><Data Name='C'>&amp;&#65;</Data></EventData></Event>",
      std::string("<Event xmlns='") + kNs + "'><System><EventID>1</EventID><EventID>2</EventID></System></Event>",
      "<Event><broken>",
  };
  std::string args;
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    args += " " + testing::shell_quote(dir.write("f" + std::to_string(i) + ".xml", fixtures[i]).string());
  }
  const std::string oracle = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/evt_xml_oracle.py";
  const std::string out = testing::shell_output("/usr/bin/python3 " + testing::shell_quote(oracle) + " print" + args);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl - start));
    start = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), fixtures.size());
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    EXPECT_EQ(_parse_evt_xml(fixtures[i]).dump(-1, ' ', false), lines[i]) << fixtures[i];
  }
}

TEST(Patterns, BleDevicePathAndPairedName) {
  EXPECT_EQ(match_ble_device_path("ble:a1b2c3d4e5f6"), "a1b2c3d4e5f6");
  EXPECT_EQ(match_ble_device_path("ble:A1B2C3D4E5F6_1"), "A1B2C3D4E5F6");
  EXPECT_EQ(match_ble_device_path("ble:a1b2c3d4e5f6#x"), "a1b2c3d4e5f6");
  for (const char* no : {"ble:a1b2c3d4e5f6x", "BLE:a1b2c3d4e5f6", "ble:a1b2c3d4e5f", "ble:a1b2c3d4e5f6_\nx"}) {
    EXPECT_FALSE(match_ble_device_path(no)) << no;
  }
  EXPECT_EQ(search_paired_name_mac("Badge 0123456789abcdef"), "0123456789ab");
  EXPECT_FALSE(search_paired_name_mac("Badge 12345"));
}

// ---------------------------------------------------------------- identity helpers

TEST(IdentityKeys, SplitsNamesAndQualifiesByDomains) {
  EXPECT_EQ(_identity_keys("  CORP\\Alice ", "CORP", "CORPNET"),
            (std::set<std::string>{"corp\\alice", "alice", "corpnet\\alice", "alice@corp", "alice@corpnet"}));
  EXPECT_EQ(_identity_keys("Alice@Corp.Example"), (std::set<std::string>{"alice@corp.example", "alice"}));
  EXPECT_TRUE(_identity_keys("  ", "CORP").empty());
  EXPECT_EQ(_identity_keys("corp\\a@b"), (std::set<std::string>{"corp\\a@b", "a@b"}));
}

TEST(IdentityKeys, MatchingFunctionsDifferOnlyWithoutKeys) {
  const Json cred_alice = {{"name", "alice@corpnet.example"}, {"display_name", "A"}};
  struct Case {
    Json cred;
    Json session;
    bool matches;
    bool names;
  } cases[] = {
      {cred_alice, {{"Upn", "ALICE@corpnet.example"}}, true, true},
      {{{"name", "bob"}}, {{"UserName", "alice"}, {"Upn", ""}}, false, false},
      {{{"name", "alice@other.example"}}, {{"UserName", "alice"}}, true, true},
      {{{"name", "CORP\\alice"}}, {{"UserName", "alice"}, {"LogonDomain", "OTHER"}}, true, true},
      {{{"name", ""}}, {{"UserName", "alice"}}, true, false},
      {cred_alice, {{"LogonDomain", "CORP"}}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_credential_matches_user(c.cred, c.session), c.matches) << c.cred << c.session;
    EXPECT_EQ(credential_names_session(c.cred["name"].get<std::string>(), c.session), c.names) << c.cred << c.session;
  }
  EXPECT_FALSE(credential_names_session("alice", Json()));
}

TEST(IdentityKeys, NormalisesMacs) {
  EXPECT_EQ(_norm_mac("aa-bb-cc-dd-ee-ff"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(_norm_mac("a1b2c3d4e5f6"), "A1:B2:C3:D4:E5:F6");
  EXPECT_EQ(_norm_mac("a1b2c3d4e5fg"), "A1B2C3D4E5FG");
  EXPECT_EQ(_norm_mac("a1b2.c3d4.e5f6"), "A1B2.C3D4.E5F6");
  EXPECT_EQ(_norm_mac(""), "");
}

TEST(IdentityKeys, SwitchLogsEveryChange) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  set_name_from_credential(false);
  EXPECT_FALSE(name_from_credential_enabled());
  EXPECT_TRUE(cap.contains("webauthn: badge identity from credential disabled"));
  set_name_from_credential(true);
  EXPECT_TRUE(name_from_credential_enabled());
}

// CTAP GetAssertion responses encoded by python3-cbor2.
std::string cbor2_hex(const std::string& expr) {
  return testing::shell_output("/usr/bin/python3 -c " +
                               testing::shell_quote("import cbor2;print((b'\\x00'+cbor2.dumps(" + expr + ")).hex())"))
      .substr(0, std::string::npos);
}

std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(AssertionUser, DecodesTheUserEntityOfCbor2Responses) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import cbor2' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-cbor2 missing";
  }
  const std::string ok = trim_nl(cbor2_hex("{1:{'id':b'x','type':'public-key'},4:{'id':b'u','name':'alice@corp','displayName':'Alice'}}"));
  auto user = _assertion_user_from_response(ok);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->dump(), R"({"name":"alice@corp","display_name":"Alice"})");
  std::string upper = ok;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(_assertion_user_from_response(upper), user);
  std::string spaced = "  ";
  for (std::size_t i = 0; i < ok.size(); i += 2) spaced += ok.substr(i, 2) + " ";
  EXPECT_EQ(_assertion_user_from_response(spaced), user);
  EXPECT_EQ(_assertion_user_from_response(ok + "ff00"), user);  // trailing bytes do not matter
  const std::string display_only = trim_nl(cbor2_hex("{4:{'name':'','displayName':'Bob'}}"));
  EXPECT_EQ(_assertion_user_from_response(display_only)->dump(), R"({"name":"","display_name":"Bob"})");
  const std::string nulls[] = {
      "01" + ok.substr(2),
      "00",
      trim_nl(cbor2_hex("{4:{'id':b'u'}}")),
      trim_nl(cbor2_hex("{4:{'name':b'alice'}}")),
      trim_nl(cbor2_hex("{'4':{'name':'alice'}}")),
      trim_nl(cbor2_hex("[1,2]")),
      "zz",
      "0",
      ok.substr(0, 1) + " " + ok.substr(1),
      "00" + std::string(200, '8') + "01",  // deep nesting
  };
  for (const auto& n : nulls) EXPECT_FALSE(_assertion_user_from_response(n)) << n;
}

// ---------------------------------------------------------------- the monitor

struct Emitted {
  std::mutex mu;
  std::vector<Json> events;
  void add(const Json& state, const Json& e) {
    EXPECT_EQ(state, Json::object());
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
  }
  std::vector<Json> all() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e["change"].get<std::string>());
    return out;
  }
};

class Monitor : public ::testing::Test {
 protected:
  Monitor() {
    Collaborators c;
    c.clock = &clock;
    c.sleeper = &sleeper;
    c.event_log = log;
    c.classify = [this](const std::string& tx) {
      if (classify_throws) throw std::runtime_error("attribution broken");
      Json j = Json::object();
      j["initiator"] = "windows";
      if (!cp_badge_mac.empty()) j["cp_badge_mac"] = cp_badge_mac;
      (void)tx;
      return j;
    };
    mon = std::make_unique<WebAuthNMonitor>([this](const Json& s, const Json& e) {
      if (handler_throws) throw std::runtime_error("pipeline down");
      emitted.add(s, e);
    }, c);
  }
  ~Monitor() override {
    set_badge_name_cache(nullptr);
    set_connected_badges_provider(nullptr);
    set_name_from_credential(true);
  }
  void wa(std::int64_t eid, const std::vector<std::pair<std::string, std::string>>& data = {}) {
    EXPECT_EQ(mon->_on_webauthn_event(Action::Deliver, evt(eid, data)), 0);
  }
  void advance(double s) { clock.advance(std::chrono::duration<double>(s)); }

  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<FakeEventLog> log = std::make_shared<FakeEventLog>();
  Emitted emitted;
  std::atomic<bool> classify_throws{false};
  std::atomic<bool> handler_throws{false};
  std::string cp_badge_mac;
  std::unique_ptr<WebAuthNMonitor> mon;
};

const std::string T1 = "{11111111-2222-3333-4444-555555555555}";
const std::string T2 = "{aaaaaaaa-2222-3333-4444-555555555555}";

TEST_F(Monitor, GateOpensOnStartClosesOnEndAndAgesOnTheMonotonicClock) {
  EXPECT_FALSE(mon->is_fido_in_progress());
  EXPECT_FALSE(mon->seconds_since_last_fido_end());
  wa(1000, {{"TransactionId", T1}});
  wa(1003, {{"TransactionId", T1}});  // same id: kind and start replaced, place kept
  wa(1003, {{"TransactionId", ""}});  // no id: nothing opened
  EXPECT_TRUE(mon->is_fido_in_progress());
  auto active = mon->active_transactions();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0]["kind"], "getassertion");
  // A wall-clock step changes nothing; 30 s of monotonic time ends it.
  clock.set_time(clock.time() - 3600);
  advance(30);
  EXPECT_TRUE(mon->is_fido_in_progress());
  advance(0.01);
  EXPECT_FALSE(mon->is_fido_in_progress());
  wa(1003, {{"TransactionId", T2}});
  wa(1004, {{"TransactionId", T2}});
  EXPECT_FALSE(mon->is_fido_in_progress());
  EXPECT_TRUE(mon->is_fido_recently_active());
  advance(2.0);
  EXPECT_FALSE(mon->is_fido_recently_active());
  auto summary = mon->_recent_fido_summary();
  EXPECT_EQ(summary["counts"].dump(), R"({"started":4,"succeeded":1,"failed":0})");
  EXPECT_EQ(summary["last_fido_age_sec"], 2.0);
  EXPECT_EQ(summary["window_sec"], 120.0);
  // The ring drops what is older than 150 s at the next sweep.
  advance(149);
  mon->_prune_buffer();
  EXPECT_EQ(mon->_recent_fido_summary(1000)["counts"]["succeeded"], 0);
}

TEST_F(Monitor, FailureHeldForGraceIsSuppressedBySuccessOrEmittedWhenDue) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  wa(1003, {{"TransactionId", T1}});
  wa(1005, {{"TransactionId", T1}});
  advance(1);
  wa(1004, {{"TransactionId", T1}});
  mon->_flush_pending_verdicts(true);
  EXPECT_THAT(emitted.changes(), ElementsAre("fido_auth_started", "fido_auth_succeeded"));
  EXPECT_TRUE(cap.contains("WebAuthN tx={11111111-2222-3 succeeded after 1 interim failure verdict(s) \u2014 suppressing "
                           "(fido_auth_failed)"));
  // Unresolved: due after exactly 3.0 s, not before.
  wa(2103, {{"TransactionId", T2}, {"Error", "0x6"}});
  wa(1005, {{"TransactionId", T2}});
  advance(2.99);
  mon->_flush_pending_verdicts();
  EXPECT_EQ(mon->pending_verdict_count(), 2u);
  advance(0.01);
  mon->_flush_pending_verdicts();
  EXPECT_EQ(mon->pending_verdict_count(), 0u);
  EXPECT_THAT(emitted.changes(), ElementsAre("fido_auth_started", "fido_auth_succeeded", "fido_device_error",
                                             "fido_auth_failed"));
  // A failure without a transaction goes out at once.
  wa(1002, {});
  EXPECT_EQ(emitted.changes().back(), "fido_register_failed");
  auto d = mon->get_diagnostics();
  EXPECT_EQ(d["verdicts_emitted"], 2);
  EXPECT_EQ(d["verdicts_suppressed"], 1);
}

TEST_F(Monitor, DeferredVerdictWhoseRecordFailsDoesNotLoseTheOthers) {
  // Mend: a failing emission in the flush is logged; the verdicts after it go out.
  core::logging::ScopedCapture cap(LOGGER_NAME);
  std::atomic<int> calls{0};
  Collaborators c;
  c.clock = &clock;
  c.sleeper = &sleeper;
  c.event_log = log;
  c.classify = [&](const std::string& tx) {
    if (calls++ == 0) throw std::runtime_error("attribution broken for " + tx);
    return Json{{"initiator", "windows"}};
  };
  WebAuthNMonitor m([&](const Json& s, const Json& e) { emitted.add(s, e); }, c);
  m._on_webauthn_event(Action::Deliver, evt(1005, {{"TransactionId", T1}}));
  m._on_webauthn_event(Action::Deliver, evt(1005, {{"TransactionId", T2}}));
  EXPECT_NO_THROW(m._flush_pending_verdicts(true));
  auto all = emitted.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["transaction_id"], T2);
  EXPECT_TRUE(cap.contains("Error emitting deferred fido_auth_failed verdict"));
  EXPECT_EQ(m.get_diagnostics()["verdicts_emitted"], 2);
}

TEST_F(Monitor, EmittedRecordCarriesDeviceInfoTransportAndInitiator) {
  wa(2104, {{"TransactionId", T1}, {"AAGuid", "aaguid-1"}, {"DevicePath", "\\\\?\\hid#vid_1915&pid_520b"},
            {"ProviderName", "prov"}});
  for (int i = 0; i < 12; ++i) {
    wa(2225, {{"TransactionId", T1}, {"RequestCommand", std::to_string(i)}, {"Response", ""}});
  }
  wa(2225, {{"TransactionId", T2}, {"RequestCommand", "other"}});
  wa(2327, {{"TransactionId", T1}});
  wa(1005, {{"TransactionId", T1}, {"AAGuid", "own"}, {"UserName", "SYSTEM"}, {"UserSid", "S-1-5-18"}});
  mon->_flush_pending_verdicts(true);
  auto all = emitted.all();
  ASSERT_EQ(all.size(), 1u);
  const Json& r = all[0];
  EXPECT_EQ(r["change"], "fido_auth_failed");
  EXPECT_EQ(r["source_event_id"], 1005);
  EXPECT_EQ(r["aaguid"], "own");
  EXPECT_EQ(r["device_path"], "\\\\?\\hid#vid_1915&pid_520b");
  EXPECT_EQ(r["provider"], "prov");
  EXPECT_FALSE(r.contains("username"));
  EXPECT_FALSE(r.contains("user_sid"));
  ASSERT_EQ(r["ctap_transport"].size(), 10u);
  EXPECT_EQ(r["ctap_transport"][0].dump(), R"({"event_id":"2327"})");
  EXPECT_EQ(r["ctap_transport"][1].dump(), R"({"event_id":"2225","requestcommand":"11"})");
  EXPECT_EQ(r["initiator"], "windows");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("change", "source_log", "source_event_id", "transaction_id", "aaguid", "device_path",
                                "provider", "ctap_transport", "initiator"));
  // Hello PIN failure: reported at once, no transaction keys.
  mon->_on_hello_event(Action::Deliver, evt(7001, {{"UserName", "system"}, {"UserSid", "S-1-5-21-9"}}));
  EXPECT_EQ(emitted.all().back().dump(),
            R"({"change":"pin_auth_failed","source_log":"hello","source_event_id":7001,"username":"system",)"
            R"("user_sid":"S-1-5-21-9"})");
  // A failing handler is logged; the next emission proceeds.
  core::logging::ScopedCapture cap(LOGGER_NAME);
  handler_throws = true;
  wa(1000, {{"TransactionId", T2}});
  EXPECT_TRUE(cap.contains("Error emitting webauthn error event"));
  handler_throws = false;
  wa(1001, {{"TransactionId", T2}});
  EXPECT_EQ(emitted.changes().back(), "fido_register_succeeded");
}

TEST_F(Monitor, HandlersIgnoreNonDeliveriesBadRecordsAndLogFailures) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(mon->_on_webauthn_event(Action::Error, evt(1003, {{"TransactionId", T1}})), 0);
  EXPECT_EQ(mon->_on_webauthn_event(Action::Deliver, "<broken"), 0);
  EXPECT_EQ(mon->_on_webauthn_event(Action::Deliver, evt(1003, {{"EventID", "1003"}, {"TransactionId", T1}})), 0);
  EXPECT_FALSE(mon->is_fido_in_progress());
  std::string bad = evt(1003, {{"TransactionId", T1}});
  bad.replace(bad.find(">1003<") + 1, 4, "x");
  EXPECT_EQ(mon->_on_webauthn_event(Action::Deliver, bad), 0);
  EXPECT_TRUE(cap.contains("Error processing WebAuthN event"));
  EXPECT_EQ(mon->_on_hello_event(Action::Deliver, bad), 0);
  EXPECT_TRUE(cap.contains("Error processing HelloForBusiness event"));
  EXPECT_EQ(mon->_on_aad_event(Action::Deliver, bad), 0);
  EXPECT_TRUE(cap.contains("Error processing Entra event"));
  EXPECT_TRUE(emitted.all().empty());
  EXPECT_EQ(mon->get_diagnostics()["entra"]["seen"], 0);
}

std::string assertion_hex(const std::string& name, const std::string& display) {
  // 00 | {4: {"name": name, "displayName": display}} (short texts)
  auto text = [](const std::string& s) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", 0x60 + static_cast<int>(s.size()));
    std::string h = b;
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  return "00a104a2" + text("name") + text(name) + text("displayName") + text(display);
}

TEST_F(Monitor, RecentMethodPrefersTheNewestAssertionAndReportsMismatch) {
  EXPECT_EQ(mon->get_recent_auth_method().dump(), R"({"auth_method":"unknown"})");
  mon->_on_hello_event(Action::Deliver, evt(5001, {{"UserName", "alice"}}));
  EXPECT_EQ(mon->get_recent_auth_method().dump(), R"({"auth_method":"hello"})");
  wa(2104, {{"TransactionId", T2}, {"AAGuid", "g"}, {"ProviderName", "p"}, {"DevicePath", "dp"}});
  wa(2225, {{"TransactionId", T1}, {"Response", assertion_hex("alice@corp", "Alice")}});
  wa(2225, {{"TransactionId", T1}, {"Response", "zz"}});  // newer, not decodable
  wa(1004, {{"TransactionId", T1}});
  advance(12);
  EXPECT_EQ(mon->get_recent_auth_method(10.0)["auth_method"], "unknown");
  wa(1004, {{"TransactionId", T2}});
  auto r = mon->get_recent_auth_method(15.0);
  EXPECT_EQ(r.dump(), std::string(R"({"auth_method":"fido","transaction_id":")") + T2 +
                          R"(","aaguid":"g","device_path":"dp","provider":"p","initiator":"windows"})");
  advance(5);
  wa(2225, {{"TransactionId", "T3"}, {"Response", assertion_hex("bob", "Bob")}});
  wa(1004, {{"TransactionId", "T3"}});
  r = mon->get_recent_auth_method(15.0, Json{{"UserName", "alice"}, {"Upn", ""}});
  EXPECT_EQ(r.dump(), R"({"auth_method":"unknown","mismatch":{"transaction_id":"T3","credential_user":"bob","session_user":"alice"}})");
  r = mon->get_recent_auth_method(20.0, Json{{"UserName", "bob"}});
  EXPECT_EQ(r["credential_user"], "bob");
  EXPECT_EQ(r["aaguid"], "g");
  EXPECT_FALSE(r.contains("device_path"));
  EXPECT_EQ(mon->_assertion_credential_user(T1)->dump(), R"({"name":"alice@corp","display_name":"Alice"})");
}

TEST_F(Monitor, EntraErrorsAreDedupedBudgetedAndCarryDetails) {
  Json parsed = {{"EventID", 1098}, {"TimeCreated", "T"}, {"UserID", "S-1"}, {"Level", 2},
                 {"Status", ""},    {"ErrorCode", "0xCAA2000C"}};
  for (int i = 0; i < 14; ++i) parsed["Item" + std::to_string(i)] = std::string(250, 'v');
  mon->_handle_entra_parsed("aad", parsed);
  auto all = emitted.all();
  ASSERT_EQ(all.size(), 1u);
  const Json& e = all[0];
  EXPECT_EQ(e["change"], "logon_cloud_error");
  EXPECT_EQ(e["source_event_id"], 1098);
  EXPECT_EQ(e["level"], 2);
  EXPECT_EQ(e["error_code"], "0xCAA2000C");
  EXPECT_EQ(e["logged_at"], "T");
  EXPECT_EQ(e["user_sid"], "S-1");
  EXPECT_EQ(e["seen_total"], 1);
  EXPECT_EQ(e["fido_correlation"]["counts"].dump(), R"({"started":0,"succeeded":0,"failed":0})");
  ASSERT_EQ(e["entra_details"].size(), 12u);
  EXPECT_EQ(e["entra_details"].begin().key(), "ErrorCode");
  EXPECT_EQ(e["entra_details"]["Item0"].get<std::string>().size(), 200u);
  advance(59.9);
  mon->_handle_entra_parsed("aad", parsed);  // duplicate
  advance(60.0);
  mon->_handle_entra_parsed("aad", parsed);  // 60.0 after the last sighting: no duplicate
  mon->_handle_entra_parsed("user_device_registration", parsed);  // other log: no duplicate
  EXPECT_EQ(emitted.all().size(), 3u);
  for (int i = 0; i < 10; ++i) mon->_handle_entra_parsed("aad", Json{{"EventID", 2000 + i}});
  auto d = mon->get_diagnostics()["entra"];
  EXPECT_EQ(d["seen"], 14);
  EXPECT_EQ(d["emitted"], 10);
  EXPECT_EQ(d["suppressed"], 4);
  advance(300.01);
  mon->_handle_entra_parsed("aad", Json{{"EventID", 3000}});
  EXPECT_EQ(mon->get_diagnostics()["entra"]["emitted"], 11);
  mon->_handle_entra_parsed("aad", Json{{"Level", 2}});  // no EventID: not counted
  EXPECT_EQ(mon->get_diagnostics()["entra"]["seen"], 15);
}

struct FakeCache final : BadgeNameRecorder {
  std::vector<std::vector<std::string>> calls;
  bool fail = false;
  bool record_credential_identity(const std::string& mac, const std::string& kind, const std::string& subtitle,
                                  const std::string& display) override {
    if (fail) throw std::runtime_error("disk full");
    calls.push_back({mac, kind, subtitle, display});
    return true;
  }
};

TEST_F(Monitor, ServedBadgeSamplesAndIdentityRecording) {
  auto cache = std::make_shared<FakeCache>();
  // Without a cache the recording refuses "no_cache"; with the switch off "disabled".
  wa(1003, {{"TransactionId", T1}});
  wa(1004, {{"TransactionId", T1}});
  set_name_from_credential(false);
  wa(1004, {{"TransactionId", T1}});
  set_name_from_credential(true);
  auto diag = mon->credential_identity_diagnostics();
  EXPECT_EQ(diag["refused"].dump(), R"({"no_cache":1,"disabled":1})");
  EXPECT_EQ(diag["cache_wired"], false);
  EXPECT_EQ(mon->_served_badge_for(T1), std::make_pair(std::optional<std::string>(), std::string("served_slot_unknown")));

  set_badge_name_cache(cache);
  Json badges = {{"aa-bb-cc-dd-ee-ff", " Primary "}, {"11:22:33:44:55:66", "aux"}};
  set_connected_badges_provider([&] { return badges; });
  const std::string usb = "\\\\?\\HID#VID_1915&PID_520B#serial";
  wa(1003, {{"TransactionId", T2}, {"DevicePath", usb}});
  wa(2225, {{"TransactionId", T2}, {"Response", assertion_hex("alice", "Alice A")}});
  wa(1004, {{"TransactionId", T2}});
  ASSERT_EQ(cache->calls.size(), 1u);
  EXPECT_THAT(cache->calls[0], ElementsAre("AA:BB:CC:DD:EE:FF", "fido", "alice", "Alice A"));
  diag = mon->credential_identity_diagnostics();
  EXPECT_EQ(diag["recorded"], 1);
  EXPECT_EQ(diag["last"]["route"], "bridge_slot");

  // BLE path against a paired name naming another badge; then a cp conflict.
  const std::string T3 = "T3";
  wa(2272, {{"TransactionId", T3}, {"DevicePath", "BLE:aabbccddeeff#1"}, {"PairedName", "Badge 112233445566"},
            {"Response", assertion_hex("alice", "Alice A")}});
  wa(1004, {{"TransactionId", T3}});
  EXPECT_EQ(mon->credential_identity_diagnostics()["last"]["refused"], "paired_name_conflict");
  wa(2272, {{"TransactionId", "T4"}, {"DevicePath", "ble:aabbccddeeff_1"}, {"PairedName", "AABBCCDDEEFF"},
            {"Response", assertion_hex("alice", "Alice A")}});
  cp_badge_mac = "11-22-33-44-55-66";
  wa(1004, {{"TransactionId", "T4"}});
  EXPECT_EQ(mon->credential_identity_diagnostics()["last"]["refused"], "cp_badge_conflict");
  cp_badge_mac = "aa-bb-cc-dd-ee-ff";
  cache->fail = true;
  wa(1004, {{"TransactionId", "T4"}});
  EXPECT_EQ(mon->credential_identity_diagnostics()["last"]["refused"], "cache_error");
  // Two paths, a foreign path, no evidence.
  wa(2225, {{"TransactionId", "T5"}, {"DevicePath", "a"}, {"Response", assertion_hex("x", "")}});
  wa(2225, {{"TransactionId", "T5"}, {"DevicePath", "A"}});
  wa(1004, {{"TransactionId", "T5"}});
  EXPECT_EQ(mon->credential_identity_diagnostics()["last"]["refused"], "foreign_device");
  EXPECT_EQ(mon->transaction_device_paths("T5"), (std::set<std::string>{"a"}));
  EXPECT_EQ(mon->transaction_identity("").second, "no_transaction");

  // Samples: a changed badge, and the eviction of the least recently sampled.
  badges = {{"aabbccddeeff", "primary"}};
  mon->_sample_served_badge("X");
  badges = {{"112233445566", "primary"}};
  mon->_sample_served_badge("X");
  EXPECT_EQ(mon->_served_badge_for("X").second, "served_slot_changed");
  for (int i = 0; i < 40; ++i) {
    advance(0.1);
    mon->_sample_served_badge("E" + std::to_string(i));
  }
  EXPECT_EQ(mon->credential_identity_diagnostics()["tracked_transactions"], 32);
}

TEST_F(Monitor, DiagnosticsOfAFreshAndOfABusyMonitor) {
  auto d = mon->get_diagnostics();
  EXPECT_EQ(d.dump(),
            R"({"subscriptions_active":0,"exit_flag":false,"verdicts_pending":0,"verdicts_emitted":0,)"
            R"("verdicts_suppressed":0,"verdict_grace_sec":3.0,"buffer_size":0,"buffer_max_size":200,)"
            R"("buffer_max_age_sec":30,"buffer_by_event_id":{},"buffer_oldest_age_sec":null,)"
            R"("buffer_newest_age_sec":null,"entra":{"seen":0,"emitted":0,"suppressed":0,)"
            R"("max_emits_per_window":10,"emit_window_sec":300.0,"dedupe_sec":60.0,"last_error":null},)"
            R"("recent_fido_summary":{"window_sec":120.0,"counts":{"started":0,"succeeded":0,"failed":0},)"
            R"("last_fido_age_sec":null},"credential_identity":{"enabled":true,"cache_wired":false,)"
            R"("connected_provider_wired":false,"recorded":0,"refused":{},"tracked_transactions":0,"last":null},)"
            R"("current_auth_method":{"auth_method":"unknown"},"fido_in_progress":false,)"
            R"("active_transactions":[],"recent_buffer_events":[]})");
  const std::string long_tx(38, 'a');
  wa(1003, {{"TransactionId", long_tx}});
  advance(2);
  wa(1004, {{"TransactionId", long_tx}});
  advance(1);
  wa(2104, {{"TransactionId", long_tx}});
  advance(5);
  d = mon->get_diagnostics();
  EXPECT_EQ(d["buffer_by_event_id"].dump(),
            R"({"1003_getassertion_start":1,"1004_getassertion_ok":1,"2104_ctap_device_info":1})");
  EXPECT_EQ(d["buffer_oldest_age_sec"], 8.0);
  EXPECT_EQ(d["buffer_newest_age_sec"], 5.0);
  EXPECT_EQ(d["recent_buffer_events"][0].dump(),
            R"({"age_sec":5.0,"log":"webauthn","event_id":2104,"eid_label":"2104_ctap_device_info",)"
            R"("transaction_id":"aaaaaaaaaaaaaaaa","user_sid":"S-1-5-21-1000"})");
  for (int i = 0; i < 4; ++i) wa(2104, {{"TransactionId", "x"}});
  EXPECT_EQ(mon->get_diagnostics()["recent_buffer_events"].size(), 5u);
  // 30 s later the sweep empties the buffer; the 201st record pushes the first out.
  advance(30.01);
  mon->_prune_buffer();
  EXPECT_EQ(mon->buffer_size(), 0u);
  for (int i = 0; i < 201; ++i) wa(2104, {{"TransactionId", std::to_string(i)}});
  EXPECT_EQ(mon->buffer_size(), 200u);
}

// ---------------------------------------------------------------- run loop

// A sleeper that raises on its first call (a crash of the loop), then behaves
// as the fake one.
struct CrashingSleeper final : core::Sleeper {
  explicit CrashingSleeper(core::FakeSleeper& inner) : inner(inner) {}
  bool sleep_for(core::Clock::Duration d) override {
    if (crash.exchange(false)) throw std::runtime_error("sleep failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inner.sleep_for(d);
  }
  core::FakeSleeper& inner;
  std::atomic<bool> crash{true};
};

bool wait_until(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(MonitorRun, SubscribesFourChannelsWarnsPerRefusalAndFlushesAtStop) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  core::FakeClock clock;
  core::FakeSleeper inner(clock);
  CrashingSleeper sleeper(inner);
  sleeper.crash = false;
  auto log = std::make_shared<FakeEventLog>();
  log->refuse(std::string(HELLO_LOG));
  log->refuse(std::string(AAD_LOG));
  Emitted emitted;
  Collaborators c{&clock, &sleeper, log, [](const std::string&) { return Json{{"initiator", "windows"}}; }};
  WebAuthNMonitor mon([&](const Json& s, const Json& e) { emitted.add(s, e); }, c);
  std::thread t([&] { mon.run(); });
  ASSERT_TRUE(wait_until([&] {
    return mon.subscription_count() == 2 && cap.contains("Subscribed to Microsoft-Windows-User Device Registration/Admin");
  }));
  EXPECT_TRUE(cap.contains("Subscribed to Microsoft-Windows-WebAuthN/Operational"));
  EXPECT_TRUE(cap.contains("Could not subscribe to Microsoft-Windows-HelloForBusiness/Operational \u2014 PIN auth "
                           "detection disabled"));
  EXPECT_TRUE(cap.contains("Could not subscribe to Microsoft-Windows-AAD/Operational \u2014 Entra ID sign-in failure "
                           "capture disabled"));
  EXPECT_TRUE(cap.contains("Subscribed to Microsoft-Windows-User Device Registration/Admin"));
  log->write(std::string(WEBAUTHN_LOG), 1005, 4, evt(1005, {{"TransactionId", T1}}));
  log->write(std::string(UDR_LOG), 304, 2, evt(304, {{"ErrorCode", "0x1"}}, "", 2));
  ASSERT_TRUE(log->drain());
  mon.stop();
  t.join();
  EXPECT_TRUE(cap.contains("WebAuthNMonitor exiting"));
  auto changes = emitted.changes();
  EXPECT_THAT(changes, ::testing::UnorderedElementsAre("logon_cloud_error", "fido_auth_failed"));
  auto d = mon.get_diagnostics();
  EXPECT_EQ(d["subscriptions_active"], 0);
  EXPECT_EQ(d["exit_flag"], true);
  EXPECT_EQ(d["verdicts_pending"], 0);
  EXPECT_EQ(log->open_count(), 0u);
}

TEST(MonitorRun, RestartAfterACrashClosesTheOldSubscriptions) {
  // Mend: a restarted run() would otherwise hear every record twice.
  core::FakeClock clock;
  core::FakeSleeper inner(clock);
  CrashingSleeper sleeper(inner);
  auto log = std::make_shared<FakeEventLog>();
  Emitted emitted;
  Collaborators c{&clock, &sleeper, log, [](const std::string&) { return Json{{"initiator", "windows"}}; }};
  WebAuthNMonitor mon([&](const Json& s, const Json& e) { emitted.add(s, e); }, c);
  EXPECT_THROW(mon.run(), std::runtime_error);  // the loop crashed; subscriptions remain
  EXPECT_EQ(log->open_count(), 4u);
  std::thread t([&] { mon.run(); });
  ASSERT_TRUE(wait_until([&] { return log->subscribe_calls() == 8 && mon.subscription_count() == 4; }));
  EXPECT_EQ(log->open_count(), 4u);
  log->write(std::string(WEBAUTHN_LOG), 1003, 4, evt(1003, {{"TransactionId", T1}}));
  ASSERT_TRUE(log->drain());
  mon.stop();
  t.join();
  EXPECT_THAT(emitted.changes(), ElementsAre("fido_auth_started"));
  EXPECT_EQ(log->open_count(), 0u);
}

TEST(MonitorRun, WithoutAnEventLogItIdlesUntilStop) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  core::FakeClock clock;
  core::FakeSleeper inner(clock);
  CrashingSleeper sleeper(inner);
  sleeper.crash = false;
  auto log = std::make_shared<FakeEventLog>();
  log->set_available(false);
  Collaborators c{&clock, &sleeper, log, {}};
  WebAuthNMonitor mon({}, c);
  std::thread t([&] { mon.run(); });
  ASSERT_TRUE(wait_until([&] { return cap.contains("Event log API not available"); }));
  EXPECT_FALSE(mon.exit_flag());
  mon.stop();
  t.join();
  EXPECT_FALSE(cap.contains("WebAuthNMonitor exiting"));
  EXPECT_EQ(log->subscribe_calls(), 0u);
}

// A stop that comes before a (re)started run() wins: the run returns at once
// and opens nothing, whether the monitor is fresh or its loop had crashed.
TEST(MonitorRun, AStopBeforeARunWins) {
  for (const bool crashed_first : {false, true}) {
    SCOPED_TRACE(crashed_first ? "after a crash" : "fresh monitor");
    core::logging::ScopedCapture cap(LOGGER_NAME);
    core::FakeClock clock;
    core::FakeSleeper inner(clock);
    CrashingSleeper sleeper(inner);
    sleeper.crash = crashed_first;
    auto log = std::make_shared<FakeEventLog>();
    Collaborators c{&clock, &sleeper, log, {}};
    WebAuthNMonitor mon({}, c);
    if (crashed_first) {
      EXPECT_THROW(mon.run(), std::runtime_error);
    }
    const std::size_t subscribed = log->subscribe_calls();
    mon.stop();
    std::atomic<bool> returned{false};
    std::thread t([&] {
      mon.run();
      returned = true;
    });
    const bool on_its_own = wait_until([&] { return returned.load(); });
    if (!on_its_own) mon.stop();  // let the thread end so the failure is reported
    t.join();
    EXPECT_TRUE(on_its_own);
    EXPECT_EQ(log->subscribe_calls(), subscribed);
    EXPECT_EQ(log->open_count(), 0u);
    EXPECT_TRUE(mon.exit_flag());
    EXPECT_TRUE(cap.contains("WebAuthNMonitor exiting"));
  }
}

}  // namespace
}  // namespace talvenor::logon::monitor_webauthn
