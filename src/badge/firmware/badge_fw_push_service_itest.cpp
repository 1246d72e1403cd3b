// The firmware download against a loopback HTTPS server, and a direct push
// through the default finder and factory to the fake badge on the virtual
// HID bus.
#include "badge/firmware/badge_fw_push_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/bytes.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "platform/hid_fake.h"
#include "platform/registry_fake.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badge_fw_push_service {
namespace {

using namespace std::chrono_literals;
using testing::BeastHttpServer;
using testing::HttpExchange;
using testing::HttpReply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestPki;

// Runs the download, the default finder and the push factory against local peers: an HTTPS server
// on loopback, emulated badges on a virtual HID bus and an MQTT broker. The download tests call
// _default_download directly or through a service, and the finder tests search the bus for a
// device. The session tests drive a service from handle_push to its last event and wait for
// session_count to reach zero before they judge the events. In these a helper thread moves the
// service's fake clock while something waits on it, so long waits pass quickly, whereas the guards
// against hanging use the real clock.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Packs an init packet and an image into a DFU package by running the zip tool inside dir, so the
// entries carry no folder prefix. The file names written here must match those in the manifest.
// Throws if zip reports a failure.
std::string dfu_zip(const TempDir& dir, const std::string& dat, const std::string& bin) {
  dir.write("manifest.json", R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
  dir.write("app.dat", dat);
  dir.write("app.bin", bin);
  core::ProcessOptions options;
  options.cwd = dir.path();
  options.timeout = std::chrono::seconds(60);
  const auto r = core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, options);
  if (!r.ok()) throw std::runtime_error("zip failed: " + r.output);
  return read_file(dir.path() / "pkg.zip");
}

// The firmware host "other.test" served from loopback with the test PKI.
class FirmwareServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = TestPki::shared();
    srv_ = std::make_unique<BeastHttpServer>(testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    tls_ = platform::tls::TlsContext::create_client();
    // Without the test CA the client could not verify the server's certificate and the TLS
    // handshake would fail.
    tls_->load_verify_locations({.cafile = pki.ca_cert.string()});
  }
  std::string url(const std::string& path) { return "https://other.test:" + std::to_string(srv_->port()) + path; }
  core::http::SessionOptions names() {
    core::http::SessionOptions o;
    // Every name resolves to loopback, so the request reaches the local server while the URL, and
    // with it the host check, keeps the name other.test.
    o.resolver = [](const std::string&, int) { return std::vector<std::string>{"127.0.0.1"}; };
    return o;
  }
  // The default argument is evaluated at each call, so a fetch without a deadline of its own gets
  // 30 s from that moment.
  std::int64_t fetch(const std::string& u, const std::filesystem::path& dest,
                     core::Clock::MonoTime deadline = core::system_clock().monotonic() + 30s) {
    return _default_download(u, dest.string(), deadline, core::system_clock(), names(), tls_);
  }

  // Makes other.test the allowed firmware host for the life of the fixture; without it
  // _default_download would refuse the URLs built by url().
  ScopedEnv env_{std::string(BADGE_FW_HOSTS_ENV), std::string("other.test")};
  platform::TempRegistry hive_{true};
  std::unique_ptr<BeastHttpServer> srv_;
  platform::tls::TlsContextPtr tls_;
  TempDir dir_{"fwpush-itest"};
};

TEST_F(FirmwareServer, StreamsThePackageAndQuotesThePath) {
  // The different tail would show a body that was cut short at its end.
  const std::string body = std::string(300 * 1024, '\x33') + "end";
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    // Other targets get a 404, so a successful fetch proves in what form the path went over the
    // wire: '|' as %7C, '^' as %5E, and an existing %20 unchanged.
    if (x.target == "/fw/badge%7Cfw%5E1.zip" || x.target == "/fw/already%20quoted.zip") return {200, {}, body};
    return {404, {}, "missing"};
  });
  const auto dest = dir_.path() / "a.zip";
  // A raw space never gets this far (the strict https check refuses it); other
  // characters outside the path's safe set are quoted.
  EXPECT_THROW(fetch(url("/fw/badge fw.zip"), dest), std::invalid_argument);
  EXPECT_EQ(fetch(url("/fw/badge|fw^1.zip"), dest), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);
  EXPECT_EQ(fetch(url("/fw/already%20quoted.zip"), dest), static_cast<std::int64_t>(body.size()));
  const auto reqs = srv_->requests();
  // Two requests and not three, because the URL with the raw space was refused before anything was
  // sent.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/fw/badge%7Cfw%5E1.zip");
  EXPECT_EQ(reqs[1].target, "/fw/already%20quoted.zip");
}

