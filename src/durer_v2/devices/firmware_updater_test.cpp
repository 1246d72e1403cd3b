#include "durer_v2/devices/firmware_updater.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include <gtest/gtest.h>

#include "durer_v2/host/device_services_fake.h"

namespace talvenor::durer_v2 {
namespace {

using devices::DeviceType;

devices::DevicePtr device(std::string serial, DeviceType type, std::string fw = "1.0.0", std::string path = "") {
  devices::TalvenorDevice d;
  d.serial = std::move(serial);
  d.device_type = type;
  d.fw_version = std::move(fw);
  d.hw_version_int = 7;
  d.device_path = std::move(path);
  return std::make_shared<const devices::TalvenorDevice>(std::move(d));
}

struct ScriptedCatalog final : FirmwareCatalog {
  std::optional<std::string> answer;
  std::vector<std::string> asked;
  std::optional<std::string> get_latest_version(std::int64_t hw, const std::string& kind) override {
    asked.push_back(std::to_string(hw) + ":" + kind);
    if (answer && *answer == "throw") throw std::runtime_error("catalog down");
    return answer;
  }
};

struct ScriptedUpdater final : FirmwareBadgeUpdater {
  bool fails = false;
  std::vector<std::string> calls;
  void update(const std::string& serial, const std::string& target, const ProgressCallback& progress) override {
    calls.push_back(serial + "->" + target);
    progress("erase", 10.0, 0.0);
    progress("write", 50.0, 12.5);
    if (fails) throw std::runtime_error("transfer failed");
  }
};

class FirmwareUpdaterTest : public ::testing::Test {
 protected:
  FirmwareUpdaterTest() {
    facade.BridgeUpdateMonitor = [] { return devices::UpdateMonitorHandle{}; };
  }
  std::shared_ptr<FirmwareUpdaterService> make(FirmwareProviders providers, std::string url = "https://fw.invalid/") {
    FirmwareUpdaterService::Options o;
    o.protocol = &facade;
    o.providers = std::move(providers);
    auto s = std::make_shared<FirmwareUpdaterService>(o);
    Config c;
    c.update_url = std::move(url);
    s->start(host.context(c));
    return s;
  }
  FirmwareProviders with_catalog(std::optional<std::string> answer) {
    catalog->answer = std::move(answer);
    FirmwareProviders p;
    p.UpdateDatabase = [this](const std::string& url) {
      urls.push_back(url);
      return catalog;
    };
    p.BadgeUpdater = [this] { return updater; };
    p.update_bridge = [this](const std::string& path) {
      bridge_updates.push_back(path);
      if (bridge_fails) throw std::runtime_error("flash failed");
    };
    return p;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : event_names(cap))
      if (e != "firmware_updater_started") out.push_back(e);
    return out;
  }

