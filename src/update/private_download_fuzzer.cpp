// Any database file path and channel address: the installer source is both
// none, or an address that passes the strict https and update host checks
// with a name that is a bare file name.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
  if (!talvenor::update::update_url_allowed(*source.url)) __builtin_trap();
  if (talvenor::update::bare_name(*source.name) != *source.name) __builtin_trap();
  return 0;
}
