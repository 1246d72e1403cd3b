#include "platform/machine_guid.h"

#include <systemd/sd-id128.h>

#include <cstdio>

#include "platform/registry.h"

namespace talvenor::platform {

namespace {
// Our application id for sd_id128_get_machine_app_specific: fixed for good,
// since changing it would change every machine's identifier.
constexpr sd_id128_t kAppId = SD_ID128_MAKE(b6, da, ca, aa, 61, 6b, 49, 93, af, 85, 58, 66, d0, 1d, 1d, 75);
}  // namespace

std::string format_uuid(const unsigned char (&b)[16]) {
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::optional<std::string> app_specific_machine_guid() {
  sd_id128_t id{};
  if (sd_id128_get_machine_app_specific(kAppId, &id) < 0) return std::nullopt;
  return format_uuid(id.bytes);
}

void publish_machine_guid(Registry& hive, const MachineIdSource& source) {
  std::optional<std::string> guid = source ? source() : std::nullopt;
  if (guid) {
    RegistryValue wanted = RegistryValue::sz(*guid);
    std::optional<RegistryValue> held = hive.find_value(HKLM, MACHINE_GUID_KEY, MACHINE_GUID_VALUE);
    if (held && *held == wanted) return;
    hive.create_key(HKLM, MACHINE_GUID_KEY);
    hive.set_value(HKLM, MACHINE_GUID_KEY, MACHINE_GUID_VALUE, wanted);
    return;
  }
  if (hive.find_value(HKLM, MACHINE_GUID_KEY, MACHINE_GUID_VALUE)) {
    hive.delete_value(HKLM, MACHINE_GUID_KEY, MACHINE_GUID_VALUE);
  }
}

}  // namespace talvenor::platform
