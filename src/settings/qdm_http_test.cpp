/*
 * Checks how the QDM address is chosen and joined to paths, and when a request is refused because
 * cloud sync is off or because it would carry credentials over plain http. The fixture installs
 * its own gate and resolver, both tied to members of the test object, so a request for a named
 * host that is let go leaves a recorded look-up that finds no address. Tests read those records to
 * tell a refusal from a later failure. The base URL is worked out anew when asked for, so a test
 * can change the registry or environment midway.
 */
#include "settings/qdm_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"

namespace talvenor::settings::qdm_http {
namespace {

using core::http::RequestOptions;

// The process-wide state qdm_http uses: hive, environment, gate, resolver.
class QdmHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TALVENOR_API_BASE_URL");
    // A proxy taken from the environment of the machine running the tests could change which names
    // reach the resolver.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(n);
    set_gate_for_testing(&gate_);
    set_resolver_for_testing([this](const std::string& host, int) {
      ++lookups_;
      looked_up_.push_back(host);
      return std::vector<std::string>{};  // nothing: no connection is ever tried here
    });
  }
  void TearDown() override {
    // The gate pointer and the resolver's captured this both refer to the fixture, so they are
    // taken out before its members are destroyed.
    set_resolver_for_testing(nullptr);
    set_gate_for_testing(nullptr);
    ::unsetenv("TALVENOR_API_BASE_URL");
  }
  void set_registry_url(std::string_view url) {
    reg_->create_key(platform::HKLM, DURER_REGISTRY_PATH);
    reg_->set_value(platform::HKLM, DURER_REGISTRY_PATH, CLOUD_SYNC_URL_VALUE, platform::RegistryValue::sz(url));
  }
  // Flipping the switch is not enough, because the gate may still hold its last reading;
  // invalidate() comes after the store so that the next reading sees it. A failed ASSERT here ends
  // this helper, not the calling test.
  void turn_off() {
    sync_on_ = false;
    gate_.invalidate();
    ASSERT_FALSE(gate_.allowed());
  }

  platform::TempRegistry reg_{true};
  core::FakeClock clock_;
  std::atomic<bool> sync_on_{true};
  // Declared after clock_ and sync_on_, which it refers to, so it is built after them and
  // destroyed before them.
  QdmGate gate_{QdmGate::Options{.clock = &clock_, .read = [this] {
                                   return CloudSyncState{sync_on_.load(), "test switch"};
                                 }}};
  std::atomic<int> lookups_{0};
  std::vector<std::string> looked_up_;
};

TEST_F(QdmHttpTest, BaseUrlTakesTheOverrideThenTheCloudSyncUrl) {
  EXPECT_EQ(base_url(), "https://qdm.talvenor.invalid/api");
  set_registry_url("HTTPS://Registry.Test/Api/");
  // Only the scheme is lower-cased; host and path keep their case, and the trailing slash goes.
  EXPECT_EQ(base_url(), "https://Registry.Test/Api");
  ::setenv("TALVENOR_API_BASE_URL", "   ", 1);
  // An override of nothing but blanks counts as unset, so the registry URL still wins.
  EXPECT_EQ(base_url(), "https://Registry.Test/Api");
  ::setenv("TALVENOR_API_BASE_URL", "  HTTP://Host.Test/Some/Path//  ", 1);
  EXPECT_EQ(base_url(), "http://Host.Test/Some/Path");
  ::setenv("TALVENOR_API_BASE_URL", "qdm.test/api/", 1);
  // A base without a scheme is kept as it stands; none is added.
  EXPECT_EQ(base_url(), "qdm.test/api");
  EXPECT_EQ(url("events"), "qdm.test/api/events");
}

