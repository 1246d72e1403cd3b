// The second host's device services against bare work in the same run
// (same_run_ratio.h gives the ratio counters):
// - one BLE cycle of the advertisement monitor on 8 virtual bridges (its 8
//   threads woken by the fake clock, each listing the bridges, opening its
//   own, reading the ring and publishing two advertisements) against 8 bare
//   read_adv_ring exchanges on connections already open (bound 1.3x); the
//   listing's share is the time of the 8 look-ups of the connection alone
//   against the cycle;
// - the time from the agent host's start to the first TLS handshake a
//   client completes with it, certificates present, against a bare Beast TLS
//   responder started with the same pair and handshaking once (bound 2x).
//   Every file the agent writes lies in one temporary folder; its certificate
//   is trusted nowhere (the synchronisation is a no-op here).
#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/same_run_ratio.h"
#include "bench/service_sandbox.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/simulated/hid_debug_fake.h"
#include "durer_v2/devices/ble_monitor.h"
#include "durer_v2/host/device_services_fake.h"
#include "durer_v2/qcm_durer.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace dv = talvenor::devices;
using Clock = std::chrono::steady_clock;
using talvenor::bench::report_ratio;

std::string ad(int type, const std::string& data) {
  return std::string(1, static_cast<char>(data.size() + 1)) + static_cast<char>(type) + data;
}
// A 13-byte ring summary with the RSSI byte given.
std::string summary(int n, int rssi_byte) {
  return std::string("\x55\x44\x33\x22\x11", 5) + static_cast<char>(0xC0 + n) + std::string("\x01\x00", 2) +
         static_cast<char>(rssi_byte) + std::string("\x25\x10\x00\x00", 4);
}

