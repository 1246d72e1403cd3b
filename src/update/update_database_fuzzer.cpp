// A channel's firmware list and version texts as a hostile server could send
// them: parsing, ranking and the best-package search finish without a crash,
// and a list that parsed dumps and parses back to the same packages. The
// same bytes as a package file name and as an archive member name.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "update/release_catalog.h"
#include "update/update_database.h"

using talvenor::update::FirmwareDatabase;
using talvenor::update::FirmwareSearch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Version texts on their own.
  const std::size_t cut = input.find('\n');
  const std::string a = input.substr(0, cut == std::string::npos ? input.size() : cut);
  const std::string b = cut == std::string::npos ? std::string() : input.substr(cut + 1, 64);
  (void)talvenor::update::version_string_to_tuple(nlohmann::json(a));
  const int ab = talvenor::update::compare_versions(a, b);
  const int ba = talvenor::update::compare_versions(b, a);
  if (ab != -ba) __builtin_trap();  // ordering is antisymmetric

  // Any file name read for its versions; any member name confined.
  (void)talvenor::update::extract_info(input);
  if (const auto rel = talvenor::update::confined_member_name(input)) {
    if (rel->empty() || rel->front() == '/' || rel->back() == '/') __builtin_trap();
    std::size_t start = 0;
    while (start <= rel->size()) {
      std::size_t slash = rel->find('/', start);
      if (slash == std::string::npos) slash = rel->size();
      const std::string part = rel->substr(start, slash - start);
      if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) __builtin_trap();
      start = slash + 1;
    }
  }

  const nlohmann::json doc = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  FirmwareDatabase db;
  try {
    db = FirmwareDatabase::from_dict(doc);
  } catch (const std::exception&) {
    return 0;  // a refused list
  }
  FirmwareSearch search;
  search.hw_version = 3;
  search.app_version = "2.0.1";
  search.bl_version = 4;
  try {
    (void)db.applicable_firmwares(search);
    (void)db.search_best_firmware(search);
  } catch (const std::exception&) {
  }
  // The same rows read as a badge database: no placeholder rule, no exact
  // application version.
  (void)talvenor::update::version_string_to_tuple(nlohmann::json(a), talvenor::update::DatabaseVariant::badge);
  try {
    const FirmwareDatabase badge = FirmwareDatabase::from_dict(doc, talvenor::update::DatabaseVariant::badge);
    FirmwareSearch plain = search;
    plain.sd_version = b;
    (void)badge.search_best_firmware(plain);
  } catch (const std::exception&) {
  }
  const nlohmann::json again = nlohmann::json::parse(db.as_dict().dump());
  const FirmwareDatabase back = FirmwareDatabase::from_dict(again);
  if (back.firmware_list.size() != db.firmware_list.size()) __builtin_trap();
  return 0;
}
