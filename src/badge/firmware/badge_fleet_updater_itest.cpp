// The firmware catalog against a loopback HTTPS release server serving a
// firmware database and zip packages.
#include "badge/firmware/badge_fleet_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/clock_fake.h"
#include "platform/signals.h"
#include "core/process.h"
#include "devices/upkeep/fw_push.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/hex_bytes.h"
#include "core/pytext.h"
#include "platform/std_streams.h"
#include "platform/tls_context.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge {
namespace {

using testing::BeastHttpServer;
using testing::HttpExchange;
using testing::HttpReply;
using testing::TempDir;
using testing::TestPki;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  core::ProcessOptions o;
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(60);
  const auto r = core::run_process(argv, o);
  if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.output);
  return r.output;
}

class AllowAll : public core::TransportGuard {
 public:
  void check(core::TransportUse, std::string_view) const override {}
};

// The release server "other.test" on loopback; paths map to bodies.
class ReleaseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = TestPki::shared();
    srv_ = std::make_unique<BeastHttpServer>(testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    srv_->set_handler([this](const HttpExchange& x) -> HttpReply {
      std::lock_guard lock(mu_);
      auto it = files_.find(x.target);
      if (it == files_.end()) return {404, {}, "missing"};
      return {200, {}, it->second};
    });
  }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  std::string base() const { return "https://other.test:" + std::to_string(srv_->port()) + "/Firmware"; }
  FirmwareCatalog catalog(const std::string& channel = "STABLE") {
    CatalogTransport t;
    t.base = base();
    t.guard = std::make_shared<AllowAll>();
    t.session.resolver = [](const std::string&, int) { return std::vector<std::string>{"127.0.0.1"}; };
    t.tls_context = platform::tls::TlsContext::create_client();
    t.tls_context->load_verify_locations({.cafile = TestPki::shared().ca_cert.string()});
    return FirmwareCatalog(channel, (cache_.path() / "cache" / "nested").string(), std::move(t));
  }
  // A zip package holding one file, and its sha256sum digest.
  std::pair<std::string, std::string> package(const std::string& content) {
    work_.write("app.bin", content);
    std::filesystem::remove(work_.path() / "pkg.zip");
    run({"zip", "-q", "-X", "pkg.zip", "app.bin"}, work_.path());
    const std::string digest = run({"sha256sum", "pkg.zip"}, work_.path()).substr(0, 64);
    return {read_file(work_.path() / "pkg.zip"), digest};
  }
  std::size_t requests_for(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& r : srv_->requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  std::unique_ptr<BeastHttpServer> srv_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  TempDir cache_{"fleet-cache"};
  TempDir work_{"fleet-work"};
};

constexpr const char* DB = "/Firmware/STABLE/firmware_database.json";

TEST_F(ReleaseServer, LoadsBothDocumentFormsAndKeepsRowsOnFailure) {
  const std::string rows = R"([
    {"app_version": "2.0.210", "hw_version": 3, "sd_version": "7", "filepath": "Badge/full.zip"},
    {"app_version": "2.0.210", "hw_version": "3", "filepath": "Badge/app.zip"},
    {"app_version": "2.0.206+g1f3", "hw_version": 0, "filepath": "b.zip"},
    {"app_version": "2.0.99", "hw_version": 5, "filepath": "c.zip"},
    {"app_version": "2.0.210", "hw_version": 1, "filepath": "d.zip"},
    {"app_version": "", "hw_version": 1}, {"app_version": null}, {"hw_version": null, "app_version": "2.0.210"}
  ])";
  for (const std::string& doc : {rows, R"({"other": 1, "firmwares": )" + rows + "}"}) {
    serve(DB, doc);
    FirmwareCatalog c = catalog();
    EXPECT_EQ(&c.load(), &c);
    EXPECT_EQ(c.entries().size(), 8u);
    EXPECT_EQ(c.app_versions(), (std::vector<std::string>{"2.0.99", "2.0.206+g1f3", "2.0.210"}));
    EXPECT_EQ(c.hw_for_version("2.0.210"), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(c.hw_for_version("2.0.206+g1f3"), (std::vector<std::int64_t>{0}));
    ASSERT_NE(c.resolve_entry("2.0.210", 3), nullptr);
    EXPECT_EQ((*c.resolve_entry("2.0.210", 3))["filepath"], "Badge/app.zip");
    EXPECT_EQ(c.resolve_entry("2.0.210", 4), nullptr);
    EXPECT_EQ(c.download_url("2.0.206+g1f3", 0), base() + "/STABLE/b.zip");
    EXPECT_EQ(c.download_url("2.0.210", 9), std::nullopt);

    serve(DB, "not json");
    EXPECT_ANY_THROW(c.load());
    serve(DB, "17");
    EXPECT_ANY_THROW(c.load());
    EXPECT_EQ(c.entries().size(), 8u);
    {
      std::lock_guard lock(mu_);
      files_.erase(DB);
    }
    EXPECT_THROW(c.load(), core::http::HttpError);
    EXPECT_EQ(c.app_versions().size(), 3u);
  }
  serve(DB, R"({"other": []})");
  FirmwareCatalog empty = catalog();
  empty.load();
  EXPECT_TRUE(empty.app_versions().empty());
  EXPECT_EQ(empty.download_url("1.0.1", 1), std::nullopt);
  try {
    empty.download("1.0.1", 1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "no firmware for v1.0.1 hw1 on channel STABLE");
  }
  serve(DB, "[]");
  FirmwareCatalog missing = catalog("BETA");
  EXPECT_THROW(missing.load(), core::http::HttpError);
}

