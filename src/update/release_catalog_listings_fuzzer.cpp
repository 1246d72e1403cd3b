// A channel database as a hostile server could send it: both row builders
// give rows or their CatalogError; the installer signature check over any
// digest and signature texts answers true or false.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pkey.h"
#include "update/release_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key_pem = talvenor::core::pkey::public_pem(talvenor::core::pkey::generate_ec());
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string first = input.substr(0, cut);
  const std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  (void)talvenor::update::verify_msi_signature(first, rest, key_pem);

  const auto doc = nlohmann::ordered_json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  for (const auto& hw : {nlohmann::ordered_json(), nlohmann::ordered_json(2), nlohmann::ordered_json("3")}) {
    try {
      const auto rows = talvenor::update::bridge_releases(doc, hw);
      for (const auto& r : rows) {
        if (!r["hw_versions"].is_array() || !r["files"].is_array()) __builtin_trap();
      }
    } catch (const talvenor::update::CatalogError&) {
      if (doc.is_array()) __builtin_trap();  // only a non-list is refused
    }
  }
  try {
    (void)talvenor::update::durer_releases(doc);
  } catch (const talvenor::update::CatalogError&) {
    if (doc.is_array()) __builtin_trap();
  }
  (void)talvenor::update::_int_or_none(doc);
  return 0;
}
