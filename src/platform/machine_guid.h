// The machine GUID: Linux's stand-in for the Windows value MachineGuid.
//
// Derived from /etc/machine-id with sd_id128_get_machine_app_specific() and a
// fixed application id of ours, so it is stable per machine without exposing
// the raw machine id (which must not travel over a network). It is shown as a
// lower-case 8-4-4-4-12 UUID and published in the registry hive at the place
// the Windows value lives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::platform {

class Registry;

// Where Windows keeps MachineGuid (under HKEY_LOCAL_MACHINE).
inline constexpr std::string_view MACHINE_GUID_KEY = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view MACHINE_GUID_VALUE = "MachineGuid";

// Gives the machine GUID, or nullopt when the machine has none.
using MachineIdSource = std::function<std::optional<std::string>()>;

// From the machine id through our application id; nullopt when the machine
// has no (or an unreadable) machine id.
std::optional<std::string> app_specific_machine_guid();

// 16 bytes as lower-case 8-4-4-4-12 text.
std::string format_uuid(const unsigned char (&bytes)[16]);

// Makes the hive's MachineGuid match `source`: written as REG_SZ when the
// source gives a value (and the hive holds another), deleted when the source
// gives none, so a machine without a machine id shows no value. Throws the
// hive's RegistryError.
void publish_machine_guid(Registry& hive, const MachineIdSource& source);

}  // namespace talvenor::platform