TEST_F(ReleaseServer, DownloadCachesByDigestAndQuotesThePath) {
  const auto [zip, digest] = package(std::string(200 * 1024, 'z') + "tail");
  const std::string filepath = "Badge/APP 2.0.210+abc.zip";
  const std::string quoted = run({"python3", "-c",
                                  "import sys, urllib.parse; "
                                  "sys.stdout.write(urllib.parse.quote(sys.argv[1].encode(), safe='/'))",
                                  filepath},
                                 work_.path());
  ASSERT_EQ(quoted, "Badge/APP%202.0.210%2Babc.zip");
  const std::string target = "/Firmware/STABLE/" + quoted;
  serve(target, zip);
  serve("/Firmware/STABLE/nodigest.zip", zip);
  serve("/Firmware/STABLE/upper.zip", zip);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  serve(DB, R"([{"app_version": "2.0.210", "hw_version": 3, "bl_version": "1", "filepath": "full.zip"},
                {"app_version": "2.0.210", "hw_version": 3, "filepath": ")" + filepath + R"(", "sha256_digest": ")" +
                digest + R"("},
                {"app_version": "2.0.211", "hw_version": 3, "filepath": "nodigest.zip"},
                {"app_version": "2.0.212", "hw_version": 3, "filepath": "upper.zip", "sha256_digest": ")" +
                upper + R"("}])");
  FirmwareCatalog c = catalog();
  c.load();
  EXPECT_EQ(c.download_url("2.0.210", 3), base() + "/STABLE/" + quoted);

  const std::string path = c.download("2.0.210", 3);
  EXPECT_EQ(path, c.cache_dir + "/badge_2.0.210_3_app.zip");
  EXPECT_EQ(read_file(path), zip);
  EXPECT_EQ(_sha256(path), digest);
  EXPECT_EQ(c.download("2.0.210", 3), path);
  EXPECT_EQ(requests_for(target), 1u);  // the matching cache served the second call

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "damaged";
  EXPECT_EQ(c.download("2.0.210", 3), path);
  EXPECT_EQ(requests_for(target), 2u);
  EXPECT_EQ(read_file(path), zip);

  c.download("2.0.211", 3);
  c.download("2.0.211", 3);
  EXPECT_EQ(requests_for("/Firmware/STABLE/nodigest.zip"), 2u);

  const std::string upper_path = c.cache_dir + "/badge_2.0.212_3_app.zip";
  for (int i = 0; i < 2; ++i) {
    try {
      c.download("2.0.212", 3);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "sha256 mismatch for " + upper_path);
    }
  }
  EXPECT_EQ(requests_for("/Firmware/STABLE/upper.zip"), 2u);
  EXPECT_EQ(read_file(upper_path), zip);  // the mismatched file stays

  // No temporary file is left behind.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(c.cache_dir)) {
    EXPECT_EQ(e.path().filename().string().rfind("badge_", 0), 0u) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 3u);
}

TEST_F(ReleaseServer, RefusesVersionsThatWouldLeaveTheCacheFolder) {
  serve("/Firmware/STABLE/p.zip", "package");
  serve(DB, R"([{"app_version": "../../evil", "hw_version": 1, "filepath": "p.zip"},
                {"app_version": "a\\b", "hw_version": 1, "filepath": "p.zip"},
                {"app_version": "a\u0000b", "hw_version": 1, "filepath": "p.zip"},
                {"app_version": "..", "hw_version": 1, "filepath": "p.zip"}])");
  FirmwareCatalog c = catalog();
  c.load();
  for (const std::string& v : {std::string("../../evil"), std::string("a\\b"), std::string("a\0b", 3)}) {
    try {
      c.download(v, 1);
      ADD_FAILURE() << v;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "unsafe version text for a cache file name: " + core::pytext::repr_str(v));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(c.cache_dir));  // nothing written
  EXPECT_EQ(srv_->request_count(), 1u);                // only the database
  // ".." alone stays a plain name inside the folder.
  EXPECT_EQ(c.download("..", 1), c.cache_dir + "/badge_.._1_app.zip");
}

