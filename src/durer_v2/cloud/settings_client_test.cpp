/*
 * Tests the settings client from its inputs to its requests: where the bearer and the base URL
 * come from, which replies yield a document, and when nothing is sent. The base fixture swaps in a
 * scratch registry and a gate with a fixed answer, and clears the tokens and variables that would
 * decide the outcome; the derived one adds a local HTTP server. A test sets its sources, calls the
 * client, then checks the result, the requests the server recorded and the captured log records.
 */
#include "durer_v2/cloud/settings_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "machine/minted_token.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

using platform::RegistryValue;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::ScopedEnv;

class SettingsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment of the machine running the tests could divert the requests
    // from the local server.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(n);
    // The minted token is shared by the whole process and outranks the registry values, so one
    // left by another test would change the results here.
    machine::minted_token::clear();
    settings::set_gate_for_testing(&gate_);
  }
  void TearDown() override {
    machine::minted_token::clear();
    // Undoes the resolver a test may have installed, also when that test ended early at a failed
    // ASSERT.
    settings::qdm_http::set_resolver_for_testing(nullptr);
    // The gate is a member of the fixture: the global pointer must let go of it before it is
    // destroyed.
    settings::set_gate_for_testing(nullptr);
  }
  void policy(std::string_view name, const RegistryValue& v) {
    reg_->create_key(platform::HKLM, _POLICY_PATH).set_value(name, v);
  }
  void agent(std::string_view name, const RegistryValue& v) {
    reg_->create_key(platform::HKLM, _DURER_PATH).set_value(name, v);
  }
  std::vector<core::logging::Record> events(const core::logging::ScopedCapture& cap, std::string_view name) {
    std::vector<core::logging::Record> out;
    for (const auto& r : cap.records())
      if (r.event == name) out.push_back(r);
    return out;
  }
  // Strings come back bare and other values as JSON text, so a numeric status 404 compares equal
  // to "404".
  static std::string field(const core::logging::Record& r, std::string_view key) {
    for (const auto& [k, v] : r.fields)
      if (k == key) return v.is_string() ? v.get<std::string>() : v.dump();
    return "<absent>";
  }

  ScopedEnv api_token_{"TALVENOR_API_TOKEN", std::nullopt};
  ScopedEnv auth_token_{"TALVENOR_AUTH_TOKEN", std::nullopt};
  ScopedEnv base_{"TALVENOR_API_BASE_URL", std::nullopt};
  platform::TempRegistry reg_{true};
  core::FakeClock clock_;
  // Declared after clock_, whose address it is given: members are destroyed in reverse order, so
  // the clock outlives the gate.
  settings::QdmGate gate_{settings::QdmGate::Options{
      .clock = &clock_, .read = [] { return settings::CloudSyncState{true, "test switch"}; }}};
};

// Adds the sources from the weakest to the strongest, so each step shows the new one winning over
// those set before: agent key, policy key, minted token, TALVENOR_AUTH_TOKEN, TALVENOR_API_TOKEN.
TEST_F(SettingsClientTest, TokenSourcesInOrder) {
  EXPECT_EQ(_get_auth_token(), std::nullopt);
  agent("ApiAuthToken", RegistryValue::sz("  agent-tok  "));
  EXPECT_EQ(_get_auth_token(), "agent-tok");
  policy("ApiAuthToken", RegistryValue::expand_sz("expand-tok"));  // not REG_SZ: passed over
  EXPECT_EQ(_get_auth_token(), "agent-tok");
  policy("ApiAuthToken", RegistryValue::sz("   "));  // blank: passed over
  EXPECT_EQ(_get_auth_token(), "agent-tok");
  policy("ApiAuthToken", RegistryValue::sz("policy-tok"));
  EXPECT_EQ(_get_auth_token(), "policy-tok");
  machine::minted_token::set_token(std::string("minted-tok"));
  EXPECT_EQ(_get_auth_token(), "minted-tok");
  {
    ScopedEnv auth("TALVENOR_AUTH_TOKEN", std::string(" second "));
    EXPECT_EQ(_get_auth_token(), "second");
    // An empty variable counts as not set, unlike the blank one further down: the search goes on
    // to TALVENOR_AUTH_TOKEN.
    ScopedEnv api_empty("TALVENOR_API_TOKEN", std::string(""));
    EXPECT_EQ(_get_auth_token(), "second");
    ScopedEnv api("TALVENOR_API_TOKEN", std::string("\tfirst\n"));
    EXPECT_EQ(_get_auth_token(), "first");
  }
  // White space alone ends the search with an empty token.
  ScopedEnv blank("TALVENOR_API_TOKEN", std::string("   "));
  EXPECT_EQ(_get_auth_token(), "");
}

