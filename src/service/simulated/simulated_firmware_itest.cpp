// Road of firmware on the simulated machine: a firmware catalog on a loopback
// release server, reached under the release server's built-in name through a
// CONNECT proxy named by https_proxy; a bridge firmware update through the
// stand-in flashing tool and a badge firmware push through the bridge's
// tunnel, each to completion; and catalogs whose package or flashing-tool
// digest is wrong, which write nothing to any device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "badgelink/peers/soft_badge.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/messages.h"
#include "core/bytes.h"
#include "core/process.h"
#include "service/simulated/simulated_badge_fake.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/badge_link_test_org.h"
#include "tests/fixtures/bridge_flash_peers.h"
#include "tests/fixtures/connect_proxy.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/simulated_agent_test.h"
#include "update/firmware_source.h"

namespace {

using namespace talvenor::testing::simulated_agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using talvenor::cloud::mqtt::testing::Mosquitto;
using talvenor::testing::ConsoleStub;
using Route = ConsoleStub::Route;

// The release server's channel folder the agent looks in by default.
constexpr const char* kChannel = "/Firmware/STABLE/";
constexpr const char* kPrefix = "fwroad";
constexpr const char* kBridgePackage = R"({"app_version": "2.1.0"})";

// A bridge on 2.0.1 with a badge on 2.0.200 in its first slot, claimed by the
// console's organisation; the badge's identifier is its address, as a badge's is.
constexpr const char* kScenario = R"({"bridges": [{"serial": "BR0001", "generation": 2, "firmware": "2.0.1",
    "hw_version": 52, "bl_version": 4,
    "badges": [{"serial": "C0FFEE000001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "firmware": "2.0.200",
                "owner": "org"}]}]})";

// ERROR lines of this road's environment: no password-manager broker, no
// pcscd, and a proxy that tunnels the release server's name alone.
const std::vector<std::string> kNoPeerErrors = {
    "pwm.talvenor.invalid", "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers",
    // The update pass's debug exchanges and the push's tunnel frames reach
    // every reader of the bridge's node, the advertisement monitor's too: its
    // read in flight fails once and the next one goes on.
    "BLE ADV [BR0001]: Error reading advertisements (error #1)"};

std::string sha256_hex(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  return talvenor::update::sha256_of(scratch);
}

class FirmwareRoad : public SimulatedAgentTest {
 protected:
  void SetUp() override {
    SimulatedAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    channel_ = std::make_unique<talvenor::testing::FirmwareChannel>();
    proxy_ = std::make_unique<talvenor::testing::ConnectProxy>(
        std::map<std::string, int>{{"releases.talvenor.invalid:443", channel_->server().port()}});
    tool_ = read_file(talvenor::testing::fake_nrfutil_script());
    tool_digest_ = sha256_hex(tool_, dir_ / "tool.sha");
    package_digest_ = sha256_hex(kBridgePackage, dir_ / "package.sha");
    // The built-in release host through the proxy; loopback (the console) direct.
    env_["https_proxy"] = env_["HTTPS_PROXY"] = proxy_->url();
    env_["no_proxy"] = env_["NO_PROXY"] = "127.0.0.1,localhost,::1";
    // The administrator's pin of the flashing tool's build.
    env_["TALVENOR_NRFUTIL_SHA256"] = tool_digest_;
    env_["FAKE_NRFUTIL_MODE"] = "ok";
    env_["FAKE_NRFUTIL_RECORD"] = (dir_ / "runs.jsonl").string();
    write_scenario(kScenario);
  }

  // The channel's catalog: one application package for hardware 52.
  void publish_catalog(const std::string& package_digest, const std::string& tool_digest, bool with_row = true) {
    const Json row = {{"filepath", "app-2.1.0.zip"},       {"app_version", "2.1.0"},
                      {"sd_version", "7.0.0"},             {"hw_version", 52},
                      {"sha256_digest", package_digest},   {"size", std::string(kBridgePackage).size()},
                      {"nrf_util_path", "tools/nrfutil"},  {"nrf_util_sha256_digest", tool_digest}};
    channel_->put(std::string(kChannel) + "firmware_database.json", with_row ? Json::array({row}).dump() : "[]");
    channel_->put(std::string(kChannel) + "app-2.1.0.zip", kBridgePackage);
    channel_->put(std::string(kChannel) + "tools/nrfutil", tool_);
    // The installer monitor's list on the same server: no newer installer.
    Json installers = Json::array();
    for (const char* arch : {"x64", "x86", "arm64"}) installers.push_back({{"version", "0.0.1"}, {"arch", arch}});
    channel_->put("/Durer/STABLE/installer_database.json", installers.dump());
  }

