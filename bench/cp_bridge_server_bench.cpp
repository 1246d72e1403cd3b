// The logon pipe server's hot paths, each beside its yardstick measured in the
// same run (the counters x_* are the path's time over the yardstick's):
//   BM_HelloAck                 HELLO -> HELLO_ACK through a serving session, against
//                               a bare SEQPACKET ping-pong of the same sizes (goal <= 2x)
//   BM_GetHints60k              GET_HINTS -> a 60 KiB HINTS, same yardstick (goal <= 3x)
//   BM_EncodeHints60k           the 60 KiB frame with non-ASCII names into a reused buffer, against
//                               python3 json.dumps of it (x_faster_than_python, goal >= 5)
//   BM_EmitAdmitted4k           _emit of 4 KiB data, against one compact dump (goal <= 3x)
//   BM_CpEventAdmitted1k        on_cp_event of a 1 KiB record, same (goal <= 4x)
//   BM_EmitRefusedByBudget      an agent frame the budget refuses (goal under 1 us)
//   BM_BroadcastOneStuckOfEight broadcast delay while one of 8 sessions reads nothing
//   BM_StopWithEightIdle        stop() with 8 idle handshaken sessions (goal under 0.5 s)
//   BM_RefreshPass200x8         one refresh pass over 200 observations with 8 sessions, against
//                               the 1.0 s interval (x_interval, goal <= 0.01)
//   BM_DebugStateFullRing       debug_state with a full ring and 8 sessions, against one compact
//                               dump of its result (goal <= 3x); size_bytes against the 1 MiB cap
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/pytext.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
using logon::Json;
using Clock = std::chrono::steady_clock;

// A hints payload of about `target` bytes of compact JSON with non-ASCII names.
Json hints_of_size(std::size_t target) {
  Json hints = Json::array();
  Json payload = {{"generation", 12}, {"hints", Json::array()},
                  {"policy", {{"auto_fido_after_connect", false}, {"language", "en"}, {"cp_event_level", 2}}}};
  int i = 0;
  // Hints are added until the size is reached, so the result can overshoot by up to one hint. The
  // fixed fields alone take about 106 bytes, so a target of 100 leaves the hints array empty.
  // Measuring the whole payload on each turn is slow, which is why callers build it outside their
  // timed loops.
  while (core::pytext::compact_size(payload) < target) {
    payload["hints"].push_back(Json{{"hint_id", "0123456789abcdef" + std::to_string(i)},
                                    {"display", "Ren\u00e9e \u00c5str\u00f6m's badge " + std::to_string(i)},
                                    {"subtitle", "TALVENOR\\r\u00e9ception"},
                                    {"state", "advertising"},
                                    {"rssi", -40 - i % 40},
                                    {"known", true},
                                    {"avatar_seed", 639172859u + i}});
    ++i;
  }
  return payload;
}

std::string frame(std::uint16_t type, std::uint32_t seq, const std::string& payload) {
  std::string f(logon::HEADER_SIZE, '\0');
  // The length field counts the payload without the header. An empty payload gives a frame that is
  // only a header with length 0.
  logon::pack_header({type, seq, static_cast<std::uint32_t>(payload.size())}, reinterpret_cast<std::uint8_t*>(f.data()));
  return f + payload;
}

// One request and its reply over `fd`, reading into `buf`; the reply's size.
std::size_t round_trip(int fd, const std::string& request, std::vector<char>& buf) {
  // A SEQPACKET send passes on a whole message, so any other count is a failure, and aborting
  // keeps it out of the figures. MSG_NOSIGNAL turns a closed peer into an error return instead of
  // SIGPIPE.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  // Zero means the peer has closed. `buf` must hold the largest reply, because SEQPACKET discards
  // whatever part of a message does not fit.
  if (n <= 0) std::abort();
  return static_cast<std::size_t>(n);
}

// Seconds per round trip of a bare ping-pong: the echo side answers each
// message with `reply_size` bytes.
double pingpong_seconds(const std::string& request, std::size_t reply_size, int rounds) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread echo([fd = fds[1], reply_size] {
    std::vector<char> in(logon::FRAME_MAX + 16);
    std::string reply(reply_size, 'r');
    while (::recv(fd, in.data(), in.size(), 0) > 0) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  std::vector<char> buf(logon::FRAME_MAX + 16);
  // Fifty unmeasured rounds let the echo thread start and the buffers be touched before the clock
  // is read.
  for (int i = 0; i < 50; ++i) round_trip(fds[0], request, buf);
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) round_trip(fds[0], request, buf);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown before this makes the echo's recv return 0, which ends its loop. Joining without
  // it would wait forever, and the descriptors are closed only once the thread no longer uses
  // them.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return secs;
}

