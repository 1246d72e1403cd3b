#include "cloud/durer_v2_computer_info.h"

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "machine/computer_info.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::durer_v2 {
namespace {

constexpr const char* kId = "7d1f3c2a-5b6e-4f80-9a1b-2c3d4e5f6a7b";

class DurerV2ComputerInfoTest : public ::testing::Test {
 protected:
  machine::ComputerInfoDeps deps(std::optional<std::string> host) {
    machine::ComputerInfoDeps d;
    d.registry = [hive = hive_.shared()] { return hive; };
    d.state_dir = [this] { return dir_.path() / "TalvenorDurer"; };
    d.sleep = [](std::chrono::milliseconds) {};
    d.clock = &clock_;
    d.new_uuid = [] { return std::string(kId); };
    d.names.hostname = [host] { return host; };
    d.names.etc_hostname = dir_.path() / "absent";
    d.names.etc_hosts = dir_.path() / "absent";
    d.names.resolv_conf = dir_.path() / "absent";
    return d;
  }
  testing::TempDir dir_{"durer-v2-info"};
  platform::TempRegistry hive_;
  core::FakeClock clock_;
};

TEST_F(DurerV2ComputerInfoTest, TenTextKeysInOrder) {
  machine::ComputerInfo info(deps(std::string("ws17.corp.example")));
  const auto m = get_machine_info(info);
  const std::vector<std::string> keys{"netbios",          "dns_hostname",          "dns_domain",
                                      "dns_fully_qualified", "physical_netbios",    "physical_dns_hostname",
                                      "physical_dns_domain", "physical_dns_fully_qualified", "machine_id",
                                      "durer_version"};
  std::vector<std::string> got;
  for (const auto& [k, v] : m.items()) {
    got.push_back(k);
    EXPECT_TRUE(v.is_string()) << k;
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(m["netbios"], "WS17");
  EXPECT_EQ(m["dns_hostname"], "ws17");
  EXPECT_EQ(m["dns_domain"], "corp.example");
  EXPECT_EQ(m["dns_fully_qualified"], "ws17.corp.example");
  EXPECT_EQ(m["machine_id"], kId);
  EXPECT_EQ(m["durer_version"], "2.0.1000");
  EXPECT_EQ(APP_VERSION, "2.0." + std::string(BUILD_NUMBER));
  // Two calls give two maps.
  auto again = get_machine_info(info);
  again["netbios"] = "changed";
  EXPECT_EQ(get_machine_info(info)["netbios"], "WS17");
}

TEST_F(DurerV2ComputerInfoTest, NamesTooLongOrMissingReadAsTheErrorText) {
  const std::string fits(255, 'a'), too_long(256, 'a');
  machine::ComputerInfo fitting(deps(fits));
  EXPECT_EQ(get_machine_info(fitting)["dns_hostname"], fits);
  machine::ComputerInfo long_one(deps(too_long));
  const auto m = get_machine_info(long_one);
  EXPECT_EQ(m["dns_hostname"], "Error retrieving name");
  EXPECT_EQ(m.size(), 10u);
  machine::ComputerInfo none(deps(std::nullopt));
  const auto n = get_machine_info(none);
  EXPECT_EQ(n["netbios"], "Error retrieving name");
  EXPECT_EQ(n["durer_version"], "2.0.1000");
  // A domain the PC does not have is an empty name, not an error.
  machine::ComputerInfo bare(deps(std::string("ws17")));
  EXPECT_EQ(get_machine_info(bare)["dns_domain"], "");
}

}  // namespace
}  // namespace talvenor::cloud::durer_v2
