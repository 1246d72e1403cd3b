// The device-operation routes (talvenor, devices, webauthn) on the agent's
// HTTPS server over the scripted wallet provider, each beside its yardstick
// in the same run:
//   every route, its token check replaced by one fixed verified token, over
//     one kept-alive loopback TLS connection  vs  GET /v1/info on that same
//     connection, the two alternating (`route_over_info`); GET
//     /v1/talvenor/passkeys with 100 records likewise, and with 50 beside it
//   list_self_passkeys (the self-service filter) over 10,000 records with
//     non-ASCII names  vs  core::pytext::lower of those names alone, and a
//     copy of the records alone (the provider hands out a copy); the three
//     also alternate in one loop
//   validate_body of a certificate request body  vs  nlohmann's parse of it
//   GET /v1/info's latency while a provider call blocks the loop for 2 s
//     (reported: the single loop makes it wait)
// The application is built as create_app builds it (same layers and
// routers), with the routes' token dependency swapped for the fixed token.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/http_client.h"
#include "core/jwt.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "core/transport_guard_fake.h"
#include "durer/web/api_devices.h"
#include "durer/web/api_events.h"
#include "durer/web/api_info.h"
#include "durer/web/api_session.h"
#include "durer/web/api_talvenor.h"
#include "durer/web/api_webauthn.h"
#include "durer/web/app.h"
#include "durer/web/auth.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/wallet/wallet_provider_fake.h"
#include "durer/web/web_server.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
using durer::web_app::Json;
namespace web_app = durer::web_app;
using Clock = std::chrono::steady_clock;

const core::pkey::Key& signing_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}

std::string key_set() {
  const auto [n, e] = core::pkey::rsa_public_components(signing_key());
  Json jwk = {{"kty", "RSA"}, {"kid", "ops"}, {"use", "sig"}, {"n", core::base64url_encode_nopad(n)},
              {"e", core::base64url_encode_nopad(e)}};
  return Json{{"keys", Json::array({jwk})}}.dump();
}

std::string token_text() {
  const Json claims = {{"sub", "alice"},
                       {"iss", "qcm-backend"},
                       {"aud", "qcm-agent"},
                       {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 24 * 3600},
                       {"upn", "Alice@Exämple.invalid"},
                       {"request_id", "req-1"},
                       {"scopes",
                        "passkey:read passkey:delete certificate:create certificate:import certificate:read "
                        "certificate:delete self:approval:sign self:passkey:read self:passkey:delete "
                        "webauthn:create webauthn:delete"}};
  return core::jwt::encode(claims, signing_key(), "RS256", {{"kid", "ops"}});
}

// Verified once; every request then resolves to it.
const durer::auth::OperationToken& fixed_token() {
  static const durer::auth::OperationToken token = [] {
    durer::auth::AuthOptions o;
    o.fetch_key_set = [](const std::string&) { return key_set(); };
    return durer::auth::OperationToken(token_text(), o);
  }();
  return token;
}

// `router` with each route's dependency replaced by the fixed token.
web_app::Router with_fixed_token(const web_app::Router& router) {
  web_app::Router out;
  for (const web_app::Route& r : router.routes()) {
    if (r.method.empty()) {
      out.websocket(r.path, r.websocket);
    } else if (r.dependency) {
      out.add(r.method, r.path,
              [](web_app::Context& context, std::function<void(std::exception_ptr)> done) {
                context.resolved = fixed_token();
                done(nullptr);
              },
              r.handler);
    } else {
      out.add(r.method, r.path, r.handler);
    }
  }
  return out;
}

// The scripted wallet; list_certificates can be made to block.
class SlowWallet final : public durer::FakeWalletProvider {
 public:
  std::atomic<bool> block{false};
  durer::WalletJson list_certificates(const std::string& device_id) override {
    if (block.exchange(false)) std::this_thread::sleep_for(std::chrono::seconds(2));
    return FakeWalletProvider::list_certificates(device_id);
  }
};

Json passkey(int i, const std::string& user_id, const std::string& user_name) {
  return {{"id", "p" + std::to_string(i)},
          {"rawId", "r" + std::to_string(i)},
          {"name", "Key " + std::to_string(i)},
          {"rp_id", "rp.example"},
          {"user_id", user_id},
          {"user_name", user_name},
          {"created_at", "2026-01-01T00:00:00Z"},
          {"source", "hw"}};
}

Json passkeys(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) out.push_back(passkey(i, "alice", "alice@exämple.invalid"));
  return out;
}

Json certificate_record(const std::string& slot) {
  return {{"slot", slot},         {"slot_name", "Authentication"}, {"subject", "CN=Alice"}, {"issuer", "CN=CA"},
          {"serial_number", "1"}, {"not_before", "a"},             {"not_after", "b"},      {"key_algorithm", "RSA2048"},
          {"key_usage", {"digitalSignature"}}, {"thumbprint", "ab"}};
}

