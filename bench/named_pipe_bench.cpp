// The reader-event pipe's hot paths, each against its yardstick in the same
// run: a 10-reader READERS_CHANGED frame against python3's
// json.dumps(indent=4) of the message (timed inside python3 by timeit); a
// broadcast to 10 reading clients against 10 bare SEQPACKET sends of the same
// frame; a broadcast meeting one stalled client against a bare 1 s write
// time-out on one SEQPACKET socket; update_devices_direct for 1, 10 and 50 named devices against one
// dump of the resulting message; the console reader's decode of a 64 KiB
// frame against python3's json.loads.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "devices/pipe/named_pipe.h"
#include "tools/pipe_reader.h"

namespace {

namespace np = talvenor::devices::named_pipe;
namespace pp = talvenor::platform::pipe;
using np::Json;

Json device(int i) {
  return Json{{"device_id", "SN" + std::to_string(100000 + i)}, {"reader_name", "Talvenor Cofferon " + std::to_string(i)},
              {"fw_version", "2.1.0"}, {"hw_version", "B"}, {"hw_version_integer", 2}, {"pin_set", true},
              {"fingerprint_templates", 3}, {"battery_voltage_mv", 3900}, {"battery_level", 80},
              {"battery_level_full", 100}, {"interface_type", "CTAP"}, {"connection_type", "USB"},
              {"usb_instance_path", "USB\\VID_1915&PID_520F\\SN" + std::to_string(i)},
              {"device_path", "/dev/hidraw" + std::to_string(i)}, {"ctap_device_path", "/dev/hidraw" + std::to_string(i)}};
}

Json readers_message(int n) {
  Json readers = Json::array();
  for (int i = 0; i < n; ++i) readers.push_back(np::reader_info(device(i), device(i)["reader_name"], Json(nullptr)));
  return Json{{"message_type", "READERS_CHANGED"}, {"readers", readers}, {"device_count", n},
              {"timestamp", 1700000000}, {"last_event", {{"device_id", "SN100000"}, {"change", "PLUGGED_IN"}}}};
}

// Seconds per call of `stmt` over `m` (argv[1]) in python3, by timeit.
double python_seconds(const std::string& setup, const std::string& stmt, const std::string& arg) {
  const auto r = talvenor::core::run_process(
      {"python3", "-c",
       "import json,sys,timeit\n" + setup + "\nn=2000\nprint(timeit.timeit(lambda: " + stmt + ", number=n)/n)\n", arg});
  return r.ok() ? std::stod(r.output) : 0.0;
}

void BM_RenderReadersFrame(benchmark::State& state) {
  const Json m = readers_message(10);
  for (auto _ : state) benchmark::DoNotOptimize(np::render_frame(m));
}
BENCHMARK(BM_RenderReadersFrame);

void BM_PythonDumpsIndent4(benchmark::State& state) {
  const double s = python_seconds("m=json.loads(sys.argv[1])", "json.dumps(m, indent=4)", readers_message(10).dump());
  for (auto _ : state) state.SetIterationTime(s);
}
BENCHMARK(BM_PythonDumpsIndent4)->UseManualTime()->Iterations(10);

// Ten connected reading clients on a served pipe.
struct Clients {
  Clients() {
    char templ[] = "/tmp/talvenor-pipe-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    np::Server::Options o;
    o.path = dir + "/p";
    o.send_keepalives = false;
    o.print = [](std::string_view) {};
    o.machine_info = [] { return Json{{"machine_id", "m"}}; };
    server = std::make_unique<np::Server>(std::move(o));
    runner = std::thread([this] { server->run(); });
    while (!server->pipe_listening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 10; ++i) conns.push_back(pp::connect(dir + "/p", std::chrono::seconds(2), np::MESSAGE_LIMIT_BYTES));
    while (server->connected_clients() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    drain();
  }
  ~Clients() {
    server->stop();
    runner.join();
    conns.clear();
    ::unlink((dir + "/p").c_str());
    ::rmdir(dir.c_str());
  }
  void drain() {
    std::vector<std::uint8_t> buf;
    for (auto& c : conns)
      while (c->read(std::chrono::milliseconds(0), buf).status == pp::Connection::ReadStatus::Message) {
      }
  }
  std::string dir;
  std::unique_ptr<np::Server> server;
  std::thread runner;
  std::vector<std::unique_ptr<pp::Connection>> conns;
};

void BM_Broadcast10Clients(benchmark::State& state) {
  Clients c;
  const Json m = readers_message(10);
  for (auto _ : state) {
    c.server->broadcast_message(m);
    state.PauseTiming();
    c.drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Broadcast10Clients);

void BM_BareSends10(benchmark::State& state) {
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 10; ++i) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    pp::fit_buffers(fds[0], np::MESSAGE_LIMIT_BYTES);
    pp::fit_buffers(fds[1], np::MESSAGE_LIMIT_BYTES);
    pairs.emplace_back(fds[0], fds[1]);
  }
  const std::string frame = np::render_frame(readers_message(10));
  std::vector<char> buf(frame.size() + 16);
  for (auto _ : state) {
    for (auto& [a, b] : pairs) benchmark::DoNotOptimize(::send(a, frame.data(), frame.size(), 0));
    state.PauseTiming();
    for (auto& [a, b] : pairs) benchmark::DoNotOptimize(::recv(b, buf.data(), buf.size(), 0));
    state.ResumeTiming();
  }
  for (auto& [a, b] : pairs) {
    ::close(a);
    ::close(b);
  }
}
BENCHMARK(BM_BareSends10);

// A big frame: two or three fill a client's buffers, the next write waits.
Json big_message() { return Json{{"message_type", "READERS_CHANGED"}, {"blob", std::string(400'000, 'b')}}; }

// One reading client and one that never reads: the broadcast that meets the
// stalled client waits the 1 s write bound, drops it and goes on. Timed: that
// broadcast (the earlier ones only fill the stalled client's buffers).
void BM_BroadcastOneStalledClient(benchmark::State& state) {
  char templ[] = "/tmp/talvenor-pipe-bench-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  np::Server::Options o;
  o.path = dir + "/p";
  o.send_keepalives = false;
  o.print = [](std::string_view) {};
  o.machine_info = [] { return Json{{"machine_id", "m"}}; };
  auto server = std::make_unique<np::Server>(std::move(o));
  std::thread runner([&] { server->run(); });
  while (!server->pipe_listening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto reading = pp::connect(dir + "/p", std::chrono::seconds(2), np::MESSAGE_LIMIT_BYTES);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf;
    while (!done.load()) reading->read(std::chrono::milliseconds(20), buf);
  });
  const Json m = big_message();
  for (auto _ : state) {
    auto stalled = pp::connect(dir + "/p", std::chrono::seconds(2), np::MESSAGE_LIMIT_BYTES);
    while (server->connected_clients() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double took = 0;
    for (int i = 0; i < 64 && server->connected_clients() == 2; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      server->broadcast_message(m);
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetIterationTime(took);
    stalled.reset();
  }
  done = true;
  reader.join();
  server->stop();
  runner.join();
  reading.reset();
  ::unlink((dir + "/p").c_str());
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_BroadcastOneStalledClient)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The yardstick: one write of the same frame with the 1 s bound on a
// SEQPACKET socket whose peer never reads, after the writes that fill it.
void BM_BareWriteTimeout(benchmark::State& state) {
  const std::string frame = np::render_frame(big_message());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  for (auto _ : state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    pp::fit_buffers(fds[0], np::MESSAGE_LIMIT_BYTES);
    pp::fit_buffers(fds[1], np::MESSAGE_LIMIT_BYTES);
    pp::Connection sender(fds[0], np::MESSAGE_LIMIT_BYTES);
    double took = 0;
    for (int i = 0; i < 64; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const int err = sender.write(bytes, np::WRITE_TIMEOUT);
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (err != 0) break;
    }
    state.SetIterationTime(took);
    ::close(fds[1]);
  }
}
BENCHMARK(BM_BareWriteTimeout)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_UpdateDevicesDirect(benchmark::State& state) {
  np::Server::Options o;
  o.path = "/nonexistent/p";
  o.send_keepalives = false;
  o.print = [](std::string_view) {};
  np::Server server(std::move(o));
  Json devices = Json::array();
  for (int i = 0; i < state.range(0); ++i) devices.push_back(device(i));
  for (auto _ : state) server.update_devices_direct(devices);
}
BENCHMARK(BM_UpdateDevicesDirect)->Arg(1)->Arg(10)->Arg(50);

void BM_DumpOfTheMessage(benchmark::State& state) {
  const Json m = readers_message(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(np::render_body(m));
}
BENCHMARK(BM_DumpOfTheMessage)->Arg(1)->Arg(10)->Arg(50);

std::string frame_64k() {
  Json m = readers_message(10);
  while (np::render_body(m).size() < 64 * 1024) m["readers"].push_back(m["readers"][0]);
  return np::render_frame(m);
}

void BM_ReaderDecode64k(benchmark::State& state) {
  const std::string f = frame_64k();
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::tools::pipe_reader::decode_frame(f));
}
BENCHMARK(BM_ReaderDecode64k);

void BM_PythonLoads64k(benchmark::State& state) {
  const std::string f = frame_64k();
  const std::string body = f.substr(f.find("MESSAGE_START") + 13, f.rfind("MESSAGE_END") - f.find("MESSAGE_START") - 13);
  const double s = python_seconds("b=sys.argv[1]", "json.loads(b)", body);
  for (auto _ : state) state.SetIterationTime(s);
}
BENCHMARK(BM_PythonLoads64k)->UseManualTime()->Iterations(10);

}  // namespace
