// One account's connect-and-close loop on the reader-event pipe against each
// host's server: a child process (uid 65534 when run as root, the churning
// account) connects and closes as fast as it can for
// TALVENOR_BENCH_CHURN_SECONDS (default 3) while the host serves in this
// process. The counters give the host's CPU over the churner's (`ratio`), each
// one's CPU seconds, the connects a second and the greetings built. Each host
// runs with its admission rate (arg 1) and without one (arg 0: every
// connection is served, as before the rate).
//
// The "Beside" rows (root only): 1, 2 or 4 processes of the churning account
// beside another account's 10 single non-blocking connects, 20 ms apart, each
// closed once greeted (the host's shipped limits and rate; the other account
// held to no rate); `others_greeted` is how many of those the host placed and
// greeted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cloud/durer_v2_computer_info.h"
#include "devices/pipe/named_pipe.h"
#include "durer_v2/host/device_services_fake.h"
#include "durer_v2/pipe/named_pipe.h"
#include "machine/computer_info.h"
#include "tests/fixtures/pipe_churn.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace np = talvenor::devices::named_pipe;
namespace v2 = talvenor::durer_v2;
using Account = np::ClientAdmission::Account;
using namespace std::chrono_literals;

constexpr uid_t kChurnUid = 65534;

double churn_seconds() {
  const char* env = std::getenv("TALVENOR_BENCH_CHURN_SECONDS");
  const double s = env ? std::atof(env) : 0;
  return s > 0 ? s : 3.0;
}

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// The host's folders (pipe folder, data folder, registry) in one scratch folder
// the churning account can reach.
struct Sandbox {
  talvenor::testing::TempDir dir{"bench-pipe-churn", talvenor::testing::socket_temp_root()};
  std::filesystem::path socket = dir.path() / "talvenor_durer_reader_event_pipe";
  Sandbox() {
    ::chmod(dir.path().c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", dir.path().c_str(), 1);
    ::setenv("PROGRAMDATA", dir.path().c_str(), 1);
    ::setenv("TALVENOR_REGISTRY", (dir.path() / "registry.db").c_str(), 1);
  }
};

// The churning process, forked before the host starts a thread; it waits for go().
class Churner {
 public:
  Churner(const std::filesystem::path& socket, double seconds) {
    int go[2];
    int result[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(result[0]);
      run(socket, seconds, go[0], result[1]);
    }
    ::close(go[0]);
    ::close(result[1]);
    go_ = go[1];
    result_ = result[0];
  }
  ~Churner() {
    if (go_ >= 0) ::close(go_);
    if (result_ >= 0) ::close(result_);
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0; }
  void go() {
    const char c = 'g';
    [[maybe_unused]] const auto n = ::write(go_, &c, 1);
  }
  // Waits for the loop's end: its connects and its CPU seconds; false when it failed.
  bool finish(std::uint64_t& connects, double& cpu) {
    const bool got = ::read(result_, &connects, sizeof connects) == static_cast<ssize_t>(sizeof connects);
    int status = 0;
    rusage r{};
    reaped_ = ::wait4(pid_, &status, 0, &r) == pid_;
    cpu = cpu_seconds(r);
    return got && reaped_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  [[noreturn]] static void run(const std::filesystem::path& socket, double seconds, int go, int result) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kChurnUid) != 0 || ::setuid(kChurnUid) != 0))
      ::_exit(3);
    char c = 0;
    if (::read(go, &c, 1) != 1) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t connects = 0;
    for (std::uint64_t i = 0;; ++i) {
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= end) break;
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0) ::_exit(4);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++connects;
      ::close(fd);
    }
    if (::write(result, &connects, sizeof connects) != static_cast<ssize_t>(sizeof connects)) ::_exit(5);
    ::_exit(0);
  }
  pid_t pid_ = -1;
  int go_ = -1;
  int result_ = -1;
  bool reaped_ = false;
};

// Without the rate: a bucket no loop empties.
constexpr talvenor::core::AccountRate::Limits kNoRate{.burst = 1e15, .per_second = 1e15};

