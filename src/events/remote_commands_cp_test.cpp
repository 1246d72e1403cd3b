// The credential-provider inspection commands over a scripted supervisor, a
// private hive and the settings cache, with the trace on a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/pipe/cp_settings_apply.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/settings_cache.h"

namespace talvenor::events {
namespace {

// Malformed text makes parse throw, so a typo in a test's literal fails that test instead of
// passing on an empty value.
Json obj(std::string_view text) { return Json::parse(text); }

// The logon pipe supervisor with or without a server.
struct ScriptedSupervisor : SettingsCpSupervisor {
  // One switch for server_running, debug_state and request_cp_dump, so a stopped server looks the
  // same through each of them.
  bool running = true;
  // Id and reason of each accepted dump request, in order. A request refused while stopped leaves
  // no entry.
  std::vector<std::pair<Json, Json>> dumps;
  int sessions = 2;
  std::string on_settings() override { return ""; }
  int repair_registry() override { return 0; }
  bool server_running() override { return running; }
  Json debug_state() override { return running ? obj(R"({"running": true, "sessions": []})") : Json(); }
  // nullopt means no server to ask; with one running, the result is the number of sessions asked,
  // which the dump reply repeats.
  std::optional<int> request_cp_dump(const Json& id, const Json& reason) override {
    if (!running) return std::nullopt;
    dumps.emplace_back(id, reason);
    return sessions;
  }
};

class CpCommandsTest : public ::testing::Test {
 protected:
  // The trace and the settings cache are reached through free functions, so what one test leaves
  // there would show in the next; both are reset first. The console callback must be in the
  // dependencies before make_hub takes them, and the client is fetched after the hub is made.
  void SetUp() override {
    logon::cp_event_trace::reset_for_testing();
    logon::cp_event_trace::set_clock(&clock);
    settings::settings_cache::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    Dependencies d = rig.dependencies();
    d.console_state = [] { return std::optional<Json>(obj(R"({"session_id": 1, "state": "locked"})")); };
    hub = rig.make_hub(d);
    client = rig.last_mqtt();
  }
  // The trace holds a pointer to this fixture's clock, so it is cleared here, before the members
  // are destroyed.
  void TearDown() override {
    logon::cp_event_trace::reset_for_testing();
    logon::cp_event_trace::set_clock(nullptr);
    settings::settings_cache::reset_for_tests();
  }
  Json ack(const Json& command) { return testing::ack_of(*hub, *client, command); }
  // Takes the fields by value because it adds the command name to them. The status check is an
  // EXPECT since a function that returns a value cannot use ASSERT; on failure the test goes on
  // with whatever data came back.
  Json trace(Json fields) {
    fields["command"] = "cp_trace";
    const Json a = ack(fields);
    EXPECT_EQ(a["status"], "ok") << a.dump();
    return a["data"];
  }