// A body past the bound ends the download instead of filling the disk.
TEST_F(FirmwareServer, BodyBeyondTheBoundEndsTheDownload) {
  const std::string body(300 * 1024, '\x44');
  srv_->set_handler([&](const HttpExchange&) -> HttpReply { return {200, {}, body}; });
  const auto dest = dir_.path() / "big.zip";
  const auto deadline = core::system_clock().monotonic() + 30s;
  EXPECT_THROW(_default_download(url("/fw/big.zip"), dest.string(), deadline, core::system_clock(), names(), tls_,
                                 100 * 1024),
               std::exception);
  // _default_download leaves the partial file in place when it fails, so the size shows that
  // writing stopped at or below the bound.
  EXPECT_LE(std::filesystem::file_size(dest), 100u * 1024u);
  // A bound equal to the body is still enough: 307200 bytes pass a bound of 307200. The call also
  // reuses dest, which is emptied when it is opened.
  EXPECT_EQ(_default_download(url("/fw/big.zip"), dest.string(), deadline, core::system_clock(), names(), tls_,
                              static_cast<std::int64_t>(body.size())),
            static_cast<std::int64_t>(body.size()));
}

// Hops that each answer well inside the stall bound, but together outlast the budget:
// the download ends at its budget, not when the last hop answers.
TEST_F(FirmwareServer, TheBudgetBoundsEveryRedirectHopTogether) {
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    std::this_thread::sleep_for(300ms);
    // The targets /hop0 to /hop7 redirect to the next number and /hop8 gets the package, so a
    // complete chain is nine requests of 300 ms each.
    for (int hop = 0; hop < 8; ++hop) {
      if (x.target == "/hop" + std::to_string(hop)) {
        return {302, {{"Location", url("/hop" + std::to_string(hop + 1))}}, ""};
      }
    }
    return {200, {}, "package"};
  });
  // The limit of 2500 ms checked below lies between the budget of 1 s and the 2.7 s of a complete
  // chain, which leaves slack for a slow machine.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(fetch(url("/hop0"), dir_.path() / "hops.zip", core::system_clock().monotonic() + 1s), std::exception);
  // Eight hops of 300 ms would take 2.7 s and succeed; the budget is 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST_F(FirmwareServer, StatusErrorsRefusedRedirectsAndDeadline) {
  srv_->set_handler([&](const HttpExchange& x) -> HttpReply {
    // Each redirect breaks one of the two conditions for a hop: /away keeps https but leaves the
    // allowed host, /plain keeps the host but drops https.
    if (x.target == "/away") return {302, {{"Location", "https://api.test:" + std::to_string(srv_->port()) + "/fw.zip"}}, ""};
    if (x.target == "/plain") return {302, {{"Location", "http://other.test:" + std::to_string(srv_->port()) + "/fw.zip"}}, ""};
    if (x.target == "/fw.zip") return {200, {}, "package"};
    return {404, {}, "missing"};
  });
  const auto dest = dir_.path() / "b.zip";
  try {
    fetch(url("/nothing.zip"), dest);
    ADD_FAILURE();
  } catch (const core::http::HttpError& e) {
    // The status error must come through with its own type, so that the code can still be read
    // from it.
    EXPECT_EQ(e.status_code, 404);
  }
  for (const char* path : {"/away", "/plain"}) {
    try {
      fetch(url(path), dest);
      ADD_FAILURE() << path;
    } catch (const std::invalid_argument& e) {
      // The exception thrown in the hop check reaches the caller unchanged, with the same text as
      // for a refused first URL.
      EXPECT_STREQ(e.what(), "fw_url is not an https URL on an allowed firmware host") << path;
    }
  }
  // Neither refused hop was fetched.
  for (const auto& r : srv_->requests()) EXPECT_NE(r.target, "/fw.zip");
  try {
    // The deadline is already a second in the past. The request still goes out with the minimum
    // timeout of 1 s, and the body sink throws at the first chunk.
    fetch(url("/fw.zip"), dest, core::system_clock().monotonic() - 1s);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "download deadline exceeded mid-stream");
  }
}

TEST_F(FirmwareServer, SessionDownloadLeavesNoFolderOnFailure) {
  srv_->set_handler([](const HttpExchange&) -> HttpReply { return {404, {}, "missing"}; });
  TempDir base("fwpush-base");
  core::FakeClock clock;
  ServiceOptions o;
  o.clock = &clock;
  o.download_base = base.path();
  // The deadline passed in is dropped, because it belongs to the fake clock while fetch measures
  // on the system clock.
  o.download_fn = [&](const std::string& u, const std::string& dest, core::Clock::MonoTime) {
    return fetch(u, dest);
  };
  o.device_finder = [](const std::string&, double, bool) { return BadgeDevicePtr(); };
  BadgeFwPushService svc(nullptr, nullptr, o);
  auto s = svc._build_session_from_payload(
      Json{{"command_id", "c"}, {"badge_serial", "B"}, {"fw_url", url("/fw.zip")}});
  try {
    // Called directly, without handle_push, so the exception arrives here instead of becoming an
    // event.
    svc._download_with_budget(*s);
    ADD_FAILURE();
  } catch (const BadgePushError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("firmware download failed: 404 Client Error")) << e.what();
  }
  // The base folder itself remains, but the private folder created in it must be gone together
  // with the file.
  EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

