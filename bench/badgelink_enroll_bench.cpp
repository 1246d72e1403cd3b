// Badge enrollment on the console beside what it is built on, in the same
// run: one service step (the identity frame) with the memory store against
// the same step on a bare session; the SQLite store's put against a bare
// open, BEGIN IMMEDIATE, UPSERT, COMMIT and close of the same row; whole
// enrollments per second over the memory store and SQLite on tmpfs and on
// disk; and a whole enrollment against the sum of its bare cryptographic
// steps (ECDH, HKDF, AES-CCM, signatures and verifications of both sides);
// enroll_frame through the HTTP server on loopback against a direct service
// step plus one bare HTTP/1.0 exchange of the same sizes with the Beast
// fixture.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/console/qdm_enroll.h"
#include "badgelink/console/qdm_store.h"
#include "core/sqlite_db.h"
#include "badgelink/console/qdm_routes.h"
#include "core/http_server.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/qdm_enroll_badge.h"

namespace {

using namespace talvenor::badgelink;
using crypto::Bytes;
using qdm_enroll::EnrollmentService;
using qdm_enroll::EnrollmentSession;
using talvenor::testing::ScriptedEnrollBadge;

constexpr std::int64_t kNow = 1'750'000'000;
const Bytes kKek(16, 7);

const std::shared_ptr<const qdm_ca::OrgCA>& ca() {
  static const auto org = std::make_shared<const qdm_ca::OrgCA>(
      qdm_ca::OrgCA::create("acme", std::make_shared<InMemoryKeyStore>(), {.clock = [] { return kNow; }}));
  return org;
}

EnrollmentService service_over(std::shared_ptr<qdm_store::EnrollmentStore> store) {
  return EnrollmentService(ca(), {.store = std::move(store), .kek = kKek, .clock = [] { return kNow; }});
}

// The folder a store file goes in, made once per run and removed at exit.
std::string db_path(const std::string& where, const std::string& name) {
  const auto dir = std::filesystem::path(where) / ("talvenor-enroll-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  static std::vector<std::filesystem::path> made;
  static struct Cleanup {
    ~Cleanup() {
      for (const auto& d : made) std::filesystem::remove_all(d);
    }
  } cleanup;
  made.push_back(dir);
  return (dir / name).string();
}

// ---------------------------------------------------------------- one step

void BM_ServiceIdentityStep(benchmark::State& state) {
  EnrollmentService svc = service_over(std::make_shared<qdm_store::MemoryEnrollmentStore>());
  for (auto _ : state) {
    state.PauseTiming();
    ScriptedEnrollBadge badge;
    auto [id, hello] = svc.create(badge.mac, badge.bootstrap_pub());
    const Bytes frame = badge.identify(hello);
    state.ResumeTiming();
    benchmark::DoNotOptimize(svc.handle(id, frame));
  }
}
BENCHMARK(BM_ServiceIdentityStep);

void BM_BareSessionIdentityStep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ScriptedEnrollBadge badge;
    EnrollmentSession session(*ca(), badge.mac, badge.bootstrap_pub(), {.clock = [] { return kNow; }});
    const Bytes frame = badge.identify(session.start());
    state.ResumeTiming();
    benchmark::DoNotOptimize(session.handle(frame));
  }
}
BENCHMARK(BM_BareSessionIdentityStep);

// ---------------------------------------------------------------- SQLite put

void BM_SqlitePutTmpfs(benchmark::State& state) {
  qdm_store::SqliteEnrollmentStore store(db_path("/dev/shm", "put.db"));
  const Bytes value(600, 0x5A);
  store.remove("pending:bench");  // the function runs more than once per program
  std::int64_t version = store.put("pending:bench", value, kNow + 300, kNow, std::nullopt);
  for (auto _ : state) version = store.put("pending:bench", value, kNow + 300, kNow, version);
}
BENCHMARK(BM_SqlitePutTmpfs);

void BM_BareSqliteUpsertTmpfs(benchmark::State& state) {
  const std::string path = db_path("/dev/shm", "bare.db");
  qdm_store::SqliteEnrollmentStore made(path);  // the same table
  const Bytes value(600, 0x5A);
  std::int64_t version = 0;
  for (auto _ : state) {
    talvenor::core::Connection db(path, {.busy_timeout_ms = 10000});
    db.begin_immediate();
    auto st = db.prepare(
        "INSERT INTO badge_enrollment_state (key, version, value, expires_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET version = excluded.version, value = excluded.value, "
        "expires_at = excluded.expires_at");
    st.bind(1, "pending:bench").bind(2, ++version).bind_blob(3, value).bind(4, kNow + 300);
    st.execute();
    st = {};
    db.commit();
  }
}
BENCHMARK(BM_BareSqliteUpsertTmpfs);

// ---------------------------------------------------------------- whole enrollments

void run_enrollment(EnrollmentService& svc) {
  ScriptedEnrollBadge badge;
  auto [id, hello] = svc.create(badge.mac, badge.bootstrap_pub());
  svc.handle(id, badge.identify(hello));
  badge.open_result(svc.enter_code(id, badge.code()));
  svc.handle(id, badge.receipt());
}