TEST_F(SettingsClientTest, BaseUrlSourcesInOrder) {
  EXPECT_EQ(_get_base_url(), "https://qdm.talvenor.invalid/api");
  agent("CloudSyncUrl", RegistryValue::sz(" https://agent.invalid/api/ "));
  EXPECT_EQ(_get_base_url(), "https://agent.invalid/api");
  policy("CloudSyncUrl", RegistryValue::sz("https://policy.invalid/x//"));
  EXPECT_EQ(_get_base_url(), "https://policy.invalid/x");
  ScopedEnv env("TALVENOR_API_BASE_URL", std::string("https://env.invalid/api//"));
  EXPECT_EQ(_get_base_url(), "https://env.invalid/api");
}

// A read error must not end the search: the URL still falls back to the default, and the record
// names the path and the value that failed.
TEST_F(SettingsClientTest, AnUnreadableHiveIsLoggedAndPassedOver) {
  talvenor::testing::TempDir dir;
  // A folder where the hive file should be: every read fails, none is "not found".
  platform::set_default_registry(std::make_shared<platform::Registry>(dir.path()));
  core::logging::ScopedCapture cap(SETTINGS_CLIENT_LOGGER);
  EXPECT_EQ(_read_registry_string(_POLICY_PATH, "CloudSyncUrl"), std::nullopt);
  EXPECT_EQ(_get_base_url(), "https://qdm.talvenor.invalid/api");
  const auto errs = events(cap, "registry_read_error");
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(field(errs[0], "path"), std::string(_POLICY_PATH));
  EXPECT_EQ(field(errs[0], "name"), "CloudSyncUrl");
  EXPECT_EQ(field(errs[0], "module"), "settings_client");
  // Puts the fixture's registry back before dir goes out of scope, so the default no longer points
  // at its path.
  platform::set_default_registry(reg_.shared());
}

class SettingsFetchTest : public SettingsClientTest {
 protected:
  void SetUp() override {
    SettingsClientTest::SetUp();
    // The handler reads reply_ at each request, so a test changes the next answer by assigning the
    // member.
    server_.set_handler([this](const HttpExchange&) { return reply_; });
  }
  BeastHttpServer server_;
  HttpReply reply_{200, {{"Content-Type", "application/json"}}, R"({"machine_settings":{"a":1},"bridge_settings":{"b":2}})"};
};

TEST_F(SettingsFetchTest, FetchSendsTheBearerAndReturnsTheDocument) {
  // The trailing slash is there to be cut: the target checked below has a single slash after /api.
  ScopedEnv base("TALVENOR_API_BASE_URL", server_.base_url() + "/api/");
  ScopedEnv tok("TALVENOR_API_TOKEN", std::string("s3cret-token"));
  core::logging::ScopedCapture cap(SETTINGS_CLIENT_LOGGER);
  const auto doc = get_effective_settings("M-1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"machine_settings":{"a":1},"bridge_settings":{"b":2}})");
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/machines/M-1/settings/effective");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer s3cret-token");
  EXPECT_FALSE(cap.contains("s3cret-token"));

  const auto bridge = get_effective_bridge_settings("M-1");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->dump(), R"({"b":2})");
}