// ---------------------------------------------------------------- default finder on the virtual bus

testing::CtaphidAuthenticator::Options badge_options(std::string serial) {
  testing::CtaphidAuthenticator::Options o;
  o.vid = 0x1915;
  o.pid = 0x520F;
  o.product_name = std::string("Talvenor Badge");
  o.serial_number = std::move(serial);
  return o;
}

// getInfo and 0xC9 answered as canonical CBOR; everything else to `rest`.
testing::CtaphidAuthenticator::Script vendor_info_script(std::optional<core::cbor::Value> info,
                                                         testing::CtaphidAuthenticator::Script rest = {}) {
  return [info, rest](const testing::CtaphidRequest& r) -> std::vector<testing::CtaphidAction> {
    // 0x10 is the CTAPHID command for CBOR messages. The first payload byte is then the CTAP
    // command, and a reply starts with a status byte, where 0 means success, followed by the CBOR
    // data.
    if (r.cmd == 0x10 && !r.payload.empty()) {
      const auto cmd = static_cast<std::uint8_t>(r.payload[0]);
      if (cmd == 0x04) {
        core::cbor::Map m;
        m.emplace_back(core::cbor::Value(1), core::cbor::Value(core::cbor::Array{core::cbor::Value::text("FIDO_2_0")}));
        return {testing::CtaphidAction::answer(std::string(1, '\0') + core::cbor::encode_canonical(core::cbor::Value(m)))};
      }
      // Without info the request is not answered here but passes on to rest, or to the error
      // below.
      if (cmd == 0xC9 && info) {
        return {testing::CtaphidAction::answer(std::string(1, '\0') + core::cbor::encode_canonical(*info))};
      }
    }
    if (rest) return rest(r);
    // 0x3F is the CTAPHID error command and 1 its code for an invalid command, so a request no
    // script knows gets a proper refusal instead of silence.
    return {testing::CtaphidAction::answer(std::string(1, '\x01'), 0x3F)};
  };
}

// getInfo as above, and 0xC9 answered with `answer` exactly (status byte included).
testing::CtaphidAuthenticator::Script raw_info_script(std::string answer) {
  // The bytes go out as given, which lets a test use replies from another CBOR encoder. Other
  // requests fall back to a vendor_info_script without info.
  return [answer](const testing::CtaphidRequest& r) -> std::vector<testing::CtaphidAction> {
    if (r.cmd == 0x10 && !r.payload.empty() && static_cast<std::uint8_t>(r.payload[0]) == 0xC9) {
      return {testing::CtaphidAction::answer(answer)};
    }
    return vendor_info_script(std::nullopt)(r);
  };
}

// Key 1 holds the device id and is left out when there is none, and key 4 takes a value of any
// type, so a test can build replies that the finder has to skip.
core::cbor::Value info_map(std::optional<std::string> device_id, core::cbor::Value hw) {
  core::cbor::Map m;
  if (device_id) m.emplace_back(core::cbor::Value(1), core::cbor::Value::bytes(*device_id));
  m.emplace_back(core::cbor::Value(2), core::cbor::Value::bytes("1.2.3"));
  m.emplace_back(core::cbor::Value(3), core::cbor::Value::bytes("B2"));
  m.emplace_back(core::cbor::Value(4), std::move(hw));
  return core::cbor::Value(m);
}

class VirtualBadges : public ::testing::Test {
 protected:
  // The options point at members, so a finder built from them must not outlive the fixture. Its
  // pauses go through the sleeper tied to clock, so its time-outs pass in fake time.
  DefaultFinderOptions finder_options() { return {.backend = &bus, .clock = &clock, .sleeper = &sleeper}; }
  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  // Must be declared after clock, since it is constructed with it.
  core::FakeSleeper sleeper{clock};
};

