// The installer download against a release server that trickles it: either
// transport ends under the floor on its pace, the other is then not tried,
// and a download that is slow but keeps above the floor completes.
#include "update/monitor_msi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/logging_fake.h"
#include "core/transport_guard_fake.h"
#include "platform/std_streams.h"
#include "platform/tls_context.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/monitor_msi_fake.h"
#include "update/monitor_msi_transport_fake.h"
#include "update/update_hosts.h"

namespace talvenor::update {
namespace {

namespace fs = std::filesystem;
namespace http = core::http;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

// Ten bytes a second, far under the floor below: 40 s for the whole body.
constexpr auto kTrickle = 100ms;
const std::string kTrickledBody(400, 't');
// Some hundreds of bytes a second, several times the floor (a pause of most
// of a second on a loaded machine still keeps above it): about 2.5 s in all.
constexpr auto kSteady = 2ms;
const std::string kSteadyBody(1000, 's');
const http::PaceFloor kFloor{50, http::Seconds(1)};

class InstallerDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_out_ = platform::std_stream(platform::StdStreamName::Stdout);
    platform::set_std_stream(platform::StdStreamName::Stdout, std::make_shared<platform::MemoryTextStream>());
    tls_->load_verify_locations({.cafile = talvenor::testing::TestPki::shared().ca_cert.string()});
    server_.set_handler([](const HttpExchange& x) {
      HttpReply r{404, {}, "not here"};
      if (x.target == "/trickle/setup.msi") {
        r = HttpReply{200, {}, kTrickledBody};
        r.trickle = kTrickle;
      } else if (x.target == "/steady/setup.msi") {
        r = HttpReply{200, {}, kSteadyBody};
        r.trickle = kSteady;
      } else if (x.target == "/hops/setup.msi" || x.target == "/hops2/setup.msi") {
        // Next to nothing for 2.4 s, then on to the next hop.
        r = HttpReply{302, {{"Location", x.target == "/hops/setup.msi" ? "/hops2/setup.msi" : "/trickle/setup.msi"}},
                      std::string(12, ' ')};
        r.trickle = 200ms;
      }
      return r;
    });
  }
  void TearDown() override { platform::set_std_stream(platform::StdStreamName::Stdout, saved_out_); }

  // The client as each transport drives it, over the test CA, counting its calls.
  Getter session_transport(std::atomic<int>& calls) {
    auto session = std::make_shared<http::Session>(guard_);
    return [this, session, &calls](const std::string& url, const GetRequest& request) {
      ++calls;
      return session->get(url, options_for(request));
    };
  }
  Getter opener_transport(std::atomic<int>& calls) {
    return [this, &calls](const std::string& url, const GetRequest& request) {
      ++calls;
      http::Response r = http::get(guard_, url, options_for(request));
      if (r.status_code >= 400) throw http::HttpError("HTTP Error " + std::to_string(r.status_code), r.status_code);
      return r;
    };
  }
  http::RequestOptions options_for(const GetRequest& request) const {
    http::RequestOptions o = request_options(request);
    o.allow_redirects = false;
    o.tls_context = tls_;
    o.proxy = "";
    return o;
  }

  MsiVersionMonitorOptions options(const std::string& folder) {
    MsiVersionMonitorOptions o;
    o.clock = &clock_;
    o.machine = "x86_64";
    o.sources = quiet_settings_sources();
    const Json policy{{"channel_url", server_.base_url() + "/" + folder + "/"}};
    o.sources.effective_policy = [policy] { return std::optional<Json>(policy); };
    o.http_client = session_transport(first_calls_);
    o.url_opener = opener_transport(second_calls_);
    o.installer_floor = kFloor;
    return o;
  }
  static Json entry(const std::string& body) {
    return Json{{"version", "1.0.700"}, {"filepath", "setup.msi"}, {"sha256_digest", core::crypto::sha256_hex(body)}};
  }

  talvenor::testing::TempDir tmp_{"monitor-msi-download"};
  talvenor::testing::ScopedEnv program_data_{"PROGRAMDATA", (tmp_.path() / "pd").string()};
  talvenor::testing::ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  talvenor::testing::ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), "127.0.0.1"};
  std::shared_ptr<platform::TextStream> saved_out_;
  core::FakeClock clock_;
  core::logging::ScopedCapture cap_{std::string(MONITOR_MSI_LOGGER)};
  BeastHttpServer server_{
      talvenor::testing::TlsServerFiles{talvenor::testing::TestPki::shared().server_cert.string(),
                                        talvenor::testing::TestPki::shared().server_key.string()}};
  std::shared_ptr<core::RecordingTransportGuard> guard_ = std::make_shared<core::RecordingTransportGuard>();
  platform::tls::TlsContextPtr tls_ = platform::tls::TlsContext::create_client();
  std::atomic<int> first_calls_{0}, second_calls_{0};
};

