// The fleet updater over its real peers: the configuration row as the
// sqlite3 tool sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "badge/badge_fleet_service.h"
#include "badge/badge_fleet_service_fake.h"
#include "core/process.h"
#include "events/key_value_config_store.h"
#include "events/local_db_fake.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using Json = badge::FleetJson;

std::string sqlite(const TempDatabase& db, const std::string& sql) {
  core::ProcessOptions options;
  options.input = sql;
  options.timeout = 20s;
  const auto r = core::run_process({"sqlite3", db.path().string()}, options);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

class ConfigRowCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("sqlite3")) GTEST_SKIP() << "sqlite3 command-line tool not installed";
  }
};

TEST_F(ConfigRowCli, TheServiceStoresSevenKeysAndRestoresARowWrittenBySqlite) {
  TempDatabase db;
  badge::FakeFleetHost fake;
  auto svc = badge::FleetUpdaterService::create(fake.host());
  svc->attach_config_store(std::make_shared<KeyValueConfigStore>(&db.engine()));
  svc->set_config(Json{{"enabled", false}, {"quiescent_sec", "45"}, {"extra", true}});
  const std::string value =
      sqlite(db, "select value from key_value_store where key='fleet_sweep_config';\n");
  core::ProcessOptions py;
  py.input = value;
  py.timeout = 20s;
  const auto keys = core::run_process(
      {"python3", "-c", "import json,sys; d=json.loads(sys.stdin.read()); print(list(d)); print(d['quiescent_sec'])"},
      py);
  ASSERT_TRUE(keys.ok()) << keys.output;
  EXPECT_EQ(keys.output,
            "['accept_pushes', 'reporting_enabled', 'report_interval_sec', 'require_locked', 'quiescent_sec', "
            "'min_rssi', 'connect_timeout']\n45.0\n");
  sqlite(db, "update key_value_store set value='{\"enabled\": false}' where key='fleet_sweep_config';\n");
  auto restored = badge::FleetUpdaterService::create(fake.host());
  restored->attach_config_store(std::make_shared<KeyValueConfigStore>(&db.engine()));
  EXPECT_FALSE(restored->config()->accept_pushes);
  EXPECT_EQ(restored->config()->quiescent_sec, 300.0);
}

}  // namespace
}  // namespace talvenor::events