TEST_F(VirtualBadges, FinderMatchesUsbSerialOrDeviceIdAndSkipsForeignReplies) {
  auto target = std::make_shared<testing::FwUpdateTarget>();
  testing::CtaphidAuthenticator direct(bus, badge_options("badge-0042"));
  direct.set_script(testing::fw_update_script(target));
  // Three devices answer as bridges. The reply of BRIDGE-7 has no device id, that of BRIDGE-8 has
  // a text hardware version, and that of BRIDGE-9 has the shape the finder accepts.
  testing::CtaphidAuthenticator foreign(bus, badge_options("BRIDGE-7"));
  foreign.set_script(vendor_info_script(info_map(std::nullopt, core::cbor::Value(5))));
  testing::CtaphidAuthenticator text_hw(bus, badge_options("BRIDGE-8"));
  text_hw.set_script(vendor_info_script(info_map("X-1", core::cbor::Value::text("five"))));
  testing::CtaphidAuthenticator proxied(bus, badge_options("BRIDGE-9"));
  proxied.set_script(vendor_info_script(info_map("Proxied-77", core::cbor::Value(52))));

  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  // USB serial, any case, without any CTAP exchange.
  BadgeDevicePtr d = _default_device_finder("BADGE-0042", 2.0, finder_options());
  ASSERT_TRUE(d);
  auto* ctap = dynamic_cast<CtapBadgeDevice*>(d.get());
  ASSERT_TRUE(ctap);
  EXPECT_EQ(ctap->ctap()->serial_number(), "badge-0042");
  for (const auto& r : direct.requests()) EXPECT_NE(r.cmd, 0x10);
  d->close();
  // A proxied badge by the device id of its 0xC9 reply.
  d = _default_device_finder("PROXIED-77", 2.0, finder_options());
  ASSERT_TRUE(d);
  // The device handed back is the bridge itself: its USB serial stays BRIDGE-9, while the id in
  // its reply named the badge.
  EXPECT_EQ(dynamic_cast<CtapBadgeDevice*>(d.get())->ctap()->serial_number(), "BRIDGE-9");
  d->close();
  EXPECT_TRUE(cap.contains(
      "device_finder skipped non-talvenor reply (bridge proxy during badge blackout?) usb_serial=bridge-7"));
  EXPECT_TRUE(cap.contains(
      "device_finder skipped non-talvenor reply (bridge proxy during badge blackout?) usb_serial=bridge-8"));
  // Not there: the time-out names the ids of the last pass.
  cap.clear();
  EXPECT_FALSE(_default_device_finder("nobody", 1.0, finder_options()));
  // The badge sent its id as Proxied-77; the message shows the lower-case form that the finder
  // compares. The skipped bridges add nothing to the list.
  EXPECT_TRUE(cap.contains("device finder timed out: target=nobody, saw=['proxied-77']"));
  // No budget: no pass, no line.
  cap.clear();
  EXPECT_FALSE(_default_device_finder("nobody", 0.0, finder_options()));
  EXPECT_FALSE(cap.contains("device finder timed out"));
}

// The finder over 0xC9 replies that python3-cbor2 wrote (canonical, as a
// badge sends them): a badge behind a bridge is found by its device id, and
// replies without one or with a text hardware version are skipped.
TEST_F(VirtualBadges, FinderReadsInformationRepliesWrittenByCbor2) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  // These dictionaries hold the same values as the maps in the test above. The keys of the third
  // are written in reverse, and canonical=True puts them in order.
  const struct {
    const char* serial;
    const char* python;
  } badges[] = {
      {"BRIDGE-7", "{2: b'1.2.3', 3: b'B2', 4: 5}"},
      {"BRIDGE-8", "{1: b'X-1', 2: b'1.2.3', 3: b'B2', 4: 'five'}"},
      {"BRIDGE-9", "{4: 52, 3: b'B2', 2: b'1.2.3', 1: b'Proxied-77'}"},
  };
  std::string input;
  for (const auto& b : badges) input += std::string(b.python) + "\n";
  // The script puts the zero status byte in front and prints one line of hex per input line, in
  // input order, so answers[i] belongs to badges[i].
  const std::vector<std::string> answers = testing::python_lines(R"(import sys, cbor2
for line in open(sys.argv[1]).read().splitlines():
    print((b"\x00" + cbor2.dumps(eval(line), canonical=True)).hex())
)",
                                                                 input);
  ASSERT_EQ(answers.size(), std::size(badges));
  // The emulated devices must stay on the bus during the searches. Holding them by pointer keeps
  // their addresses fixed while the vector grows.
  std::vector<std::unique_ptr<testing::CtaphidAuthenticator>> keys;
  for (std::size_t i = 0; i < std::size(badges); ++i) {
    keys.push_back(std::make_unique<testing::CtaphidAuthenticator>(bus, badge_options(badges[i].serial)));
    keys.back()->set_script(raw_info_script(testing::hex_bytes(answers[i])));
  }
  core::logging::ScopedCapture cap(LOGGER_NAME, core::logging::DEBUG);
  BadgeDevicePtr d = _default_device_finder("PROXIED-77", 2.0, finder_options());
  ASSERT_TRUE(d);
  EXPECT_EQ(dynamic_cast<CtapBadgeDevice*>(d.get())->ctap()->serial_number(), "BRIDGE-9");
  d->close();
  for (const char* skipped : {"bridge-7", "bridge-8"}) {
    EXPECT_TRUE(cap.contains(
        std::string("device_finder skipped non-talvenor reply (bridge proxy during badge blackout?) usb_serial=") +
        skipped))
        << skipped;
  }
  // X-1 is the exact id in the reply of BRIDGE-8, but that reply is skipped for its text version
  // before the id is read, so there is no match.
  EXPECT_FALSE(_default_device_finder("X-1", 1.0, finder_options()));
}

