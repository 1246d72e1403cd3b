// Names of an X.509 certificate as a smart-card logon reads them.
//
// upn: the first subjectAltName otherName of type 1.3.6.1.4.1.311.20.2.3
// (the user principal name). simple_display_name: the subject's first common
// name, else organisational unit, organisation or e-mail address, else the
// first subjectAltName rfc822Name. Both are cut to 511 UTF-16 units (what a
// 512-unit buffer holds) and come back empty when the certificate has no such
// name. DER in; a certificate that does not decode gives nullopt. Pure: any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

typedef struct x509_st X509;

namespace talvenor::core::x509_names {

inline constexpr std::size_t NAME_MAX_UTF16_UNITS = 511;

struct CertificateNames {
  std::string upn;
  std::string simple_display_name;
};

// Both names of a DER certificate; nullopt when it does not decode as one
// certificate (trailing bytes included).
std::optional<CertificateNames> read_names(std::span<const std::uint8_t> der);

// The uncut user principal name: the content octets of the value of the
// first subjectAltName otherName of type 1.3.6.1.4.1.311.20.2.3, as encoded
// (the value's tag is not checked; nothing is trimmed or decoded).
struct UpnOctets {
  bool alt_name_present = false;      // the certificate has a subjectAltName
  std::optional<std::string> octets;  // none: no such otherName
};
// Throws std::invalid_argument when the extension does not decode or the
// value's length runs past its end.
UpnOctets read_upn_octets(const X509* cert);

// UTF-8 text cut to at most `units` UTF-16 units, at a character boundary.
std::string cut_utf16(std::string text, std::size_t units = NAME_MAX_UTF16_UNITS);

}  // namespace talvenor::core::x509_names
