// The control pipe, each path beside its yardstick measured in the same run:
//   BM_PingRoundTrip          "ping" on one open connection to the server
//   BM_RawPingPong            the same request and reply bytes over a bare
//                             SEQPACKET ping-pong (goal: ping <= 3x)
//   BM_LargeReply             a get_topology reply of exactly 262144 bytes
//   BM_RawPingPongLarge       a bare ping-pong of 262144 bytes, and
//   BM_EncodeLargeReply       that reply's encoding alone (goal: large <= 2x
//                             their sum)
//   BM_ClientPing             the client's ping: connect, request, close
//   BM_RawConnectPing         a bare connect, send, receive and close (goal <= 1.5x)
//   BM_GetStateFakes          get_state over fake sources, and
//   BM_EncodeStateAlone       encoding that reply alone (goal <= 2x)
//   BM_GetStateRealProbes     get_state over the machine's own probes (reported)
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "local/local_system.h"
#include "platform/pipe.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
namespace cp = talvenor::local::control_pipe;
namespace pp = talvenor::platform::pipe;
using Json = cp::Json;

// Measures the control pipe's request paths beside bare socket exchanges and bare encodings of
// comparable size. The folder gives every server, listener and client one scratch socket path, and
// fake_options answers the server's sources with constants, so that the figures show the pipe's
// own cost. Socket benchmarks start the peer first, then connect and exchange one request and one
// reply at a time. The get_state benchmarks call handle_request directly on a server that is not
// started, so no socket takes part in them.
struct Folder {
  Folder() {
    run = dir.path() / "run";
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run.c_str(), 1);
    path = run / "TalvenorDurerControl";
  }
  // Declared before run and path so that it is constructed first, before the constructor's body
  // uses dir.path(), and destroyed last.
  talvenor::testing::TempDir dir{"talvenor-bench"};
  std::filesystem::path run;
  std::filesystem::path path;
};

Folder& folder() {
  static Folder f;
  return f;
}

const std::string kPing = R"({"cmd": "ping"})";

// Builds options whose sources return fixed values. The pad is captured by value, because the
// callbacks run after this function has returned; it becomes a string of that many "x" characters,
// each of which takes one byte in the encoded reply.
cp::Options fake_options(std::size_t topology_pad = 0) {
  cp::Options o;
  o.pipe_name = folder().path.string();
  o.caller_of = [](const pp::Connection&) { return std::string("PC1\\root"); };
  o.topology = [topology_pad] { return Json(std::string(topology_pad, 'x')); };
  o.system_info = [] { return Json{{"windows", {{"version", "10.0"}}}, {"readers", Json::array()}}; };
  o.bridge_snapshot = [] { return Json::array({Json{{"connection_id", "1"}, {"device_id", "B1"}}}); };
  o.pairings = [] { return Json::array(); };
  o.settings.qdm = [] { return Json{{"bridge_settings", {{"fido_bridge_enabled", true}}}}; };
  // Copies the callback assigned on the line before, so the two must stay in this order.
  o.settings.effective = o.settings.qdm;
  o.settings.overrides_state = [] { return Json{{"active", false}, {"generation", 0}}; };
  o.settings.registry_state = [] { return Json{{"local", {{"overlay", Json::object()}}}}; };
  o.settings.knobs_read = [] { return Json{{"values", Json::object()}}; };
  return o;
}

std::unique_ptr<pp::Connection> connect() { return pp::connect(folder().path, std::chrono::seconds(5), cp::MAX_MESSAGE); }

// Sends one request and waits for its reply, each step limited to five seconds. The reply's length
// comes from r.size and not from buf.size(). The caller owns buf, so it can be reused between
// calls, and it still holds the reply's bytes afterwards.
std::string round_trip(pp::Connection& c, const std::string& request, std::vector<std::uint8_t>& buf) {
  c.write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), std::chrono::seconds(5));
  const auto r = c.read(std::chrono::seconds(5), buf);
  return std::string(reinterpret_cast<const char*>(buf.data()), r.size);
}