TEST_F(VirtualBadges, ServicePushesAndAppliesThroughDefaultFinderAndFactory) {
  // Three fake clocks are at work: this one drives the service and is moved by the ticker, the
  // fixture's clock serves the finder, and push_clock belongs to the push session.
  core::FakeClock svc_clock;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      // Time moves just while something waits on the clock, so the service's budgets do not run
      // down while its threads do real work.
      if (svc_clock.waiter_count() > 0) svc_clock.advance(50ms);
      std::this_thread::sleep_for(200us);
    }
  });
  ScopedEnv env(std::string(BADGE_FW_HOSTS_ENV), std::string("fw.talvenor.invalid"));
  platform::TempRegistry hive(true);
  TempDir pkg_dir("fwpush-e2e-pkg"), base("fwpush-e2e-dl");
  const std::string dat = testing::hex_bytes("12 34 50 DB 4F 99");
  const std::string bin = testing::fw_image(20000, 3);
  const std::string zip = dfu_zip(pkg_dir, dat, bin);

  testing::FwUpdateTarget::Options to;
  to.erase_polls = 1;
  auto target = std::make_shared<testing::FwUpdateTarget>(to);
  testing::CtaphidAuthenticator badge(bus, badge_options("BADGE-0042"));
  badge.set_script(testing::fw_update_script(target));

  core::FakeClock push_clock;
  core::FakeSleeper push_sleeper(push_clock);
  ServiceOptions o;
  o.clock = &svc_clock;
  o.download_base = base.path();
  o.download_fn = [&](const std::string&, const std::string& dest, core::Clock::MonoTime) -> std::int64_t {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // service checks its size.
    std::ofstream(dest, std::ios::binary) << zip;
    return static_cast<std::int64_t>(zip.size());
  };
  // Finder and factory are the default ones here; the download alone is replaced.
  o.device_finder = make_default_device_finder(finder_options());
  o.fwpush_factory = [&](const BadgeDevicePtr& device, devices::FidoInProgressFn gate,
                         devices::ProgressCallback on_progress) {
    return _default_fwpush_factory(device, std::move(gate), std::move(on_progress), &push_clock, &push_sleeper);
  };
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  {
    // The inner scope destroys the service while the ticker still runs, so a wait on svc_clock
    // during its shutdown can still end.
    BadgeFwPushService svc(nullptr, nullptr, o);
    svc.add_listener([&](const std::string& t, const std::shared_ptr<const Json>& p) {
      // Events arrive on the service's own threads, hence the lock.
      std::lock_guard lock(mu);
      events.emplace_back(t, *p);
    });
    // The serial is given in lower case while the device carries it in upper case, so the session
    // also depends on the finder ignoring case.
    svc.handle_push(Json{{"command_id", "e2e-0001"}, {"badge_serial", "badge-0042"},
                         {"fw_url", "https://fw.talvenor.invalid/b.zip"}, {"apply_init_type", "quiescent"},
                         {"quiescent_window_sec", 0}});
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (svc.session_count() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(svc.session_count(), 0u);
  }
  stop = true;
  ticker.join();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "badge_fw_apply_finished");
  EXPECT_EQ(events.back().second["success"], true) << events.back().second.dump();
  // The badge must hold the init packet followed by the firmware, both exactly as packed in the
  // zip.
  EXPECT_EQ(target->image(), dat + bin);
  EXPECT_EQ(target->last_apply_mode(), 1);
  // After a successful session, too, no download folder may be left.
  EXPECT_TRUE(std::filesystem::is_empty(base.path()));
}

