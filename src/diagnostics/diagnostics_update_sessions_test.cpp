#include <gtest/gtest.h>

#include <stdexcept>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/version.h"
#include "diagnostics/diagnostics.h"

namespace talvenor::diagnostics {
namespace {

namespace mu = logon::monitor_users;

TEST(DurerUpdateSection, VersionPolicyAndLastCheck) {
  DiagnosticsInputs in;
  in.env.durer_update_policy = [] { return std::optional<Json>(Json::object()); };
  EXPECT_EQ(_collect_durer_update(in), Json({{"current_version", std::string(core::APP_VERSION)}}));

  in.env.durer_update_policy = [] { return std::optional<Json>(Json{{"channel", "stable"}}); };
  HubView hub;
  hub.last_check_state = [] { return Json{{"result", "up_to_date"}}; };
  in.hub = hub;
  EXPECT_EQ(_collect_durer_update(in).dump(),
            R"({"current_version":")" + std::string(core::APP_VERSION) +
                R"(","policy":{"channel":"stable"},"last_check":{"result":"up_to_date"}})");

  core::logging::ScopedCapture logs("talvenor_durer.diagnostics");
  in.hub->last_check_state = []() -> Json { throw std::runtime_error("state file gone"); };
  const Json out = _collect_durer_update(in);
  EXPECT_EQ(out["last_check"], Json::object());
  EXPECT_EQ(out["policy"]["channel"], "stable");
  EXPECT_TRUE(logs.contains("Diagnostics section error: state file gone"));

  in.env.durer_update_policy = []() -> std::optional<Json> { throw std::runtime_error("cache"); };
  EXPECT_EQ(_collect_durer_update(in), Json::object());
}

TEST(RecentEventsSection, CountsAndAges) {
  core::FakeClock clock;
  clock.set_time(1000.7);
  DiagnosticsInputs in;
  in.clock = &clock;
  EXPECT_EQ(_collect_recent_events(in).dump(), R"({"events":[],"count":0})");
  HubView hub;
  in.hub = hub;
  EXPECT_EQ(_collect_recent_events(in).dump(), R"({"events":[],"count":0})");

  Json buffer = Json::array();
  in.hub->recent_events = [&buffer] { return buffer; };
  EXPECT_EQ(_collect_recent_events(in).dump(), R"({"count":0,"counts_by_type":{},"age_s_by_type":{},"events":[]})");

  buffer = Json::parse(R"([
    {"event_type":"A","ts":90},{"event_type":"B"},{"ts":950},{"event_type":"A","ts":100},
    {"event_type":"","ts":0},{"event_type":"B","ts":0},{"event_type":"C","ts":990.5}])");
  const Json out = _collect_recent_events(in);
  EXPECT_EQ(out["count"], 7);
  EXPECT_EQ(out["counts_by_type"].dump(), R"({"A":2,"B":2,"unknown":2,"C":1})");
  EXPECT_EQ(out["age_s_by_type"].dump(), R"({"A":900,"unknown":50,"C":9.5})");
  EXPECT_EQ(out["events"], buffer);

  buffer = Json::parse(R"([{"event_type":"A","ts":1},"not a mapping"])");
  EXPECT_EQ(_collect_recent_events(in).dump(), R"({"events":[],"count":0})");
  buffer = Json::parse(R"([{"event_type":"A","ts":"100"}])");
  EXPECT_EQ(_collect_recent_events(in).dump(), R"({"events":[],"count":0})");
}

mu::LogonSession logon(std::uint32_t session, std::optional<std::string> sid, std::optional<std::string> user,
                       std::optional<std::uint32_t> type, std::optional<std::uint64_t> id = std::nullopt) {
  mu::LogonSession s;
  s.Session = session;
  s.Sid = std::move(sid);
  s.UserName = std::move(user);
  s.LogonType = type;
  s.LogonId = id;
  return s;
}

