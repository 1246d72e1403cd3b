// Summaries of one DER certificate read from a smart card: the summary the
// reader entries carry (extract_cert_info) and the indented JSON description
// (certificate_to_certinfo). Stateless; any thread.
//
//   CertInfo info = extract_cert_info(der);   // throws on a bad certificate
//   std::string json = certificate_to_certinfo(der);
//
// Extension texts are one line in the form of Python's cryptography repr of
// the value; OIDs are named from one table, anything else "Unknown OID".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::monitors::certificate_utils {

inline constexpr std::string_view UNKNOWN_OID = "Unknown OID";

// The bytes are no certificate, or an extension in it does not decode.
class CertificateParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A principal name or name value that is not strict UTF-8.
class UnicodeDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A name value the JSON writer cannot write (a bit string).
class NotSerializableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CertInfo {
  std::string CommonName;
  std::string SerialNumber;  // the whole number, as decimal digits
  std::string NotValidBeforeUtc;
  std::string NotValidAfterUtc;
  std::optional<std::string> UserPrincipalName;
  std::vector<std::string> Extensions;

  // The six members in order, the serial as a bare number.
  std::string repr() const;
};

// The table's name of a dotted OID, or UNKNOWN_OID.
std::string_view oid_name(std::string_view dotted);

// Throws CertificateParseError, std::out_of_range (no commonName) or
// UnicodeDecodeError. Without a principal-name entry in a subjectAltName, a
// trace goes to standard error.
CertInfo extract_cert_info(std::string_view cert_bytes);

// Indent 4, ASCII escapes, members in order. Throws CertificateParseError,
// NotSerializableError.
std::string certificate_to_certinfo(std::string_view cert_bytes);

}  // namespace talvenor::monitors::certificate_utils