  // Declared before the hub, so it is destroyed after it. No test moves it, which lets the
  // remaining seconds be compared exactly.
  core::FakeClock clock;
  platform::TempRegistry hive{true};
  testing::PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  // The trace logs under its own logger name, so its lines need a capture separate from the hub's.
  core::logging::ScopedCapture trace_cap{"talvenor_durer.cp_event_trace"};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<testing::FakeMqttClient> client;
};

TEST_F(CpCommandsTest, TraceArmsCapsExtendsAndDisarms) {
  // Without `seconds` the trace is armed for 300 s, one level above the base level of 2. Comparing
  // the dumped text pins the order of the members too.
  Json s = trace(Json::object());
  EXPECT_EQ(s.dump(), R"({"level":3,"armed":true,"seconds_remaining":300.0,"base_level":2,"max_seconds":1800})");
  s = trace(obj(R"({"seconds": 7200})"));
  EXPECT_EQ(s["seconds_remaining"], 1800.0);
  EXPECT_TRUE(trace_cap.contains(" (capped from 7200s)"));

  // A later deadline is kept only with extend exactly true.
  trace(obj(R"({"seconds": 1000})"));
  // 60 s would end before the running 1000 s, so the later deadline stays. In the last call
  // `extend` is the number 1, not true, and the deadline drops to 60.
  EXPECT_EQ(trace(obj(R"({"seconds": 60, "extend": true})"))["seconds_remaining"], 1000.0);
  EXPECT_TRUE(trace_cap.contains(" (extend: kept the later deadline)"));
  EXPECT_EQ(trace(obj(R"({"seconds": 60, "extend": 1})"))["seconds_remaining"], 60.0);

  // `seconds`: numeric text counts ("600" gives 600), while null, other text and an object fall
  // back to 300; true counts as 1, and false or a negative number disarms. `off` goes by
  // truthiness: the non-empty text "false" disarms, 0 and "" do not.
  struct Case {
    const char* fields;
    bool armed;
    double remaining;
  } cases[] = {
      {R"({"seconds": "600"})", true, 600}, {R"({"seconds": null})", true, 300},
      {R"({"seconds": "soon"})", true, 300}, {R"({"seconds": {}})", true, 300},
      {R"({"seconds": true})", true, 1},    {R"({"seconds": false})", false, 0},
      {R"({"seconds": -5})", false, 0},     {R"({"off": true, "seconds": 600})", false, 0},
      {R"({"off": "false"})", false, 0},    {R"({"off": 0})", true, 300},
      {R"({"off": ""})", true, 300},
  };
  // The cases share one trace without a reset. None sends `extend`, so each replaces the deadline
  // left by the one before it.
  for (const Case& c : cases) {
    const Json state = trace(obj(c.fields));
    EXPECT_EQ(state["armed"], c.armed) << c.fields;
    EXPECT_EQ(state["seconds_remaining"], c.remaining) << c.fields;
    EXPECT_EQ(state["level"], c.armed ? 3 : 2) << c.fields;
  }
  EXPECT_TRUE(trace_cap.contains("cp_trace: disarmed, back to level 2"));
}

TEST_F(CpCommandsTest, StateWithoutASupervisorStillReportsEveryMember) {
  const Json a = ack(obj(R"({"command": "cp_state", "request_id": "s1"})"));
  ASSERT_EQ(a["status"], "ok") << a.dump();
  const Json& d = a["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // Compares names and order, so a member added, dropped or moved in the reply has to be changed
  // here as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"server_running", "state", "qdm_settings", "local_overrides", "plan",
                                            "registry_actual", "trace", "mqtt", "console"}));
  EXPECT_EQ(d["server_running"], false);
  // With nothing to report, the member is present and null, not left out.
  EXPECT_EQ(d["state"], nullptr);
  EXPECT_EQ(d["qdm_settings"], nullptr);
  EXPECT_EQ(d["plan"]["enabled"], false);
  EXPECT_EQ(d["trace"]["level"], 2);
  EXPECT_EQ(d["mqtt"], obj(R"({"connected": true, "cp_publish_granted": null})"));
  // Comes from the console_state callback given to the hub in SetUp.
  EXPECT_EQ(d["console"]["state"], "locked");
}