// A bare SEQPACKET peer answering every message with `reply`.
class Echo {
 public:
  explicit Echo(std::string reply) : reply_(std::move(reply)) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    // Both ends get buffers fitted to MAX_MESSAGE before any traffic, since a SEQPACKET message is
    // sent whole and the large benchmark sends replies of that size.
    for (int fd : sv) pp::fit_buffers(fd, cp::MAX_MESSAGE);
    near_ = sv[0];
    far_ = sv[1];
    // Started last, because the thread reads far_ and reply_ as soon as it runs.
    thread_ = std::thread([this] {
      // Larger than the largest message, because a SEQPACKET receive discards whatever does not
      // fit in the buffer.
      std::vector<char> buf(cp::MAX_MESSAGE + 1);
      while (::recv(far_, buf.data(), buf.size(), 0) > 0) ::send(far_, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    });
  }
  ~Echo() {
    ::shutdown(near_, SHUT_RDWR);
    // The shutdown above makes the thread's recv return 0, which ends its loop. Joining before the
    // closes keeps the thread from using a descriptor that is already closed.
    thread_.join();
    ::close(near_);
    ::close(far_);
  }
  // Sends and receives in lockstep, so no more than one request is under way at a time.
  void ping(const std::string& request, std::vector<char>& buf) {
    ::send(near_, request.data(), request.size(), MSG_NOSIGNAL);
    ::recv(near_, buf.data(), buf.size(), 0);
  }

 private:
  std::string reply_;
  int near_ = -1;
  int far_ = -1;
  std::thread thread_;
};

void BM_PingRoundTrip(benchmark::State& state) {
  cp::ControlPipeServer server(fake_options());
  server.start();
  // Connected once, outside the loop, so only the exchange itself is timed; BM_ClientPing covers
  // the cost of connecting.
  auto c = connect();
  std::vector<std::uint8_t> buf;
  for (auto _ : state) benchmark::DoNotOptimize(round_trip(*c, kPing, buf));
}
BENCHMARK(BM_PingRoundTrip);

void BM_RawPingPong(benchmark::State& state) {
  // Has the fields ok, boot_id and caller, with the same caller string that fake_options supplies,
  // so that the bytes match the server's reply to a ping.
  Echo echo(cp::encode_reply(Json{{"ok", true}, {"boot_id", cp::BOOT_ID()}, {"caller", "PC1\\root"}}));
  std::vector<char> buf(cp::MAX_MESSAGE + 1);
  for (auto _ : state) echo.ping(kPing, buf);
}
BENCHMARK(BM_RawPingPong);

// Returns the pad that brings the reply to exactly MAX_MESSAGE. The surrounding JSON is 42
// characters, so a limit of 262144 leaves 262102 for the topology string. The text here must match
// the encoder's spacing and the reply's fields; adding a field to the reply means changing it too.
std::size_t large_pad() { return cp::MAX_MESSAGE - std::string(R"({"ok": true, "topology": "", "jobs": null})").size(); }

void BM_LargeReply(benchmark::State& state) {
  cp::ControlPipeServer server(fake_options(large_pad()));
  server.start();
  auto c = connect();
  std::vector<std::uint8_t> buf;
  const std::string request = R"({"cmd": "get_topology"})";
  for (auto _ : state) {
    // Catches a pad that no longer fits the reply's layout, which would make the comparison with
    // BM_RawPingPongLarge meaningless.
    if (round_trip(*c, request, buf).size() != cp::MAX_MESSAGE) state.SkipWithError("reply is not 262144 bytes");
  }
}
BENCHMARK(BM_LargeReply);

void BM_RawPingPongLarge(benchmark::State& state) {
  Echo echo(std::string(cp::MAX_MESSAGE, 'x'));
  std::vector<char> buf(cp::MAX_MESSAGE + 1);
  const std::string request = R"({"cmd": "get_topology"})";
  for (auto _ : state) echo.ping(request, buf);
}
BENCHMARK(BM_RawPingPongLarge);

void BM_EncodeLargeReply(benchmark::State& state) {
  // Built before the loop, so that only encoding is timed and not the making of the long string.
  const Json reply{{"ok", true}, {"topology", std::string(large_pad(), 'x')}, {"jobs", nullptr}};
  for (auto _ : state) benchmark::DoNotOptimize(cp::encode_reply(reply));
}
BENCHMARK(BM_EncodeLargeReply);

