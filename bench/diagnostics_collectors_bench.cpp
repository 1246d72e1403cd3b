// Diagnostics collectors against their floors: `auth` over three cached
// proofs against three lenient base64 decodes plus d2i_X509 of the leaves;
// `readers`, `users` and `settings` over 200 readers, 50 sessions and a
// 64 KB settings document against one deep copy of those inputs;
// `lsa_sessions_raw` over a listing of 50 sessions against ListSessions of
// the same listing; the cached Entra view while a probe waits on a stalled
// host against one mutex-guarded copy of the record.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/pkey.h"
#include "core/transport_guard_fake.h"
#include "core/x509.h"
#include "diagnostics/diagnostics.h"
#include "logon/sessions/monitor_users.h"
#include "platform/sessions.h"

namespace talvenor::diagnostics {
namespace {

namespace mu = logon::monitor_users;

// Builds the proofs the auth collector reads. One generated EC key gives one self-signed
// certificate, and a single JWT carrying it is shared by three entries that differ only in
// cert_type.
struct Proofs {
  std::string leaf_b64;
  Json proofs = Json::array();
  Proofs() {
    const core::pkey::Key key = core::pkey::generate_ec();
    core::x509::SelfSignedRequest req{.name = {{"CN", "bench-machine"}, {"O", "Bench"}},
                                      .not_before = 1700000000,
                                      .not_after = 1900000000};
    req.extensions = {{"keyUsage", "critical,digitalSignature,keyEncipherment"},
                      {"extendedKeyUsage", "clientAuth"}};
    leaf_b64 = core::base64_encode(core::x509::build_self_signed(key, req).der());
    // The x5c chain has two entries, both the same leaf, so a proof carries a chain longer than
    // one certificate without a second key being generated.
    const Json header = {{"alg", "RS256"}, {"x5c", {leaf_b64, leaf_b64}}, {"x5t#S256", std::string(64, 'a')}};
    // A JWT is three base64url parts joined by dots. The last part here is constant text, so
    // building the fixture involves no signing of the token.
    const std::string jwt = core::base64url_encode_nopad(header.dump()) + "." +
                            core::base64url_encode_nopad(R"({"machine_id":"m"})") + ".c2ln";
    for (const char* type : {"entra-device", "adcs-machine", "self-signed"})
      proofs.push_back(Json{{"cert_type", type}, {"jwt", jwt}});
  }
};

// Built on first use and then shared, so the key and certificate are generated once per run and
// both auth benchmarks work on the same leaf.
const Proofs& proofs() {
  static const Proofs p;
  return p;
}

void BM_AuthThreeCachedProofs(benchmark::State& state) {
  DiagnosticsInputs in;
  // Every environment name reads as PC, whichever is asked for, so the result does not depend on
  // the machine running the benchmark.
  in.env.getenv = [](const std::string&) { return std::optional<std::string>("PC"); };
  in.neighbours.discover_auth_capabilities = [] { return Json{{"is_domain_joined", false}}; };
  // The lambda returns by value, so each collection also pays for a copy of the three proofs.
  in.neighbours.generate_auth_proofs = [](const std::string&, const std::string&, const Json&) {
    return proofs().proofs;
  };
  for (auto _ : state) benchmark::DoNotOptimize(_collect_auth(in));
}
BENCHMARK(BM_AuthThreeCachedProofs);

void BM_ThreeDecodesAndD2i(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const core::LenientBase64 der = core::base64_decode_lenient(proofs().leaf_b64);
      // d2i_X509 advances the pointer it is given, so it gets a local one and the decoded buffer's
      // own pointer stays untouched. Each call allocates a new X509, which is freed in the same
      // pass to keep memory flat.
      const auto* p = reinterpret_cast<const unsigned char*>(der.bytes->data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.bytes->size()));
      benchmark::DoNotOptimize(x);
      X509_free(x);
    }
  }
}
BENCHMARK(BM_ThreeDecodesAndD2i);

