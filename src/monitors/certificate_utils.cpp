#include "monitors/certificate_utils.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>
#include <set>
#include <utility>

#include "core/pytext.h"
#include "core/x509.h"
#include "core/x509_names.h"
#include "monitors/monitor_cards.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::certificate_utils {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> OID_NAMES = {{
    {"2.5.4.3", "commonName"},
    {"2.5.4.11", "organizationalUnitName"},
    {"2.5.4.6", "countryName"},
    {"1.2.840.113549.1.9.1", "emailAddress"},
    {"0.9.2342.19200300.100.1.25", "domainComponent"},
    {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
    {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},
    {"1.2.840.113549.1.1.10", "rsassaPss"},
    {"2.5.29.17", "subjectAltName"},
    {"2.5.29.15", "keyUsage"},
    {"2.5.29.37", "extendedKeyUsage"},
    {"2.5.29.19", "basicConstraints"},
    {"2.5.29.35", "authorityKeyIdentifier"},
    {"2.5.29.14", "subjectKeyIdentifier"},
    {"2.5.29.31", "cRLDistributionPoints"},
    {"1.3.6.1.5.5.7.1.1", "authorityInfoAccess"},
    {"1.3.6.1.4.1.311.21.7", "msCertificateTemplate"},
    // Key purposes, named as extendedKeyUsage texts name them.
    {"1.3.6.1.5.5.7.3.1", "serverAuth"},
    {"1.3.6.1.5.5.7.3.2", "clientAuth"},
    {"1.3.6.1.5.5.7.3.3", "codeSigning"},
    {"1.3.6.1.5.5.7.3.4", "emailProtection"},
    {"1.3.6.1.5.5.7.3.8", "timeStamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSPSigning"},
    {"1.3.6.1.4.1.311.20.2.2", "msSmartcardLogin"},
}};

constexpr const char* UPN_MISSING = "UserPrincipalName not found in subjectAltName";

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

std::string dotted(const ASN1_OBJECT* obj) {
  char buf[256];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) throw CertificateParseError("object identifier does not decode");
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string oid_repr(const ASN1_OBJECT* obj) {
  const std::string d = dotted(obj);
  return "<ObjectIdentifier(oid=" + d + ", name=" + std::string(oid_name(d)) + ")>";
}