TEST_F(QdmHttpTest, UrlJoinsPathsAndLeavesAbsoluteUrlsAlone) {
  ::setenv("TALVENOR_API_BASE_URL", "https://qdm.test/api", 1);
  // Blanks around a path and its leading slashes go before joining. An empty or missing path still
  // gives the base with a slash, and an ftp address is treated as a path because only http and
  // https count as absolute.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"events/push", "https://qdm.test/api/events/push"},
      {"/events/push", "https://qdm.test/api/events/push"},
      {"///events/push", "https://qdm.test/api/events/push"},
      {"  /x  ", "https://qdm.test/api/x"},
      {"", "https://qdm.test/api/"},
      {std::nullopt, "https://qdm.test/api/"},
      {"HTTP://Elsewhere.test/X", "HTTP://Elsewhere.test/X"},
      {"https://other.test/y", "https://other.test/y"},
      {"ftp://files.test/z", "https://qdm.test/api/ftp://files.test/z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url(in), out) << in.value_or("<none>");
}

TEST_F(QdmHttpTest, IsAbsoluteMeansHttpOrHttps) {
  // The scheme decides, so "http:relative" passes without any slashes, while an unclosed IPv6
  // bracket fails despite its https scheme.
  const std::pair<std::string, bool> cases[] = {
      {"https://x.test/", true}, {"HtTp://x.test", true},  {"http:relative", true},
      {"ftp://x.test/", false},  {"x.test/path", false},   {"https://[::1/", false},
      {"", false},               {"mailto:a@b.test", false},
  };
  for (const auto& [u, expected] : cases) EXPECT_EQ(_is_absolute(u), expected) << u;
}

TEST_F(QdmHttpTest, NoBaseUrlFailsBeforeTheGateIsAsked) {
  set_registry_url("/");  // nothing left after the trailing "/" goes
  EXPECT_EQ(base_url(), "");
  turn_off();
  // The unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type.
  for (auto call : {+[] { url("x"); }, +[] { get("x"); }, +[] { post("/x"); }, +[] { request("PUT", "x"); }}) {
    // The narrower error types are caught first; otherwise the last clause would take them too and
    // hide which check came first.
    try {
      call();
      ADD_FAILURE();
    } catch (const CloudSyncDisabled&) {
      ADD_FAILURE() << "gate asked first";
    } catch (const core::http::RequestError&) {
      ADD_FAILURE() << "must be a plain runtime error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no QDM base URL configured");
    }
  }
  // An absolute URL needs no base, so the missing configuration does not matter here.
  EXPECT_EQ(url("https://absolute.test/x"), "https://absolute.test/x");
}

TEST_F(QdmHttpTest, GatedSessionRefusesEveryMethodToEveryHostWhileOff) {
  turn_off();
  // Creating a session works while sync is off; the refusal comes with each request.
  GatedSession s = session();
  EXPECT_TRUE(s.verify);
  const std::string url = "https://not-a-console.test/x";
  std::vector<std::function<void()>> calls = {
      [&] { s.get(url); },   [&] { s.post(url); },  [&] { s.put(url); },     [&] { s.patch(url); },
      [&] { s.del(url); },   [&] { s.head(url); },  [&] { s.options(url); }, [&] { s.request("TRACE", url); },
  };
  for (auto& call : calls) EXPECT_THROW(call(), CloudSyncDisabled);
  try {
    s.get(url);
  } catch (const CloudSyncDisabled& e) {
    // The text in brackets is the one the fixture's read function returned with the switch state.
    EXPECT_STREQ(e.what(), "cloud sync is off (test switch): GET https://not-a-console.test/x not made");
  }
  // No look-up at all shows that the refusal comes before name resolution.
  EXPECT_EQ(lookups_.load(), 0);
}

TEST_F(QdmHttpTest, OneShotsRefuseAfterResolvingTheUrl) {
  ::setenv("TALVENOR_API_BASE_URL", "https://qdm.test/api/", 1);
  turn_off();
  // The full address in each message shows that the URL is joined before the gate refuses. The
  // method appears as the caller wrote it, so "patch" stays in lower case.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { get("/settings"); }, "GET https://qdm.test/api/settings"},
      {[] { post("events"); }, "POST https://qdm.test/api/events"},
      {[] { request("patch", "x"); }, "patch https://qdm.test/api/x"},
  };
  for (const auto& [call, what] : cases) {
    try {
      call();
      ADD_FAILURE();
    } catch (const core::http::ConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), "cloud sync is off (test switch): " + what + " not made");
    }
  }
  EXPECT_EQ(lookups_.load(), 0);
}

TEST_F(QdmHttpTest, WhileOnRequestsGoOutThroughTheTestResolver) {
  ::setenv("TALVENOR_API_BASE_URL", "https://qdm.test/api", 1);
  EXPECT_THROW(get("settings"), core::http::ConnectionError);  // nothing resolved
  GatedSession s = session();
  EXPECT_THROW(s.get(url("x")), core::http::ConnectionError);
  // A refusal by the gate can be caught as ConnectionError too, so it is this list that proves
  // both requests got as far as the resolver.
  EXPECT_EQ(looked_up_, (std::vector<std::string>{"qdm.test", "qdm.test"}));
}