void BM_BleCycleOnEightBridgesAgainstBareRingReads(benchmark::State& state) {
  constexpr std::size_t kBridges = 8;
  constexpr std::size_t kPerBridge = 2;
  talvenor::platform::hid::VirtualHidBus hid;
  std::vector<std::unique_ptr<dv::HidDebugFake>> bridges;
  for (std::size_t i = 0; i < kBridges; ++i) bridges.push_back(std::make_unique<dv::HidDebugFake>(hid));
  // A read takes the ring from where the last one stopped: two new entries
  // per bridge before each cycle and before each bare round.
  const auto refill = [&] {
    for (std::size_t i = 0; i < kBridges; ++i) {
      bridges[i]->add_ring_entry({summary(static_cast<int>(i), 0xC4), ad(0x09, "BADGE-A")});
      bridges[i]->add_ring_entry({summary(static_cast<int>(i), 0xB0), ad(0x09, "BADGE-B")});
    }
  };
  refill();
  dv::DeviceProtocol protocol;
  protocol.DebugConnection = [](std::shared_ptr<dv::DebugHidDevice> d) {
    return std::make_shared<dv::DebugConnection>(std::move(d));
  };
  protocol.hid_list_devices = [&hid] { return dv::fido_hid_diag::list_devices(hid, true); };
  talvenor::core::FakeClock clock;
  v2::DeviceHostFake host;
  std::atomic<std::size_t> heard{0};
  host.bus->subscribe<dv::BleAdvertisementReceived>("bench", "bench",
                                                    [&heard](const dv::BleAdvertisementReceived&) { ++heard; });
  v2::BleMonitorService::Options o;
  o.protocol = &protocol;
  o.clock = &clock;
  auto service = std::make_unique<v2::BleMonitorService>(o);
  service->start(host.context());
  for (std::size_t i = 0; i < kBridges; ++i) {
    service->_on_device_connected(dv::DeviceConnected(
        v2::make_device("BR" + std::to_string(i), dv::DeviceType::BRIDGE, "1.4.15", bridges[i]->path())));
  }
  // A cycle has ended when every advertisement was delivered and every
  // monitor waits on the clock again.
  std::size_t expected = kBridges * kPerBridge;
  const auto cycle_done = [&] {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (heard.load() < expected || clock.waiter_count() < kBridges) {
      if (Clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  };
  const auto finish = [&] {
    service->stop();
    service.reset();
    host.bus->shutdown(true);
  };
  if (!cycle_done()) {
    state.SkipWithError("the monitors did not complete their first cycle");
    finish();
    return;
  }
  const auto bare_reads = [&] {
    std::vector<std::shared_ptr<dv::DebugConnection>> conns;
    for (const auto& b : bridges) {
      conns.push_back(
          v2::BleMonitorService::_get_connection(b->path(), protocol.hid_list_devices, protocol.DebugConnection));
    }
    const auto t0 = Clock::now();
    for (const auto& c : conns) benchmark::DoNotOptimize(c->read_adv_ring());
    const auto spent = Clock::now() - t0;
    for (const auto& c : conns) dv::_close_quiet(c->hid_device());
    return spent;
  };
  Clock::duration in_path{}, in_anchor{}, in_listing{};
  double cycles = 0;
  for (auto _ : state) {
    expected += kBridges * kPerBridge;
    refill();
    const auto t0 = Clock::now();
    clock.advance(std::chrono::seconds(5));
    if (!cycle_done()) {
      state.SkipWithError("a cycle did not complete");
      break;
    }
    in_path += Clock::now() - t0;
    refill();
    in_anchor += bare_reads();
    const auto l0 = Clock::now();
    for (const auto& b : bridges) {
      auto c = v2::BleMonitorService::_get_connection(b->path(), protocol.hid_list_devices, protocol.DebugConnection);
      dv::_close_quiet(c->hid_device());
    }
    in_listing += Clock::now() - l0;
    ++cycles;
  }
  finish();
  if (cycles == 0) return;
  report_ratio(state, in_path, in_anchor, cycles, 1.3);
  state.counters["listing_share"] =
      std::chrono::duration<double>(in_listing).count() / std::chrono::duration<double>(in_path).count();
}
BENCHMARK(BM_BleCycleOnEightBridgesAgainstBareRingReads)->Unit(benchmark::kMicrosecond);

// A TLS client's handshake with 127.0.0.1:port, certificate not checked.
bool handshake_once(int port) {
  namespace asio = boost::asio;
  try {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    s.handshake(asio::ssl::stream_base::client);
    boost::system::error_code ignored;
    s.shutdown(ignored);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Handshakes until one succeeds; the time from `t0` to it, or none.
std::optional<Clock::duration> first_handshake(int port, Clock::time_point t0) {
  const auto give_up = t0 + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    if (handshake_once(port)) return Clock::now() - t0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// A bare Beast-style responder: an acceptor and a server TLS context of the
// pair, handshaking with one client, on a thread of its own.
Clock::duration bare_responder_to_handshake(const std::filesystem::path& cert, const std::filesystem::path& key,
                                            int port) {
  namespace asio = boost::asio;
  const auto t0 = Clock::now();
  std::thread server([&] {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(cert.string());
    ctx.use_private_key_file(key.string(), asio::ssl::context::pem);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    acceptor.accept(s.next_layer());
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::server, ec);
    s.shutdown(ec);
  });
  const auto spent = first_handshake(port, t0);
  server.join();
  return spent.value_or(Clock::duration::zero());
}

void BM_AgentHostStartToFirstHandshakeAgainstBareResponder(benchmark::State& state) {
  static const talvenor::testing::TempDir dir;
  std::string why;
  const talvenor::bench::Env env = talvenor::bench::service_sandbox_env(dir.path(), why);
  if (env.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The agent reads its folder and port from the environment once per process.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  const int port = std::atoi(std::getenv("DURER_PORT"));
  v2::QcmDurerOptions o;
  o.agent = v2::linked_qcm_agent();
  o.sync_root_trust = [](const std::filesystem::path&) {
    return std::optional<talvenor::cloud::qcm_cert_trust::TrustSyncResult>();
  };
  const std::filesystem::path qcm = dir.path() / "ProgramData" / "TalvenorDurer" / "qcm";
  {
    // The first run makes the pair; the measured ones find it present.
    v2::QCMDurerService first(o);
    first.start(v2::ServiceContext{});
    const bool served = first_handshake(port, Clock::now()).has_value();
    first.stop();
    if (!served || !std::filesystem::exists(qcm / "cert.pem")) {
      state.SkipWithError("the agent host never served");
      return;
    }
  }
  Clock::duration in_path{}, in_anchor{};
  double runs = 0;
  for (auto _ : state) {
    std::optional<Clock::duration> spent;
    {
      v2::QCMDurerService service(o);
      const auto t0 = Clock::now();
      service.start(v2::ServiceContext{});
      spent = first_handshake(port, t0);
      service.stop();
    }
    const int bare_port = talvenor::bench::free_loopback_port();
    const Clock::duration bare = bare_responder_to_handshake(qcm / "cert.pem", qcm / "key.pem", bare_port);
    if (!spent || bare == Clock::duration::zero()) {
      state.SkipWithError("a handshake did not complete");
      return;
    }
    in_path += *spent;
    in_anchor += bare;
    ++runs;
  }
  report_ratio(state, in_path, in_anchor, runs, 2.0);
}
BENCHMARK(BM_AgentHostStartToFirstHandshakeAgainstBareResponder)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