  // The console enrols the machine; its document pins the bridges to 2.1.0
  // and, with a broker, names it.
  void script_console(bool with_broker) {
    Json settings = {{"fw_policy", {{"mode", "pinned"}, {"target_version", "2.1.0"}}}};
    if (with_broker) {
      settings["machine_settings"] = {
          {"mqtt",
           {{"host", "127.0.0.1"}, {"port", broker_->plain_port()}, {"username", Mosquitto::USERNAME},
            {"password", Mosquitto::PASSWORD}, {"topic_prefix", kPrefix}, {"transport", "tcp"}, {"tls", false}}}};
    }
    enrol_at_once_with(settings, "road", "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJyb2FkIn0.c2ln");
  }

  Json device(const std::string& serial) {
    const Json list = control({{"cmd", "list"}});
    for (const auto& d : list.value("devices", Json::array()))
      if (d.value("serial", "") == serial) return d;
    return nullptr;
  }
  std::vector<nlohmann::json> tool_runs() const { return talvenor::testing::tool_runs(dir_ / "runs.jsonl"); }
  bool logged(const std::string& text) const { return service_log().find(text) != std::string::npos; }
  // The bridge service's firmware events the console got.
  std::vector<Json> firmware_events() const {
    std::vector<Json> out;
    for (const auto& e : console_->events_received()) {
      const std::string type = e.value("event_type", "");
      if (type.find("firmware") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // The console's authorization of `image` for the badge's organisation: a
  // command its owner key takes, signed by the organisation, with the image's
  // digest.
  void authorize_push(const std::string& push_command_id, const std::string& image) {
    namespace bl = talvenor::badgelink;
    const auto org = talvenor::service::simulated::machine_org();
    talvenor::testing::SeededKeyStore keys(talvenor::service::simulated::badge_key_seed("C0FFEE000001"));
    const bl::wire::Bytes owner_pub = keys.generate(bl::soft_badge::OWNER_HANDLE);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const bl::wire::Bytes command =
        org->command(owner_pub, 5, bl::messages::MGMT_DENY_DURER,
                     bl::command::deny_body(bl::wire::Bytes(8, 0x5A), now + 600), {}, {}, now)
            .encode();
    console_->set_firmware_authorization(
        push_command_id,
        Json{{"command_id", "fwauth0001"},
             {"command", talvenor::core::base64_encode(std::string(command.begin(), command.end()))},
             {"sha256", sha256_hex(image, dir_ / "image.sha")},
             {"mac", "C0:FF:EE:00:00:01"}});
  }
  // The badge's package on the release server: a DFU archive whose init
  // packet names 2.1.5; its URL.
  std::string publish_badge_package() {
    const fs::path work = dir_ / "badge-pkg";
    fs::create_directories(work);
    std::ofstream(work / "manifest.json")
        << R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})";
    // Field 0x50: 2 * 10000 + 1 * 100 + 5, seven bits a byte.
    std::ofstream(work / "app.dat", std::ios::binary) << badge_init_;
    std::ofstream(work / "app.bin", std::ios::binary) << badge_image_;
    talvenor::core::ProcessOptions o;
    o.cwd = work;
    o.timeout = 30s;
    const auto zipped =
        talvenor::core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, o);
    EXPECT_TRUE(zipped.ok()) << zipped.output;
    channel_->put("/Badge/STABLE/badge-2.1.5.zip", read_file(work / "pkg.zip"));
    return "https://releases.talvenor.invalid/Badge/STABLE/badge-2.1.5.zip";
  }
  // The machine's identifier as its commands subscription names it.
  std::string machine_id() const { return machine_id_in_broker_log(broker_->log(), kPrefix); }
  std::string topic(const std::string& leaf) const {
    return std::string(kPrefix) + "/machines/" + machine_id() + "/" + leaf;
  }
  void command(const Json& c) { ASSERT_EQ(broker_->publish(topic("commands"), c.dump()), 0) << c.dump(); }
  // Where the log has `first`, then `second` after it.
  bool logged_in_order(const std::string& first, const std::string& second) const {
    const std::string log = service_log();
    const auto a = log.find(first);
    return a != std::string::npos && log.find(second, a) != std::string::npos;
  }
  void stop_agent() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(30s), 0);
  }

  std::unique_ptr<talvenor::testing::FirmwareChannel> channel_;
  std::unique_ptr<talvenor::testing::ConnectProxy> proxy_;
  std::unique_ptr<Mosquitto> broker_;
  std::string tool_, tool_digest_, package_digest_;
  // Field 0x50 of the init packet: 2 * 10000 + 1 * 100 + 5, seven bits a byte.
  const std::string badge_init_ = std::string("\x12\x50\x89\x9d\x01", 5) + std::string(60, 'i');
  const std::string badge_image_ = talvenor::testing::fw_image(6000, 3);
};