// Holds the hub state and settings that the collectors read. Battery levels wrap at 100, so reader
// 150 has device id D-150 and level 50, and each reader carries a 200-character certificate
// string.
struct Pipeline {
  Json state = Json::object();
  Json settings = Json::object();
  Pipeline() {
    Json readers = Json::object();
    for (int i = 0; i < 200; ++i) {
      readers["Reader " + std::to_string(i)] = {
          {"cofferon_info",
           {{"device_id", "D-" + std::to_string(i)}, {"fw_version", "3.1"}, {"interface_type", "nfc"},
            {"battery_level", i % 100}, {"certificates", Json::array({std::string(200, 'c')})}}}};
    }
    Json sessions = Json::object();
    for (int i = 0; i < 50; ++i) {
      sessions[std::to_string(i)] = {{"UserName", "user" + std::to_string(i)}, {"LogonDomain", "CORP"}, {"Upn", ""}};
    }
    state["reader_state"] = {{"timestamp", 1}, {"state", readers}};
    state["users_state"] = {{"timestamp", 1}, {"state", {{"sessions", sessions}}}};
    Json bridge = Json::object();
    // The compact dump is measured again before each key is added, so the loop stops at the first
    // size of 64 KiB or more. Entries take 60 to 63 characters each, which gives 1,058 keys and
    // 65,545 characters. This is slow, but it runs once, when the fixture is built.
    for (int i = 0; bridge.dump().size() < 64 * 1024; ++i) bridge["key" + std::to_string(i)] = std::string(50, 'v');
    settings = {{"bridge_settings", bridge}, {"machine_settings", {{"mqtt", {{"jwt_token", "x"}}}, {"a", 1}}}};
  }
};

const Pipeline& pipeline() {
  static const Pipeline p;
  return p;
}

void BM_ReadersUsersSettings(benchmark::State& state) {
  HubView hub;
  // The fixture is const, so operator[] cannot insert a missing entry: the key must be one that
  // Pipeline fills, reader_state or users_state. The entry is returned by value, so the copying is
  // part of the measured time.
  hub.state_entry = [](const std::string& key) { return pipeline().state[key]; };
  std::optional<HubView> h = hub;
  DiagnosticsInputs in;
  in.env.effective_settings = [] { return pipeline().settings; };
  in.env.local_overrides_state = [] { return Json{{"active", false}}; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(_collect_readers(h));
    benchmark::DoNotOptimize(_collect_users(h));
    benchmark::DoNotOptimize(_collect_settings(in));
  }
}
BENCHMARK(BM_ReadersUsersSettings);