std::string bytes_of(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string py_bool(bool b) { return b ? "True" : "False"; }

core::x509::Certificate parse(std::string_view der) {
  try {
    return core::x509::from_der(der);
  } catch (const std::exception& e) {
    throw CertificateParseError(e.what());
  }
}

std::string iso_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) throw CertificateParseError("validity time does not decode");
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string serial_decimal(X509* cert) {
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) throw CertificateParseError("serial number does not decode");
  char* text = BN_bn2dec(bn.get());
  if (text == nullptr) throw CertificateParseError("serial number does not convert");
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::string general_name_repr(const GENERAL_NAME* gn) {
  switch (gn->type) {
    case GEN_EMAIL:
      return "<RFC822Name(value=" + core::pytext::repr_str(bytes_of(gn->d.rfc822Name)) + ")>";
    case GEN_DNS:
      return "<DNSName(value=" + core::pytext::repr_str(bytes_of(gn->d.dNSName)) + ")>";
    case GEN_URI:
      return "<UniformResourceIdentifier(value=" + core::pytext::repr_str(bytes_of(gn->d.uniformResourceIdentifier)) +
             ")>";
    case GEN_RID:
      return "<RegisteredID(value=" + oid_repr(gn->d.registeredID) + ")>";
    case GEN_DIRNAME:
      return "<DirectoryName(value=<Name(" + core::x509::rfc4514_string(gn->d.directoryName) + ")>)>";
    case GEN_IPADD: {
      const std::string raw = bytes_of(gn->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      const int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : 0;
      if (family == 0 || inet_ntop(family, raw.data(), text, sizeof text) == nullptr) {
        throw CertificateParseError("IP address of an unknown length");
      }
      return "<IPAddress(value=" + std::string(text) + ")>";
    }
    case GEN_OTHERNAME: {
      unsigned char* der = nullptr;
      const int n = i2d_ASN1_TYPE(gn->d.otherName->value, &der);
      if (n <= 0 || der == nullptr) throw CertificateParseError("otherName value does not encode");
      const std::string value(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
      OPENSSL_free(der);
      return "<OtherName(type_id=" + oid_repr(gn->d.otherName->type_id) + ", value=" + core::pytext::repr_bytes(value) +
             ")>";
    }
    default:
      throw CertificateParseError("unsupported general name type " + std::to_string(gn->type));
  }
}

// The one-line text of an extension's value.
std::string extension_text(X509_EXTENSION* ext) {
  const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
  const int nid = OBJ_obj2nid(obj);
  const bool known = X509V3_EXT_get(ext) != nullptr;
  void* decoded = known ? X509V3_EXT_d2i(ext) : nullptr;
  if (known && decoded == nullptr) throw CertificateParseError("extension " + dotted(obj) + " does not decode");
  switch (nid) {
    case NID_basic_constraints: {
      std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>> bc(
          static_cast<BASIC_CONSTRAINTS*>(decoded));
      std::string path = "None";
      if (bc->pathlen != nullptr) {
        std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(ASN1_INTEGER_to_BN(bc->pathlen, nullptr));
        char* t = bn ? BN_bn2dec(bn.get()) : nullptr;
        if (t == nullptr) throw CertificateParseError("path length does not decode");
        path = t;
        OPENSSL_free(t);
      }
      return "<BasicConstraints(ca=" + py_bool(bc->ca != 0) + ", path_length=" + path + ")>";
    }
    case NID_key_usage: {
      std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>> bits(
          static_cast<ASN1_BIT_STRING*>(decoded));
      static constexpr const char* NAMES[] = {"digital_signature", "content_commitment", "key_encipherment",
                                              "data_encipherment", "key_agreement",      "key_cert_sign",
                                              "crl_sign",          "encipher_only",      "decipher_only"};
      std::string out = "<KeyUsage(";
      for (int i = 0; i < 9; ++i) {
        if (i) out += ", ";
        out += std::string(NAMES[i]) + "=" + py_bool(ASN1_BIT_STRING_get_bit(bits.get(), i) != 0);
      }
      return out + ")>";
    }
    case NID_ext_key_usage: {
      std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>> eku(
          static_cast<EXTENDED_KEY_USAGE*>(decoded));
      std::string out = "<ExtendedKeyUsage([";
      for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        if (i) out += ", ";
        out += oid_repr(sk_ASN1_OBJECT_value(eku.get(), i));
      }
      return out + "])>";
    }
    case NID_subject_alt_name: {
      std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>> names(
          static_cast<GENERAL_NAMES*>(decoded));
      std::string out = "<SubjectAlternativeName(<GeneralNames([";
      for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        if (i) out += ", ";
        out += general_name_repr(sk_GENERAL_NAME_value(names.get(), i));
      }
      return out + "])>)>";
    }
    case NID_subject_key_identifier: {
      std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> ski(
          static_cast<ASN1_OCTET_STRING*>(decoded));
      return "<SubjectKeyIdentifier(digest=" + core::pytext::repr_bytes(bytes_of(ski.get())) + ")>";
    }
    default:
      break;
  }
  if (decoded != nullptr) {
    // Decoded only to refuse a malformed value; the text is the raw one.
    const X509V3_EXT_METHOD* method = X509V3_EXT_get(ext);
    if (method->it) {
      ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(method->it));
    } else if (method->ext_free) {
      method->ext_free(decoded);
    }
  }
  return "<UnrecognizedExtension(oid=" + oid_repr(obj) +
         ", value=" + core::pytext::repr_bytes(bytes_of(X509_EXTENSION_get_data(ext))) + ")>";
}

// (name, text) of every extension in order; a repeated one is refused.
std::vector<std::pair<std::string, std::string>> extensions_of(X509* cert) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    const std::string oid = dotted(X509_EXTENSION_get_object(ext));
    if (!seen.insert(oid).second) throw CertificateParseError("Duplicate " + oid + " extension found");
    out.emplace_back(std::string(oid_name(oid)), extension_text(ext));
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string name_value(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  if (ASN1_STRING_type(data) == V_ASN1_BIT_STRING) {
    throw NotSerializableError("Object of type bytes is not JSON serializable");
  }
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, data);
  if (n < 0 || out == nullptr) throw UnicodeDecodeError("name value does not decode");
  std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return text;
}

