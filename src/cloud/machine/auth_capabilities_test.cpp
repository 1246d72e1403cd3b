#include "cloud/machine/auth_capabilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <atomic>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::cloud::auth_capabilities {
namespace {

using Argv = std::vector<std::string>;

struct Harness {
  core::FakeClock clock;
  std::map<std::string, std::string> env;
  std::map<std::string, std::optional<std::string>> outputs;  // by argv[0]
  std::vector<Argv> runs;
  std::vector<int> timeouts;
  std::function<JoinInformation()> join = []() -> JoinInformation { throw std::runtime_error("netapi32 is not available"); };
  std::optional<std::filesystem::path> arc_agent;

  Deps deps() {
    Deps d;
    d.join_information = [this] { return join(); };
    d.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    d.run_command = [this](const Argv& argv, int timeout) -> std::optional<std::string> {
      runs.push_back(argv);
      timeouts.push_back(timeout);
      auto it = outputs.find(argv[0]);
      return it == outputs.end() ? std::nullopt : it->second;
    };
    d.path_exists = [](const std::filesystem::path& p) { return p.string().starts_with("/pf/"); };
    d.find_arc_agent = [this] { return arc_agent; };
    d.clock = &clock;
    return d;
  }
};

TEST(AuthCapabilities, DefaultsAndJsonForm) {
  const nlohmann::ordered_json j = _safe_defaults().to_json();
  EXPECT_EQ(j.dump(),
            R"({"is_domain_joined":false,"domain_name":null,"is_entra_joined":false,"is_hybrid_joined":false,)"
            R"("entra_tenant_id":null,"entra_device_id":null,"is_arc_enabled":false,"arc_resource_id":null,)"
            R"("has_machine_cert":false,"machine_cert_issuer":null,"machine_cert_expiry":null,)"
            R"("machine_cert_thumbprint":null,"can_obtain_kerberos_ticket":false,)"
            R"("available_auth_methods":["machine-id-only"]})");
}

TEST(AuthCapabilities, CertQueryScriptIsExact) {
  EXPECT_EQ(CERT_QUERY_SCRIPT.size(), 401u);
  EXPECT_TRUE(CERT_QUERY_SCRIPT.starts_with("Get-ChildItem Cert:\\LocalMachine\\My | Where-Object {   $_.HasPrivateKey -and   $_."));
  EXPECT_TRUE(CERT_QUERY_SCRIPT.ends_with("ForEach-Object {   $_.Thumbprint + '|' + $_.Issuer + '|' + $_.NotAfter.ToString('o')}"));
}

TEST(AuthCapabilities, CacheLastsAnHourFromTheStartAndSurvivesAClockSetBack) {
  Harness h;
  Discoverer d(h.deps());
  const AuthCapabilities first = d.discover();
  const std::size_t runs = h.runs.size();
  EXPECT_EQ(runs, 2u);  // dsregcmd and powershell; no Arc agent, not joined
  const auto start = h.clock.now();
  h.clock.set_now(start + std::chrono::milliseconds(3599999));
  EXPECT_EQ(d.discover(), first);
  EXPECT_EQ(h.runs.size(), runs);
  h.clock.set_now(start - std::chrono::hours(2));  // set back: still fresh
  d.discover();
  EXPECT_EQ(h.runs.size(), runs);
  h.clock.set_now(start + std::chrono::seconds(3600));
  d.discover();
  EXPECT_GT(h.runs.size(), runs);
  const std::size_t again = h.runs.size();
  d.discover(true);
  EXPECT_GT(h.runs.size(), again);
}

TEST(AuthCapabilities, EveryCapabilityAndItsMessages) {
  Harness h;
  h.join = [] { return JoinInformation{0, "CORP", 3}; };
  h.env["ProgramFiles"] = "/pf";
  h.outputs["dsregcmd"] = "  AzureAdJoined : yes\n  DomainJoined : NO\n  TenantId : ab-12\n  tenantid : zz\n  DeviceId : dev_1\n";
  h.outputs["/pf/AzureConnectedMachineAgent/azcmagent.exe"] = "Agent Status  : Connected\nResource Id : /sub/x y  \nOther: 1\n";
  h.outputs["powershell"] = "  THUMB | CN=Issuer | 2027-01-01T00:00:00.0000000+00:00|x \n";
  h.outputs["klist"] = "Server: KRBTGT/CORP\n";
  core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
  const AuthCapabilities c = Discoverer(h.deps()).discover();
  EXPECT_EQ(c.domain_name, "CORP");
  EXPECT_TRUE(c.is_entra_joined);
  EXPECT_TRUE(c.is_hybrid_joined);
  EXPECT_EQ(c.entra_tenant_id, "ab-12");
  EXPECT_EQ(c.entra_device_id, "dev_1");
  EXPECT_EQ(c.arc_resource_id, "/sub/x y");
  EXPECT_EQ(c.machine_cert_thumbprint, "THUMB");
  EXPECT_EQ(c.machine_cert_issuer, "CN=Issuer");
  EXPECT_EQ(c.machine_cert_expiry, "2027-01-01T00:00:00.0000000+00:00|x");
  EXPECT_EQ(c.available_auth_methods,
            (std::vector<std::string>{"arc-managed-identity", "entra-device-token", "adcs-machine-cert", "kerberos"}));
  EXPECT_EQ(h.timeouts, (std::vector<int>{10, 10, 15, 10}));
  EXPECT_EQ(h.runs[2], (Argv{"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(CERT_QUERY_SCRIPT)}));
  EXPECT_TRUE(cap.contains("Machine is domain-joined: CORP"));
  EXPECT_TRUE(cap.contains("Entra ID: joined=True, hybrid=True, tenant=ab-12, device=dev_1"));
  EXPECT_TRUE(cap.contains("Azure Arc: connected, resource=/sub/x y"));
  EXPECT_TRUE(cap.contains("Kerberos: machine TGT available"));
  EXPECT_TRUE(cap.contains(
      "Auth capabilities discovered: ['arc-managed-identity', 'entra-device-token', 'adcs-machine-cert', 'kerberos']"));
}

TEST(AuthCapabilities, LinuxServiceGetsMachineIdOnly) {
  Harness h;  // no join query, no environment, no programs
  core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
  const AuthCapabilities c = Discoverer(h.deps()).discover();
  EXPECT_EQ(c, _safe_defaults());
  EXPECT_TRUE(cap.contains("netapi32 is not available"));
  EXPECT_TRUE(cap.contains("dsregcmd not available or failed"));
  EXPECT_TRUE(cap.contains("Azure Arc agent not installed"));
  EXPECT_TRUE(cap.contains("No AD CS machine certificate found"));
  for (const Argv& a : h.runs) EXPECT_NE(a[0], "klist");
}

TEST(AuthCapabilities, JoinQueryAnswers) {
  struct Case {
    JoinInformation info;
    bool joined;
    const char* message;
  };
  const Case cases[] = {
      {{0, "W", 2}, false, "Machine join status: 2 (not domain-joined)"},
      {{0, "", 0}, false, "Machine join status: 0 (not domain-joined)"},
      {{5, "", 3}, false, "NetGetJoinInformation returned 5"},
      {{0, "D", 3}, true, "Machine is domain-joined: D"},
  };
  for (const Case& k : cases) {
    Harness h;
    h.env["USERDNSDOMAIN"] = "ENVDOM";  // never consulted when the query answers
    h.join = [&] { return k.info; };
    core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
    AuthCapabilities c;
    Discoverer(h.deps()).check_domain_join(c);
    EXPECT_EQ(c.is_domain_joined, k.joined) << k.message;
    EXPECT_TRUE(cap.contains(k.message)) << k.message;
  }
}

TEST(AuthCapabilities, EnvironmentFallback) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> domain;
  };
  const Case cases[] = {
      {{{"USERDNSDOMAIN", ""}, {"USERDOMAIN", "pc1"}, {"COMPUTERNAME", "PC1"}}, std::nullopt},
      {{{"USERDNSDOMAIN", "corp.Example"}, {"USERDOMAIN", "PC1"}, {"COMPUTERNAME", "PC1"}}, "corp.Example"},
      {{{"USERDOMAIN", "CORP"}}, "CORP"},
      {{}, std::nullopt},
  };
  for (const Case& k : cases) {
    Harness h;
    h.env = k.env;
    AuthCapabilities c;
    Discoverer(h.deps()).check_domain_join(c);
    EXPECT_EQ(c.domain_name, k.domain);
    EXPECT_EQ(c.is_domain_joined, k.domain.has_value());
  }
}

TEST(AuthCapabilities, DsregcmdHybridRule) {
  struct Case {
    const char* out;
    bool domain_joined;
    bool entra;
    bool hybrid;
  };
  const Case cases[] = {
      {"AzureAdJoined : YES\n", false, true, false},
      {"AzureAdJoined : YES\nDomainJoined : YES\n", false, true, true},
      {"AzureAdJoined : YES\n", true, true, true},
      {"AzureAdJoined :\n  NO\nDomainJoined : YES\n", true, false, false},
      {"azureadjoined\v:\x1fyes\n", false, true, false},
      {"AzureAdJoined : YESS\n", false, false, false},
  };
  for (const Case& k : cases) {
    AuthCapabilities c;
    c.is_domain_joined = k.domain_joined;
    _parse_dsregcmd(c, k.out);
    EXPECT_EQ(c.is_entra_joined, k.entra) << k.out;
    EXPECT_EQ(c.is_hybrid_joined, k.hybrid) << k.out;
  }
  AuthCapabilities hybrid;
  hybrid.is_entra_joined = hybrid.is_hybrid_joined = true;
  _summarize(hybrid);
  EXPECT_EQ(hybrid.available_auth_methods, std::vector<std::string>{"entra-device-token"});
}

TEST(AuthCapabilities, ArcDisconnectedKeepsResourceId) {
  Harness h;
  h.arc_agent = "/opt/azcmagent";
  h.outputs["/opt/azcmagent"] = "Agent Status : Disconnected\nResource Id : /r/1\n";
  core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
  AuthCapabilities c;
  Discoverer(h.deps()).check_azure_arc(c);
  EXPECT_FALSE(c.is_arc_enabled);
  EXPECT_EQ(c.arc_resource_id, "/r/1");
  EXPECT_FALSE(cap.contains("Azure Arc: connected"));
  _summarize(c);
  EXPECT_EQ(c.available_auth_methods, std::vector<std::string>{"machine-id-only"});
}

TEST(AuthCapabilities, CertOutputWithTwoPartsSetsNothing) {
  AuthCapabilities c;
  _parse_cert_query(c, "THUMB|CN=x\n");
  EXPECT_EQ(c, _safe_defaults());
}

TEST(AuthCapabilities, KerberosFlagFollowsTheJoinWhenKlistFails) {
  Harness h;
  h.join = [] { return JoinInformation{0, "CORP", 3}; };
  core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
  const AuthCapabilities c = Discoverer(h.deps()).discover();
  EXPECT_TRUE(c.can_obtain_kerberos_ticket);
  EXPECT_EQ(c.available_auth_methods, std::vector<std::string>{"kerberos"});
  EXPECT_TRUE(cap.contains("Kerberos: domain-joined but TGT not confirmed (DC may be unreachable)"));
}

TEST(AuthCapabilities, FailingCheckIsNamedAndOthersRun) {
  Harness h;
  h.join = []() -> JoinInformation { return {0, "CORP", 3}; };
  Deps d = h.deps();
  d.run_command = [&](const Argv& argv, int) -> std::optional<std::string> {
    h.runs.push_back(argv);
    if (argv[0] == "dsregcmd") throw std::runtime_error("boom");
    return std::nullopt;
  };
  core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
  const AuthCapabilities c = Discoverer(d).discover();
  EXPECT_TRUE(cap.contains("Auth capability check 'entra_status' failed (skipped): boom"));
  EXPECT_TRUE(c.can_obtain_kerberos_ticket);  // later checks still ran
}

TEST(AuthCapabilities, WholeFailureIsNotCached) {
  Harness h;
  int calls = 0;
  Deps d = h.deps();
  struct ThrowingClock final : core::Clock {
    int* calls;
    WallTime now() const override {
      if ((*calls)++ == 0) throw std::runtime_error("no clock");
      return WallTime{};
    }
    MonoTime monotonic() const override { return MonoTime{}; }
  } clock;
  clock.calls = &calls;
  d.clock = &clock;
  Discoverer disc(d);
  core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
  EXPECT_EQ(disc.discover(), _safe_defaults());
  EXPECT_TRUE(cap.contains("Auth capability discovery failed entirely (returning defaults): no clock"));
  EXPECT_TRUE(h.runs.empty());
  disc.discover();
  EXPECT_FALSE(h.runs.empty());
}

TEST(AuthCapabilities, ConcurrentCallersShareOneCachedRecord) {
  Deps d;
  d.join_information = [] { return JoinInformation{0, "CORP", 3}; };
  d.getenv = [](const std::string&) { return std::optional<std::string>(); };
  std::atomic<int> runs{0};
  d.run_command = [&](const Argv&, int) -> std::optional<std::string> {
    ++runs;
    return std::nullopt;
  };
  d.find_arc_agent = [] { return std::optional<std::filesystem::path>(); };
  core::FakeClock clock;
  d.clock = &clock;
  Discoverer disc(d);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(disc.discover().domain_name, "CORP");
    });
  for (std::thread& t : threads) t.join();
  // At most one discovery per thread before the cache is seen.
  EXPECT_LE(runs.load(), 2 * 3);
}

class AuthRunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("auth_caps_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void script(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(AuthRunCommand, OutputTimeoutAndMissingProgram) {
  script("dsregcmd", "printf 'a\\r\\nb\\377\\n'; echo err >&2; exit 3\n");
  EXPECT_EQ(_run_command({"dsregcmd", "/status"}), "a\nb\xEF\xBF\xBD\n");
  script("klist", "exec sleep 5\n");
  core::logging::ScopedCapture cap("talvenor_durer.auth_capabilities");
  EXPECT_EQ(_run_command({"klist"}, 0), std::nullopt);
  EXPECT_TRUE(cap.contains("Command '['klist']' timed out after 0s"));
  EXPECT_EQ(_run_command({"no-such-program-xyz"}), std::nullopt);
  EXPECT_TRUE(cap.contains("Command '['no-such-program-xyz']' failed: [Errno 2] No such file or directory: 'no-such-program-xyz'"));
}

}  // namespace
}  // namespace talvenor::cloud::auth_capabilities