TEST_F(QdmHttpTest, OddSpellingsOfAConsoleHostDoNotSlipPastTheGuard) {
  ::setenv("TALVENOR_API_BASE_URL", "https://Qdm.Test/api", 1);
  // The literal is split because a hex escape takes every hex digit after it, and the "c" of
  // "cher" would be swallowed.
  gate_.note_qdm_host("B\xC3\xBC" "cher.test");
  turn_off();
  // A plain session with the guard installed, not a GatedSession, so the decision depends on the
  // host.
  core::http::Session direct(transport_guard(), session_options());
  // Case, trailing dots, user info and port must not matter. "%64" decodes to "d" and "%2E" to a
  // dot, and the xn-- name is the ASCII form of the host noted above.
  for (const std::string url : {"http://qdm.test/", "http://QDM.TEST./x", "http://q%64m.test/", "http://qdm%2Etest/",
                                "https://user:pw@qdm.test:8443/", "http://qdm.test..:81/",
                                "https://xn--bcher-kva.test/", "https://B\xC3\xBC" "CHER.test/",
                                "http://crash.talvenor.invalid/report"}) {
    EXPECT_THROW(direct.get(url), CloudSyncDisabled) << url;
  }
  EXPECT_EQ(lookups_.load(), 0);
  // Anything else is still looked up (and here found nowhere).
  EXPECT_THROW(direct.get("http://qdm.test.example/"), core::http::ConnectionError);
  // This name merely begins with the console's, so it is let through.
  EXPECT_EQ(looked_up_, std::vector<std::string>{"qdm.test.example"});
}

TEST_F(QdmHttpTest, CredentialsNeverTravelInClearTextToAnotherHost) {
  core::logging::ScopedCapture log(HTTP_LOGGER);
  // The refusal is logged once per host and process: a name of this run's own.
  static int runs = 0;
  // Repeating the test in one process gives console1, console2 and so on, so the warning is due
  // again each time.
  const std::string name = "console" + std::to_string(++runs);
  const std::string host = name + ".test";
  std::string upper = name;
  // toupper is undefined for negative values, which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string url;
    RequestOptions options;
    bool refused;
  };
  const nlohmann::ordered_json proofs = {{"auth_proofs", nlohmann::ordered_json::array()}, {"x", 1}};
  // A top-level auth_proofs member counts as a credential even when its array is empty; one nested
  // deeper, or a body that is not JSON, does not. Loopback targets are exempt from the rule.
  const Case cases[] = {
      {"bearer over http", "http://" + host + "/api/x", {.headers = {{"Authorization", "Bearer t"}}}, true},
      {"proofs over http", "http://" + host + "/api/x", {.json = proofs}, true},
      {"proofs as raw JSON", "http://" + upper + ".test./api/x", {.data = R"({"auth_proofs": []})"}, true},
      {"bearer over https", "https://" + host + "/api/x", {.headers = {{"Authorization", "Bearer t"}}}, false},
      {"bearer to loopback", "http://127.0.0.9:1/x", {.headers = {{"Authorization", "Bearer t"}}}, false},
      {"bearer to ::1", "http://[::1]:1/x", {.headers = {{"Authorization", "Bearer t"}}}, false},
      {"bearer to localhost", "http://localhost:1/x", {.headers = {{"Authorization", "Bearer t"}}}, false},
      {"no credentials", "http://" + host + "/api/x", {.json = nlohmann::ordered_json{{"events", 1}}}, false},
      {"proofs nested deeper", "http://" + host + "/api/x", {.data = R"({"a": {"auth_proofs": 1}})"}, false},
      {"not JSON", "http://" + host + "/api/x", {.data = "auth_proofs"}, false},
  };
  for (const auto& c : cases) {
    GatedSession s = session();
    try {
      s.post(c.url, c.options);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const CleartextCredentials& e) {
      EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
      // The host is named in its normal form, so the upper-case spelling with a trailing dot gives
      // the same text.
      EXPECT_EQ(std::string(e.what()), "credentials over plain http to " + host + " refused");
    } catch (const core::http::RequestError& e) {
      // Not refused: it went on to the look-up (which finds nothing) or to
      // connect to a closed loopback port.
      EXPECT_FALSE(c.refused) << c.name << ": " << e.what();
    }
  }
  auto warnings = log.handler().messages_at(core::logging::WARNING);
  // Three cases are refused, yet one warning is logged, since all three name the same host.
  EXPECT_EQ(warnings, std::vector<std::string>{"refused to send credentials over plain http to " + host});
  // The one-shots keep the same rule.
  ::setenv("TALVENOR_API_BASE_URL", ("http://" + host + "/api").c_str(), 1);
  EXPECT_THROW(post("x", {.headers = {{"Authorization", "Bearer t"}}}), CleartextCredentials);
  // The header name is matched whatever its case.
  EXPECT_THROW(get("x", {.headers = {{"authorization", "Bearer t"}}}), CleartextCredentials);
  // A refusal is a failed request for callers that handle those.
  EXPECT_THROW(get("x", {.headers = {{"Authorization", "Bearer t"}}}), core::http::RequestError);
  // Only the requests that were let go reached the look-up.
  EXPECT_EQ(looked_up_, (std::vector<std::string>{host, "localhost", host, host, host}));
}

}  // namespace
}  // namespace talvenor::settings::qdm_http
