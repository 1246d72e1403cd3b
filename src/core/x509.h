#pragma once

// X.509 certificates over OpenSSL: a shared owner, DER and PEM reading,
// validity as epoch seconds, extended key usages, basicConstraints, the
// public key and SHA-1 / SHA-256 fingerprints. Byte strings are std::string.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkey.h"

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;

namespace talvenor::core::x509 {

// A certificate that does not parse, or an extension or key inside it that
// does not decode; the text carries OpenSSL's reason.
class X509Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Certificate {
 public:
  Certificate() noexcept = default;
  explicit Certificate(X509* owned) noexcept : cert_(owned) {}
  Certificate(const Certificate& other) noexcept;
  Certificate& operator=(const Certificate& other) noexcept;
  Certificate(Certificate&& other) noexcept : cert_(other.cert_) { other.cert_ = nullptr; }
  Certificate& operator=(Certificate&& other) noexcept;
  ~Certificate();

  X509* get() const noexcept { return cert_; }
  explicit operator bool() const noexcept { return cert_ != nullptr; }

  std::string der() const;
  std::string pem() const;
  std::int64_t not_before() const;  // seconds since the epoch, UTC
  std::int64_t not_after() const;
  // Dotted object identifiers of extendedKeyUsage in encoded order; empty when
  // the extension is absent. Throws X509Error when it does not decode.
  std::vector<std::string> eku_oids() const;
  // basicConstraints' cA flag; false when absent. Throws X509Error when it does not decode.
  bool is_ca() const;
  // Throws X509Error when the key does not decode (or its algorithm is unknown).
  pkey::Key public_key() const;
  std::string sha256_hex() const;
  std::string sha1_hex() const;
  // Values (as UTF-8) of the subject's attributes of one type ("CN", "O" or a
  // dotted identifier), in encoded order. Throws X509Error for an unknown type
  // or a value that does not convert.
  std::vector<std::string> subject_values(const std::string& type) const;
  // The subject and issuer names as DER. Throws X509Error when they do not encode.
  std::string subject_der() const;
  std::string issuer_der() const;
  // Every attribute of the subject / issuer in encoded order. Throws
  // X509Error for a value that does not convert to UTF-8.
  struct NameAttribute {
    int rdn = 0;          // index of its relative distinguished name
    std::string oid;      // dotted
    std::string value;    // UTF-8, whatever the ASN.1 string type
  };
  std::vector<NameAttribute> subject_attributes() const;
  std::vector<NameAttribute> issuer_attributes() const;
  // The subject's and issuer's RFC 4514 text (rfc4514_string).
  std::string subject_rfc4514() const;
  std::string issuer_rfc4514() const;
  // The serial number as a decimal integer text.
  std::string serial_decimal() const;
  // keyUsage with bit n of RFC 5280 as (1 << n) (digitalSignature = 1,
  // nonRepudiation = 2, ...); none when absent. Throws X509Error when it does
  // not decode.
  std::optional<std::uint16_t> key_usage_bits() const;

 private:
  X509* cert_ = nullptr;
};

// Names compared as names: the same relative distinguished names in the
// same order, each the same set of (type, value) pairs; values compare as
// exact text and their ASN.1 string types play no part.
bool names_equal(const std::vector<Certificate::NameAttribute>& a, const std::vector<Certificate::NameAttribute>& b);
// A name as RFC 4514 text: the RDNs in reverse order joined by ",", the
// attributes of a multi-valued RDN joined by "+", each "TYPE=value" with the
// types CN, L, ST, O, OU, C, STREET, DC and UID by name and any other as its
// dotted identifier; values escaped as RFC 4514 asks (\\ \" \+ \, \; \< \>,
// NUL as \00, a leading "#" or space and a trailing space); a BIT STRING
// value as "#" and its hexadecimal bytes. Throws X509Error for a value that
// does not convert to UTF-8.
std::string rfc4514_string(const X509_NAME* name);

// The whole input must be one DER certificate (trailing bytes refused).
// Both parsers refuse a certificate whose validity times do not decode, so
// not_before() and not_after() of a parsed certificate never throw.
Certificate from_der(std::string_view der);
// The first PEM "CERTIFICATE" block of `pem`.
Certificate from_pem(std::string_view pem);

// A name attribute by short name ("CN", "O") or dotted identifier, written as UTF8String.
struct NameAttribute {
  std::string type;
  std::string value;
};

// An extension in OpenSSL's configuration form: name "subjectAltName",
// value "DNS:localhost,IP:127.0.0.1"; "critical," in front of the value marks it.
struct ExtensionSpec {
  std::string name;
  std::string value;
};

struct SelfSignedRequest {
  std::vector<NameAttribute> name;  // subject and issuer, in this order
  std::int64_t not_before = 0;      // seconds since the epoch, UTC
  std::int64_t not_after = 0;
  pkey::Digest digest = pkey::Digest::kSha256;
  std::vector<ExtensionSpec> extensions;  // written in this order
};

// Version 3, the request's extensions only, a random non-zero serial of at most 159 bits, UTCTime up to
// 2049 and GeneralizedTime from 2050. Throws X509Error for a CN outside 1..64
// characters, a bound before 1950 or a not-after before the not-before.
Certificate build_self_signed(const pkey::Key& priv, const SelfSignedRequest& request);

// True when `issuer_key` verifies `child`'s signature under the algorithm
// `child` names (PSS parameters included); false for any failure.
bool signature_verifies(const Certificate& child, const pkey::Key& issuer_key);

}  // namespace talvenor::core::x509
