// The bridge firmware database: package records, the channel's
// firmware_database.json, local copies of packages and of the flashing tool,
// and the choice of the best package for a bridge.
//
// Progress and error lines go to standard output, as the release tooling
// that shares these records expects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/release_catalog.h"

namespace talvenor::update {

using VersionTuple = std::vector<std::int64_t>;

// A version value: null gives none; an integer n gives (n); an array of
// integers is a tuple already; a dotted text gives its parts as integers
// ("$(" parts are 999999). A part that cannot be read prints
// "Error while decoding version string ..." and gives none.
std::optional<VersionTuple> version_string_to_tuple(const nlohmann::json& version);

// One package of a firmware database. Every field may be absent (null) and
// keeps the JSON type it was read with.
struct FirmwareInfo {
  nlohmann::json filepath;
  nlohmann::json sd_version;
  nlohmann::json app_version;
  nlohmann::json commit_hash;
  nlohmann::json hw_version;
  nlohmann::json bl_version;
  nlohmann::json bl_downgradable;
  nlohmann::json sha256_digest;
  nlohmann::json nrf_util_path;
  nlohmann::json nrf_util_sha256_digest;
  nlohmann::json size;
  nlohmann::json root_package_name;

  // From one package row; std::invalid_argument for a row that is not an
  // object or has a member of another name.
  static FirmwareInfo from_row(const nlohmann::json& row);
  nlohmann::ordered_json as_row() const;
  // "FirmwareInfo(root_package_name=..., ...)".
  std::string str() const;

  // Absolute path of a local copy of the package / of the flashing tool
  // (the tool's digest must be pinned first). Throws UntrustedFirmwareSource,
  // the HTTP client's errors, or std::runtime_error on a digest mismatch.
  std::string filepath_local(const std::string& remote_root_endpoint, const std::string& local_cache_dir) const;
  std::string nrf_util_path_local(const std::string& remote_root_endpoint, const std::string& local_cache_dir) const;
};

std::string download_file_if_needed(const std::string& remote_root_endpoint, const std::string& local_cache_dir,
                                    const nlohmann::json& filepath, const nlohmann::json& sha256_digest,
                                    std::optional<std::uint64_t> size = {});

struct FirmwareSearch {
  nlohmann::json hw_version;
  nlohmann::json sd_version;
  nlohmann::json app_version;
  nlohmann::json bl_version;
  bool exact_bl_version = false;
  std::optional<bool> bl_downgradable;
  bool bl_only = false;
  bool no_bl = false;
  nlohmann::json exact_app_version;
};

// (app version or (0,0,0), bootloader or (0), soft device or (0,0,0)).
using FirmwareKey = std::vector<VersionTuple>;
FirmwareKey best_firmware_key(const FirmwareInfo& info);

class FirmwareDatabase {
 public:
  std::optional<std::string> remote_root_endpoint;
  std::vector<FirmwareInfo> firmware_list;

  void add_firmware(FirmwareInfo firmware) { firmware_list.push_back(std::move(firmware)); }
  nlohmann::ordered_json as_dict() const;
  static FirmwareDatabase from_dict(const nlohmann::json& firmware_list);
  // Fetches <endpoint>/firmware_database.json (30 s) after the endpoint
  // passed the firmware source check; redirects stay on allowed hosts.
  static FirmwareDatabase from_remote_endpoint(const std::string& remote_endpoint);

  // Packages passing every test, in list order. std::runtime_error when a
  // record's version cannot be compared.
  std::vector<FirmwareInfo> applicable_firmwares(const FirmwareSearch& search) const;
  std::optional<FirmwareInfo> search_best_firmware(const FirmwareSearch& search) const;
};

// Python literal form of a search argument (None, 'text', 5, (1, 2), True).
std::string literal(const nlohmann::json& value);

}  // namespace talvenor::update
