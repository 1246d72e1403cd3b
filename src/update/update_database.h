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
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/release_catalog.h"

namespace talvenor::update {

using VersionTuple = std::vector<std::int64_t>;

// Two readers share these records. The badge updater's reads version texts
// without the "$(" placeholder rule, takes no exact application version,
// and uses its release folder address exactly as given.
enum class DatabaseVariant { bridge, badge };

// A version value: null gives none; an integer n gives (n); an array of
// integers is a tuple already; a dotted text gives its parts as integers
// ("$(" parts are 999999 for the bridge, a failure for the badge). A part
// that cannot be read prints "Error while decoding version string ..." and
// gives none.
std::optional<VersionTuple> version_string_to_tuple(const nlohmann::json& version,
                                                    DatabaseVariant variant = DatabaseVariant::bridge);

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
  // Bridge only: a badge database refuses a search that names it.
  nlohmann::json exact_app_version;
};

// (app version or (0,0,0), bootloader or (0), soft device or (0,0,0)).
using FirmwareKey = std::vector<VersionTuple>;
FirmwareKey best_firmware_key(const FirmwareInfo& info);
// The same key with the variant's version reading.
FirmwareKey firmware_key(const FirmwareInfo& info, DatabaseVariant variant);

class FirmwareDatabase {
 public:
  std::optional<std::string> remote_root_endpoint;
  std::vector<FirmwareInfo> firmware_list;
  DatabaseVariant variant = DatabaseVariant::bridge;

  void add_firmware(FirmwareInfo firmware) { firmware_list.push_back(std::move(firmware)); }
  nlohmann::ordered_json as_dict() const;
  // A list of more than FIRMWARE_DATABASE_MAX_ROWS rows is refused as one of
  // the wrong shape (std::invalid_argument).
  static FirmwareDatabase from_dict(const nlohmann::json& firmware_list,
                                    DatabaseVariant variant = DatabaseVariant::bridge);
  // Fetches <endpoint>/firmware_database.json (30 s) after the endpoint
  // passed the firmware source check; redirects stay on allowed hosts. The
  // badge variant adds no "/": it fetches <endpoint>firmware_database.json
  // and keeps the endpoint unchanged. A body that is not JSON, or nests
  // deeper than core::json's bound, is std::invalid_argument, as a document
  // that is not a list of packages; so is one whose list runs past
  // FIRMWARE_DATABASE_MAX_ROWS, refused as it is read, before it is built
  // whole. A stop requested on `cancel` abandons the
  // fetch (core::http::Cancelled).
  static FirmwareDatabase from_remote_endpoint(const std::string& remote_endpoint,
                                               DatabaseVariant variant = DatabaseVariant::bridge,
                                               std::stop_token cancel = {});

  // The packages lying directly in `directory` (names ending ".zip", case
  // counts) with the folder's flashing tool; prints their names. Records of a
  // folder without a tool have no tool path and digest.
  static FirmwareDatabase from_directory(const std::string& directory);
  // Every DFU package inside the Dongle*/Bridge_*/Cofferon* archives found
  // under `directory`, unpacked into ./zip_tmp/<archive stem>; paths made
  // absolute. Failures pass to the caller.
  static FirmwareDatabase from_raw_zip_files_directory(const std::string& directory);

  // Packages passing every test, in list order. std::runtime_error when a
  // record's version cannot be compared; std::invalid_argument when a badge
  // database is asked with an exact application version.
  std::vector<FirmwareInfo> applicable_firmwares(const FirmwareSearch& search) const;
  std::optional<FirmwareInfo> search_best_firmware(const FirmwareSearch& search) const;

 private:
  // applicable_firmwares as positions in firmware_list.
  std::vector<std::size_t> applicable_positions(const FirmwareSearch& search) const;
};

// A record with `filepath` = `filename` and the versions its name states.
FirmwareInfo extract_info(std::string_view filename);

// Paths (folder + "/" + name) of the non-folder entries under `directory`
// whose names match one of `patterns` (shell style, any case): per folder,
// pattern by pattern; folders top-down, links to folders not entered.
std::vector<std::string> find_zip_files(const std::string& directory, const std::vector<std::string>& patterns);

// An archive member's name made relative and confined: drive, share and
// leading separators dropped, empty, "." and ".." parts removed ("\\" is a
// separator too). None when nothing is left: the member is skipped.
std::optional<std::string> confined_member_name(std::string_view member);

// A package or tool file opened for reading as the extraction writes it:
// every folder on the way and the file itself opened without following a
// link, and only a regular file taken. The caller closes the descriptor;
// failures throw std::filesystem::filesystem_error.
int open_regular_no_links(const std::filesystem::path& path);

// The release tool's routines. Progress goes to standard output.
void create_firmware_database_release(const std::string& source_dir, const std::string& dest_dir);
// Its second half: the export of the listed packages and tools, each refused
// (std::runtime_error) when its bytes no longer have the listed digest.
void export_firmware_database_release(FirmwareDatabase db, const std::string& dest_dir);
void test_best_fw();
void load_databse_from_remote();
// firmware_database.json's text: indent 4, ASCII escapes, CR LF, no final
// line break.
std::string database_json_text(const FirmwareDatabase& db);

// One line on standard output, whole even with several writers.
void print_line(const std::string& line);
// Python's pprint of a list whose items are already written out: one line
// when it fits 80 columns, else one item per line.
std::string pformat_list(const std::vector<std::string>& items);

// Python literal form of a search argument (None, 'text', 5, (1, 2), True).
std::string literal(const nlohmann::json& value);

}  // namespace talvenor::update