nlohmann::ordered_json name_object(const X509_NAME* name) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    out[std::string(oid_name(dotted(X509_NAME_ENTRY_get_object(e))))] = name_value(e);
  }
  return out;
}

}  // namespace

std::string_view oid_name(std::string_view d) {
  for (const auto& [oid, name] : OID_NAMES) {
    if (oid == d) return name;
  }
  return UNKNOWN_OID;
}

std::string CertInfo::repr() const {
  std::string out = "{'CommonName': " + core::pytext::repr_str(CommonName) + ", 'SerialNumber': " + SerialNumber +
                    ", 'NotValidBeforeUtc': " + core::pytext::repr_str(NotValidBeforeUtc) +
                    ", 'NotValidAfterUtc': " + core::pytext::repr_str(NotValidAfterUtc) + ", 'UserPrincipalName': " +
                    (UserPrincipalName ? core::pytext::repr_str(*UserPrincipalName) : "None") + ", 'Extensions': [";
  for (std::size_t i = 0; i < Extensions.size(); ++i) {
    if (i) out += ", ";
    out += core::pytext::repr_str(Extensions[i]);
  }
  return out + "]}";
}

CertInfo extract_cert_info(std::string_view cert_bytes) {
  const core::x509::Certificate cert = parse(cert_bytes);
  CertInfo info;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn < 0) throw std::out_of_range("list index out of range");
  {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn));
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, data);
    if (n < 0 || out == nullptr) throw UnicodeDecodeError("commonName does not decode");
    info.CommonName.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
  }
  info.SerialNumber = serial_decimal(cert.get());
  info.NotValidBeforeUtc = iso_time(X509_get0_notBefore(cert.get())) + "+00:00";
  info.NotValidAfterUtc = iso_time(X509_get0_notAfter(cert.get())) + "+00:00";

  core::x509_names::UpnOctets upn;
  try {
    upn = core::x509_names::read_upn_octets(cert.get());
  } catch (const std::invalid_argument& e) {
    throw UnicodeDecodeError(e.what());
  }
  if (upn.octets) {
    std::string_view v = *upn.octets;
    while (!v.empty() && is_ascii_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ascii_space(v.back())) v.remove_suffix(1);
    if (!platform::is_valid_utf8(v)) throw UnicodeDecodeError("user principal name is not valid UTF-8");
    info.UserPrincipalName = std::string(v);
  } else if (upn.alt_name_present) {
    monitor_cards::print_trace(std::runtime_error(UPN_MISSING));
  }
  for (auto& [name, text] : extensions_of(cert.get())) info.Extensions.push_back(std::move(text));
  return info;
}

std::string certificate_to_certinfo(std::string_view cert_bytes) {
  const core::x509::Certificate cert = parse(cert_bytes);
  static constexpr std::string_view SERIAL_MARK = "\x01serial\x01";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["subject"] = name_object(X509_get_subject_name(cert.get()));
  out["issuer"] = name_object(X509_get_issuer_name(cert.get()));
  out["serial_number"] = std::string(SERIAL_MARK);
  out["valid_from"] = iso_time(X509_get0_notBefore(cert.get()));
  out["valid_until"] = iso_time(X509_get0_notAfter(cert.get()));
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert.get());
  const ASN1_OBJECT* alg_obj = nullptr;
  X509_ALGOR_get0(&alg_obj, nullptr, nullptr, alg);
  out["signature_algorithm"] = std::string(oid_name(dotted(alg_obj)));
  nlohmann::ordered_json exts = nlohmann::ordered_json::object();
  for (auto& [name, text] : extensions_of(cert.get())) exts[name] = std::move(text);
  out["extensions"] = std::move(exts);

  core::pytext::DumpOptions opts;
  opts.indent = 4;
  std::string text = core::pytext::dumps(out, opts);
  // The serial goes in as a bare number with all its digits.
  const std::string mark = "\n    \"serial_number\": " + core::pytext::dumps(nlohmann::ordered_json(std::string(SERIAL_MARK)));
  const auto at = text.find(mark);
  if (at == std::string::npos) throw std::logic_error("serial mark lost");
  text.replace(at, mark.size(), "\n    \"serial_number\": " + serial_decimal(cert.get()));
  return text;
}

}  // namespace talvenor::monitors::certificate_utils