// A service over the virtual bus with the default finder and factory, its
// clock running fast while something waits on it.
class BusRig {
 public:
  // The service keeps references to the clocks and callbacks that capture this, so the rig must
  // stay at one address while the service lives.
  explicit BusRig(platform::hid::VirtualHidBus& bus, const DefaultFinderOptions& finder) {
    zip_ = dfu_zip(pkg_dir_, testing::hex_bytes("12 34 50 DB 4F 99"), testing::fw_image(20000, 5));
    ticker_ = std::thread([this] {
      while (!stop_) {
        if (clock.waiter_count() > 0) clock.advance(50ms);
        std::this_thread::sleep_for(200us);
      }
    });
    ServiceOptions o;
    o.clock = &clock;
    o.download_base = base_.path();
    o.download_fn = [this](const std::string&, const std::string& dest, core::Clock::MonoTime) -> std::int64_t {
      std::ofstream(dest, std::ios::binary) << zip_;
      return static_cast<std::int64_t>(zip_.size());
    };
    o.device_finder = make_default_device_finder(finder);
    o.fwpush_factory = [this](const BadgeDevicePtr& device, devices::FidoInProgressFn gate,
                              devices::ProgressCallback on_progress) {
      return _default_fwpush_factory(device, std::move(gate), std::move(on_progress), &push_clock_, &push_sleeper_);
    };
    svc = std::make_unique<BadgeFwPushService>(nullptr, nullptr, std::move(o));
    svc->add_listener([this](const std::string& t, const std::shared_ptr<const Json>& p) {
      {
        std::lock_guard lock(mu_);
        events_.emplace_back(t, *p);
      }
      // Called after the lock is released, so a handler may use events() without a deadlock. It
      // runs on the thread that reports the event and must be set before run().
      if (on_event) on_event(t, *p);
    });
  }
  ~BusRig() {
    // The service goes first, while the ticker can still end a wait on the clock. The ticker is
    // then joined, because destroying a joinable std::thread ends the program.
    svc.reset();
    stop_ = true;
    ticker_.join();
  }
  // Usable once per rig, since svc is null afterwards. The reset destroys the service before the
  // caller reads the events. The limit of 60 s is real time and keeps a stuck session from hanging
  // the test.
  void run(const Json& payload) {
    svc->handle_push(payload);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (svc->session_count() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    svc.reset();
  }
  // Returns a copy taken under the lock, so the caller can read it while further events arrive.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool folder_empty() const { return std::filesystem::is_empty(base_.path()); }

  core::FakeClock clock;
  std::function<void(const std::string&, const Json&)> on_event;
  // Declared ahead of the private members that its callbacks use, so implicit destruction would
  // come after theirs; this is why the destructor resets it explicitly.
  std::unique_ptr<BadgeFwPushService> svc;

 private:
  // Allows the host named in BUS_PUSH while the rig exists.
  ScopedEnv env_{std::string(BADGE_FW_HOSTS_ENV), std::string("fw.talvenor.invalid")};
  platform::TempRegistry hive_{true};
  TempDir pkg_dir_{"fwpush-bus-pkg"}, base_{"fwpush-bus-dl"};
  std::string zip_;
  core::FakeClock push_clock_;
  core::FakeSleeper push_sleeper_{push_clock_};
  std::atomic<bool> stop_{false};
  std::thread ticker_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

const Json BUS_PUSH = Json{{"command_id", "bus-0001"}, {"badge_serial", "BADGE-0042"},
                           {"fw_url", "https://fw.talvenor.invalid/b.zip"}};

TEST_F(VirtualBadges, CancelDuringThePushSendsAbortToTheBadge) {
  auto target = std::make_shared<testing::FwUpdateTarget>();
  testing::CtaphidAuthenticator badge(bus, badge_options("BADGE-0042"));
  badge.set_script(testing::fw_update_script(target));
  BusRig rig(bus, finder_options());
  std::atomic<bool> cancelled{false};
  rig.on_event = [&](const std::string& t, const Json& p) {
    // The first progress record past the two download phases shows that the transfer to the badge
    // has begun. The exchange makes sure that the cancel is sent once, however many records
    // follow.
    if (t == "badge_fw_push_progress" && p["phase"] != "downloading" && p["phase"] != "downloaded" &&
        !cancelled.exchange(true)) {
      rig.svc->handle_cancel(Json{{"command_id", "bus-0001"}});
      // The push's own thread reports here: it waits until the cancel has reached the badge,
      // or on a loaded machine it pushed to the end first and the cancel came at the next phase.
      const auto end = std::chrono::steady_clock::now() + 60s;
      // Limited to 60 s of real time, so a missing abort fails the checks below instead of
      // blocking the push thread for good.
      while (target->count(devices::commands::FwUpdateSubCommand::ABORT) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    }
  };
  rig.run(BUS_PUSH);
  const auto events = rig.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "badge_fw_push_cancelled");
  // The cancel must be reported for the phase it interrupted, and the badge must have seen an
  // abort and no apply.
  EXPECT_EQ(events.back().second["phase"], "pushing");
  EXPECT_EQ(events.back().second["reason"], "by_worker");
  EXPECT_GE(target->count(devices::commands::FwUpdateSubCommand::ABORT), 1u);
  EXPECT_EQ(target->applies(), 0);
  EXPECT_TRUE(rig.folder_empty());
  EXPECT_FALSE(is_push_active());
}

TEST_F(VirtualBadges, UserPopupWithTheBadgeUnpluggedIsAppliedByDevice) {
  testing::FwUpdateTarget::Options to;
  to.erase_polls = 1;
  auto target = std::make_shared<testing::FwUpdateTarget>(to);
  testing::CtaphidAuthenticator badge(bus, badge_options("BADGE-0042"));
  badge.set_script(testing::fw_update_script(target));
  BusRig rig(bus, finder_options());
  rig.on_event = [&](const std::string& t, const Json& p) {
    // Unplugged from within the listener, so the badge leaves the bus as soon as the push is
    // reported as successful.
    if (t == "badge_fw_push_finished" && p["success"] == true) badge.device()->unplug();
  };
  // A copy, because BUS_PUSH is shared between tests and constant.
  Json payload = BUS_PUSH;
  payload["apply_init_type"] = "user_popup";
  rig.run(payload);
  const auto events = rig.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "badge_fw_apply_finished");
  EXPECT_EQ(events.back().second["success"], true);
  EXPECT_EQ(target->applies(), 0);  // the badge applies by itself
  // The image is complete and no apply command arrived, yet the service reports success once the
  // badge is gone.
  EXPECT_EQ(target->state(), devices::commands::FwUpdateState::READY);
}

// ---------------------------------------------------------------- events over a real broker

class CountingPush final : public PushSession {
 public:
  explicit CountingPush(devices::ProgressCallback cb) : cb_(std::move(cb)) {}
  std::optional<PushResult> push(const std::string& init_pkt, const std::string& fw_bin,
                                 const std::optional<std::string>&) override {
    const auto n = static_cast<std::int64_t>(init_pkt.size() + fw_bin.size());
    // One record with the full size in both byte fields, so a push adds a fixed amount of progress
    // and the test can expect an exact list of events.
    cb_(devices::PushProgress{"write", n, n, 2.0, 512});
    return PushResult{std::string("READY")};
  }
  void abort() override {}
  void apply(int) override {}

