#include "badge/firmware/badge_update_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "update/firmware_source.h"
#include "update/release_catalog.h"
#include "update/url_safety.h"

namespace talvenor::badge {
namespace {
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

struct Capture {
  Capture() { ::testing::internal::CaptureStdout(); }
  std::string take() { return ::testing::internal::GetCapturedStdout(); }
};

FirmwareInfo row(json r) { return FirmwareInfo::from_row(r); }

TEST(BadgeUpdateDatabase, VersionTextsHaveNoPlaceholderRule) {
  Capture c;
  EXPECT_EQ(version_string_to_tuple(json("1.2.3")), (VersionTuple{1, 2, 3}));
  EXPECT_EQ(version_string_to_tuple(json(200)), (VersionTuple{200}));
  EXPECT_EQ(version_string_to_tuple(json("1.2.$(BUILD)")), std::nullopt);
  EXPECT_EQ(version_string_to_tuple(json("1..2")), std::nullopt);
  std::string out = c.take();
  EXPECT_THAT(out, HasSubstr("Error while decoding version string 1.2.$(BUILD): invalid literal for int() with "
                             "base 10: '$(BUILD)'\n"));
  // The bridge database keeps its rule for the same text.
  Capture b;
  EXPECT_EQ(update::version_string_to_tuple(json("1.2.$(BUILD)")), (VersionTuple{1, 2, update::VERSION_PLACEHOLDER}));
  EXPECT_EQ(b.take(), "");
}

struct Db : ::testing::Test {
  FirmwareDatabase db;
  void SetUp() override {
    db.add_firmware(row({{"filepath", "a.zip"}, {"hw_version", 200}, {"app_version", "1.2.0"}, {"bl_version", 4}}));
    db.add_firmware(row({{"filepath", "b.zip"}, {"hw_version", 200}, {"app_version", "1.3.0"}, {"sd_version", "7.0.0"}}));
    db.add_firmware(row({{"filepath", "c.zip"}, {"hw_version", 200}, {"app_version", "1.3.0"}, {"sd_version", "7.1.0"}}));
    db.add_firmware(row({{"filepath", "d.zip"}, {"hw_version", 300}, {"app_version", "9.0.0"}}));
    db.add_firmware(row({{"filepath", "e.zip"}, {"hw_version", 200}, {"app_version", "1.3.0"}, {"sd_version", "7.1.0"}}));
  }
};

TEST_F(Db, ApplicableAndBestSearchLinesCarryNoExactAppVersion) {
  Capture c;
  FirmwareSearch s;
  s.hw_version = 200;
  s.app_version = "1.2.0";
  auto list = db.applicable_firmwares(s);
  auto best = db.search_best_firmware(s);
  std::string out = c.take();
  ASSERT_EQ(list.size(), 3u);  // 1.2.0 itself is not greater
  EXPECT_EQ(list[0].filepath, "b.zip");
  // Equal app and bootloader keys: ranked by soft device, first among equals.
  ASSERT_TRUE(best);
  EXPECT_EQ(best->filepath, "c.zip");
  EXPECT_THAT(out, HasSubstr("Searching for best FW hw_version=200 sd_version=None app_version='1.2.0' "
                             "bl_version=None bl_only=False no_bl=False\n"));
  EXPECT_THAT(out, HasSubstr("Searching for appl FW hw_version=200 sd_version=None app_version=(1, 2, 0) "
                             "bl_version=None bl_only=False no_bl=False\n"));
  EXPECT_THAT(out, Not(HasSubstr("exact_app_version")));
}

TEST_F(Db, PlaceholderHardwareVersionFindsNothing) {
  Capture c;
  FirmwareSearch s;
  s.hw_version = "$(HW)";
  EXPECT_EQ(db.search_best_firmware(s), std::nullopt);
  std::string out = c.take();
  auto search = out.find("Searching for best FW hw_version='$(HW)'");
  auto error = out.find("Error while decoding version string $(HW)");
  auto appl = out.find("Searching for appl FW hw_version=None");
  auto cands = out.find("Candidates: []");
  EXPECT_LT(search, error);
  EXPECT_LT(error, appl);
  EXPECT_LT(appl, cands);
  EXPECT_NE(cands, std::string::npos);
}

TEST(BadgeUpdateDatabase, PlaceholderInPackageVersionFailsTheComparison) {
  FirmwareDatabase db;
  db.add_firmware(row({{"filepath", "a.zip"}, {"hw_version", 200}, {"sd_version", "7.$(SD)"}}));
  FirmwareSearch s;
  s.hw_version = 200;
  s.sd_version = "6.0.0";
  Capture c;
  EXPECT_THROW(db.search_best_firmware(s), std::runtime_error);
  EXPECT_THAT(c.take(), HasSubstr("Error while decoding version string 7.$(SD)"));
}

TEST(BadgeUpdateDatabase, BadgeRecordsRefuseAnExactApplicationVersion) {
  update::FirmwareDatabase db = FirmwareDatabase::from_dict(json::array());
  update::FirmwareSearch s;
  s.hw_version = 200;
  s.exact_app_version = "1.2.0";
  Capture c;
  EXPECT_THROW(db.search_best_firmware(s), std::invalid_argument);
  EXPECT_THROW(db.applicable_firmwares(s), std::invalid_argument);
  c.take();
}

// The release folder address is kept as given: without its "/" the file
// name runs into the folder name.
TEST(BadgeUpdateDatabase, RemoteEndpointIsUsedUnchanged) {
  update::FirmwareSourceChecks checks;
  checks.require_firmware_url = [](std::string_view u) { return std::string(u); };
  checks.firmware_url_allowed = [](std::optional<std::string_view> u) { return u.has_value(); };
  update::set_firmware_source_checks(checks);
  std::vector<std::string> asked;
  update::set_transport([&](const std::string& url, const update::GetRequest&) {
    asked.push_back(url);
    core::http::Response r;
    r.status_code = 200;
    r.content = R"([{"filepath": "a.zip", "hw_version": 301, "app_version": "1.3.0"}])";
    return r;
  });
  Capture c;
  auto with_slash = FirmwareDatabase::from_remote_endpoint("https://rel.invalid/Firmware/STABLE/");
  auto without = FirmwareDatabase::from_remote_endpoint("https://rel.invalid/Firmware/STABLE");
  std::string out = c.take();
  update::set_transport({});
  update::set_firmware_source_checks({});
  EXPECT_EQ(asked, (std::vector<std::string>{"https://rel.invalid/Firmware/STABLE/firmware_database.json",
                                             "https://rel.invalid/Firmware/STABLE" "firmware_database.json"}));
  EXPECT_EQ(with_slash.remote_root_endpoint, "https://rel.invalid/Firmware/STABLE/");
  EXPECT_EQ(without.remote_root_endpoint, "https://rel.invalid/Firmware/STABLE");
  EXPECT_EQ(without.variant, update::DatabaseVariant::badge);
  EXPECT_EQ(without.firmware_list.size(), 1u);
  EXPECT_THAT(out, HasSubstr("Downloading from enpoint https://rel.invalid/Firmware/STABLE\n"));
}

TEST(BadgeUpdateDatabase, ADeeplyNestedDatabaseIsRefusedAndTheNextFetchLoads) {
  update::FirmwareSourceChecks checks;
  checks.require_firmware_url = [](std::string_view u) { return std::string(u); };
  checks.firmware_url_allowed = [](std::optional<std::string_view> u) { return u.has_value(); };
  update::set_firmware_source_checks(checks);
  std::string body = std::string(500000, '[') + std::string(500000, ']');
  update::set_transport([&](const std::string&, const update::GetRequest&) {
    core::http::Response r;
    r.status_code = 200;
    r.content = body;
    return r;
  });
  Capture c;
  std::string refused;
  try {
    FirmwareDatabase::from_remote_endpoint("https://rel.invalid/Firmware/STABLE/");
  } catch (const std::invalid_argument& e) {
    refused = e.what();
  }
  body = R"([{"filepath": "a.zip", "hw_version": 301, "app_version": "1.3.0"}])";
  const auto next = FirmwareDatabase::from_remote_endpoint("https://rel.invalid/Firmware/STABLE/");
  c.take();
  update::set_transport({});
  update::set_firmware_source_checks({});
  EXPECT_THAT(refused, HasSubstr("Nesting deeper than 128 levels"));
  EXPECT_EQ(next.firmware_list.size(), 1u);
}

}  // namespace
}  // namespace talvenor::badge
