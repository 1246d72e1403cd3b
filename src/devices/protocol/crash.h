#pragma once

// A device's crash record: read, clear and inject it with the vendor command
// CRASH_MANAGE (0xCA), and the keys under which a record is reported.
//
//   if (auto record = devices::read_crash(ctap)) {
//     const std::string hash = devices::crash_hash(*record, serial);
//     const std::string url = devices::build_crash_url(*record);
//     ...
//     devices::clear_crash(ctap);
//   }
//
// The device operations never throw for a failed exchange: they log to
// "talvenor.crash" and return nothing or false. A record is opaque bytes.

#include <optional>
#include <string>
#include <string_view>

#include "devices/protocol/ctap2_client.h"
#include "settings/qdm_gate.h"

namespace talvenor::devices {

inline constexpr std::string_view CRASH_LOGGER = "talvenor.crash";

// The crash-report service's base address; the record follows it.
inline const std::string CRASH_REPORT_URL_PREFIX = "https://" + std::string(settings::CRASH_HOST) + "/r/";

// The stored record (CA 01): a non-empty byte string standing alone as the
// answer, else nullopt. A failed exchange gives nullopt and one debug line.
std::optional<std::string> read_crash(Ctap2& ctap);
// CA 02 / CA 03: true when the device accepted (its answer is ignored); false
// and one warning line when the exchange failed.
bool clear_crash(Ctap2& ctap);
bool inject_test_crash(Ctap2& ctap);

// SHA-256 over the serial's UTF-8 bytes immediately followed by the record, as
// 64 lowercase hex digits. A lone surrogate in the serial (an encoded
// surrogate, or a byte outside UTF-8 standing for one) is hashed as '?'.
std::string crash_hash(std::string_view crash_binary, std::string_view device_serial);
// The prefix crash report URLs start with: CRASH_REPORT_URL_PREFIX, unless a
// test pointed it at a loopback host.
std::string crash_report_url_prefix();
void set_crash_report_url_prefix_for_testing(std::optional<std::string> prefix);

// crash_report_url_prefix() followed by the record in unpadded base64url.
std::string build_crash_url(std::string_view crash_binary);

}  // namespace talvenor::devices