void BM_ClientPing(benchmark::State& state) {
  cp::ControlPipeServer server(fake_options());
  server.start();
  // The connection is dropped at once; the call serves to wait, for up to five seconds, until the
  // server can be reached, before the timed pings begin.
  connect();  // bound
  local::control_client::ControlClient client(folder().path.string());
  for (auto _ : state) benchmark::DoNotOptimize(client.ping());
}
BENCHMARK(BM_ClientPing);

void BM_RawConnectPing(benchmark::State& state) {
  // A bare listener answering each connection's one message.
  auto listener = pp::Listener::bind(folder().path, pp::parse_sddl(cp::PIPE_SDDL), pp::has_logind_session, 16,
                                     cp::MAX_MESSAGE);
  pp::WakeEvent stop;
  const std::string reply = cp::encode_reply(Json{{"ok", true}, {"boot_id", cp::BOOT_ID()}, {"caller", "PC1\\root"}});
  std::thread peer([&] {
    std::vector<std::uint8_t> buf;
    // Waits without a time limit for a connection or for the stop event; any result other than
    // Ready ends the thread.
    while (listener->wait(std::chrono::milliseconds(-1), stop.fd()) == pp::Listener::Readiness::Ready) {
      auto a = listener->accept_one();
      if (a.status != pp::Listener::AcceptStatus::Connected) continue;
      if (a.connection->read(std::chrono::seconds(5), buf).status == pp::Connection::ReadStatus::Message) {
        a.connection->write(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()),
                            std::chrono::seconds(5));
        // Waits for the client to close, or for five seconds, so that the connection object on
        // this side stays alive while the client is still reading the reply.
        a.connection->read(std::chrono::seconds(5), buf);
      }
    }
  });
  std::vector<std::uint8_t> buf;
  for (auto _ : state) {
    // The listener was bound on this thread before the loop, so a single attempt is enough. c is
    // destroyed at the end of each iteration, which puts the close inside the measured time.
    auto c = pp::connect_once(folder().path, cp::MAX_MESSAGE);
    benchmark::DoNotOptimize(round_trip(*c, kPing, buf));
    // Parses the bytes that round_trip left in buf, so that the yardstick includes decoding the
    // reply. buf may be longer than the message, so the length is taken from reply.
    benchmark::DoNotOptimize(core::json::try_parse(std::string_view(reinterpret_cast<const char*>(buf.data()), reply.size())));
  }
  // Wakes the peer out of its unlimited wait. The join must follow before this function returns,
  // because the thread uses the listener, the event and the reply by reference.
  stop.set();
  peer.join();
}
BENCHMARK(BM_RawConnectPing);

void BM_GetStateFakes(benchmark::State& state) {
  cp::ControlPipeServer server(fake_options());
  const Json request{{"cmd", "get_state"}};
  // Times the gathering of the state together with its encoding; BM_EncodeStateAlone times the
  // encoding by itself, so the difference is the cost of gathering.
  for (auto _ : state) benchmark::DoNotOptimize(cp::encode_reply(server.handle_request(request, "PC1\\root")));
}
BENCHMARK(BM_GetStateFakes);

void BM_EncodeStateAlone(benchmark::State& state) {
  cp::ControlPipeServer server(fake_options());
  const Json reply = server.handle_request(Json{{"cmd", "get_state"}}, "PC1\\root");
  for (auto _ : state) benchmark::DoNotOptimize(cp::encode_reply(reply));
}
BENCHMARK(BM_EncodeStateAlone);

void BM_GetStateRealProbes(benchmark::State& state) {
  cp::Options o = fake_options();
  // Only the system information comes from the real machine; the other sources stay fake, so the
  // difference from BM_GetStateFakes is the cost of these probes.
  o.system_info = [] { return local::local_setup::system_info(); };
  cp::ControlPipeServer server(std::move(o));
  const Json request{{"cmd", "get_state"}};
  for (auto _ : state) benchmark::DoNotOptimize(cp::encode_reply(server.handle_request(request, "PC1\\root")));
}
BENCHMARK(BM_GetStateRealProbes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