// Copies both documents whole on each pass; the copies are also destroyed inside the loop, so
// their release is timed too.
void BM_DeepCopyOfInputs(benchmark::State& state) {
  for (auto _ : state) {
    Json a = pipeline().state;
    Json b = pipeline().settings;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_DeepCopyOfInputs);

// Serves a session listing built once in the constructor. Only session 1 has a seat and is active.
// Every third session is a remote sshd one: session 2 is a local tty login through gdm-password,
// session 3 a remote x11 one through sshd.
class ListingApi final : public platform::sessions::SessionApi {
 public:
  ListingApi() {
    for (int i = 1; i <= 50; ++i) {
      platform::sessions::LogindSessionRecord r;
      r.id = std::to_string(i);
      r.uid = 1000 + static_cast<std::uint32_t>(i);
      r.user = "user" + std::to_string(i);
      r.seat = i == 1 ? "seat0" : "";
      r.session_class = "user";
      r.type = i % 2 ? "x11" : "tty";
      r.service = i % 3 ? "gdm-password" : "sshd";
      r.state = i == 1 ? "active" : "online";
      r.remote = i % 3 == 0;
      r.timestamp_usec = 1609459200000000ULL + static_cast<std::uint64_t>(i);
      listing_.sessions.push_back(r);
    }
  }
  std::uint32_t active_console_session_id() override { return 1; }
  // Single-session queries get a default-constructed answer; the 50 sessions are available through
  // list_sessions alone.
  platform::sessions::SessionQuery query_session(std::uint32_t) override { return {}; }
  platform::sessions::SessionListing list_sessions() override { return listing_; }

 private:
  platform::sessions::SessionListing listing_;
};

// The sources keep a plain pointer to the API object, so it must outlive them; both callers
// declare it first. User names are derived from the uid without a system lookup: 1001 becomes
// u1001.
mu::Sources bench_sources(ListingApi& api) {
  mu::Sources s;
  s.api = &api;
  s.computer_name = [] { return std::string("PC1"); };
  s.user_name = [](std::uint32_t uid) { return std::optional<std::string>("u" + std::to_string(uid)); };
  return s;
}

void BM_LsaSessionsRaw(benchmark::State& state) {
  ListingApi api;
  DiagnosticsInputs in;
  in.env.session_sources = bench_sources(api);
  for (auto _ : state) benchmark::DoNotOptimize(_collect_lsa_sessions_raw(in));
}
BENCHMARK(BM_LsaSessionsRaw);

// Uses the same sources as the collector benchmark, so the cost of copying the listing is present
// on both sides.
void BM_ListSessions(benchmark::State& state) {
  ListingApi api;
  const mu::Sources s = bench_sources(api);
  for (auto _ : state) benchmark::DoNotOptimize(mu::ListSessions(s));
}
BENCHMARK(BM_ListSessions);

// A listening socket that never accepts: the discovery request stalls.
struct Stalled {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Stalled() {
    // The address is zeroed, so the port is 0 and the kernel picks a free one. That is why
    // getsockname must follow the bind before the port can be stored.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Stalled() { ::close(fd); }
};

// Built once, with one entry for each host in _ENTRA_PROBE_HOSTS, so the size of the copied record
// follows that list.
const Json& record() {
  static const Json r = [] {
    Json hosts = Json::object();
    for (const char* h : _ENTRA_PROBE_HOSTS)
      hosts[h] = {{"tcp_443", true}, {"resolved_ip", "192.0.2.1"}, {"elapsed_ms", 12.5}};
    return Json{{"probed_at", 1700000000},
                {"hosts", hosts},
                {"https_discovery", {{"ok", true}, {"status_code", 200}, {"elapsed_ms", 80.1}}},
                {"all_reachable", true}};
  }();
  return r;
}

void BM_EntraCachedWhileProbing(benchmark::State& state) {
  // A first probe fills the cache; the refresh after the time to live stalls
  // in its name resolution until released.
  core::FakeClock clock;
  clock.set_time(1700000000.0);
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  Stalled closed;
  // The resolver captures the counter and the release flag by reference, and the config points at
  // the clock. All are declared before the probe, so they are destroyed after it.
  EntraProbe probe{EntraProbeConfig{
      .hosts = {"127.0.0.1"}, .port = closed.port, .discovery_url = "http://127.0.0.1:1/k",
      .resolve =
          [&](const std::string&) {
            // Call 1 returns at once and lets the first probe finish. From call 2 on, the resolver
            // polls every 1 ms until release is set, which keeps the refresh in progress during
            // the timed loop.
            if (++calls > 1) {
              while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return std::vector<std::string>{"127.0.0.1"};
          },
      .guard = std::make_shared<core::RecordingTransportGuard>(), .proxy = "", .clock = &clock}};
  probe._entra_reachability_cached();
  while (probe.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Moves fake time on by 1,000 s, so the cached record is stale without any real waiting.
  clock.set_time(1700001000.0);
  probe._entra_reachability_cached();  // the refresh starts and stalls
  for (auto _ : state) benchmark::DoNotOptimize(probe._entra_reachability_cached());
  // Must come before stop: the stalled resolver leaves its loop only when this flag is set, so a
  // stop that waits for it would otherwise hang.
  release = true;
  probe.stop();
}
BENCHMARK(BM_EntraCachedWhileProbing);

void BM_GuardedRecordCopy(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    // No other thread uses this mutex, so the lock is uncontended. The copy is declared after the
    // lock and is therefore also freed while it is held.
    std::lock_guard lock(mu);
    Json copy = record();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_GuardedRecordCopy);

}  // namespace
}  // namespace talvenor::diagnostics