 private:
  devices::ProgressCallback cb_;
};

class EventsOverMosquitto : public cloud::mqtt::testing::MosquittoSuite {
 protected:
  void TearDown() override {
    // Null when a test ended before connect() got as far as creating the client.
    if (mqtt_) mqtt_->close(true);
  }
  std::shared_ptr<cloud::DurerMqtt> connect(const std::string& machine_id) {
    core::FakeClock token_clock;
    const double iat = core::system_clock().time();
    // Builds a token with header, claims and signature part, valid for one hour from now. The
    // broker must know it under the machine's name before the client connects.
    const std::string token = core::base64url_encode_nopad("{\"alg\":\"none\"}") + "." +
                              core::base64url_encode_nopad(Json{{"iat", iat}, {"exp", iat + 3600}}.dump()) + ".sig";
    broker_->add_user(machine_id, token);
    auto settings = std::make_shared<Json>(Json{{"mqtt",
                                                 {{"host", "127.0.0.1"},
                                                  {"port", broker_->tls_port()},
                                                  {"tls", true},
                                                  {"ca_cert_pem", broker_->pki().ca_pem},
                                                  {"jwt_token", token},
                                                  {"topic_prefix", "its"},
                                                  {"transport", "tcp"}}}});
    cloud::DurerMqtt::Dependencies d;
    d.get_effective_machine_settings = [settings]() -> std::optional<Json> { return *settings; };
    d.gate_allowed = [] { return true; };
    d.note_qdm_host = [](const std::string&) {};
    d.raise_cloud_sync_disabled = [](const std::string& text) { throw settings::CloudSyncDisabled(text); };
    d.transport_guard = [](const std::string& host) {
      // Refuses hosts other than loopback, so the test cannot reach a broker outside this machine.
      if (!core::http::is_loopback_host(host)) throw core::ConnectionError("test guard refuses " + host);
    };
    // The thread is joined at once, so work that the client starts this way has ended when the
    // call returns.
    d.start_thread = [](const std::string&, std::function<void()> body) { std::thread(std::move(body)).join(); };
    d.client_options.connect_timeout = 10s;
    d.client_options.stop_timeout = 3s;
    mqtt_ = cloud::DurerMqtt::create(Json{{"machine_id", machine_id}}, d, {}, {}, {});
    EXPECT_TRUE(mqtt_->_ensure_connected());
    // The connection may come up after _ensure_connected has returned, so it is polled for up to
    // 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!mqtt_->connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(mqtt_->connected());
    return mqtt_;
  }
  std::shared_ptr<cloud::DurerMqtt> mqtt_;
};

class DurerPublisher final : public EventPublisher {
 public:
  // Passes the service's records on to the MQTT client and shares its ownership, so the client
  // lives at least as long as the publisher.
  explicit DurerPublisher(std::shared_ptr<cloud::DurerMqtt> m) : m_(std::move(m)) {}
  bool publish_event(const Json& record) override { return m_->publish_event(record); }