// Measures one churn against a host that `serve` starts (and returns a stop for).
template <class Serve>
void churn(benchmark::State& state, Serve serve) {
  const bool rated = state.range(0) != 0;
  Sandbox box;
  const double seconds = churn_seconds();
  Churner churner(box.socket, seconds);
  if (!churner.ok()) {
    state.SkipWithError("cannot fork the churning process");
    return;
  }
  std::atomic<std::uint64_t> greetings{0};
  // Run as another account than root, the churner is this process's own: held to the rate all the same.
  np::ClientAdmission::RateExempt exempt;
  if (::geteuid() != 0) exempt = [](const Account&) { return false; };
  auto stop = serve(box.socket, rated ? talvenor::core::AccountRate::Limits{np::ADMISSION_BURST, np::ADMISSION_PER_SECOND}
                                      : kNoRate,
                    exempt, greetings);
  for (int i = 0; i < 2500 && !std::filesystem::exists(box.socket); ++i) std::this_thread::sleep_for(2ms);
  std::uint64_t connects = 0;
  double client_cpu = 0;
  double host_cpu = 0;
  for (auto _ : state) {
    const double before = own_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    churner.go();
    const bool ok = churner.finish(connects, client_cpu);
    // What the host still owes the churn (greetings under way) is its cost too.
    std::this_thread::sleep_for(300ms);
    host_cpu = own_cpu_seconds() - before;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) state.SkipWithError("the churning process failed");
  }
  stop();
  state.counters["host_cpu_s"] = host_cpu;
  state.counters["client_cpu_s"] = client_cpu;
  state.counters["ratio"] = client_cpu > 0 ? host_cpu / client_cpu : 0;
  state.counters["connects_per_s"] = static_cast<double>(connects) / seconds;
  state.counters["greetings"] = static_cast<double>(greetings.load());
}

// Each host serving at `socket` in this process; the call returned stops it.
std::function<void()> serve_first_host(const std::filesystem::path& socket, talvenor::core::AccountRate::Limits rate,
                                       np::ClientAdmission::RateExempt exempt, std::atomic<std::uint64_t>& greetings) {
  np::Server::Options o;
  o.path = socket;
  o.client_lines = false;  // the service run
  o.print = [](std::string_view) {};
  o.has_session = [](uid_t) { return true; };
  o.machine_info = [&greetings] {
    ++greetings;
    return talvenor::machine::get_machine_info();
  };
  o.admission_rate = rate;
  o.rate_exempt = std::move(exempt);
  auto server = std::make_shared<np::Server>(std::move(o));
  auto runner = std::make_shared<std::thread>([server] { server->run(); });
  return [server, runner] {
    server->stop();
    runner->join();
  };
}

std::function<void()> serve_second_host(const std::filesystem::path& socket, talvenor::core::AccountRate::Limits rate,
                                        np::ClientAdmission::RateExempt exempt, std::atomic<std::uint64_t>& greetings) {
  auto host = std::make_shared<v2::DeviceHostFake>();
  host->present({v2::make_device("BR1", talvenor::devices::DeviceType::BRIDGE, "1.4.15", "/dev/hidraw3")});
  v2::NamedPipeService::Options o;
  o.pipe_path = socket;
  o.has_session = [](uid_t) { return true; };
  o.machine_info = [&greetings] {
    ++greetings;
    return talvenor::cloud::durer_v2::get_machine_info();
  };
  o.admission_rate = rate;
  o.rate_exempt = std::move(exempt);
  auto service = std::make_shared<v2::NamedPipeService>(o);
  service->start(host->context());
  return [service, host] {
    service->stop();
    host->bus->shutdown(true);
  };
}

void BM_FirstHostChurn(benchmark::State& state) { churn(state, serve_first_host); }
BENCHMARK(BM_FirstHostChurn)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SecondHostChurn(benchmark::State& state) { churn(state, serve_second_host); }
BENCHMARK(BM_SecondHostChurn)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The other account's connects beside `state.range(0)` churning processes,
// against a host that `serve` starts (rate as shipped; the other account held
// to none, so every connect placed is greeted).
template <class Serve>
void beside(benchmark::State& state, Serve serve) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root to churn and connect as other accounts");
    return;
  }
  constexpr uid_t kOtherUid = 65533;
  constexpr std::size_t kProbes = 10;
  Sandbox box;
  np::ClientAdmission::RateExempt exempt = [](const Account& a) { return a && (*a == 0 || *a == kOtherUid); };
  std::atomic<std::uint64_t> greetings{0};
  auto stop = serve(box.socket, talvenor::core::AccountRate::Limits{np::ADMISSION_BURST, np::ADMISSION_PER_SECOND},
                    exempt, greetings);
  for (int i = 0; i < 2500 && !std::filesystem::exists(box.socket); ++i) std::this_thread::sleep_for(2ms);
  std::size_t greeted = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    greeted = talvenor::testing::greeted_beside_churn(kChurnUid, kOtherUid, box.socket,
                                                      {static_cast<std::size_t>(state.range(0))}, kProbes)
                  .at(0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  stop();
  state.counters["processes"] = static_cast<double>(state.range(0));
  state.counters["others_greeted"] = static_cast<double>(greeted);
  state.counters["others_tried"] = static_cast<double>(kProbes);
}

void BM_FirstHostChurnBeside(benchmark::State& state) { beside(state, serve_first_host); }
BENCHMARK(BM_FirstHostChurnBeside)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SecondHostChurnBeside(benchmark::State& state) { beside(state, serve_second_host); }
BENCHMARK(BM_SecondHostChurnBeside)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
