// Entra ID join status from the device-registration tool's report, and the
// Entra device certificate from the machine's "My" store by SHA-1 thumbprint.
// Nothing is kept: every status request runs the tool again. Linux has no
// device-registration tool: starting it fails and the status is absent (the
// parser works on any report). Logger "durer_v2.core.entra_status", debug only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine_cert_store.h"

namespace talvenor::cloud::entra_status {

inline constexpr std::string_view LOGGER_NAME = "durer_v2.core.entra_status";
inline constexpr std::string_view DSREGCMD_PROGRAM = "dsregcmd.exe";
inline constexpr std::chrono::seconds DSREGCMD_TIMEOUT{10};

struct EntraStatus {
  bool is_azure_ad_joined = false;
  bool is_hybrid_joined = false;
  std::optional<std::string> device_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> tenant_name;
  std::optional<std::string> device_cert_thumbprint;
  std::optional<std::string> device_cert_valid_from;
  std::optional<std::string> device_cert_valid_to;
  bool operator==(const EntraStatus&) const = default;
};

// Absent when the tool cannot be run or reports failure.
std::optional<EntraStatus> get_entra_status();
// Any text, the empty one included.
EntraStatus parse_dsregcmd_output(std::string_view output);
// The DER of the "My" certificate whose SHA-1 equals the thumbprint (any
// separators and letter case); absent when none.
std::optional<std::string> find_entra_device_cert_der(
    std::string_view thumbprint,
    platform::machine_cert_store::Backend& backend = platform::machine_cert_store::system_backend());

// The tool's standard output, or absent (logged at debug).
std::optional<std::string> _run_dsregcmd();
// The first "<label> : <value>" of the report, the value stripped; absent
// when missing or empty. Labels match case-insensitively at line starts; a
// label with nothing after its colon takes the next non-blank line.
std::optional<std::string> _find_field(std::string_view text, std::string_view label);
// True exactly for YES (any case); absent when the label is.
std::optional<bool> _field_yesno(std::string_view text, std::string_view label);

}  // namespace talvenor::cloud::entra_status