 private:
  std::shared_ptr<cloud::DurerMqtt> m_;
};

TEST_F(EventsOverMosquitto, ASessionsRecordsArriveInOrderAsPythonWritesThem) {
  const std::string machine = "fwpush-m1";
  auto mqtt = connect(machine);
  ScopedEnv env(std::string(BADGE_FW_HOSTS_ENV), std::string("fw.talvenor.invalid"));
  platform::TempRegistry hive(true);
  TempDir pkg_dir("fwpush-mq-pkg"), base("fwpush-mq-dl");
  const std::string zip = dfu_zip(pkg_dir, testing::hex_bytes("12 34 50 DB 4F 99"), std::string(1000, 'b'));

  std::string output;
  std::thread sub([&] {
    // The tool ends by itself after 7 messages or after 20 s, so the join below returns even when
    // events are missing. The format %p prints the payload alone, one message per line.
    output = cloud::mqtt::testing::run_tool(
        {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
         cloud::mqtt::testing::Mosquitto::USERNAME, "-P", cloud::mqtt::testing::Mosquitto::PASSWORD, "-i",
         "fwpush-capture", "-t", "its/machines/" + machine + "/events", "-F", "%p", "-C", "7", "-W", "20"},
        25s);
  });
  // A broker does not deliver ordinary messages published before the subscription, so the first
  // event has to wait for this log line.
  ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to fwpush-capture", 10s));

  core::FakeClock clock;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      if (clock.waiter_count() > 0) clock.advance(50ms);
      std::this_thread::sleep_for(200us);
    }
  });
  ServiceOptions o;
  o.clock = &clock;
  o.download_base = base.path();
  o.download_fn = [&](const std::string&, const std::string& dest, core::Clock::MonoTime) -> std::int64_t {
    std::ofstream(dest, std::ios::binary) << zip;
    return static_cast<std::int64_t>(zip.size());
  };
  // The service needs a device that is not null, but CountingPush does not use it, so an empty
  // type is enough.
  o.device_finder = [](const std::string&, double, bool) -> BadgeDevicePtr {
    struct D final : BadgeDevice {
      void close() override {}
    };
    return std::make_shared<D>();
  };
  o.fwpush_factory = [](const BadgeDevicePtr&, devices::FidoInProgressFn, devices::ProgressCallback cb) {
    return std::make_shared<CountingPush>(std::move(cb));
  };
  std::vector<std::string> types;
  std::mutex mu;
  {
    auto publisher = std::make_shared<DurerPublisher>(mqtt);
    // The service gets its publisher through a function, and the lambda holds a share of it.
    BadgeFwPushService svc(nullptr, [publisher] { return publisher; }, o);
    svc.add_listener([&](const std::string& t, const std::shared_ptr<const Json>&) {
      std::lock_guard lock(mu);
      types.push_back(t);
    });
    svc.handle_push(Json{{"command_id", "mq-0001"}, {"badge_serial", "B1"}, {"fw_url", "https://fw.talvenor.invalid/a.zip"}});
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (svc.session_count() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  }
  stop = true;
  ticker.join();
  // The subscriber thread writes output, so it may be read just after this join.
  sub.join();
  // The sequence is compared in full: a record that is missing, repeated or out of order fails
  // here.
  EXPECT_EQ(types, (std::vector<std::string>{"badge_fw_push_started", "badge_fw_push_progress", "badge_fw_push_progress",
                                             "badge_fw_push_progress", "badge_fw_push_finished",
                                             "badge_fw_apply_triggered", "badge_fw_apply_finished"}));
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u) << output;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Json rec = Json::parse(lines[i]);
    // The listener and the broker must have seen the same events in the same order.
    EXPECT_EQ(rec["event_type"], types[i]);
    EXPECT_TRUE(rec["timestamp"].is_number_integer());
  }
  // The raw line is searched because parsing would hide the order of the fields and the form of
  // the numbers, such as 100.0 instead of 100.
  EXPECT_NE(lines[2].find(R"("phase":"downloaded","bytes_sent":0,"bytes_total":0,"percent":100.0,"speed_kbps":0.0,"eta_sec":null)"),
            std::string::npos);
  // Byte for byte what Python writes for the same records.
  core::ProcessOptions po;
  po.input = output;
  po.timeout = 30s;
  // Python keeps the key order when it loads and dumps a record, so equal bytes after this round
  // trip show that the service already used Python's spacing, escapes and number forms.
  const auto py = core::run_process(
      {"python3", "-c",
       "import json,sys\nfor l in sys.stdin.read().splitlines():\n    print(json.dumps(json.loads(l), separators=(',', ':')))"},
      po);
  ASSERT_TRUE(py.ok()) << py.output;
  EXPECT_EQ(py.output, output);
}

}  // namespace
}  // namespace talvenor::badge::badge_fw_push_service