TEST_F(CpCommandsTest, StateLaysThePlanBesideTheRegistryAsItStands) {
  // Supervisor, cached settings and hive values must all be in place before cp_state is sent,
  // because the reply is built while that one command is handled.
  auto supervisor = std::make_shared<ScriptedSupervisor>();
  hub->set_cp_server_supervisor(supervisor);
  settings::settings_cache::set_effective_settings(
      obj(R"({"credential_provider": {"credprov_enabled": true, "credprov_logon_method": "fido"}})"));
  // One planned value in the hive, spelled in another letter case.
  hive->create_key(platform::HKLM, "software\\talvenor\\credentialprovider3")
      .set_value("durerbadgehints", platform::RegistryValue::dword(1));
  // The length is given explicitly, and the second byte, 0xff, cannot occur in UTF-8 text. The
  // reply must therefore show this value in an escaped form.
  hive->create_key(platform::HKLM, std::string(logon::cp_settings_apply::DURER_KEY))
      .set_value("Language", platform::RegistryValue::binary(std::string("\x01\xff", 2)));

  const Json a = ack(obj(R"({"command": "cp_state"})"));
  ASSERT_EQ(a["status"], "ok") << a.dump();
  const Json& d = a["data"];
  EXPECT_EQ(d["server_running"], true);
  EXPECT_EQ(d["state"]["running"], true);
  EXPECT_EQ(d["qdm_settings"]["credprov_logon_method"], "fido");
  ASSERT_TRUE(d["plan"].is_object());
  EXPECT_EQ(d["plan"]["enabled"], true);
  const Json& writes = d["plan"]["registry_writes"];
  ASSERT_FALSE(writes.empty());
  // The plan spells the key and name in its own letter case, whatever the hive holds.
  EXPECT_EQ(writes[0].dump(), R"({"key":"SOFTWARE\\Talvenor\\CredentialProvider3","name":"DurerBadgeHints","kind":"dword","value":1})");
  const Json& actual = d["registry_actual"];
  // Found although the hive entry was created in lower case, and reported under the planned
  // spelling.
  EXPECT_EQ(actual["DurerBadgeHints"], 1);
  EXPECT_EQ(actual["LogonMethod"], nullptr);  // planned, not in the hive
  // Two targets with one value name: the second carries its key's last part.
  EXPECT_EQ(actual["Language"], nullptr);
  // The plain name belongs to the first target, which the hive lacks, so it is null. The value
  // written under DURER_KEY appears only under the prefixed name, its two bytes written out as
  // text.
  EXPECT_EQ(actual["Durer\\Language"], "b'\\x01\\xff'");
}

TEST_F(CpCommandsTest, DumpNeedsAServerAndAMatchableRequestId) {
  // The id is valid here, so the message can only be about the server. A hub without a supervisor
  // answers just like one whose server has stopped, as the end of this test shows.
  EXPECT_EQ(ack(obj(R"({"command": "cp_dump", "request_id": "r1"})"))["message"], "logon-screen service not running");
  auto supervisor = std::make_shared<ScriptedSupervisor>();
  hub->set_cp_server_supervisor(supervisor);
  const std::string refused = "cp_dump needs a request_id of letters, digits and _.:- (the reply is matched by it)";
  // A space, null, a boolean and no id at all. The server is running, so the refusal is due to the
  // id alone, and nothing may reach the supervisor.
  for (const char* bad : {R"({"command": "cp_dump", "request_id": "a b"})", R"({"command": "cp_dump", "request_id": null})",
                          R"({"command": "cp_dump", "request_id": true})", R"({"command": "cp_dump"})"}) {
    EXPECT_EQ(ack(obj(bad))["message"], refused) << bad;
  }
  EXPECT_TRUE(supervisor->dumps.empty());

  // A numeric id is accepted and turned into the text "42". A reason that is not text is replaced
  // by "console", as the recorded request shows below.
  Json a = ack(obj(R"({"command": "cp_dump", "request_id": 42, "reason": 5})"));
  EXPECT_EQ(a["data"], obj(R"({"sessions_asked": 2, "request_id": "42"})"));
  // The acknowledgement's own id keeps all 80 characters; the id in `data`, used for matching the
  // dump, is cut to 64.
  const std::string long_id(80, 'x');
  a = ack(Json{{"command", "cp_dump"}, {"request_id", long_id}, {"reason", "slow screen"}});
  EXPECT_EQ(a["request_id"], long_id);
  EXPECT_EQ(a["data"]["request_id"], std::string(64, 'x'));
  // ASSERT, because the next lines index both entries.
  ASSERT_EQ(supervisor->dumps.size(), 2u);
  EXPECT_EQ(supervisor->dumps[0].second, "console");
  EXPECT_EQ(supervisor->dumps[1].second, "slow screen");
  EXPECT_TRUE(cap.contains("cp_dump: asked 2 logon-screen session(s) for their call record (request_id=42)"));

  // The hub shares this object, so the change takes effect with the next command.
  supervisor->running = false;
  EXPECT_EQ(ack(obj(R"({"command": "cp_dump", "request_id": "r2"})"))["message"], "logon-screen service not running");
}

}  // namespace
}  // namespace talvenor::events
