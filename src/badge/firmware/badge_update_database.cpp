#include "badge/firmware/badge_update_database.h"

#include <utility>

namespace talvenor::badge {

namespace {

update::FirmwareSearch to_update(const FirmwareSearch& s) {
  update::FirmwareSearch out;
  out.hw_version = s.hw_version;
  out.sd_version = s.sd_version;
  out.app_version = s.app_version;
  out.bl_version = s.bl_version;
  out.exact_bl_version = s.exact_bl_version;
  out.bl_downgradable = s.bl_downgradable;
  out.bl_only = s.bl_only;
  out.no_bl = s.no_bl;
  return out;
}

}  // namespace

std::optional<VersionTuple> version_string_to_tuple(const nlohmann::json& version) {
  return update::version_string_to_tuple(version, update::DatabaseVariant::badge);
}

FirmwareDatabase::FirmwareDatabase(update::FirmwareDatabase records) : update::FirmwareDatabase(std::move(records)) {
  variant = update::DatabaseVariant::badge;
}

FirmwareDatabase FirmwareDatabase::from_dict(const nlohmann::json& firmware_list) {
  return FirmwareDatabase(update::FirmwareDatabase::from_dict(firmware_list, update::DatabaseVariant::badge));
}

FirmwareDatabase FirmwareDatabase::from_remote_endpoint(const std::string& remote_endpoint) {
  return FirmwareDatabase(
      update::FirmwareDatabase::from_remote_endpoint(remote_endpoint, update::DatabaseVariant::badge));
}

FirmwareDatabase FirmwareDatabase::from_directory(const std::string& directory) {
  return FirmwareDatabase(update::FirmwareDatabase::from_directory(directory));
}

FirmwareDatabase FirmwareDatabase::from_raw_zip_files_directory(const std::string& directory) {
  return FirmwareDatabase(update::FirmwareDatabase::from_raw_zip_files_directory(directory));
}

std::vector<FirmwareInfo> FirmwareDatabase::applicable_firmwares(const FirmwareSearch& search) const {
  return update::FirmwareDatabase::applicable_firmwares(to_update(search));
}

std::optional<FirmwareInfo> FirmwareDatabase::search_best_firmware(const FirmwareSearch& search) const {
  return update::FirmwareDatabase::search_best_firmware(to_update(search));
}

FirmwareInfo extract_info(std::string_view filename) { return update::extract_info(filename); }
void test_best_fw() { update::test_best_fw(); }
void create_firmware_database_release(const std::string& source_dir, const std::string& dest_dir) {
  update::create_firmware_database_release(source_dir, dest_dir);
}
void load_databse_from_remote() { update::load_databse_from_remote(); }

}  // namespace talvenor::badge