void BM_EnrollmentMemory(benchmark::State& state) {
  EnrollmentService svc = service_over(std::make_shared<qdm_store::MemoryEnrollmentStore>());
  for (auto _ : state) run_enrollment(svc);
  state.counters["enrollments_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnrollmentMemory)->UseRealTime();

void BM_EnrollmentSqlite(benchmark::State& state, const char* where) {
  EnrollmentService svc = service_over(std::make_shared<qdm_store::SqliteEnrollmentStore>(db_path(where, "e.db")));
  for (auto _ : state) run_enrollment(svc);
  state.counters["enrollments_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                           benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_EnrollmentSqlite, tmpfs, "/dev/shm")->UseRealTime();
BENCHMARK_CAPTURE(BM_EnrollmentSqlite, disk, "/var/tmp")->UseRealTime();

// The cryptographic steps of one enrollment, both sides, done bare: the
// badge double's keys are made outside the timing there as well.
void BM_BareEnrollmentCrypto(benchmark::State& state) {
  const Bytes t(32, 1), msg(120, 2), plain_id(270, 3), plain_result(400, 4), plain_receipt(102, 5);
  const auto anchor = crypto::generate_p256();
  for (auto _ : state) {
    state.PauseTiming();
    const auto bootstrap = crypto::generate_p256();
    const auto owner = crypto::generate_p256();
    const auto device = crypto::generate_p256();
    const Bytes bootstrap_pub = crypto::public_bytes(bootstrap);
    const Bytes owner_pub = crypto::public_bytes(owner);
    const Bytes device_pub = crypto::public_bytes(device);
    state.ResumeTiming();
    const auto eph = crypto::generate_p256();
    const auto z = crypto::ecdh(eph, bootstrap_pub);
    const auto z_badge = crypto::ecdh(bootstrap, crypto::public_bytes(eph));
    // Three sealed frames, each keyed on both sides; the claim code on both.
    for (int i = 0; i < 3; ++i) {
      const auto k1 = crypto::hkdf(z, t, msg, 16);
      const auto k2 = crypto::hkdf(z_badge, t, msg, 16);
      const Bytes& plain = i == 0 ? plain_id : i == 1 ? plain_result : plain_receipt;
      const Bytes ct = crypto::ccm_encrypt(k1, Bytes(13, 0), t, plain);
      benchmark::DoNotOptimize(crypto::ccm_decrypt(k2, Bytes(13, 0), t, ct));
    }
    benchmark::DoNotOptimize(crypto::hkdf(z, t, msg, 4));
    benchmark::DoNotOptimize(crypto::hkdf(z_badge, t, msg, 4));
    // Proofs of possession, membership, clock envelope, receipt: signed and checked.
    const Bytes pop_owner = crypto::ecdsa_sign(owner, msg);
    const Bytes pop_device = crypto::ecdsa_sign(device, msg);
    crypto::ecdsa_verify(owner_pub, msg, pop_owner);
    crypto::ecdsa_verify(device_pub, msg, pop_device);
    benchmark::DoNotOptimize(crypto::ecdsa_sign(anchor, msg));
    benchmark::DoNotOptimize(crypto::ecdsa_sign(anchor, msg));
    const Bytes receipt = crypto::ecdsa_sign(owner, msg);
    crypto::ecdsa_verify(owner_pub, msg, receipt);
  }
}
BENCHMARK(BM_BareEnrollmentCrypto);

void BM_EnrollmentMemoryKeysOutside(benchmark::State& state) {
  EnrollmentService svc = service_over(std::make_shared<qdm_store::MemoryEnrollmentStore>());
  for (auto _ : state) {
    state.PauseTiming();
    ScriptedEnrollBadge badge;
    state.ResumeTiming();
    auto [id, hello] = svc.create(badge.mac, badge.bootstrap_pub());
    svc.handle(id, badge.identify(hello));
    badge.open_result(svc.enter_code(id, badge.code()));
    svc.handle(id, badge.receipt());
  }
}
BENCHMARK(BM_EnrollmentMemoryKeysOutside);

// ---------------------------------------------------------------- over HTTP

// One HTTP/1.0 exchange on a fresh loopback connection; the answer's size.
std::size_t exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::size_t got = 0;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  return got;
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string frame_body(const Bytes& frame) { return "{\"frame\": \"" + qdm_routes::_b64(frame) + "\"}"; }

void BM_EnrollFrameOverHttp(benchmark::State& state) {
  auto [group, holder] = qdm_routes::make_blueprint();
  talvenor::core::http_server::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.access_log = [](const std::string&, const std::string&) {};
  talvenor::core::http_server::HttpServer server(options, qdm_routes::mount(group));
  server.start();
  std::size_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScriptedEnrollBadge badge;
    auto [id, hello] = holder->service->create(badge.mac, badge.bootstrap_pub());
    const std::string request = post("/admin/badgelink/enroll/" + id + "/frame", frame_body(badge.identify(hello)));
    state.ResumeTiming();
    answered = exchange(server.port(), request);
  }
  server.stop();
  state.counters["answer_bytes"] = static_cast<double>(answered);
}
BENCHMARK(BM_EnrollFrameOverHttp)->UseRealTime();

void BM_DirectHandlePlusBareExchange(benchmark::State& state) {
  EnrollmentService svc = service_over(std::make_shared<qdm_store::MemoryEnrollmentStore>());
  talvenor::testing::BeastHttpServer beast;
  // The routes' answer to an identity frame, as the fixture's body.
  const std::string answer = "{\"reply\": null, \"done\": false, \"status\": \"awaiting_code\"}";
  beast.set_handler([&](const talvenor::testing::HttpExchange&) {
    return talvenor::testing::HttpReply{200, {{"Content-Type", "application/json"}}, answer};
  });
  std::size_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScriptedEnrollBadge badge;
    auto [id, hello] = svc.create(badge.mac, badge.bootstrap_pub());
    const Bytes frame = badge.identify(hello);
    const std::string request = post("/admin/badgelink/enroll/" + id + "/frame", frame_body(frame));
    state.ResumeTiming();
    benchmark::DoNotOptimize(svc.handle(id, frame));
    answered = exchange(beast.port(), request);
  }
  state.counters["answer_bytes"] = static_cast<double>(answered);
}
BENCHMARK(BM_DirectHandlePlusBareExchange)->UseRealTime();

}  // namespace
