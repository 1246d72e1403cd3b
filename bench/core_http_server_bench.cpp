// HttpServer::stop() with 1 and with 64 idle loopback connections, in the
// same run: every connection is woken at once, so 64 should cost little more
// than one (never one read time-out after another).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/http_server.h"

namespace {

using namespace talvenor::core::http_server;

// Measures how long HttpServer::stop() takes while clients hold open loopback connections that
// send nothing. Each iteration builds a new server and connects the clients with the clock paused,
// times stop() alone, then closes the sockets and destroys the server with the clock paused again.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_StopWithIdleConnections(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so the real number has to be read from
    // srv->port() after start().
    o.port = 0;
    o.access_log = [](const std::string&, const std::string&) {};
    o.error_log = o.access_log;
    auto srv = std::make_unique<HttpServer>(o, [](Request&) { return Response{}; });
    srv->start();
    std::vector<int> fds;
    for (std::size_t i = 0; i < count; ++i) fds.push_back(connect_to(srv->port()));
    while (srv->active_connections() < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // A client's connect can succeed before the server has accepted it, so the clock starts only
    // once all connections are counted as active.
    state.ResumeTiming();
    srv->stop();
    state.PauseTiming();
    for (const int fd : fds) ::close(fd);
    srv.reset();
    state.ResumeTiming();
  }
}
// Wall time is used because stop() may wait for other threads, and CPU time would not show that
// wait.
BENCHMARK(BM_StopWithIdleConnections)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
