// The log bundle's heavy steps, each against its yardstick in the same run:
// build_bundle over 100 MiB of log files against `zip -6 -q` of the same
// files; the gated streaming upload of a 100 MiB archive to a loopback sink
// against `curl -T` of the same file (plus the resident memory the upload
// adds); _sha256_of against sha256sum.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/process.h"
#include "diagnostics/log_bundle.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"

namespace {

namespace fs = std::filesystem;
namespace lb = talvenor::diagnostics::log_bundle;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMiB = 1024 * 1024;

// 100 MiB of log text in ten files, and a 100 MiB incompressible archive.
struct Files {
  Files() {
    char templ[] = "/tmp/talvenor-log-bundle-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    dir = templ;
    root = dir / "data";
    fs::create_directories(root);
    std::mt19937_64 rng(42);
    const char* levels[] = {"INFO", "DEBUG", "WARNING", "ERROR"};
    for (int f = 0; f < 10; ++f) {
      std::ofstream out(root / ("talvenor_durer.log." + std::to_string(f + 1)), std::ios::binary);
      std::size_t written = 0;
      std::string line;
      while (written < 10 * kMiB) {
        line = "2026-12-19 12:" + std::to_string(10 + rng() % 50) + ":" + std::to_string(10 + rng() % 50) + "," +
               std::to_string(100 + rng() % 900) + " - talvenor_durer.event_processor - " + levels[rng() % 4] +
               " - event " + std::to_string(rng() % 1000000) + " for device " + std::to_string(rng() % 64) +
               " took " + std::to_string(rng() % 5000) + " ms\n";
        out << line;
        written += line.size();
      }
    }
    archive = dir / "talvenor-logs-bench.zip";
    std::ofstream out(archive, std::ios::binary);
    std::vector<std::uint64_t> block(kMiB / 8);
    for (int i = 0; i < 100; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kMiB));
    }
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir, root, archive;
};

Files& files() {
  static Files f;
  return f;
}

// An HTTP/1.1 sink on loopback: reads every body in 64 KiB pieces and drops
// it, answers the reservation 201 and any other request 200.
class Sink {
 public:
  Sink() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    {
      asio::io_context wake;
      tcp::socket s(wake);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop_) return;
      serve_connection(sock);
    }
  }
  static void serve_connection(tcp::socket& sock) {
    beast::flat_buffer buf;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      bhttp::request_parser<bhttp::buffer_body> p;
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      bhttp::read_header(sock, buf, p, ec);
      if (ec) return;  // the client closed the connection
      const auto& req = p.get();
      if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
        asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      }
      std::uint64_t got = 0;
      while (!p.is_done()) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        bhttp::read(sock, buf, p, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return;
        got += chunk.size() - p.get().body().size;
      }
      bhttp::response<bhttp::string_body> res;
      const bool reserve = std::string(req.target()).ends_with("/reserve");
      res.result(reserve ? 201 : 200);
      res.body() = reserve ? R"({"bundle_id":"b1","upload_url":"/log_bundles/b1/upload"})"
                           : R"({"bundle_id":"b1","size_bytes":)" + std::to_string(got) + R"(,"sha256":""})";
      res.keep_alive(p.keep_alive());
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

void BM_BuildBundle(benchmark::State& state) {
  Files& f = files();
  const fs::path out = f.dir / "built.zip";
  for (auto _ : state) {
    const lb::BundleResult r = lb::build_bundle(out, std::vector<std::string>{"logs"}, f.root);
    benchmark::DoNotOptimize(r.size);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * kMiB);
}
BENCHMARK(BM_BuildBundle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ZipCli(benchmark::State& state) {
  Files& f = files();
  std::vector<std::string> argv = {"zip", "-6", "-q", (f.dir / "cli.zip").string()};
  for (int i = 1; i <= 10; ++i) argv.push_back("talvenor_durer.log." + std::to_string(i));
  for (auto _ : state) {
    fs::remove(f.dir / "cli.zip");
    const auto r = talvenor::core::run_process(argv, {.cwd = f.root});
    if (!r.ok()) state.SkipWithError("zip failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * kMiB);
}
BENCHMARK(BM_ZipCli)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct OpenGate {
  OpenGate() { talvenor::settings::set_gate_for_testing(&gate); }
  ~OpenGate() { talvenor::settings::set_gate_for_testing(nullptr); }
  talvenor::settings::QdmGate gate{talvenor::settings::QdmGate::Options{
      .read = [] { return talvenor::settings::CloudSyncState{true, "bench"}; }}};
};

void BM_UploadBundle(benchmark::State& state) {
  Files& f = files();
  OpenGate open;
  Sink sink;
  const long before = rss_kib();
  long peak = 0;
  for (auto _ : state) {
    const lb::Json r = lb::upload_bundle(sink.base(), f.archive, {{"Authorization", "Bearer bench"}});
    if (r.value("size_bytes", 0ull) != 100 * kMiB) state.SkipWithError("short upload");
    peak = std::max(peak, rss_kib());
  }
  state.counters["rss_growth_kib"] = static_cast<double>(peak - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * kMiB);
}
BENCHMARK(BM_UploadBundle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CurlUpload(benchmark::State& state) {
  Files& f = files();
  Sink sink;
  const std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-T", f.archive.string(),
                                         sink.base() + "/log_bundles/b1/upload"};
  for (auto _ : state) {
    if (!talvenor::core::run_process(argv).ok()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * kMiB);
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha256Of(benchmark::State& state) {
  Files& f = files();
  for (auto _ : state) benchmark::DoNotOptimize(lb::_sha256_of(f.archive));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * kMiB);
}
BENCHMARK(BM_Sha256Of)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  Files& f = files();
  const std::vector<std::string> argv = {"sha256sum", f.archive.string()};
  for (auto _ : state) {
    if (!talvenor::core::run_process(argv).ok()) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100 * kMiB);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