  core::logging::ScopedCapture cap{FIRMWARE_UPDATER_LOGGER};
  devices::DeviceProtocol facade;
  DeviceHostFake host;
  std::shared_ptr<ScriptedCatalog> catalog = std::make_shared<ScriptedCatalog>();
  std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
  std::vector<std::string> urls;
  std::vector<std::string> bridge_updates;
  bool bridge_fails = false;
};

TEST_F(FirmwareUpdaterTest, AsShippedBadgesHaveNoDatabaseAndBridgesFailTheirCheck) {
  auto s = make(FirmwareProviders{});
  s->_check_and_update(device("B1", DeviceType::BADGE));
  s->_check_and_update(device("BR1", DeviceType::BRIDGE));
  EXPECT_EQ(names(), (std::vector<std::string>{"firmware_database_unavailable", "bridge_update_check_error"}));
  auto err = events_named(cap, "bridge_update_check_error");
  EXPECT_EQ(err[0].level, core::logging::ERROR);
  EXPECT_EQ(field(err[0], "device_serial"), "BR1");
  EXPECT_EQ(field(err[0], "device_type"), "BRIDGE");
  EXPECT_FALSE(s->updating("B1"));
  EXPECT_FALSE(s->updating("BR1"));
}

TEST_F(FirmwareUpdaterTest, CheckOutcomesByAnswer) {
  struct Case {
    DeviceType type;
    std::optional<std::string> answer;
    std::string url;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {DeviceType::BADGE, "1.0.1", "", {"no_update_url_configured"}},
      {DeviceType::BRIDGE, "1.0.1", "", {"no_update_url_configured"}},
      {DeviceType::BADGE, std::nullopt, "u", {"no_update_available"}},
      {DeviceType::BADGE, "", "u", {"no_update_available"}},
      {DeviceType::BRIDGE, std::nullopt, "u", {"no_bridge_update_available"}},
      {DeviceType::BADGE, "1.0.0", "u", {"firmware_already_current"}},
      {DeviceType::BRIDGE, "1.0.0", "u", {"bridge_firmware_already_current"}},
      {DeviceType::BADGE, "throw", "u", {"badge_update_check_error"}},
      {DeviceType::BADGE, "0.9.0", "u", {"firmware_update_available", "badge_firmware_updated"}},
      {DeviceType::BADGE, "1.0", "u", {"firmware_update_available", "badge_firmware_updated"}},
      {DeviceType::BADGE_VIA_BRIDGE, "1.0.1", "u", {"firmware_update_available", "badge_firmware_updated"}},
      {DeviceType::BRIDGE, "1.0.1", "u", {"bridge_update_available", "bridge_firmware_updated"}},
  };
  for (const auto& c : cases) {
    cap.clear();
    catalog->asked.clear();
    auto s = make(with_catalog(c.answer), c.url);
    s->_check_and_update(device("S1", c.type, "1.0.0", "/dev/hidraw3"));
    EXPECT_EQ(names(), c.expected) << c.answer.value_or("none") << " " << devices::to_string(c.type);
    const std::vector<std::string> asked =
        c.url.empty()
            ? std::vector<std::string>{}
            : std::vector<std::string>{std::string("7:") + (c.type == DeviceType::BRIDGE ? "bridge" : "badge")};
    EXPECT_EQ(catalog->asked, asked);
  }
}

TEST_F(FirmwareUpdaterTest, UpdateAnnouncesFirstThenRepublishesProgress) {
  BusCollector<devices::FirmwareUpdateAvailable> available(*host.bus);
  BusCollector<devices::FirmwareUpdateProgress> progress(*host.bus);
  updater->fails = true;
  auto s = make(with_catalog("2.0.0"));
  s->_check_and_update(device("B9", DeviceType::BADGE_VIA_BRIDGE));
  EXPECT_EQ(names(), (std::vector<std::string>{"firmware_update_available", "badge_firmware_update_error"}));
  EXPECT_EQ(updater->calls, std::vector<std::string>{"B9->2.0.0"});
  ASSERT_TRUE(available.wait_for(1));
  ASSERT_TRUE(progress.wait_for(2));
  EXPECT_EQ(available.get()[0].current_version, "1.0.0");
  EXPECT_EQ(available.get()[0].available_version, "2.0.0");
  // The bus's workers may hand the two over in either order.
  std::vector<double> speeds;
  for (const auto& p : progress.get()) {
    EXPECT_EQ(p.device_id, "B9");
    speeds.push_back(p.speed_kbps);
  }
  std::sort(speeds.begin(), speeds.end());
  EXPECT_EQ(speeds, (std::vector<double>{0.0, 12.5}));
}

TEST_F(FirmwareUpdaterTest, BridgeUpdateGetsOnlyThePathAndFailuresAreLogged) {
  bridge_fails = true;
  auto s = make(with_catalog("1.2.0"));
  s->_check_and_update(device("BR1", DeviceType::BRIDGE, "1.0.0", ""));
  EXPECT_EQ(bridge_updates, std::vector<std::string>{""});
  EXPECT_EQ(names(), (std::vector<std::string>{"bridge_update_available", "bridge_firmware_update_error"}));
  facade.BridgeUpdateMonitor = nullptr;
  cap.clear();
  s->_check_and_update(device("BR1", DeviceType::BRIDGE));
  EXPECT_EQ(names(), std::vector<std::string>{"bridge_update_module_unavailable"});
}

// A catalog that holds its answer until released.
struct GatedCatalog final : FirmwareCatalog {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::optional<std::string> get_latest_version(std::int64_t, const std::string&) override {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return std::nullopt;
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered >= n; });
  }
};

TEST_F(FirmwareUpdaterTest, OneCheckPerSerialAtATimeOnOwnedThreads) {
  auto gated = std::make_shared<GatedCatalog>();
  FirmwareProviders p;
  p.UpdateDatabase = [gated](const std::string&) { return gated; };
  auto s = make(p);
  s->_on_device_connected(devices::DeviceConnected(device("X1", DeviceType::BADGE)));
  ASSERT_TRUE(gated->wait_entered(1));
  EXPECT_TRUE(s->updating("X1"));
  // The same serial as a badge behind a bridge: refused while the first runs.
  s->_on_device_connected(devices::DeviceConnected(device("X1", DeviceType::BADGE_VIA_BRIDGE)));
  ASSERT_TRUE(wait_for_event(cap, "update_already_in_progress"));
  s->_on_device_connected(devices::DeviceConnected(device("U1", DeviceType::UNKNOWN)));
  gated->release();
  ASSERT_TRUE(wait_for_event(cap, "no_update_available"));
  for (int i = 0; i < 1000 && s->updating("X1"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(s->updating("X1"));
  EXPECT_EQ(gated->entered, 1);
  // A later connection checks again; finished threads are reaped on the way.
  s->_on_device_connected(devices::DeviceConnected(device("X1", DeviceType::BADGE)));
  ASSERT_TRUE(wait_for_event(cap, "no_update_available", 2));
  EXPECT_LE(s->thread_count(), 2u);
  s->stop();
  EXPECT_EQ(events_named(cap, "firmware_updater_stopped").size(), 1u);
}

}  // namespace
}  // namespace talvenor::durer_v2