TEST(LsaSessionsSection, PicksAndBlocks) {
  const std::vector<mu::WtsSession> wts = {{1, 0}, {2, 4}, {3, 0}, {4, 0}};
  const std::vector<mu::LogonSession> logons = {
      logon(1, "S-1-5-18", "SYSTEM", 2, 999),
      logon(1, "S-1-22-1-1000", std::nullopt, 11),
      logon(1, "S-1-22-1-1001", std::nullopt, 11),  // equal score: the first stays
      logon(2, "S-1-22-1-1000", "ann", 3),          // type outside the user types
      logon(3, std::nullopt, "bob", 10),
      logon(9, "S-1-22-1-5", "orphan", 2),  // no terminal session
  };
  const Json out = lsa_sessions_section(wts, logons);
  EXPECT_EQ(out["wts_count"], 4);
  EXPECT_EQ(out["total_lsa_sessions"], 6);
  EXPECT_EQ(out["user_logon_types"], Json({2, 10, 11}));
  EXPECT_EQ(out["service_sid_prefixes"].size(), 8u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out["by_session"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "3", "4"}));

  const Json& one = out["by_session"]["1"];
  EXPECT_EQ(one["wts"].dump(), R"({"session_id":1,"state":0,"is_active":true,"winstation_name":""})");
  ASSERT_EQ(one["logon_sessions"].size(), 3u);
  EXPECT_EQ(one["picked_sid"], "S-1-22-1-1000");
  EXPECT_TRUE(one["picked_username"].is_null());
  const Json& system = one["logon_sessions"][0];
  EXPECT_EQ(system["LogonId"], "0x3e7");
  EXPECT_EQ(system["filter"].dump(), R"({"logon_type_accepted":true,"is_user_sid":false,"score":[false,true,3]})");

  const Json& two = out["by_session"]["2"];
  EXPECT_EQ(two["wts"]["is_active"], false);
  EXPECT_TRUE(two["logon_sessions"][0]["filter"]["score"].is_null());
  EXPECT_TRUE(two["picked_username"].is_null());
  EXPECT_TRUE(two["picked_sid"].is_null());

  const Json& three = out["by_session"]["3"]["logon_sessions"][0];
  EXPECT_EQ(three["Sid"], "");
  EXPECT_EQ(three["filter"]["is_user_sid"], false);
  EXPECT_TRUE(three["LogonId"].is_null());
  EXPECT_EQ(out["by_session"]["3"]["picked_username"], "bob");

  EXPECT_EQ(out["by_session"]["4"]["logon_sessions"], Json::array());
  EXPECT_TRUE(out["by_session"]["4"]["picked_username"].is_null());
}

TEST(LsaSessionsSection, EntryKeysAndLogonTime) {
  mu::LogonSession s = logon(5, "S-1-22-1-0", "root", 2, 5);
  s.LogonTime = 132539328000000000;
  s.LogonDomain = "PC1";
  const Json e = _entry(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Session", "UserName", "LogonDomain", "Upn", "DnsDomainName", "Sid", "LogonId",
                                            "LogonType", "AuthenticationPackage", "LogonServer", "LogonTime", "UserFlags",
                                            "filter"}));
  EXPECT_EQ(e["LogonTime"], "132539328000000000");
  EXPECT_EQ(e["LogonId"], "0x5");
  s.LogonTime = std::nullopt;
  EXPECT_TRUE(_entry(s)["LogonTime"].is_null());
}

class FailingListing final : public platform::sessions::SessionApi {
 public:
  std::uint32_t active_console_session_id() override { return 0; }
  platform::sessions::SessionQuery query_session(std::uint32_t) override { return {}; }
};

TEST(LsaSessionsSection, ListingFailureGivesFallback) {
  FailingListing api;
  DiagnosticsInputs in;
  in.env.session_sources.api = &api;
  EXPECT_EQ(_collect_lsa_sessions_raw(in).dump(), R"({"error":"collector failed"})");
}

TEST(WebAuthnSection, AttachedMissingAndFailing) {
  const Json not_attached = Json::parse(R"({"error":"WebAuthNMonitor not attached to event_processor"})");
  EXPECT_EQ(_collect_webauthn(std::nullopt), not_attached);
  HubView hub;
  EXPECT_EQ(_collect_webauthn(hub), not_attached);
  hub.webauthn_diagnostics = [] { return std::optional<Json>(); };
  EXPECT_EQ(_collect_webauthn(hub), not_attached);
  hub.webauthn_diagnostics = [] { return std::optional<Json>(Json{{"buffer_size", 3}}); };
  EXPECT_EQ(_collect_webauthn(hub), Json({{"buffer_size", 3}}));
  core::logging::ScopedCapture logs("talvenor_durer.diagnostics");
  hub.webauthn_diagnostics = []() -> std::optional<Json> { throw std::runtime_error("monitor broke"); };
  EXPECT_EQ(_collect_webauthn(hub).dump(), R"({"error":"collector failed"})");
  EXPECT_TRUE(logs.contains("Diagnostics section error: monitor broke"));
}

}  // namespace
}  // namespace talvenor::diagnostics