// A session serving on its own thread, with a host that answers hints.
struct SessionRig {
  // The session is built on this host and its thread runs while the rig lives, so the destructor
  // must join the thread before any member goes.
  logon::FakeSessionHost host;
  std::optional<logon::PipePeer> peer;
  logon::SessionPtr session;
  std::thread thread;
  explicit SessionRig(Json hints) {
    host.hints = std::move(hints);
    // The pair is two ends of one connection: the session takes `conn`, and the rig keeps the
    // other end for the benchmark to talk through.
    auto [p, conn] = logon::PipePeer::pair();
    peer.emplace(std::move(p));
    session = std::make_shared<logon::Session>(std::move(conn), host, "conn#1");
    thread = std::thread([s = session] { s->serve(); });
  }
  ~SessionRig() {
    // Closing has to come before the join, which waits for `serve` to return.
    session->close(logon::CLOSE_SERVER_STOPPING);
    thread.join();
  }
};

void session_round_trips(benchmark::State& state, std::uint16_t type, const std::string& payload, const Json& hints) {
  SessionRig rig(hints);
  const std::string request = frame(type, 7, payload);
  std::vector<char> buf(logon::FRAME_MAX + 16);
  // One untimed exchange gets the session going and tells how large the reply is, so that the bare
  // ping-pong can move the same number of bytes each way.
  const std::size_t reply_size = round_trip(rig.peer->fd(), request, buf);
  for (auto _ : state) round_trip(rig.peer->fd(), request, buf);
  const double yard = pingpong_seconds(request, reply_size, 2000);
  state.counters["reply_bytes"] = static_cast<double>(reply_size);
  state.counters["pingpong_us"] = yard * 1e6;
  // The flags compute yard * iterations / time and then invert it, which is the time per iteration
  // over the yardstick. With a yardstick of 5 us and 1000 iterations in 8 ms, the result is 8 / 5
  // = 1.6. The other inverted x_* counters set against a yardstick read the same way.
  state.counters["x_pingpong"] = benchmark::Counter(yard, benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}

void BM_HelloAck(benchmark::State& state) {
  session_round_trips(state, logon::MSG_HELLO, R"({"protocol":1,"client":"MockLogonUI 1.0"})", hints_of_size(100));
}
BENCHMARK(BM_HelloAck)->UseRealTime();

void BM_GetHints60k(benchmark::State& state) {
  session_round_trips(state, logon::MSG_GET_HINTS, "", hints_of_size(60 * 1024));
}
BENCHMARK(BM_GetHints60k)->UseRealTime();

// python3 json.dumps(obj, separators=(",", ":")) of the payload, seconds per call.
double python_dumps_seconds(const Json& payload) {
  talvenor::testing::TempDir dir("cp-bench");
  const auto file = dir.write("hints.json", logon::encode_payload(payload));
  // Loading the file stays outside the timed lambda. Five batches of 200 dumps are run, and the
  // fastest batch divided by 200 is printed, which keeps out noise from the rest of the machine.
  const std::string code =
      "import json,sys,timeit\n"
      "o=json.load(open(sys.argv[1]))\n"
      "n=200\n"
      "print(min(timeit.repeat(lambda: json.dumps(o, separators=(',', ':')), number=n, repeat=5))/n)\n";
  core::ProcessOptions o;
  o.timeout = std::chrono::milliseconds(60000);
  const auto r = core::run_process({"python3", "-c", code, file.string()}, o);
  // If python3 fails or times out the result is 0.0, so x_faster_than_python shows 0 and the
  // benchmark itself still finishes.
  return r.ok() ? std::stod(r.output) : 0.0;
}

void BM_EncodeHints60k(benchmark::State& state) {
  const Json payload = hints_of_size(60 * 1024);
  std::size_t size = 0;
  std::string frame;  // reused, as a session's sending thread reuses its buffer
  for (auto _ : state) {
    logon::encode_frame(logon::MSG_HINTS, payload, 7, frame);
    size = frame.size() - logon::HEADER_SIZE;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["bytes"] = static_cast<double>(size);
  const double py = python_dumps_seconds(payload);
  state.counters["python_us"] = py * 1e6;
  // There is no inversion here, so the counter is Python's time over ours and larger is better:
  // 400 us against 50 us gives 8.
  state.counters["x_faster_than_python"] =
      benchmark::Counter(py, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncodeHints60k);

// A server that is never started: the emit and intake paths alone.
struct ServerRig {
  core::FakeClock clock;
  // The gate has a clock of its own, so advancing `clock` to refill a budget does not move the
  // gate's time.
  core::FakeClock gate_clock;
  std::unique_ptr<settings::QdmGate> gate;
  talvenor::testing::TempDir dir{"cp-bench"};
  std::unique_ptr<logon::CpBridgeServer> server;
  Json observations = Json::array();  // what the refresh pass observes
  ServerRig() {
    settings::QdmGate::Options g;
    g.clock = &gate_clock;
    g.read = [] { return settings::CloudSyncState{true, "bench"}; };
    gate = std::make_unique<settings::QdmGate>(g);
    // The gate is installed for the whole process, so two of these rigs must not overlap, and the
    // destructor has to take it out again.
    settings::set_gate_for_testing(gate.get());
    gate->allowed();
    gate_clock.advance(std::chrono::seconds(5));
    gate->allowed();
    logon::CpBridgeServer::Options o;
    o.clock = &clock;
    o.incident_dir = (dir.path() / "incidents").string();
    // The callback captures `this` and reads `observations` when called, so a benchmark can fill
    // the array after the server is built. The rig must stay at one address for the same reason.
    o.observe = [this] { return observations; };
    server = std::make_unique<logon::CpBridgeServer>(std::move(o));
    server->set_live_sink([](Json f) { benchmark::DoNotOptimize(f); });
    server->set_event_sink([](Json f) { benchmark::DoNotOptimize(f); });
  }
  ~ServerRig() {
    // The server goes first, while the gate is still installed. The global pointer is cleared
    // next, before the member gate it refers to is destroyed.
    server.reset();
    settings::set_gate_for_testing(nullptr);
  }
};

Json data_of_size(std::size_t target) {
  Json data = {{"ok", true}, {"method", "fido"}, {"calls", Json::array()}};
  int i = 0;
  // The result overshoots the target by less than one call entry, roughly 60 bytes.
  while (core::pytext::compact_size(data) < target) {
    data["calls"].push_back(Json{{"m", "GetSerialization"}, {"i", i++}, {"hr", -2147024891}, {"t", 12.5}});
  }
  return data;
}

double dumps_seconds(const Json& value) {
  const int n = 20000;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(core::pytext::dumps_compact(value));
  return std::chrono::duration<double>(Clock::now() - t0).count() / n;
}

void BM_EmitAdmitted4k(benchmark::State& state) {
  ServerRig rig;
  const Json data = data_of_size(4000);
  int n = 0;
  for (auto _ : state) {
    // The clock moves just before every 50th emit, so no more than 50 emits fall between refills.
    // The pause keeps the advance out of the measured time.
    if (++n % 50 == 0) {
      state.PauseTiming();
      rig.clock.advance(std::chrono::seconds(20));  // the budget refills
      state.ResumeTiming();
    }
    rig.server->_emit("connect_result", 2, "0123456789abcdef", "conn#1", data);
  }
  // A refused frame skips work that an admitted one does, so even one refusal would make the
  // figure look better than the path is.
  if (rig.server->durer_dropped() != 0) state.SkipWithError("frames were refused");
  const double yard = dumps_seconds(data);
  state.counters["dump_us"] = yard * 1e6;
  state.counters["x_dumps_compact"] = benchmark::Counter(yard, benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmitAdmitted4k);

// Eight handshaken sessions on a server, their peers kept (and drained) here.
struct EightSessions {
  // Keeping the peers holds the far ends open. Dropping one would hang up its session.
  std::vector<logon::PipePeer> peers;
  explicit EightSessions(logon::CpBridgeServer& server) {
    for (int i = 1; i <= 8; ++i) logon::listed_session(server, peers, "conn#" + std::to_string(i));
  }
  void drain() {
    for (auto& p : peers) {
      while (p.recv(0)) {
      }
    }
  }
};

void BM_RefreshPass200x8(benchmark::State& state) {
  ServerRig rig;
  // With a dwell of zero the tiles do not have to be seen for some time first, so the single
  // untimed pass below is enough to bring them up.
  rig.server->reconfigure(Json{{"enabled", true}, {"membership_dwell_sec", 0.0}});
  // Observation times are taken from the rig's fake clock, not the real one. Each sighting is 0.5
  // s old and stays so, because this benchmark never advances that clock.
  const double now = std::chrono::duration<double>(rig.clock.now().time_since_epoch()).count();
  for (int i = 0; i < 200; ++i) {
    char mac[18];
    // The address takes 17 characters plus the terminator. For i below 200 the fifth byte is 00
    // and the last one differs, so i = 199 ends in 00:C7 and the 200 addresses are distinct.
    std::snprintf(mac, sizeof mac, "C2:0A:1B:3C:%02X:%02X", i / 256, i % 256);
    rig.observations.push_back(Json::array({mac, 1, "1.0", -40 - i % 30, "", now - 0.5}));
  }
  EightSessions sessions(*rig.server);
  rig.server->_refresh_once();  // the tiles appear and go out once
  // The peers are emptied of the first pass's frames before timing starts. The timed passes then
  // see the same observations again, which is the steady state and not the first appearance.
  sessions.drain();
  for (auto _ : state) rig.server->_refresh_once();
  state.counters["x_interval"] =
      benchmark::Counter(1.0 / logon::REFRESH_INTERVAL_SEC, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_RefreshPass200x8)->Unit(benchmark::kMicrosecond);

void BM_DebugStateFullRing(benchmark::State& state) {
  ServerRig rig;
  EightSessions sessions(*rig.server);
  const Json data = data_of_size(1500);
  for (int i = 0; i < 100; ++i) {
    // The clock advances at i = 0 and i = 50, so the 100 emits go out in two batches of 50, the
    // same batch size BM_EmitAdmitted4k uses.
    if (i % 50 == 0) rig.clock.advance(std::chrono::seconds(20));  // the budget refills
    rig.server->_emit("connect_progress", 2, "0123456789abcdef", "conn#1", data);
  }
  // A ring that is not full would give a smaller state and a figure that flatters debug_state.
  if (rig.server->_debug_recent().size() != logon::RECENT_FRAMES) state.SkipWithError("ring not full");
  // The last result is kept past the loop so that the yardstick and size_bytes are taken from the
  // very document that was measured.
  Json last;
  for (auto _ : state) {
    last = rig.server->debug_state();
    benchmark::DoNotOptimize(last);
  }
  const double yard = dumps_seconds(last);
  state.counters["dump_us"] = yard * 1e6;
  state.counters["size_bytes"] = static_cast<double>(core::pytext::dumps_compact(last).size());
  state.counters["x_dumps_compact"] = benchmark::Counter(yard, benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_DebugStateFullRing)->Unit(benchmark::kMicrosecond);

void BM_CpEventAdmitted1k(benchmark::State& state) {
  ServerRig rig;
  // `peer` is not used again, but it must stay in scope to keep the connection's other end open.
  // The session never serves, as the records are handed straight to on_cp_event.
  auto [peer, conn] = logon::PipePeer::pair();
  logon::FakeSessionHost host;
  auto session = std::make_shared<logon::Session>(std::move(conn), host, "conn#1");
  Json record = {{"kind", "ceremony_finished"}, {"tier", 2}, {"seq", 7}, {"ts_ms", 1.7e12},
                 {"corr", "{0f8e7d6c-1111-2222-3333-444455556666}"}, {"hint_id", "0123456789abcdef"},
                 {"data", data_of_size(900)}};
  int n = 0;
  for (auto _ : state) {
    if (++n % 100 == 0) {
      state.PauseTiming();
      rig.clock.advance(std::chrono::seconds(60));
      state.ResumeTiming();
    }
    rig.server->on_cp_event(session, record);
  }
  // As with the emits, a refused record would cost less and pull the average down, so any drop
  // marks the run as failed.
  if (rig.server->ev_dropped() != 0) state.SkipWithError("records were refused");
  const double yard = dumps_seconds(record);
  state.counters["record_bytes"] = static_cast<double>(core::pytext::compact_size(record));
  state.counters["dump_us"] = yard * 1e6;
  state.counters["x_dumps_compact"] = benchmark::Counter(yard, benchmark::Counter::kIsIterationInvariantRate |
                                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_CpEventAdmitted1k);

void BM_EmitRefusedByBudget(benchmark::State& state) {
  ServerRig rig;
  // The every-hundredth warning goes nowhere here: the refusal itself is measured.
  auto& log = core::logging::get_logger(logon::CP_BRIDGE_LOGGER);
  // The logger is shared by the whole process, so its level is saved here and put back after the
  // loop for the benchmarks that follow.
  const int level = log.level();
  log.set_level(core::logging::ERROR);
  const Json data = data_of_size(4000);
  // These emits use up the budget before timing begins. The fake clock is not advanced in this
  // benchmark, so nothing is refilled while the loop runs.
  for (int i = 0; i < 61; ++i) rig.server->_emit("k", 2, nullptr, nullptr, data);
  for (auto _ : state) rig.server->_emit("connect_result", 2, "0123456789abcdef", "conn#1", data);
  log.set_level(level);
}
BENCHMARK(BM_EmitRefusedByBudget);

// A started server in a scratch pipe folder with `count` handshaken clients.
struct LiveRig {
  // Members are destroyed in reverse order: the clients hang up, then the server goes, and the
  // scratch folder holding its pipe goes last.
  talvenor::testing::TempDir dir{"cp-bench"};
  std::unique_ptr<logon::CpBridgeServer> server;
  std::vector<logon::PipePeer> clients;
  explicit LiveRig(int count) {
    const auto run = dir.path() / "run";
    // The mode is set explicitly after this because the one a new folder gets depends on the
    // umask.
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run.c_str(), 1);
    logon::CpBridgeServer::Options o;
    o.pipe_name = (run / "TalvenorDurerCP").string();
    o.incident_dir = (dir.path() / "incidents").string();
    server = std::make_unique<logon::CpBridgeServer>(std::move(o));
    server->reconfigure(Json{{"enabled", true}});
    // The pipe may not exist yet when `start` returns, so the loop below waits for its path to
    // appear. A client connecting earlier would find nothing there.
    server->start();
    while (!std::filesystem::exists(run / "TalvenorDurerCP")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < count; ++i) {
      clients.push_back(logon::PipePeer::connect(run / "TalvenorDurerCP"));
      clients.back().send_json(logon::MSG_HELLO, 1, Json{{"protocol", 1}});
      // Waiting for each reply means that client's HELLO has been answered before the next one
      // connects, so the benchmark starts with all `count` sessions handshaken.
      if (!clients.back().recv()) std::abort();
    }
  }
};

void BM_BroadcastOneStuckOfEight(benchmark::State& state) {
  for (auto _ : state) {
    LiveRig rig(8);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // Readers are started for clients 1 to 7. Client 0 gets none, so its unread frames pile up
    // until the server's sends to it can no longer proceed.
    for (int i = 1; i < 8; ++i) {
      readers.emplace_back([&, fd = rig.clients[i].fd()] {
        std::vector<char> buf(logon::FRAME_MAX + 16);
        while (!done) {
          // The receive must not block, or a reader with nothing arriving would never see `done`
          // and the join would hang. The short sleep keeps seven idle readers from spinning.
          if (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) <= 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    const Json payload = hints_of_size(60 * 1024);
    double fast_ms = 0.0;
    double stalled_ms = 0.0;
    int before_stall = 0;
    for (int i = 0; i < 8; ++i) {
      const auto t0 = Clock::now();
      rig.server->_broadcast(logon::MSG_HINTS_CHANGED, payload);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // A broadcast of more than a second counts as the stall and ends the loop. Times of 2, 3, 2
      // and 2000 ms give before_stall 3, a fast maximum of 3 ms and a stall of 2000 ms. If none of
      // the eight is that slow, the stalled figure stays 0.
      if (ms > 1000.0) {
        stalled_ms = ms;
        break;
      }
      fast_ms = std::max(fast_ms, ms);
      ++before_stall;
    }
    // The readers use descriptors owned by `rig`, so they are stopped and joined before the rig
    // goes out of scope.
    done = true;
    for (auto& t : readers) t.join();
    state.counters["broadcasts_before_stall"] = before_stall;
    state.counters["fast_broadcast_max_ms"] = fast_ms;
    state.counters["stalled_broadcast_ms"] = stalled_ms;
    rig.server->stop();
  }
}
// The iteration time also covers building the rig with its eight clients, so the counters are the
// figures to read.
BENCHMARK(BM_BroadcastOneStuckOfEight)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopWithEightIdle(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    LiveRig rig(8);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    // Both counters start from the same t0: stop_ms is how long the call itself takes, and
    // sessions_ended_ms adds the wait until the session list is empty, polled in 1 ms sleeps.
    rig.server->stop();
    state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    while (!rig.server->sessions().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.counters["sessions_ended_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
}
// The counters are overwritten on each pass, so the report shows those of the last of the three.
BENCHMARK(BM_StopWithEightIdle)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
