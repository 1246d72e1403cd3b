#pragma once

// The certificate-information record the PIV slots of the wallets describe a
// certificate with, and the texts it is made of.
//
//   WalletJson info = cert_summary::record(cert, "9c");
//   // {"slot", "slot_name", "subject", "issuer", "serial_number", "not_before",
//   //  "not_after", "key_algorithm", "key_usage", "thumbprint"}

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkey.h"
#include "core/x509.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer::cert_summary {

// Slot key to display name, in listing order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> PIV_SLOT_NAMES = {{
    {"9a", "PIV Authentication"},
    {"9c", "Digital Signature"},
    {"9d", "Key Management"},
    {"9e", "Card Authentication"},
}};
// The display name, or the slot key itself when the table has none.
std::string slot_name(std::string_view slot);
// "['9a', '9c', '9d', '9e']".
std::string slot_list();

// CN=, O= and OU= attributes in encoded order joined by ","; without any of
// them every attribute as "dotted-oid=value" in reverse order. No escaping.
std::string friendly_dn(const std::vector<core::x509::Certificate::NameAttribute>& attributes);
// SHA-1 of the DER: 20 upper-case hex pairs joined by ":" (59 characters).
std::string thumbprint(std::string_view der);
// The names of the set keyUsage bits in the order digitalSignature,
// keyEncipherment, nonRepudiation, dataEncipherment, keyAgreement; empty when
// the extension is absent (an undecodable extension throws).
std::vector<std::string> key_usage_names(const core::x509::Certificate& cert);
// "RSA2048", "ECCP384", "Unknown".
std::string key_algorithm(const core::pkey::Key& key);
// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SS+00:00".
std::string utc_time_text(std::int64_t epoch_seconds);
// DER request in PEM: 64-character lines, no line feed after the END line.
std::string csr_pem(std::string_view der);
// A PEM text with surrounding white space removed.
std::string trimmed(std::string_view pem);

// The record (without certificate_pem).
WalletJson record(const core::x509::Certificate& cert, const std::string& slot);

}  // namespace talvenor::durer::cert_summary
