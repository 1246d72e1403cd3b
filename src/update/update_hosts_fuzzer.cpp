// Any address, extra host lists and console address: the update host
// decision answers yes or no and never throws.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "update/update_hosts.h"

namespace {

// Splits the input at NUL bytes into at most `n` pieces.
std::string piece(std::string_view in, int index) {
  for (int i = 0; i < index; ++i) {
    const auto nul = in.find('\0');
    if (nul == std::string_view::npos) return "";
    in.remove_prefix(nul + 1);
  }
  return std::string(in.substr(0, in.find('\0')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static talvenor::platform::TempRegistry* hive = new talvenor::platform::TempRegistry(true);
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string url = piece(in, 0);
  ::setenv("TALVENOR_DURER_UPDATE_HOSTS", piece(in, 1).c_str(), 1);
  // Writing the hive costs a database transaction: one input in 16 changes it,
  // the rest meet the values an earlier input left.
  if (size > 0 && data[0] % 16 == 0) {
    auto key = (*hive)->create_key(talvenor::platform::HKLM, talvenor::settings::DURER_REGISTRY_PATH);
    key.set_value("DurerUpdateHosts", talvenor::platform::RegistryValue::sz(piece(in, 2)));
    key.set_value("CloudSyncUrl", talvenor::platform::RegistryValue::sz(piece(in, 3)));
  }
  const bool allowed = talvenor::update::update_url_allowed(url);
  const bool proxy = talvenor::update::_is_proxy_path(url, piece(in, 3));
  if (!talvenor::update::allowed_update_hosts().contains(*talvenor::update::DEFAULT_UPDATE_HOSTS().begin()))
    __builtin_trap();  // the release server's host can never be removed
  (void)allowed;
  (void)proxy;
  return 0;
}