Json device(const std::string& id) {
  const Json uv = {{"configured", true},    {"supported", true},     {"available_methods", {"pin"}},
                   {"pin_supported", true}, {"pin_set", true},       {"bio_supported", false},
                   {"bio_enrolled", false}, {"builtin_uv_configured", false}};
  return {{"device_id", id},       {"name", "Badge"},           {"type", "hardware"},
          {"status", "ready"},     {"capabilities", {"passkeys"}}, {"connection_type", "direct"},
          {"user_verification", uv}};
}

void script(durer::FakeWalletProvider& w) {
  w.answer("list_credentials", passkeys(1));
  w.answer("delete_credential", true);
  w.answer("generate_key", Json{{"public_key_pem", "PUB"}});
  const Json csr = {{"csr_pem", "CSR"}, {"slot", "9a"}, {"key_reference", "k"}, {"public_key_pem", "PUB"},
                    {"algorithm", "RSA2048"}};
  w.answer("create_csr", csr);
  w.answer("generate_key_and_csr", csr);
  w.answer("import_certificate", Json{{"certificate_id", "i"}, {"slot", "9a"}, {"status", "imported"},
                                      {"subject", "CN=x"}, {"thumbprint", "t"}});
  w.answer("list_certificates", Json::array({certificate_record("9a")}));
  Json read = certificate_record("9a");
  read["certificate_pem"] = "PEM";
  w.answer("read_certificate", read);
  w.answer("sign_data_piv", "signature-bytes");
  w.answer("get_assertion", Json{{"credential_id", "c"}, {"authenticator_data", "a"}, {"signature", "s"},
                                 {"client_data_json", "j"}});
  w.answer("list_devices", Json::array({device("d1")}));
  w.answer("get_device", device("d1"));
  w.answer("make_credential", Json{{"id", "c1"}, {"rawId", "r1"}, {"response", Json::object()}});
}

// The application on the HTTPS server, on a thread of its own.
struct Rig {
  durer::testing::ScopedSettingsReset reset;
  testing::TempDir dir{"durer-api-bench"};
  std::shared_ptr<SlowWallet> wallet = std::make_shared<SlowWallet>();
  web_app::Application app;
  std::unique_ptr<durer::web_server::WebServer> server;
  std::thread thread;
  std::string base;