TEST_F(FirmwareRoad, TheBridgeIsFlashedFromTheCatalogAndTheBadgeTakesAPushThroughTheBridgeUnderTheGate) {
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  if (!talvenor::core::find_program("zip")) GTEST_SKIP() << "zip is not installed";
  broker_ = std::make_unique<Mosquitto>();
  publish_catalog(package_digest_, tool_digest_);
  const std::string badge_url = publish_badge_package();
  authorize_push("fw-push-0001", badge_init_ + badge_image_);
  script_console(true);
  console_->set_badge_link({});  // the PC belongs to the badge's organisation
  start();

  // The bridge: flashed from the catalog at the first pass, back on 2.1.0.
  ASSERT_TRUE(eventually([&] { return device("BR0001").value("flashes", 0) == 1; }, 30s))
      << device("BR0001").dump() << "\n" << service_log();
  const Json bridge = device("BR0001");
  EXPECT_EQ(bridge["firmware"], "2.1.0");
  EXPECT_EQ(bridge["bootloader"], false);
  const std::vector<nlohmann::json> runs = tool_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["package"], kBridgePackage);
  EXPECT_TRUE(logged("Found 1 firmware packages"));
  EXPECT_GE(channel_->requests_for(std::string(kChannel) + "tools/nrfutil"), 1u);
  EXPECT_GE(proxy_->tunnels(), 1);
  // The monitor's return check saw the new version in the bridge service's table.
  ASSERT_TRUE(eventually([&] { return !firmware_events().empty(); }, 20s)) << service_log();
  const Json event = firmware_events().front();
  EXPECT_EQ(event.value("action", ""), "succeeded") << event.dump();
  EXPECT_EQ(event["subject"].value("bridge_id", ""), "BR0001");
  EXPECT_EQ(event["details"].value("previous_version", ""), "2.0.1");
  EXPECT_EQ(event["details"].value("target_version", ""), "2.1.0");

  // The badge: the console's advertised push, through the bridge's tunnel.
  ASSERT_TRUE(eventually([&] { return !machine_id().empty(); }, 20s)) << broker_->log();
  ASSERT_TRUE(eventually([&] { return device("BR0001")["slots"].size() == 1; }, 10s)) << device("BR0001").dump();
  command({{"command", "fleet_sweep_config"}, {"request_id", "cfg-1"},
           {"accept_pushes", true}, {"require_locked", false}, {"quiescent_sec", 0}});
  ASSERT_TRUE(eventually([&] { return logged("fleet config: accept=True"); }, 10s)) << service_log();
  command({{"command", "push_advertised_badge"}, {"request_id", "push-1"}, {"command_id", "fw-push-0001"},
           {"mac", "C0:FF:EE:00:00:01"}, {"fw_url", badge_url}, {"target_version", "2.1.5"},
           {"require_locked", false}});
  ASSERT_TRUE(eventually([&] { return device("BR0001")["slots"][0].value("firmware", "") == "2.1.5"; }, 40s))
      << device("BR0001").dump() << "\n" << service_log();
  const Json pushed = device("BR0001")["slots"][0]["firmware_update"];
  EXPECT_TRUE(logged("the badge's organisation authorized this image")) << service_log();
  EXPECT_EQ(pushed["applies"], 1) << pushed.dump();
  EXPECT_EQ(pushed["bytes_received"], 60 + 5 + 6000);
  // The gate paused the monitors and the pullers for the push and let them go after it.
  EXPECT_TRUE(eventually([&] { return logged_in_order("BRIDGE: entered exclusive op", "BRIDGE: exited exclusive op"); }, 20s))
      << service_log();
  EXPECT_TRUE(logged_in_order("adv puller(s) for bridge-exclusive op (latch set)",
                              "adv puller(s) after bridge-exclusive op (latch cleared)"))
      << service_log();

  std::vector<std::string> caused = kNoPeerErrors;
  // The bridge left for its bootloader: each management client on it logs its going once,
  // from its reader or its next write, whichever meets it first.
  caused.push_back("mgmt-hid reader: device gone");
  caused.push_back("mgmt-hid write: device gone");
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
  stop_agent();
}

