/*
 * Checks the logon-health and enrollment parts of the diagnostics report, from pure text parsers
 * up to a background reachability probe. The parser tests feed fixed strings and compare the
 * resulting JSON; the console tests put shell scripts on a temporary PATH in place of the real
 * tools. The probe tests use loopback sockets, a fake clock and replaceable resolvers. They follow
 * one path: a pull returns the cached record or a placeholder and may start a probe, and a stop
 * must end that probe quickly and block later ones. PATH and the name server setting outlive a
 * single test, so scoped helpers put them back.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/name_resolver.h"
#include "core/transport_guard_fake.h"
#include "diagnostics/diagnostics.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/outlived_wait.h"
#include "tests/fixtures/stalling_name_server.h"

namespace talvenor::diagnostics {
namespace {

using namespace std::chrono_literals;

// Owns a fresh folder under /tmp and deletes it with its contents on destruction. Declare it
// before anything that points into it, such as ScopedPath, since locals are destroyed in reverse
// order.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/diag_health_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing a filesystem error out of the
    // destructor, which would end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& name, const std::string& text, bool executable = false) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // script is therefore complete, and no longer open for writing, before it is made executable
    // and run; Linux refuses to execute a file that is still open for writing.
    std::ofstream(path / name, std::ios::binary) << text;
    if (executable) fs::permissions(path / name, fs::perms::owner_all);
  }
};

// PATH pointed at one folder for the test's life.
class ScopedPath {
 public:
  explicit ScopedPath(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // changes the variable.
    if (old != nullptr) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() {
    // An unset PATH and an empty one are different states, so a variable that did not exist before
    // is removed again and not set to an empty string.
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A listening socket on a free loopback port that never accepts (the
// kernel completes connects into its backlog).
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the initialiser, which makes bind pick a free one. getsockname
    // below then reads back the number chosen, so it has to come after bind.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A free loopback port with nothing listening.
std::uint16_t closed_port() {
  // The return value is copied before the destructor closes the socket, so the caller gets a port
  // number whose listener is already gone and a connect to it is refused.
  Listener l;
  return l.port;
}

// One input mixes the line forms the parser must handle: CRLF, LF and a lone CR all end a line.
// Banner lines, a name with a space in it (Device Name) and an empty value (TenantName) give no
// entry. A time keeps its own colons, so the split is at the first separator only.
TEST(DsregcmdParser, Table) {
  const std::string text =
      "+----------------------------------------------------------------------+\r\n"
      "| Device State                                                         |\r\n"
      "+----------------------------------------------------------------------+\r\n"
      "\r\n"
      "             AzureAdJoined : YES\r\n"
      "          EnterpriseJoined : NO\r\n"
      "              DomainJoined : YES\r\n"
      "                DomainName : CORP\n"
      "               Device Name : pc1.corp.example\r"
      "       AzureAdPrtUpdateTime : 2024-01-02 10:11:12.000 UTC\n"
      "                  TenantName :\n"
      "| Diagnostic Data : x\n"
      "               DomainName : CORP2\n"
      "          AzureAdPrt : NON\n";
  const Json table = _parse_dsregcmd(text);
  // DomainName occurs twice: the later value CORP2 wins, but the key keeps the place of its first
  // occurrence, ahead of AzureAdPrtUpdateTime. Comparing the dump checks the order as well as the
  // values.
  EXPECT_EQ(table.dump(),
            R"({"AzureAdJoined":"YES","EnterpriseJoined":"NO","DomainJoined":"YES","DomainName":"CORP2",)"
            R"("AzureAdPrtUpdateTime":"2024-01-02 10:11:12.000 UTC","AzureAdPrt":"NON"})");
  EXPECT_EQ(_parse_dsregcmd("").dump(), "{}");
}

// hybrid_ready needs both AzureAdJoined and DomainJoined to be exactly "YES"; a missing field or
// another letter case gives false.
TEST(DsregcmdParser, JoinSummary) {
  struct Case {
    const char* table;
    bool hybrid;
  };
  const Case cases[] = {
      {R"({"AzureAdJoined":"YES","DomainJoined":"YES"})", true},
      {R"({"AzureAdJoined":"YES"})", false},
      {R"({"AzureAdJoined":"YES","DomainJoined":"yes"})", false},
      {R"({"AzureAdJoined":"Yes","DomainJoined":"YES"})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(join_summary(Json::parse(c.table))["hybrid_ready"], c.hybrid) << c.table;
  // The summary has its own field order whatever the input order: CloudTgt comes first in the
  // table and after DomainName in the result. Unknown names such as Other are dropped, and fields
  // the table lacks are left out, not written as null.
  EXPECT_EQ(join_summary(Json::parse(R"({"CloudTgt":"YES","Other":"1","DomainName":"CORP","AzureAdJoined":"NO"})")).dump(),
            R"({"AzureAdJoined":"NO","DomainName":"CORP","CloudTgt":"YES","hybrid_ready":false})");
}

// A gap means at least one per-user profile and no all-user profile, so 0 and 2 give true while 1
// and 1 give false. An "All User Profile" line must not also count as a per-user one, although it
// contains that text. Matching is case-sensitive and on the English label, so the French and
// lower-case lines count as nothing.
TEST(WlanSummary, Counts) {
  struct Case {
    std::string output;
    int all, per;
    bool gap;
  };
  const Case cases[] = {
      {"    User Profile     : Home\n    User Profile     : Office\n", 0, 2, true},
      {"    All User Profile     : Corp\n    User Profile     : Home\n", 1, 1, false},
      {"    Profil Tous les utilisateurs : Corp\n", 0, 0, false},
      {"    all user profile : x\n", 0, 0, false},
  };
  for (const Case& c : cases) {
    const Json out = wlan_summary(c.output);
    EXPECT_EQ(out["all_user_profiles"], c.all) << c.output;
    EXPECT_EQ(out["per_user_profiles"], c.per) << c.output;
    EXPECT_EQ(out["has_logon_screen_gap"], c.gap) << c.output;
  }
  std::string long_text;
  // Each step adds one two-byte UTF-8 character, 1800 bytes in all. A limit counted in characters
  // keeps 800 of them, which is 1600 bytes; a limit counted in bytes would give a different size
  // and could cut a character in half.
  for (int i = 0; i < 900; ++i) long_text += "\xC3\xA9";
  EXPECT_EQ(wlan_summary(long_text)["raw"].get<std::string>().size(), 1600u);  // 800 characters
}

// Builds one token segment: base64url without padding, as JWTs use.
std::string seg(const std::string& json) { return core::base64url_encode_nopad(json); }

// Feeds the summary tokens from absent to well formed, with a fixed present time so the remaining
// lifetime is exact. A null and an empty token both count as not present, and a token without
// exactly three parts reports just its length.
TEST(BearerSummary, TokenShapes) {
  const std::int64_t now = 1'700'000'000;
  const std::string claims = seg(R"({"iss":"console.invalid","aud":"agent","sub":"m1","org":"o1","exp":1700000600})");
  struct Case {
    std::optional<std::string> token;
    const char* expected;
  };
  const std::string good = "h." + claims + ".sig";
  // The checks after the loop refer to these rows by position, out[4] being the well-formed token,
  // so a new row belongs at the end or the indexes must move with it.
  const Case cases[] = {
      {std::nullopt, R"({"present":false})"},
      {"", R"({"present":false})"},
      {"a.b", R"({"present":true,"length":3})"},
      {"a.b.c.d", R"({"present":true,"length":7})"},
      {good, nullptr},
      {"h." + seg(R"({"iss":"x"})") + ".s", nullptr},
      {"h." + seg(R"({"exp":1699999000.9})") + ".s", nullptr},
      {"h." + seg(R"({"exp":"1700000010"})") + ".s", nullptr},
      {"h." + seg(R"({"iss":"x","exp":"soon"})") + ".s", nullptr},
      {"h.a.s", nullptr},
      {"h." + seg("[1,2]") + ".s", nullptr},
  };
  std::vector<Json> out;
  for (const Case& c : cases) {
    const Json s = bearer_summary(c.token, now);
    if (c.expected != nullptr) {
      EXPECT_EQ(s.dump(), c.expected);
    }
    out.push_back(s);
  }
  // 1700000600 less the fixed time 1700000000 leaves 600 seconds.
  EXPECT_EQ(out[4].dump(), R"({"present":true,"length":)" + std::to_string(good.size()) +
                               R"(,"issuer":"console.invalid","audience":"agent","subject":"m1","org":"o1",)"
                               R"("exp":1700000600,"expires_in_sec":600})");
  // Without an exp claim the field is still there as null, while the derived expires_in_sec is
  // left out.
  EXPECT_TRUE(out[5]["exp"].is_null());
  EXPECT_FALSE(out[5].contains("expires_in_sec"));
  // The fraction is dropped before the subtraction: 1699999000.9 becomes 1699999000, which is 1000
  // seconds in the past. Expired tokens give a negative number and are not clamped to zero.
  EXPECT_EQ(out[6]["expires_in_sec"], -1000);
  // An exp written as a decimal string is accepted as a number, here 10 seconds ahead.
  EXPECT_EQ(out[7]["expires_in_sec"], 10);
  // A bad exp does not discard what was read before it: the issuer stays beside the decode_error.
  EXPECT_EQ(out[8]["issuer"], "x");
  EXPECT_TRUE(out[8]["decode_error"].is_string());
  // A single base64 character cannot encode a whole byte, so the payload "a" fails to decode and
  // no claims appear.
  EXPECT_TRUE(out[9]["decode_error"].is_string());
  EXPECT_FALSE(out[9].contains("issuer"));
  // The payload is valid JSON but an array, and claims can only come from an object.
  EXPECT_TRUE(out[10]["decode_error"].is_string());
  // No part of the signature may reach the report. The well-formed token ends in "sig", so that
  // text would show up in its summary if the raw token leaked.
  for (const Json& s : out) EXPECT_EQ(s.dump().find("sig"), std::string::npos);
}

// The section has three independent parts: adcs from a hook, state from enrollment.json and bearer
// from the registry. A failure in one is reported inside that part and leaves the others filled
// in. The section is collected again after each change, so no result may be carried over from an
// earlier call.
TEST(EnrollmentSection, FileAndRegistryParts) {
  TempDir dir;
  platform::TempRegistry registry;
  DiagnosticsInputs in;
  in.env.program_data_dir = dir.path;
  in.env.registry = registry.shared();
  Json out = _collect_enrollment(in);
  // No inspection hook is set yet, so this part alone reports an error; the missing file and the
  // missing token are ordinary states and give present false.
  EXPECT_TRUE(out["adcs"]["error"].get<std::string>().starts_with("cert_store import/scan: "));
  EXPECT_EQ(out["state"], Json({{"present", false}}));
  EXPECT_EQ(out["bearer"], Json({{"present", false}}));

  dir.write("enrollment.json", "{not json");
  EXPECT_TRUE(_collect_enrollment(in)["state"]["error"].get<std::string>().starts_with("parse: "));
  dir.write("enrollment.json", R"({"machine_id":"m1","enrolled":true})");
  EXPECT_EQ(_collect_enrollment(in)["state"].dump(), R"({"machine_id":"m1","enrolled":true})");

  in.neighbours.inspect_adcs_certs = [] { return Json{{"candidates", Json::array()}}; };
  EXPECT_EQ(_collect_enrollment(in)["adcs"], Json({{"candidates", Json::array()}}));

  auto& hive = *registry.shared();
  hive.create_key(platform::HKLM, "Software\\Talvenor\\Durer");
  struct Case {
    platform::RegistryValue value;
    const char* expected;  // null: present true with decode_error
  };
  // An empty string and a zero number both read as no token. Binary and multi-string data count as
  // present but undecodable, which tells a reader that something of the wrong type is stored
  // there.
  const Case cases[] = {
      {platform::RegistryValue::sz(""), R"({"present":false})"},
      {platform::RegistryValue::dword(0), R"({"present":false})"},
      {platform::RegistryValue::sz("a.b"), R"({"present":true,"length":3})"},
      {platform::RegistryValue::binary("abc"), nullptr},
      {platform::RegistryValue::multi_sz({"a", "b"}), nullptr},
  };
  for (const Case& c : cases) {
    hive.set_value(platform::HKLM, "SOFTWARE\\Talvenor\\Durer", "ApiAuthToken", c.value);
    const Json bearer = _collect_enrollment(in)["bearer"];
    if (c.expected != nullptr) {
      EXPECT_EQ(bearer.dump(), c.expected);
    } else {
      EXPECT_EQ(bearer["present"], true);
      EXPECT_TRUE(bearer["decode_error"].is_string());
    }
  }
  hive.set_value(platform::HKLM, "SOFTWARE\\Talvenor\\Durer", "ApiAuthToken", platform::RegistryValue::dword(7));
  const Json number = _collect_enrollment(in)["bearer"];
  // A non-zero number gives an error and nothing else, not even the present field, unlike the
  // binary and multi-string rows above.
  EXPECT_EQ(number.size(), 1u);
  EXPECT_TRUE(number["error"].is_string());
}

TEST(ConsoleRuns, ScriptsOnPath) {
  TempDir dir;
  // Exits with 3 and writes to stderr on purpose: the output must still be parsed after a failing
  // exit code, and stderr must not mix into stdout.
  dir.write("dsregcmd",
            "#!/bin/sh\nprintf '             AzureAdJoined : YES\\r\\n              DomainJoined : YES\\r\\n'\n"
            "echo noise >&2\nexit 3\n",
            true);
  // One script stands in for both netsh calls and tells them apart by its first argument. The
  // other branch pads its text with blank lines and spaces so that the trimming can be checked.
  dir.write("netsh",
            "#!/bin/sh\nif [ \"$1\" = wlan ]; then printf '    User Profile     : Home\\n'; "
            "else printf '\\n  Direct access (no proxy server).  \\n\\n'; fi\n",
            true);
  const ScopedPath path(dir.path);
  const Json run = _run_console({"dsregcmd", "/status"});
  EXPECT_EQ(run["returncode"], 3);
  EXPECT_EQ(run["stdout"], "             AzureAdJoined : YES\r\n              DomainJoined : YES\r\n");
  EXPECT_EQ(_run_console({"missing-tool"}).dump(), R"({"error":"missing-tool not found"})");

  DiagnosticsInputs in;
  // The probe points at loopback and a closed port, so collecting the section starts a probe that
  // needs no outside network. The inputs hold just a pointer to it, so it must stay alive for as
  // long as they are used.
  EntraProbe probe{EntraProbeConfig{.hosts = {"127.0.0.1"}, .port = closed_port(), .discovery_url = "http://127.0.0.1:1/k",
                                    .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
  in.entra_probe = &probe;
  Json out = _collect_logon_health(in);
  EXPECT_EQ(out["join"].dump(), R"({"AzureAdJoined":"YES","DomainJoined":"YES","hybrid_ready":true})");
  EXPECT_EQ(out["winhttp_proxy"].dump(), R"({"raw":"Direct access (no proxy server)."})");
  EXPECT_EQ(out["wlan"]["per_user_profiles"], 1);
  EXPECT_EQ(out["wlan"]["has_logon_screen_gap"], true);
  // The first pull has no finished record to show, so the section carries the placeholder and does
  // not wait for the probe.
  EXPECT_EQ(out["entra_reachability"]["status"], "probing");
  EXPECT_FALSE(out.contains("fido_correlation"));

  HubView hub;
  // An exception from the hook must end up as an error entry in the correlation field and not
  // abort the whole section.
  hub.recent_fido_summary = []() -> std::optional<Json> { throw std::runtime_error("monitor gone"); };
  in.hub = hub;
  EXPECT_EQ(_collect_logon_health(in)["fido_correlation"], Json({{"error", "monitor gone"}}));
  // Set through in.hub because the assignment above copied the view; a change to the local hub
  // would no longer be seen.
  in.hub->recent_fido_summary = [] { return std::optional<Json>(Json{{"ceremonies", 2}}); };
  EXPECT_EQ(_collect_logon_health(in)["fido_correlation"], Json({{"ceremonies", 2}}));

  // PATH holds only the temporary folder here, so sleep has to be called by its full path. It runs
  // for 5 seconds against a 0.3 second timeout, and the 3 second limit below shows that the child
  // is not waited for to its natural end.
  dir.write("dsregcmd", "#!/bin/sh\n/bin/sleep 5\n", true);
  in.env.console_timeout_s = 0.3;
  const auto t0 = std::chrono::steady_clock::now();
  out = _collect_logon_health(in);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_NE(out["join"]["error"].get<std::string>().find("timed out"), std::string::npos);
  // The timeout is confined to the join part; the netsh parts are still collected in the same
  // call.
  EXPECT_TRUE(out["wlan"].contains("all_user_profiles"));
  probe.stop();
}

// With an empty folder as PATH each tool is missing, and each part names the program it could not
// find.
TEST(ConsoleRuns, NothingInstalled) {
  TempDir dir;
  const ScopedPath path(dir.path);
  DiagnosticsInputs in;
  EntraProbe probe{EntraProbeConfig{.hosts = {"127.0.0.1"}, .port = closed_port(), .discovery_url = "http://127.0.0.1:1/k",
                                    .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
  in.entra_probe = &probe;
  const Json out = _collect_logon_health(in);
  EXPECT_EQ(out["join"].dump(), R"({"error":"dsregcmd not found"})");
  EXPECT_EQ(out["winhttp_proxy"].dump(), R"({"error":"netsh not found"})");
  EXPECT_EQ(out["wlan"].dump(), R"({"error":"netsh not found"})");
}

// Gives one host name the resolver's usual failure by throwing DnsError, which the probe records
// with a "dns: " prefix. Other names resolve to loopback.
std::vector<std::string> loopback_resolver(const std::string& host) {
  if (host == "unresolvable.invalid") throw DnsError(gai_strerror(EAI_NONAME));
  return {"127.0.0.1"};
}

// Runs the probe directly, without the cache, against a real listener and an HTTP server.
// all_reachable needs both halves: each host must accept a connection and the discovery request
// must succeed. The steps below break one half at a time.
TEST(EntraProbeTest, ProbeRecordOverLoopbackPeers) {
  Listener up;
  testing::BeastHttpServer server;
  int status = 200;
  server.set_handler([&status](const testing::HttpExchange& x) {
    // Any other path answers 500, so a probe that asked for the wrong target would fail the checks
    // that expect 200.
    return testing::HttpReply{x.target == "/common/discovery/keys" ? status : 500, {}, "{}"};
  });
  EntraProbeConfig config{.hosts = {"up.invalid", "unresolvable.invalid"}, .port = up.port,
                          .discovery_url = server.base_url() + "/common/discovery/keys",
                          .resolve = loopback_resolver,
                          .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""};
  EntraProbe probe(config);
  Json r = probe._probe_entra_reachability();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"probed_at", "hosts", "https_discovery", "all_reachable"}));
  // The field is called tcp_443 whatever port the configuration gives; here it is the listener's
  // free port.
  EXPECT_EQ(r["hosts"]["up.invalid"]["tcp_443"], true);
  EXPECT_EQ(r["hosts"]["up.invalid"]["resolved_ip"], "127.0.0.1");
  EXPECT_TRUE(r["hosts"]["up.invalid"]["elapsed_ms"].is_number());
  EXPECT_EQ(r["hosts"]["unresolvable.invalid"]["tcp_443"], false);
  EXPECT_TRUE(r["hosts"]["unresolvable.invalid"]["error"].get<std::string>().starts_with("dns: "));
  EXPECT_EQ(r["https_discovery"]["ok"], true);
  EXPECT_EQ(r["https_discovery"]["status_code"], 200);
  EXPECT_EQ(r["all_reachable"], false);

  config.hosts = {"up.invalid"};
  // The host connects now, so the 404 alone makes all_reachable false. The handler reads status by
  // reference and answers with the new value on the next request.
  status = 404;
  r = EntraProbe(config)._probe_entra_reachability();
  EXPECT_EQ(r["https_discovery"]["ok"], false);
  EXPECT_EQ(r["https_discovery"]["status_code"], 404);
  EXPECT_EQ(r["all_reachable"], false);
  status = 200;
  EXPECT_EQ(EntraProbe(config)._probe_entra_reachability()["all_reachable"], true);

  config.port = closed_port();
  r = EntraProbe(config)._probe_entra_reachability();
  EXPECT_EQ(r["hosts"]["up.invalid"]["tcp_443"], false);
  EXPECT_TRUE(r["hosts"]["up.invalid"]["error"].is_string());
}

// Polls for about 5 seconds, 500 tries 10 ms apart, with one last check after the final sleep. A
// false result means the condition was not met within that time.
bool wait_until(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(EntraProbeTest, CacheStatesAndTtlBoundary) {
  core::FakeClock clock;
  clock.set_time(10'000.0);
  EntraProbe probe{EntraProbeConfig{.hosts = {"127.0.0.1"}, .port = closed_port(), .discovery_url = "http://127.0.0.1:1/k",
                                    .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = "",
                                    .clock = &clock}};
  const Json placeholder =
      Json::parse(R"({"status":"probing","note":"result available on the next diagnostics pull"})");
  EXPECT_EQ(probe._entra_reachability_cached(), placeholder);
  // The probe runs on its own, in real time. Moving the fake clock or pulling again before it ends
  // would not test a finished record.
  ASSERT_TRUE(wait_until([&] { return !probe.running(); }));
  EXPECT_EQ(probe.started(), 1);

  // The limit is inclusive: at an age of exactly 900 seconds the record is served and no new probe
  // starts, while 900.5 seconds is past it.
  clock.advance(900s);  // exactly the time to live: still fresh
  Json view = probe._entra_reachability_cached();
  EXPECT_EQ(view["age_sec"], 900.0);
  EXPECT_EQ(view["ttl_sec"], 900.0);
  EXPECT_EQ(view["all_reachable"], false);
  EXPECT_EQ(probe.started(), 1);

  clock.advance(500ms);  // stale: the old record is served while a new probe runs
  view = probe._entra_reachability_cached();
  EXPECT_EQ(view["age_sec"], 900.5);
  ASSERT_TRUE(wait_until([&] { return !probe.running(); }));
  EXPECT_EQ(probe.started(), 2);
  // The age counts from the new probe's start on the monotonic clock, which has not moved since.
  EXPECT_EQ(probe._entra_reachability_cached()["age_sec"], 0.0);
}

// The time to live and the age run on the monotonic clock: a wall clock set
// back neither keeps the record past its time nor gives it a negative age,
// and one set ahead does not end it early.
TEST(EntraProbeTest, AWallClockStepNeitherKeepsNorEndsTheRecord) {
  // Eight hours is 28800 seconds, far beyond the 900 second lifetime, so an age taken from the
  // wall clock would come out negative for one step and long expired for the other.
  for (const double step : {-8.0 * 3600, 8.0 * 3600}) {
    SCOPED_TRACE(step);
    core::FakeClock clock;
    clock.set_time(1'000'000.0);
    EntraProbe probe{EntraProbeConfig{.hosts = {"127.0.0.1"}, .port = closed_port(),
                                      .discovery_url = "http://127.0.0.1:1/k",
                                      .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = "",
                                      .clock = &clock}};
    probe._entra_reachability_cached();
    ASSERT_TRUE(wait_until([&] { return !probe.running(); }));
    clock.advance(100s);
    clock.set_time(clock.time() + step);
    Json view = probe._entra_reachability_cached();
    EXPECT_EQ(view["age_sec"], 100.0);
    EXPECT_EQ(probe.started(), 1);
    // 100 and 801 seconds make 901, one past the lifetime, so this pull still shows the old record
    // and starts the second probe.
    clock.advance(801s);
    view = probe._entra_reachability_cached();
    EXPECT_EQ(view["age_sec"], 901.0);
    ASSERT_TRUE(wait_until([&] { return !probe.running(); }));
    EXPECT_EQ(probe.started(), 2);
  }
}

TEST(EntraProbeTest, SimultaneousPullsStartOneProbeAndStopIsPrompt) {
  Listener stalled;  // accepts connects, never answers the discovery request
  EntraProbe probe{EntraProbeConfig{.hosts = {"127.0.0.1"}, .port = stalled.port,
                                    .discovery_url = "http://127.0.0.1:" + std::to_string(stalled.port) + "/k",
                                    .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
  std::atomic<int> placeholders{0};
  std::vector<std::thread> pulls;
  for (int i = 0; i < 4; ++i) {
    // A finished record has no status field, so its presence identifies the placeholder. The
    // counter is atomic because four threads add to it.
    pulls.emplace_back([&] {
      if (probe._entra_reachability_cached().contains("status")) ++placeholders;
    });
  }
  for (auto& t : pulls) t.join();
  EXPECT_EQ(placeholders.load(), 4);
  EXPECT_EQ(probe.started(), 1);
  // While the probe waits on the stalled host a pull answers at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(probe._entra_reachability_cached().contains("status"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(probe.running());
  const auto s0 = std::chrono::steady_clock::now();
  // The probe is waiting for an HTTP answer that never comes, so a quick return shows that the
  // stop interrupts the wait and does not sit out a timeout.
  probe.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - s0, 2500ms);
  EXPECT_FALSE(probe.running());
  probe._entra_reachability_cached();  // no probe after the stop
  EXPECT_EQ(probe.started(), 1);
}

// Races pulls that keep wanting a new probe against a stop, over 20 rounds to vary the timing. A
// pull may win or lose the race, so the number of probes is not fixed; it just must not grow once
// both are done.
TEST(EntraProbeTest, PullsRacingAStop) {
  for (int round = 0; round < 20; ++round) {
    // Declared before the probe, which keeps a pointer to it, so the clock is destroyed after the
    // probe.
    core::FakeClock clock;
    clock.set_time(1000.0);
    EntraProbe probe{EntraProbeConfig{.hosts = {"127.0.0.1"}, .port = closed_port(),
                                      .discovery_url = "http://127.0.0.1:1/k",
                                      .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = "",
                                      .clock = &clock}};
    std::atomic<bool> go{false};
    std::thread puller([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        // 1000 seconds is more than the 900 second lifetime, so a record from an earlier pull
        // cannot satisfy the next one.
        clock.advance(std::chrono::seconds(1000));  // always stale
        probe._entra_reachability_cached();
      }
    });
    go = true;
    probe.stop();
    puller.join();
    // Read after the join, when no pull is in flight, so the count has settled before the last
    // pull is tried.
    const int started = probe.started();
    probe._entra_reachability_cached();
    EXPECT_EQ(probe.started(), started);  // nothing starts after the stop
  }
}

// A resolver that counts its calls and, while held, blocks each one until
// released, whatever the stop says (as getaddrinfo against a dead server
// does). What it uses is shared, so a look-up a stop left behind can end
// after the probe is gone.
struct HeldResolver {
  // mu guards the flag and both counters. One condition variable serves the held look-ups,
  // wait_calls and release, so changes are announced with notify_all and each waiter checks its
  // own condition again.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = true;
    int calls = 0, returned = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  decltype(EntraProbeConfig::resolve) resolver() const {
    // The lambda captures its own shared pointer to the state and not the HeldResolver, so a
    // look-up still running keeps the state alive after both the resolver object and the probe are
    // destroyed.
    return [state = state](const std::string&) {
      std::unique_lock lock(state->mu);
      ++state->calls;
      state->cv.notify_all();
      // Waiting releases the mutex, so several look-ups can be held at once and calls() can be
      // read meanwhile.
      state->cv.wait(lock, [&] { return !state->held; });
      ++state->returned;
      state->cv.notify_all();
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  // Returns false if fewer than n look-ups have begun within 10 seconds, so a probe that never
  // resolves fails the test and does not hang it.
  bool wait_calls(int n) const {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, 10s, [&] { return state->calls >= n; });
  }
  int calls() const {
    std::lock_guard lock(state->mu);
    return state->calls;
  }
  // Lets every look-up go and waits until those under way have returned.
  void release() const {
    std::unique_lock lock(state->mu);
    // held is never set back to true, so look-ups that begin later return at once as well. A
    // repeated release is harmless and just waits for any that are still on their way out.
    state->held = false;
    state->cv.notify_all();
    state->cv.wait_for(lock, 10s, [&] { return state->returned == state->calls; });
  }
};

// Waits (real time, bounded) until every look-up a stop left behind has ended and been joined.
bool left_behind_joined() { return talvenor::testing::outlived_end_within(10s); }

TEST(EntraProbeTest, AProbeStoppedBeforeItBeganLooksUpNoHost) {
  HeldResolver dns;
  // No call has been made yet, so this returns immediately with the counters equal at zero. A
  // look-up made by mistake would then be counted and not hang the test.
  dns.release();  // would answer at once
  EntraProbe probe{EntraProbeConfig{.hosts = {"a.invalid", "b.invalid", "c.invalid", "d.invalid"},
                                    .port = closed_port(), .discovery_url = "http://127.0.0.1:1/k",
                                    .resolve = dns.resolver(),
                                    .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
  std::stop_source stop;
  stop.request_stop();
  const Json r = probe._probe_entra_reachability(stop.get_token());
  EXPECT_EQ(dns.calls(), 0);
  EXPECT_TRUE(r["hosts"].empty());
  // An empty host list must not count as all reachable, although no host in it has failed.
  EXPECT_EQ(r["all_reachable"], false);
  EXPECT_EQ(r["https_discovery"]["ok"], false);
}

// The system's look-up beside a name server that answers "truncated" and holds
// the TCP retry: it ends by the connect's bound, or at once by the stop, and
// leaves no thread behind.
TEST(EntraProbeTest, ASystemLookUpBesideAStallingNameServerEndsByTheConnectBoundOrTheStop) {
  testing::StallingNameServer names;
  ASSERT_TRUE(names.ready());
  core::names::set_name_servers(names.servers());
  // Undoes the process-wide setting on each way out of the test. It is declared after the name
  // server, so it runs while that server still exists.
  struct Restore {
    ~Restore() { core::names::set_name_servers(""); }
  } restore;
  const struct {
    const char* what;
    double connect_timeout_s;
    std::chrono::milliseconds stop_after;  // zero: no stop
  } cases[] = {
      {"the connect's bound", 0.5, 0ms},
      {"the stop", 60.0, 300ms},
  };
  // Taken after the name server is running, so its own threads are part of the baseline and do not
  // look like leftovers.
  const std::size_t threads_before = testing::process_thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t held_before = names.tcp_held();
    EntraProbeConfig config{.hosts = {std::string("stalled-") + (c.stop_after.count() ? "stop" : "bound") + ".test"},
                            .port = closed_port(), .discovery_url = "http://127.0.0.1:1/k",
                            .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""};
    config.connect_timeout_s = c.connect_timeout_s;
    const EntraProbe probe(config);
    std::stop_source stop;
    // Declared after the stop source, so it is destroyed first and joins its thread while the
    // source still exists. That also ends the helper thread before the count at the end of the
    // test.
    std::jthread stopper;
    if (c.stop_after.count() > 0)
      stopper = std::jthread([&stop, after = c.stop_after] {
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    const auto t0 = std::chrono::steady_clock::now();
    const Json r = probe._probe_entra_reachability(stop.get_token());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 5s);
    // Without this check a look-up that failed early for another reason would also be fast and
    // pass the time limit.
    EXPECT_GE(names.tcp_held(), held_before + 1) << "the look-up never reached the held TCP retry";
    if (c.stop_after.count() == 0) {
      EXPECT_TRUE(r["hosts"][config.hosts[0]]["error"].get<std::string>().starts_with("dns: ")) << r.dump();
    }
  }
  EXPECT_EQ(testing::process_thread_count(), threads_before) << "a look-up was left running";
}

TEST(EntraProbeTest, StopReturnsWhileALookUpHangs) {
  HeldResolver dns;
  auto probe = std::make_unique<EntraProbe>(
      EntraProbeConfig{.hosts = {"a.invalid", "b.invalid", "c.invalid", "d.invalid"}, .port = closed_port(),
                       .discovery_url = "http://127.0.0.1:1/k", .resolve = dns.resolver(),
                       .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""});
  EXPECT_TRUE(probe->_entra_reachability_cached().contains("status"));
  // Makes sure the probe is inside the resolver before the stop is sent; otherwise the stop could
  // arrive first and no look-up would hang.
  ASSERT_TRUE(dns.wait_calls(1));
  // The stop runs on another thread so that the test can time it and still release the resolver if
  // it blocks. The release has to come before get(), or a stop that waits for the look-up would
  // hang the test and not fail it.
  auto stopped = std::async(std::launch::async, [&] { probe->stop(); });
  const bool in_time = stopped.wait_for(1s) == std::future_status::ready;
  dns.release();  // a stop that waited for the look-up ends now (and fails below)
  stopped.get();
  EXPECT_TRUE(in_time) << "stop() waited for the look-up";
  EXPECT_FALSE(probe->running());
  // Four hosts are configured and the stop came during the first, so the remaining three must not
  // be looked up.
  EXPECT_EQ(dns.calls(), 1);  // no host after the stop
  // Destroys the probe after its stop and before the joined check, so a look-up that outlived the
  // stop would have to finish on its own captured state.
  probe.reset();  // the look-up left behind owns what it uses
  dns.release();
  EXPECT_TRUE(left_behind_joined());
}

// A stop from another thread while the probe runs wakes it through its stop descriptor; the
// probe then ends and closes that descriptor. The close must wait for the stop's write (the
// race checker fails this when the descriptor is closed first and the write comes after).
TEST(EntraProbeTest, AStopFromAnotherThreadAsTheProbeEnds) {
  for (int round = 0; round < 20; ++round) {
    std::stop_source stop;
    std::atomic<bool> resolving{false};
    EntraProbe probe{EntraProbeConfig{
        .hosts = {"a.invalid", "b.invalid"}, .port = closed_port(), .discovery_url = "http://127.0.0.1:1/k",
        // A look-up the stop leaves behind may end after this round: after its first step it
        // uses only its own copy of the token.
        .resolve = [token = stop.get_token(), &resolving](const std::string&) {
          resolving.store(true);
          // Ends by itself after about 10 seconds (10000 waits of 1 ms) if the stop is never seen,
          // so a broken stop shows up as a failed time limit and not as a hang.
          for (int i = 0; i < 10000 && !token.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
          return std::vector<std::string>{"127.0.0.1"};
        },
        .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = ""}};
    std::thread stopper([&] {
      // Waits until the first look-up has begun, so the stop lands in the middle of the probe.
      // After about a second of waiting it requests the stop anyway, and the check of resolving
      // below then reports the miss.
      for (int i = 0; i < 10000 && !resolving.load(); ++i) std::this_thread::sleep_for(100us);
      stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    const Json r = probe._probe_entra_reachability(stop.get_token());
    // Joined before any ASSERT can leave the function, because destroying a std::thread that is
    // still joinable terminates the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_TRUE(resolving.load());
    EXPECT_EQ(r["all_reachable"], false);
    EXPECT_FALSE(r["hosts"].contains("b.invalid")) << "a host probed after the stop";
  }
  // Checked once after the rounds, so look-ups left behind by any of them must have ended before
  // the next test runs.
  EXPECT_TRUE(left_behind_joined());
}

}  // namespace
}  // namespace talvenor::diagnostics
