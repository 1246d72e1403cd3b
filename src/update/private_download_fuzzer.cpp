// Any database file path and channel address: the installer source is both
// none, or an address that passes the strict https and update host checks
// with a name that is a bare file name. One address may fail the host check:
// a bare name's "+" goes out as %2B, which the console's release proxy path
// does not admit, so there the address must pass with the name unencoded.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pytext.h"
#include "platform/registry_fake.h"
#include "update/private_download.h"
#include "update/update_hosts.h"
#include "update/url_safety.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static talvenor::platform::TempRegistry* hive = new talvenor::platform::TempRegistry(true);
  (void)hive;
  ::setenv("TALVENOR_DURER_UPDATE_HOSTS", "mirror.example,127.0.0.1", 1);
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string filepath = input.substr(0, cut);
  const std::string channel = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  const auto source = talvenor::update::installer_source(filepath, channel);
  if (source.url.has_value() != source.name.has_value()) __builtin_trap();
  if (!source.url) return 0;
  if (talvenor::update::strict_https(*source.url) != *source.url) __builtin_trap();
  if (!talvenor::update::update_url_allowed(*source.url)) {
    const std::string encoded = talvenor::update::percent_encode(*source.name);
    const bool full_address = talvenor::core::pytext::lower(filepath.substr(0, 8)) == "https://";
    if (full_address || encoded == *source.name || !source.url->ends_with(encoded)) __builtin_trap();
    const std::string folder = source.url->substr(0, source.url->size() - encoded.size());
    if (!talvenor::update::update_url_allowed(folder + *source.name)) __builtin_trap();
  }
  if (talvenor::update::bare_name(*source.name) != *source.name) __builtin_trap();
  return 0;
}