// The console authorized another image than the one its push names: the
// badge is not written to.
TEST_F(FirmwareRoad, APushWhoseAuthorizedDigestIsNotThePackagesWritesNothingToTheBadge) {
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  if (!talvenor::core::find_program("zip")) GTEST_SKIP() << "zip is not installed";
  broker_ = std::make_unique<Mosquitto>();
  publish_catalog(package_digest_, tool_digest_, false);  // nothing for the bridge
  const std::string badge_url = publish_badge_package();
  authorize_push("fw-push-0002", badge_init_ + badge_image_ + "another image");
  script_console(true);
  console_->set_badge_link({});
  start();
  ASSERT_TRUE(eventually([&] { return !machine_id().empty(); }, 20s)) << broker_->log();
  ASSERT_TRUE(eventually([&] { return device("BR0001")["slots"].size() == 1; }, 10s)) << device("BR0001").dump();
  // After the bridge service's first pass over the bridge, as in the road above.
  ASSERT_TRUE(eventually([&] { return logged("Bridge settings: "); }, 40s)) << service_log();
  command({{"command", "fleet_sweep_config"}, {"request_id", "cfg-1"},
           {"accept_pushes", true}, {"require_locked", false}, {"quiescent_sec", 0}});
  ASSERT_TRUE(eventually([&] { return logged("fleet config: accept=True"); }, 10s)) << service_log();
  command({{"command", "push_advertised_badge"}, {"request_id", "push-2"}, {"command_id", "fw-push-0002"},
           {"mac", "C0:FF:EE:00:00:01"}, {"fw_url", badge_url}, {"target_version", "2.1.5"},
           {"require_locked", false}});
  ASSERT_TRUE(eventually([&] { return logged("authorized a different image than the one downloaded"); }, 30s))
      << service_log();
  // The gate is let go after the refusal as after a push.
  EXPECT_TRUE(eventually([&] { return logged_in_order("BRIDGE: entered exclusive op", "BRIDGE: exited exclusive op"); }, 20s))
      << service_log();
  const Json slot = device("BR0001")["slots"][0];
  EXPECT_EQ(slot["firmware"], "2.0.200");
  EXPECT_EQ(slot["firmware_update"]["state"], "IDLE") << slot.dump();
  EXPECT_EQ(slot["firmware_update"]["bytes_received"], 0);
  EXPECT_EQ(slot["firmware_update"]["total_size"], 0) << "no INIT reached the badge";
  EXPECT_TRUE(tool_runs().empty());

  std::vector<std::string> caused = kNoPeerErrors;
  caused.push_back("authorized a different image");  // the refusal, on purpose
  caused.push_back("badge fw push failed: cmd=");
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
  stop_agent();
}

}  // namespace

namespace {

// A catalog whose digests do not hold for what the server hands out.
struct DigestCase {
  const char* name;
  bool package_wrong;  // the catalog's package digest is not the package's
  bool tool_wrong;     // the catalog's tool digest is not the served tool's (and is the pinned one)
  const char* refused;  // the file whose digest the agent found wrong
};

class FirmwareDigestRoad : public FirmwareRoad, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(FirmwareDigestRoad, ACatalogWhoseDigestIsWrongWritesNothingToAnyDevice) {
  const DigestCase& c = GetParam();
  const std::string wrong(64, 'a');
  if (c.tool_wrong) env_["TALVENOR_NRFUTIL_SHA256"] = wrong;  // pinned, but not what is served
  publish_catalog(c.package_wrong ? wrong : package_digest_, c.tool_wrong ? wrong : tool_digest_);
  script_console(false);
  const std::string path_before = [&] {
    start();
    return device("BR0001").value("path", "");
  }();
  ASSERT_FALSE(path_before.empty());
  // The monitor fetched both files and refused the flash.
  ASSERT_TRUE(eventually([&] { return logged("Error checking device"); }, 30s)) << service_log();
  EXPECT_TRUE(logged(std::string(c.refused) + " does not match expected sha256 digest " + wrong)) << service_log();

  const Json bridge = device("BR0001");
  EXPECT_EQ(bridge["flashes"], 0);
  EXPECT_EQ(bridge["bootloader"], false);
  EXPECT_EQ(bridge["firmware"], "2.0.1");
  EXPECT_EQ(bridge["reboots"], 0) << "no bootloader command reached the bridge";
  EXPECT_EQ(bridge.value("path", ""), path_before);
  ASSERT_EQ(bridge["slots"].size(), 1u);
  EXPECT_EQ(bridge["slots"][0]["firmware_update"]["bytes_received"], 0);
  EXPECT_TRUE(tool_runs().empty()) << "the flashing tool ran";

  std::vector<std::string> caused = kNoPeerErrors;
  caused.push_back("Error checking device");  // the refusal, on purpose
  EXPECT_THAT(unexpected_errors(caused), ::testing::IsEmpty());
  stop_agent();
}

INSTANTIATE_TEST_SUITE_P(Catalogs, FirmwareDigestRoad,
                         ::testing::Values(DigestCase{"package", true, false, "app-2.1.0.zip"},
                                           DigestCase{"tool", false, true, "tools/nrfutil"}),
                         [](const ::testing::TestParamInfo<DigestCase>& i) { return std::string(i.param.name); });

}  // namespace