TEST_F(InstallerDownload, AFloorOnThePaceEndsATrickleOnEitherTransportAndTheOtherIsNotTried) {
  for (const auto& c : kTrickledTransportCases) {
    SCOPED_TRACE(c.what);
    first_calls_ = 0;
    second_calls_ = 0;
    cap_.clear();
    auto o = options("trickle");
    if (c.first_refused) o.http_client = refused_transport(&first_calls_);
    MsiVersionMonitor monitor(std::move(o));
    const auto start = Clock::now();
    EXPECT_FALSE(monitor._download_installer(entry(kTrickledBody)));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);  // far below the 40 s the trickle takes, with room for a loaded machine
    EXPECT_EQ(first_calls_.load(), 1);
    EXPECT_EQ(second_calls_.load(), c.first_refused ? 1 : 0);
    const std::string url = server_.base_url() + "/trickle/setup.msi";
    const std::string slow = "Timeout: Operation too slow: less than 50 bytes a second over 1.0 seconds (GET " + url + ")";
    const std::string line =
        c.first_refused
            ? "Error downloading " + url + ": http_client: ConnectionError: connection refused; url_opener: " + slow
            : "Error downloading " + url + ": http_client: " + slow +
                  "; url_opener: Timeout: not tried, the installer came slower than 50 bytes a second over 1.0 seconds";
    EXPECT_TRUE(cap_.contains(line)) << ::testing::PrintToString(cap_.messages());
  }
}

// The redirects the monitor follows itself are one download: two hops that
// each send next to nothing for 0.8 of the floor's window before a trickle
// end one window in, during the second, not one window a hop.
TEST_F(InstallerDownload, SlowRedirectHopsAndTheTrickleAfterThemShareOneWindowOfTheFloor) {
  auto o = options("hops");
  o.installer_floor = http::PaceFloor{50, http::Seconds(3)};
  MsiVersionMonitor monitor(std::move(o));
  const auto start = Clock::now();
  EXPECT_FALSE(monitor._download_installer(entry(kTrickledBody)));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4200ms) << "one window a hop takes 7.8 s";
  EXPECT_EQ(first_calls_.load(), 2);  // one a hop
  EXPECT_EQ(second_calls_.load(), 0);
  EXPECT_TRUE(cap_.contains("http_client: Timeout: Operation too slow: less than 50 bytes a second over 3.0 seconds (GET " +
                            server_.base_url() + "/hops2/setup.msi)"))
      << ::testing::PrintToString(cap_.messages());
}

TEST_F(InstallerDownload, ASlowDownloadAboveTheFloorCompletes) {
  MsiVersionMonitor monitor(options("steady"));
  const auto path = monitor._download_installer(entry(kSteadyBody));
  ASSERT_TRUE(path) << ::testing::PrintToString(cap_.messages());
  EXPECT_TRUE(cap_.contains("Download completed: " + *path + " (via http_client)"));
  EXPECT_EQ(first_calls_.load(), 1);
  EXPECT_EQ(second_calls_.load(), 0);
}

TEST_F(InstallerDownload, BothTransportsCarryTheFloorOfAKibibyteASecondOverTwoMinutes) {
  std::vector<std::optional<http::PaceFloor>> floors;
  auto o = options("trickle");
  o.installer_floor = MsiVersionMonitorOptions{}.installer_floor;
  o.http_client = o.url_opener = [&](const std::string&, const GetRequest& request) -> http::Response {
    floors.push_back(request.pace_floor);
    throw http::ConnectionError("connection refused");
  };
  MsiVersionMonitor monitor(std::move(o));
  EXPECT_FALSE(monitor._download_installer(entry(kTrickledBody)));
  ASSERT_EQ(floors.size(), 2u);
  for (const auto& f : floors) {
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bytes_per_sec, 1024u);
    EXPECT_EQ(f->window.count(), 120.0);
  }
}

}  // namespace
}  // namespace talvenor::update