TEST_F(ReleaseServer, BadRowsFailTheLookupWithNothingWritten) {
  const struct {
    const char* rows;
    bool lookup_fails;  // hw_for_version / resolve_entry already fail
  } cases[] = {
      {R"([{"app_version": "1.0.1", "hw_version": 3, "filepath": "p.zip"}, 5])", true},
      {R"([{"app_version": "1.0.1", "hw_version": 1e400, "filepath": "p.zip"}])", true},
      {R"([{"app_version": "1.0.1", "hw_version": "x", "filepath": "p.zip"}])", true},
      {R"([{"app_version": "1.0.1", "hw_version": [3], "filepath": "p.zip"}])", true},
      {R"([{"app_version": "1.0.1", "hw_version": 3}])", false},
      {R"([{"app_version": "1.0.1", "hw_version": 3, "filepath": 7}])", false},
  };
  serve("/Firmware/STABLE/p.zip", "package");
  // int() takes surrounding white space.
  serve(DB, R"([{"app_version": "1.0.1", "hw_version": " 3 ", "filepath": "p.zip"}])");
  EXPECT_EQ(catalog().load().hw_for_version("1.0.1"), std::vector<std::int64_t>{3});
  for (const auto& c : cases) {
    serve(DB, c.rows);
    FirmwareCatalog cat = catalog();
    std::filesystem::remove_all(cat.cache_dir);
    cat.load();
    if (c.lookup_fails) {
      EXPECT_ANY_THROW(cat.hw_for_version("1.0.1")) << c.rows;
      EXPECT_ANY_THROW(cat.resolve_entry("1.0.1", 3)) << c.rows;
    } else {
      EXPECT_ANY_THROW(cat.download_url("1.0.1", 3)) << c.rows;
    }
    EXPECT_ANY_THROW(cat.download("1.0.1", 3)) << c.rows;
    if (std::filesystem::exists(cat.cache_dir)) {
      EXPECT_TRUE(std::filesystem::is_empty(cat.cache_dir)) << c.rows;
    }
  }
}

// A DFU package built with zip: manifest, init packet and image.
std::string dfu_zip(const TempDir& dir, const std::string& dat, const std::string& bin) {
  dir.write("manifest.json", R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
  dir.write("app.dat", dat);
  dir.write("app.bin", bin);
  std::filesystem::remove(dir.path() / "pkg.zip");
  run({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, dir.path());
  return (dir.path() / "pkg.zip").string();
}

TEST(PushAndApply, AbortsALeftTransferThenPushesIn512ByteChunksAndApplies) {
  TempDir dir("fleet-push");
  const std::string bin = testing::fw_image(5000, 7);
  const std::string zip = dfu_zip(dir, testing::hex_bytes("12 34 50 DB 4F 99"), bin);
  testing::FwUpdateTarget::Options to;
  to.erase_polls = 1;
  auto target = std::make_shared<testing::FwUpdateTarget>(to);
  target->preload("left over", 9000);  // stuck in an earlier transfer
  auto device = std::make_shared<testing::FwUpdateCtapDevice>(target);
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  LookupOptions o;
  o.clock = &clock;
  o.sleeper = &sleeper;
  std::vector<std::string> phases;
  const auto version = push_and_apply(device, zip, nullptr, [&](const devices::PushProgress& p) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  }, o);
  EXPECT_EQ(version, devices::extract_dfu_package(zip).version);
  ASSERT_TRUE(version);
  EXPECT_TRUE(target->image() == testing::hex_bytes("12 34 50 DB 4F 99") + bin);  // init packet, then image
  EXPECT_EQ(target->last_apply_mode(), 0);
  EXPECT_EQ(target->applies(), 1);
  EXPECT_FALSE(device->closed());
  const auto sent = device->sent();
  const auto first_abort = std::find(sent.begin(), sent.end(), static_cast<std::uint8_t>(devices::commands::FwUpdateSubCommand::ABORT));
  const auto first_init = std::find(sent.begin(), sent.end(), static_cast<std::uint8_t>(devices::commands::FwUpdateSubCommand::INIT));
  EXPECT_LT(first_abort, first_init);
  const auto writes = target->taken_writes();
  ASSERT_FALSE(writes.empty());
  std::size_t total = 0;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (i + 1 < writes.size()) {
      EXPECT_EQ(writes[i].second, devices::CHUNK_SIZE_BLE) << i;
    }
    EXPECT_LE(writes[i].second, devices::CHUNK_SIZE_BLE);
    total += writes[i].second;
  }
  EXPECT_EQ(total, target->total_size());
  EXPECT_FALSE(phases.empty());

  // No version in the init packet: pushed and applied, no version returned.
  auto plain = std::make_shared<testing::FwUpdateTarget>(to);
  const std::string zip2 = dfu_zip(dir, testing::hex_bytes("12 34"), bin);
  EXPECT_EQ(push_and_apply(std::make_shared<testing::FwUpdateCtapDevice>(plain), zip2, nullptr, nullptr, o),
            std::nullopt);
  EXPECT_EQ(plain->applies(), 1);
}

