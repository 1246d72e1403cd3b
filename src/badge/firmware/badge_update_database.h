// The badge updater's firmware database: the bridge firmware database's
// records and operations read in the badge variant (version texts without the
// "$(" placeholder rule, no exact application version, the release folder
// address used exactly as given). The badge updater uses only these names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/update_database.h"

namespace talvenor::badge {

using update::FirmwareInfo;
using update::VersionTuple;

// A "$(" part fails like any other non-number: the error line, then none.
std::optional<VersionTuple> version_string_to_tuple(const nlohmann::json& version);

// The search arguments the badge database takes; it has no exact
// application version, so a search cannot name one.
struct FirmwareSearch {
  nlohmann::json hw_version;
  nlohmann::json sd_version;
  nlohmann::json app_version;
  nlohmann::json bl_version;
  bool exact_bl_version = false;
  std::optional<bool> bl_downgradable;
  bool bl_only = false;
  bool no_bl = false;
};

class FirmwareDatabase : public update::FirmwareDatabase {
 public:
  FirmwareDatabase() { variant = update::DatabaseVariant::badge; }
  explicit FirmwareDatabase(update::FirmwareDatabase records);

  static FirmwareDatabase from_dict(const nlohmann::json& firmware_list);
  // <remote_endpoint>firmware_database.json; the address is kept as given,
  // so a release folder address must end with "/".
  static FirmwareDatabase from_remote_endpoint(const std::string& remote_endpoint);
  static FirmwareDatabase from_directory(const std::string& directory);
  static FirmwareDatabase from_raw_zip_files_directory(const std::string& directory);

  std::vector<FirmwareInfo> applicable_firmwares(const FirmwareSearch& search) const;
  std::optional<FirmwareInfo> search_best_firmware(const FirmwareSearch& search) const;
};

// The release tool's routines, shared with the bridge firmware database.
FirmwareInfo extract_info(std::string_view filename);
void test_best_fw();
void create_firmware_database_release(const std::string& source_dir, const std::string& dest_dir);
void load_databse_from_remote();

}  // namespace talvenor::badge
