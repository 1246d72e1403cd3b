// The certificate listing's worker process, against its yardsticks in the same run:
// - list_certificates_for_reader through the talvenor_card_certs worker, on the PIV card
//   fixture (two certificates and a compressed one) behind pcscd and vpcd;
// - the card's own time: list_certificates_for_reader_core of the same reader in this process;
// - a bare posix_spawn of /bin/true and its wait.
// The worker's overhead is the first less the second; its bound is twice the third. Two
// more split that overhead: core's process runner starting /bin/true, and the worker
// program started without a reader (its usage answer: program start and exit alone).
// The worker is taken from TALVENOR_CARD_CERTS, else from the build tree beside this program
// (build it with the target src/monitors/talvenor_card_certs). Skips without pcscd or vpcd.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/process.h"
#include "monitors/monitor_certificates.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"

extern char** environ;

namespace {

using namespace talvenor;
namespace mcert = monitors::monitor_certificates;

std::filesystem::path worker_program() {
  if (const char* p = std::getenv("TALVENOR_CARD_CERTS")) return p;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().parent_path() / "src" / "monitors" / std::string(mcert::WORKER_PROGRAM);
}

struct Peer {
  std::unique_ptr<testing::PcscdPeer> pcscd;
  std::unique_ptr<testing::PivCard> card;
  std::string reader;
  std::size_t certs = 0;

  bool start() {
    if (!testing::PcscdPeer::available()) return false;
    pcscd = testing::start_piv_reader();
    card = std::make_unique<testing::PivCard>(pcscd->vpcd_port());
    const auto c1 = testing::fake_certificate(1200);
    const auto c2 = testing::fake_certificate(1900);
    card->script().set_object(testing::kPivChuidTag, testing::piv_chuid());
    card->script().set_object(0x5FC105, testing::piv_certificate_object(c1));
    card->script().set_object(0x5FC10A, testing::piv_certificate_object(c2));
    card->script().set_object(0x5FC10B, testing::piv_certificate_object(c2, 0x01));  // compressed
    if (!card->insert()) return false;
    reader = testing::wait_for_card_reader();
    return !reader.empty();
  }
};

Peer& peer() {
  static Peer p;
  static const bool ok = p.start();
  if (!ok) p.reader.clear();
  return p;
}

void BM_WorkerListing(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  const std::filesystem::path program = worker_program();
  if (program.empty() || !std::filesystem::exists(program)) {
    state.SkipWithError("worker program not built (src/monitors/talvenor_card_certs)");
    return;
  }
  std::size_t certs = 0;
  for (auto _ : state) {
    const mcert::CertificateList got = mcert::list_certificates_for_reader(p.reader, {program});
    certs = got ? got->size() : 0;
  }
  state.counters["certificates"] = static_cast<double>(certs);
}
BENCHMARK(BM_WorkerListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CardsOwnTimeInProcess(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  std::size_t certs = 0;
  for (auto _ : state) {
    const mcert::CertificateList got = mcert::list_certificates_for_reader_core(p.reader);
    certs = got ? got->size() : 0;
  }
  state.counters["certificates"] = static_cast<double>(certs);
}
BENCHMARK(BM_CardsOwnTimeInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePosixSpawnTrue(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  int failures = 0;
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) != 0) {
      ++failures;
      continue;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.counters["failures"] = failures;
}
BENCHMARK(BM_BarePosixSpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the listing runs its worker: time limit, no grace, standard error apart.
core::ProcessOptions runner_options() {
  core::ProcessOptions po;
  po.timeout = mcert::WORKER_TIMEOUT;
  po.kill_grace = std::chrono::milliseconds(0);
  po.separate_error = true;
  return po;
}

void BM_ProcessRunnerTrue(benchmark::State& state) {
  const core::ProcessOptions po = runner_options();
  int exit_code = -1;
  for (auto _ : state) exit_code = core::run_process({"/bin/true"}, po).returncode();
  state.counters["exit_code"] = exit_code;
}
BENCHMARK(BM_ProcessRunnerTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerProgramStartOnly(benchmark::State& state) {
  const std::filesystem::path program = worker_program();
  if (program.empty() || !std::filesystem::exists(program)) {
    state.SkipWithError("worker program not built (src/monitors/talvenor_card_certs)");
    return;
  }
  const core::ProcessOptions po = runner_options();
  int exit_code = -1;
  for (auto _ : state) exit_code = core::run_process({program.string()}, po).returncode();
  state.counters["exit_code"] = exit_code;
}
BENCHMARK(BM_WorkerProgramStartOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