// Each case yields nullopt, but not the same record. Valid JSON that is not an object is dropped
// silently, a broken body under 200 is logged as an error, and another status is logged as failed,
// even 204.
TEST_F(SettingsFetchTest, RepliesThatGiveNothing) {
  ScopedEnv base("TALVENOR_API_BASE_URL", server_.base_url());
  struct Case {
    int status;
    std::string body;
    const char* event;  // the one record expected, "" for none
  };
  // 250 characters: the logged body must stop at 200, which is all 150 x and the first 50 y.
  const std::string long_body = std::string(150, 'x') + std::string(100, 'y');
  const Case cases[] = {
      {200, "[1,2]", ""},
      {200, "null", ""},
      {200, "{not json", "settings_fetch_error"},
      {204, "", "settings_fetch_failed"},
      {404, "missing", "settings_fetch_failed"},
      {503, long_body, "settings_fetch_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 10));
    reply_ = HttpReply{c.status, {}, c.body};
    core::logging::ScopedCapture cap(SETTINGS_CLIENT_LOGGER);
    EXPECT_EQ(get_effective_settings("M"), std::nullopt);
    std::vector<std::string> names;
    // No token is set in this test, so a fetch may also log settings_client_no_token; it is left
    // out to compare the rest.
    for (const auto& r : cap.records())
      if (r.event != "settings_client_no_token") names.push_back(r.event);
    // Tests the first character of the name, which is zero for "".
    if (*c.event) {
      ASSERT_EQ(names, std::vector<std::string>{c.event});
    } else {
      EXPECT_TRUE(names.empty());
    }
    if (std::string(c.event) == "settings_fetch_failed") {
      const auto rec = events(cap, c.event).at(0);
      EXPECT_EQ(field(rec, "status"), std::to_string(c.status));
      EXPECT_EQ(field(rec, "body"), c.body.substr(0, 200));
    }
  }
  // A bridge_settings value that is not an object and a missing key both give nullopt, although
  // the document around them is valid.
  reply_ = HttpReply{200, {}, R"({"bridge_settings":[1]})"};
  EXPECT_EQ(get_effective_bridge_settings("M"), std::nullopt);
  reply_ = HttpReply{200, {}, R"({"x":1})"};
  EXPECT_EQ(get_effective_bridge_settings("M"), std::nullopt);
}

// The blank variable ends the token search, so the minted token goes unused although it is set.
// The request is still sent, and one record tells that it had no token.
TEST_F(SettingsFetchTest, WithoutATokenTheRequestGoesWithoutAuthorization) {
  ScopedEnv base("TALVENOR_API_BASE_URL", server_.base_url());
  ScopedEnv blank("TALVENOR_API_TOKEN", std::string("  "));
  machine::minted_token::set_token(std::string("minted-not-consulted"));
  core::logging::ScopedCapture cap(SETTINGS_CLIENT_LOGGER);
  EXPECT_TRUE(get_effective_settings("M"));
  EXPECT_EQ(events(cap, "settings_client_no_token").size(), 1u);
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_FALSE(server_.requests()[0].header("Authorization"));
}

// Cutting the trailing slashes leaves an empty base URL, which the client logs instead of
// connecting.
TEST_F(SettingsFetchTest, ABaseOfSlashesAloneSendsNothing) {
  ScopedEnv base("TALVENOR_API_BASE_URL", std::string("//"));
  core::logging::ScopedCapture cap(SETTINGS_CLIENT_LOGGER);
  EXPECT_EQ(get_effective_settings("M"), std::nullopt);
  EXPECT_EQ(events(cap, "settings_client_no_url").size(), 1u);
  EXPECT_EQ(server_.request_count(), 0u);
}

// The bearer never goes in clear text to a host off this machine; without a
// token the same request is sent.
TEST_F(SettingsFetchTest, PlainHttpToAnotherHostNeverCarriesTheToken) {
  // Maps the made-up host to the loopback address, so a request that was let through would reach
  // the test server and be counted.
  settings::qdm_http::set_resolver_for_testing(
      [](const std::string&, int) { return std::vector<std::string>{"127.0.0.1"}; });
  ScopedEnv base("TALVENOR_API_BASE_URL", "http://console.invalid:" + std::to_string(server_.port()));
  {
    ScopedEnv tok("TALVENOR_API_TOKEN", std::string("s3cret-token"));
    core::logging::ScopedCapture cap(SETTINGS_CLIENT_LOGGER);
    EXPECT_EQ(get_effective_settings("M"), std::nullopt);
    EXPECT_EQ(events(cap, "settings_fetch_error").size(), 1u);
    EXPECT_FALSE(cap.contains("s3cret-token"));
    EXPECT_EQ(server_.request_count(), 0u);
  }
  // tok is out of scope, so no token is left: the same URL now gets its request, which shows that
  // the token caused the refusal above.
  EXPECT_TRUE(get_effective_settings("M"));
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace talvenor::durer_v2
