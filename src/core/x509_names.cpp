#include "core/x509_names.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "platform/utf8.h"

namespace talvenor::core::x509_names {

namespace {

constexpr const char* UPN_OID = "1.3.6.1.4.1.311.20.2.3";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// An ASN.1 string as UTF-8; "" when it cannot be converted.
std::string utf8_of(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0 || out == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  // A name is a C string to the caller: it ends at the first NUL.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::string subject_entry(X509_NAME* name, int nid) {
  const int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return {};
  return utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

}  // namespace

std::string cut_utf16(std::string text, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const platform::utf8::Decoded d = platform::utf8::decode(text, i);
    const std::size_t need = d.valid && d.cp > 0xFFFF ? 2 : 1;
    if (used + need > units) {
      text.resize(i);
      break;
    }
    used += need;
    i += d.len;
  }
  return text;
}

UpnOctets read_upn_octets(const X509* cert) {
  UpnOctets out;
  int crit = -1;
  std::unique_ptr<GENERAL_NAMES, NamesFree> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &crit, nullptr)));
  if (!alt) {
    // -1: absent; otherwise present but undecodable (or repeated).
    if (crit != -1) throw std::invalid_argument("subjectAltName does not decode");
    return out;
  }
  out.alt_name_present = true;
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> upn_oid(OBJ_txt2obj(UPN_OID, 1), ASN1_OBJECT_free);
  for (int i = 0; i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(alt.get(), i);
    if (gn->type != GEN_OTHERNAME || OBJ_cmp(gn->d.otherName->type_id, upn_oid.get()) != 0) continue;
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_TYPE(gn->d.otherName->value, &der);
    if (n <= 0 || der == nullptr) throw std::invalid_argument("user principal name does not encode");
    const std::string encoded(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    // Tag (one byte, or a high-tag-number form), then the length.
    std::size_t at = 1;
    if (!encoded.empty() && (static_cast<unsigned char>(encoded[0]) & 0x1F) == 0x1F) {
      while (at < encoded.size() && (static_cast<unsigned char>(encoded[at]) & 0x80)) ++at;
      ++at;
    }
    if (at >= encoded.size()) throw std::invalid_argument("user principal name is truncated");
    std::size_t length = static_cast<unsigned char>(encoded[at++]);
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      if (count == 0 || count > sizeof(std::size_t) || at + count > encoded.size()) {
        throw std::invalid_argument("user principal name length is malformed");
      }
      length = 0;
      for (std::size_t k = 0; k < count; ++k) length = length << 8 | static_cast<unsigned char>(encoded[at++]);
    }
    if (length > encoded.size() - at) throw std::invalid_argument("user principal name runs past its end");
    out.octets = encoded.substr(at, length);
    return out;
  }
  return out;
}

std::optional<CertificateNames> read_names(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > 0x7FFFFFFF) return std::nullopt;
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return std::nullopt;

  CertificateNames names;
  std::unique_ptr<GENERAL_NAMES, NamesFree> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  std::string rfc822;
  if (alt) {
    const ASN1_OBJECT* upn_oid = OBJ_txt2obj(UPN_OID, 1);
    for (int i = 0; i < sk_GENERAL_NAME_num(alt.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(alt.get(), i);
      if (gn->type == GEN_OTHERNAME && names.upn.empty() && upn_oid != nullptr &&
          OBJ_cmp(gn->d.otherName->type_id, upn_oid) == 0) {
        const ASN1_TYPE* value = gn->d.otherName->value;
        if (value != nullptr && (value->type == V_ASN1_UTF8STRING || value->type == V_ASN1_IA5STRING ||
                                 value->type == V_ASN1_PRINTABLESTRING || value->type == V_ASN1_BMPSTRING)) {
          names.upn = utf8_of(value->value.asn1_string);
        }
      } else if (gn->type == GEN_EMAIL && rfc822.empty()) {
        rfc822 = utf8_of(gn->d.rfc822Name);
      }
    }
    ASN1_OBJECT_free(const_cast<ASN1_OBJECT*>(upn_oid));
  }

  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (subject != nullptr) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
      names.simple_display_name = subject_entry(subject, nid);
      if (!names.simple_display_name.empty()) break;
    }
  }
  if (names.simple_display_name.empty()) names.simple_display_name = rfc822;
  names.upn = cut_utf16(std::move(names.upn));
  names.simple_display_name = cut_utf16(std::move(names.simple_display_name));
  return names;
}

}  // namespace talvenor::core::x509_names
