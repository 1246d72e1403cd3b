// Bytes as the console's answers to the challenge, enroll, poll and mint
// requests, with their status codes, driving one tick of the enrollment
// service over fakes; and any text through the minted-token recogniser.
// Every answer ends in a result or a tick error, never a crash.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "cloud/enrollment/enrollment.h"
#include "cloud/enrollment/enrollment_test_support.h"
#include "core/clock_fake.h"
#include "platform/dpapi_fake.h"

using namespace talvenor;
using cloud::testing::Reply;

namespace {

// One instance serves every input, so the store folder, the fake clock and what the service
// remembers carry over from one input to the next. Members are built in this order: the store
// needs `dir`, and the service comes last because it is handed the clock, the console and the
// store.
struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("enrollment-fuzz-" + std::to_string(::getpid()));
  platform::dpapi::TempMachineProtection dpapi;
  core::FakeClock clock;
  cloud::testing::FakeConsole console;
  std::shared_ptr<cloud::KeyStore> store = std::make_shared<cloud::KeyStore>(dir);
  std::unique_ptr<cloud::EnrollmentService> svc;

  World() {
    ::setenv("TALVENOR_PIPE_DIR", (dir / "run").c_str(), 1);
    cloud::EnrollmentDeps d;
    d.clock = &clock;
    // Every draw gives the low end of its range, so no randomness enters and an input's outcome
    // does not hang on chance.
    d.uniform = [](double lo, double) { return lo; };
    d.gate = [] { return true; };
    d.transport = [this](const std::string& u, const core::http::RequestOptions& o) { return console.answer(u, o); };
    d.url = [](std::string_view p) { return std::string(cloud::testing::kBase) + std::string(p); };
    d.list_certs = [] { return cloud::cert_store::MachineCertList(); };
    d.find_cert = [] { return cloud::cert_store::MachineCertPtr(); };
    d.entra_status = [] { return std::optional<cloud::entra_status::EntraStatus>(); };
    d.entra_cert_der = [](std::string_view) { return std::optional<std::string>(); };
    d.machine_info = [] { return cloud::Json{{"machine_id", "fuzz"}}; };
    d.hostname = [] { return std::optional<std::string>("fuzz"); };
    d.node_id = [] { return std::string("000000000001"); };
    d.registry = [] { return std::shared_ptr<platform::Registry>(); };
    svc = std::make_unique<cloud::EnrollmentService>(d);
    svc->_set_ctx({});
    svc->_set_store(store);
    // Makes the key before the first input; later loads find the file and return that key instead
    // of generating another.
    store->load_or_create_keypair();
  }
};

// The object is never deleted, so the `this` and the clock pointer held by the service's
// dependencies stay valid until the process ends.
World& world() {
  static World* w = new World();
  return *w;
}

constexpr std::array<int, 10> kStatuses = {0, 200, 202, 204, 401, 404, 409, 410, 429, 500};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)cloud::_looks_like_minted_text(in);
  // One mode byte and four status bytes must be there; exactly five bytes give four empty bodies.
  // The recogniser has already run, so shorter inputs still reach it.
  if (size < 5) return 0;
  World& w = world();

  const std::uint8_t mode = data[0];
  std::array<std::string, 4> bodies;
  std::string_view rest = in.substr(5);
  // Cuts the rest at 0x1e: "A", 0x1e, "B" gives the bodies "A", "B", "" and "". Without the npos
  // case, `cut + 1` would wrap to 0 and the last piece would be repeated. Text after a fourth
  // separator is dropped.
  for (int i = 0; i < 4; ++i) {
    const auto cut = rest.find('\x1e');
    bodies[i] = std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  const char* paths[] = {"/auth/challenge", "/auth/enroll", "/auth/enroll/poll", "/auth/mint-token"};
  for (int i = 0; i < 4; ++i) {
    // A byte of 23 picks index 3, status 204. Status 0 also sets the reply's third field.
    const int status = kStatuses[data[1 + i] % kStatuses.size()];
    w.console.set(paths[i], Reply{status, bodies[i], status == 0});
  }
  // Rewrites the state file, so enrollment left there by the previous input does not count: no
  // ticket, a ticket waiting, or enrolled. Mode 4 gives 4 % 3 = 1, the waiting ticket.
  switch (mode % 3) {
    case 0:
      w.store->save_state(cloud::EnrollmentState{.machine_id = "m"});
      break;
    case 1:
      w.store->save_state(cloud::EnrollmentState{"m", std::nullopt, "t", false});
      break;
    default:
      w.store->save_state(cloud::EnrollmentState{"m", "o", std::nullopt, true});
      break;
  }
  w.clock.advance(std::chrono::seconds(800));  // a mint is always due
  try {
    (void)w.svc->_tick_tracked();
  } catch (const std::exception&) {
    // a tick error: the loop logs it and counts a failed tick
  }
  (void)w.svc->status();
  return 0;
}