// ---- the panel in a real terminal

constexpr const char* PANEL_CHILD_ENV = "TALVENOR_FLEET_PANEL_CHILD";

// Hears one badge every scan; records the clean-up disconnect in a file.
class TerminalBridge : public FleetBridge {
 public:
  explicit TerminalBridge(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void scan(double duration, const AdvCallback& on_adv) override {
    for (int i = 0; i < 5; ++i) on_adv("AA:BB:CC:DD:EE:01", 3, "2.0.209", -50, "Ann", std::nullopt);
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  }
  void disconnect_all(double) override { std::ofstream(dir_ / "disconnected") << "yes"; }
  void connect_exclusive(const std::string&, double) override {}
  FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override { return {}; }

 private:
  std::filesystem::path dir_;
};

// The driver run inside tmux: the default console repaint, Ctrl+C through the
// platform signal layer.
TEST(FleetPanelChild, Run) {
  const char* dir = std::getenv(PANEL_CHILD_ENV);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the terminal test's child";
  platform::block_stop_signals();
  FleetUpdaterOptions o;
  o.set_time = false;
  o.scan_secs = 0.3;
  o.log = [path = std::filesystem::path(dir) / "log"](const std::string& line) {
    platform::print_stdout(line);
    std::ofstream(path, std::ios::app) << line << "\n";
  };
  FleetUpdater u(std::make_shared<TerminalBridge>(dir), UpdatePolicy{}, o);
  platform::StopSignalListener listener([&](int) { u.interrupt(); });
  u.run();
  listener.stop();
}

std::string tmux(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"tmux", "-S", socket});
  core::ProcessOptions o;
  o.timeout = std::chrono::seconds(20);
  const auto r = core::run_process(args, o);
  if (!r.ok()) throw std::runtime_error("tmux failed: " + r.output);
  return r.output;
}

TEST(FleetPanelTerminal, RepaintsThePanelAndCleansUpOnCtrlC) {
  TempDir dir("fleet-tmux");
  const std::string socket = (dir.path() / "tmux.sock").string();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The shell outlives the Ctrl+C (a handler, not an ignore: the child must see it).
  const std::string cmd = std::string("trap true INT; env ") + PANEL_CHILD_ENV + "=" + dir.path().string() + " " + exe +
                          " --gtest_filter=FleetPanelChild.Run; echo $? > " + (dir.path() / "exit").string() +
                          "; sleep 30";
  tmux(socket, {"new-session", "-d", "-x", "100", "-y", "30", "sh", "-c", cmd});
  struct Kill {
    std::string socket;
    ~Kill() {
      try {
        tmux(socket, {"kill-server"});
      } catch (...) {
      }
    }
  } kill{socket};
  auto capture = [&] { return tmux(socket, {"capture-pane", "-p"}); };
  std::string screen;
  for (int i = 0; i < 200 && screen.find("  hw 3: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    screen = capture();
  }
  // The first lines of the pane are the panel: the repaint cleared and homed.
  std::vector<std::string> lines;
  {
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 5u) << screen;
  EXPECT_EQ(lines[0], "══ Badge Fleet Updater — update-service ══");
  EXPECT_EQ(lines[1].rfind("seen: 1 unique | last 10s: 1 | updated: 0 | failed: 0", 0), 0u) << screen;
  EXPECT_EQ(lines[2], "version distribution per hw:");
  EXPECT_EQ(lines[3], "  hw 3: 2.0.209×1");
  EXPECT_TRUE(lines[4] == "status: scanning" || lines[4] == "status: nothing to do — scanning") << lines[4];

  tmux(socket, {"send-keys", "C-c"});
  const auto exit_file = dir.path() / "exit";
  for (int i = 0; i < 200 && !std::filesystem::exists(exit_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(exit_file));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(exit_file), "0\n");
  EXPECT_EQ(read_file(dir.path() / "log"), "\ninterrupted by user\n");
  EXPECT_EQ(read_file(dir.path() / "disconnected"), "yes");
  EXPECT_NE(capture().find("status: cleaning up (disconnect)"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::badge