  Rig() {
    durer::set_environment_overlay({{"DURER_BACKEND_JWKS_URL", "https://keys.invalid/jwks"}});
    durer::api_events::detail::reset_connections();
    durer::generate_tls_pair(dir.path() / "key.pem", dir.path() / "cert.pem",
                             static_cast<std::int64_t>(std::time(nullptr)));
    script(*wallet);
    app.state.wallet_provider = wallet;
    app.add_layer(durer::cors_layer(web_app::CorsConfig{}));
    app.add_layer(durer::private_network_access_layer());
    app.add_layer(durer::error_broadcast_layer());
    app.include_router(durer::api_info::router(), "/v1");
    app.include_router(durer::api_session::router(), "/v1");
    app.include_router(with_fixed_token(durer::api_devices::router()), "/v1");
    app.include_router(with_fixed_token(durer::api_webauthn::router()), "/v1");
    app.include_router(durer::api_events::router(), "/v1");
    app.include_router(with_fixed_token(durer::api_talvenor::router()), "/v1");
    durer::web_server::Config config;
    config.application = &app;
    config.port = 0;
    config.keyfile = (dir.path() / "key.pem").string();
    config.certfile = (dir.path() / "cert.pem").string();
    server = std::make_unique<durer::web_server::WebServer>(config);
    server->listen();
    base = "https://127.0.0.1:" + std::to_string(server->port());
    thread = std::thread([this] { server->run(); });
  }
  ~Rig() {
    server->request_exit();
    thread.join();
    durer::api_events::detail::reset_connections();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// One kept-alive connection (the session's pool of one handle).
std::unique_ptr<core::http::Session> session() {
  auto s = std::make_unique<core::http::Session>(std::make_shared<core::RecordingTransportGuard>());
  s->verify = false;  // the loopback server's own self-signed certificate
  s->trust_env = false;
  s->proxy = "";
  s->headers.set("Authorization", "Bearer " + token_text());
  return s;
}

core::http::Response call(core::http::Session& s, const std::string& method, const std::string& target,
                          const std::string& body) {
  core::http::RequestOptions o;
  o.timeout = core::http::Seconds(10);
  o.allow_redirects = false;
  if (!body.empty()) {
    o.data = body;
    o.headers.set("Content-Type", "application/json");
  }
  return s.request(method, rig().base + target, o);
}

struct RouteCase {
  const char* label;
  const char* method;
  const char* target;
  const char* body;
};

const RouteCase kRoutes[] = {
    {"Info", "GET", "/v1/info", ""},
    {"ListPasskeys", "GET", "/v1/talvenor/passkeys", ""},
    {"DeletePasskey", "DELETE", "/v1/talvenor/passkeys/p0", ""},
    {"GenerateCsr", "POST", "/v1/talvenor/certificates/csr",
     R"({"device_id":"d","slot":"9a","subject":{"cn":"Alice","o":"Org"},"san":{"upn":"alice@x.invalid"}})"},
    {"ImportCertificate", "POST", "/v1/talvenor/certificates/import",
     R"({"device_id":"d","slot":"9a","certificate":"PEM"})"},
    {"ListCertificates", "GET", "/v1/talvenor/certificates?device_id=d", ""},
    {"ReadCertificate", "GET", "/v1/talvenor/certificates/9a?device_id=d", ""},
    {"DeleteCertificate", "DELETE", "/v1/talvenor/certificates/9a?device_id=d", ""},
    {"SignData", "POST", "/v1/talvenor/certificates/9a/sign", R"({"device_id":"d","data":"aGVsbG8gd29ybGQ="})"},
    {"WalletConfig", "GET", "/v1/talvenor/config", ""},
    {"ApprovalSign", "POST", "/v1/self/passkeys/approvals/sign", R"({"rp_id":"rp.example","challenge":"c"})"},
    {"ListSelfPasskeys", "GET", "/v1/self/passkeys", ""},
    {"DeleteSelfPasskey", "DELETE", "/v1/self/passkeys/p0", ""},
    {"ListDevices", "GET", "/v1/devices", ""},
    {"GetDevice", "GET", "/v1/devices/d1", ""},
    {"MakeCredential", "POST", "/v1/webauthn/make-credential",
     R"({"rp":{"id":"rp.example","name":"RP"},"user":{"id":"u","name":"alice","displayName":"Alice"},"challenge":"c","pubKeyCredParams":[{"type":"public-key","alg":-7}]})"},
    {"ListWebauthnCredentials", "GET", "/v1/webauthn/credentials", ""},
    {"DeleteWebauthnCredential", "DELETE", "/v1/webauthn/credentials/p0", ""},
};

// The route and GET /v1/info alternate on the one connection, each timed on
// its own, so load on the machine weighs on both alike: the benchmark's time
// is the route's; `info_us` and `route_over_info` are the yardstick and the ratio.
void run_route(benchmark::State& state, const RouteCase& c, int records) {
  Rig& r = rig();
  r.wallet->answer("list_credentials", passkeys(records));
  auto s = session();
  const auto first = call(*s, c.method, c.target, c.body);  // connects
  if (first.status_code != 200) {
    state.SkipWithError((std::string("status ") + std::to_string(first.status_code) + ": " + first.content).c_str());
    return;
  }
  std::size_t bytes = 0;
  double route_s = 0;
  double info_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto answer = call(*s, c.method, c.target, c.body);
    const double one = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    const auto info = call(*s, "GET", "/v1/info", "");
    info_s += std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.status_code != 200 || info.status_code != 200) return state.SkipWithError("a request failed");
    state.SetIterationTime(one);
    route_s += one;
    bytes = answer.content.size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["info_us"] = info_s / n * 1e6;
  state.counters["route_over_info"] = info_s > 0 ? route_s / info_s : 0;
  r.wallet->answer("list_credentials", passkeys(1));
}

[[maybe_unused]] const bool registered = [] {
  for (const RouteCase& c : kRoutes) {
    benchmark::RegisterBenchmark((std::string("BM_Route_") + c.label).c_str(),
                                 [&c](benchmark::State& state) { run_route(state, c, 1); })
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
  }
  // 100 records, and 50 (an answer of about half the size) beside it.
  for (int n : {100, 50}) {
    benchmark::RegisterBenchmark(("BM_Route_ListPasskeys" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& state) { run_route(state, kRoutes[1], n); })
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
  }
  return true;
}();

// --- self-service filter ---

// 10,000 records of other users with non-ASCII names; every hundredth
// record's name matches the token's upn in another case.
Json crowd() {
  Json out = Json::array();
  for (int i = 0; i < 10'000; ++i) {
    const std::string name = i % 100 == 0 ? "ALICE@EXÄMPLE.INVALID" : "Jürgen.Ærøskøbing" + std::to_string(i) + "@Exämple.İnvalid";
    out.push_back(passkey(i, "user" + std::to_string(i), name));
  }
  return out;
}

void BM_SelfServiceFilter10000(benchmark::State& state) {
  auto wallet = std::make_shared<durer::FakeWalletProvider>();
  wallet->answer("list_credentials", crowd());
  web_app::State app_state;
  app_state.wallet_provider = wallet;
  std::size_t listed = 0;
  for (auto _ : state) {
    web_app::Request request;
    request.method = "GET";
    request.set_target("/v1/self/passkeys");
    request.state = &app_state;
    web_app::Context context(request);
    context.resolved = fixed_token();
    const web_app::Response r = durer::api_talvenor::list_self_passkeys(context);
    if (r.status != 200) return state.SkipWithError("filter failed");
    listed = r.body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(listed);
}
BENCHMARK(BM_SelfServiceFilter10000)->Unit(benchmark::kMicrosecond);

// The filter alternating with its two yardsticks in one loop: the copy the
// provider hands out and the lower-casing of every name, which the filter
// cannot do without (`copy_and_lower_us`, `over_copy_and_lower`), and the
// lower-casing alone (`over_lower`).
void BM_SelfServiceFilterOverCopyAndLower(benchmark::State& state) {
  auto wallet = std::make_shared<durer::FakeWalletProvider>();
  const Json records = crowd();
  wallet->answer("list_credentials", records);
  std::vector<std::string> names;
  for (const Json& r : records) names.push_back(r["user_name"]);
  web_app::State app_state;
  app_state.wallet_provider = wallet;
  double filter_s = 0;
  double copy_s = 0;
  double lower_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    web_app::Request request;
    request.method = "GET";
    request.set_target("/v1/self/passkeys");
    request.state = &app_state;
    web_app::Context context(request);
    context.resolved = fixed_token();
    const web_app::Response r = durer::api_talvenor::list_self_passkeys(context);
    const double one = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.status != 200) return state.SkipWithError("filter failed");
    start = Clock::now();
    {
      Json copy = records;
      benchmark::DoNotOptimize(copy);
    }
    copy_s += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (const std::string& n : names) benchmark::DoNotOptimize(core::pytext::lower(n).data());
    lower_s += std::chrono::duration<double>(Clock::now() - start).count();
    filter_s += one;
    state.SetIterationTime(one);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["copy_and_lower_us"] = (copy_s + lower_s) / n * 1e6;
  state.counters["over_copy_and_lower"] = filter_s / (copy_s + lower_s);
  state.counters["over_lower"] = filter_s / lower_s;
}
BENCHMARK(BM_SelfServiceFilterOverCopyAndLower)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_PytextLowerOf10000Names(benchmark::State& state) {
  std::vector<std::string> names;
  for (const Json& r : crowd()) names.push_back(r["user_name"]);
  for (auto _ : state) {
    for (const std::string& n : names) benchmark::DoNotOptimize(core::pytext::lower(n).data());
  }
}
BENCHMARK(BM_PytextLowerOf10000Names)->Unit(benchmark::kMicrosecond);

void BM_CopyOf10000Records(benchmark::State& state) {
  const Json records = crowd();
  for (auto _ : state) {
    Json copy = records;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOf10000Records)->Unit(benchmark::kMicrosecond);

// --- body validation ---

const std::string kCsrBody =
    R"({"device_id":"talvenor-badge-0042","slot":"9a","key_algorithm":"RSA","key_size":2048,)"
    R"("subject":{"cn":"Alice Example","o":"Example Org","ou":"Engineering","l":"Town","st":"State","c":"FI"},)"
    R"("san":{"upn":"alice@example.invalid","email":"alice@example.invalid","dns":"alice.example.invalid"},)"
    R"("template_name":"User","format":"pem","challenge_password":"secret-1234","pin_policy":"once","touch_policy":"never"})";

void BM_ValidateCsrBody(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(web_app::validate_body(durer::api_talvenor::GenerateCsrRequest, kCsrBody));
}
BENCHMARK(BM_ValidateCsrBody);

void BM_NlohmannParseCsrBody(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(kCsrBody));
}
BENCHMARK(BM_NlohmannParseCsrBody);

// --- the loop held by a provider call ---

void BM_InfoWhileProviderBlocks2s(benchmark::State& state) {
  Rig& r = rig();
  auto slow = session();
  auto quick = session();
  call(*slow, "GET", "/v1/info", "");
  call(*quick, "GET", "/v1/info", "");
  double latency_ms = 0;
  for (auto _ : state) {
    r.wallet->block = true;
    std::thread blocker([&] { call(*slow, "GET", "/v1/talvenor/certificates?device_id=d", ""); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    const auto answer = call(*quick, "GET", "/v1/info", "");
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    blocker.join();
    if (answer.status_code != 200) return state.SkipWithError("/v1/info failed");
    state.SetIterationTime(s);
    latency_ms = s * 1000;
  }
  state.counters["info_latency_ms"] = latency_ms;
}
BENCHMARK(BM_InfoWhileProviderBlocks2s)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace
