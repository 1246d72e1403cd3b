/*
 * Reads, builds and checks X.509 certificates through OpenSSL. A Certificate holds one reference
 * to an X509, so copies share the same object and the last holder frees it. The parsers and the
 * builder put the raw pointer into a Certificate early, which lets later checks throw without
 * leaking it. The accessors decode a field when called and copy it into C++ values; they pass the
 * pointer to OpenSSL untested, so they need a non-empty Certificate. Most OpenSSL failures end in
 * fail(), which adds the library's error text and throws.
 */
#include "core/x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/crypto.h"

namespace talvenor::core::x509 {

namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};

[[noreturn]] void fail(const std::string& what) { throw X509Error(what + ": " + openssl_error_text()); }

std::int64_t epoch_of(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters because ASN1_TIME_to_tm takes a null time to mean the current time.
  // timegm then reads the fields as UTC, whatever the local time zone.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) fail("certificate time does not decode");
  return static_cast<std::int64_t>(timegm(&tm));
}

// OpenSSL decodes the validity times only when asked: a certificate whose
// times do not decode is refused as it is parsed, so no caller meets the
// error later in the middle of a check.
void check_validity_times(const X509* cert) {
  (void)epoch_of(X509_get0_notBefore(cert));
  (void)epoch_of(X509_get0_notAfter(cert));
}

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument 1 asks for dotted digits even when OpenSSL knows a name. The result is the
  // full text length without the NUL, also when the buffer was too small: 127 characters fit in
  // buf, while 128 take the second pass with a buffer of 129 bytes.
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n < 0) fail("object identifier does not decode");
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string digest_hex(X509* cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, buf, &len) != 1) fail("certificate digest");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(buf), len));
}

}  // namespace

// Shares the X509 by raising its reference count; the certificate itself is not duplicated, so a
// change made through get() shows in every copy.
Certificate::Certificate(const Certificate& other) noexcept : cert_(other.cert_) {
  if (cert_) X509_up_ref(cert_);
}

Certificate& Certificate::operator=(const Certificate& other) noexcept {
  if (this != &other) {
    // The new reference is taken before the old one is dropped, and either side may be empty:
    // X509_free ignores null.
    if (other.cert_) X509_up_ref(other.cert_);
    X509_free(cert_);
    cert_ = other.cert_;
  }
  return *this;
}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
  if (this != &other) {
    X509_free(cert_);
    cert_ = other.cert_;
    other.cert_ = nullptr;
  }
  return *this;
}

Certificate::~Certificate() { X509_free(cert_); }

std::string Certificate::der() const {
  // A null output pointer makes i2d_X509 only measure. The second call writes and moves p past the
  // end, so p is a separate pointer and the string's own start stays put.
  const int len = i2d_X509(cert_, nullptr);
  if (len <= 0) fail("i2d_X509");
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_X509(cert_, &p) != len) fail("i2d_X509");
  return out;
}

std::string Certificate::pem() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert_) != 1) fail("PEM_write_bio_X509");
  char* p = nullptr;
  // p points into memory the BIO owns, so the text is copied into the string before bio goes out
  // of scope.
  const long n = BIO_get_mem_data(bio.get(), &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Certificate::not_before() const { return epoch_of(X509_get0_notBefore(cert_)); }
std::int64_t Certificate::not_after() const { return epoch_of(X509_get0_notAfter(cert_)); }

std::vector<std::string> Certificate::eku_oids() const {
  int crit = -1;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert_, NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) {
    // With a null result, crit tells the cases apart: -1 means the extension is absent, -2 that it
    // occurs more than once, and any other value that it was found but did not decode. is_ca() and
    // key_usage_bits() rely on the same codes.
    if (crit == -1) return {};
    fail(crit == -2 ? "extendedKeyUsage appears twice" : "extendedKeyUsage does not decode");
  }
  std::vector<std::string> out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(oid_text(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

bool Certificate::is_ca() const {
  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert_, NID_basic_constraints, &crit, nullptr));
  if (bc == nullptr) {
    if (crit == -1) return false;
    fail(crit == -2 ? "basicConstraints appears twice" : "basicConstraints does not decode");
  }
  const bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

pkey::Key Certificate::public_key() const {
  EVP_PKEY* k = X509_get_pubkey(cert_);
  if (k == nullptr) fail("certificate public key does not decode");
  return pkey::Key(k);
}

std::vector<std::string> Certificate::subject_values(const std::string& type) const {
  // OBJ_txt2nid takes names and dotted identifiers, but a dotted identifier OpenSSL has no entry
  // for also gives NID_undef and is refused.
  const int nid = OBJ_txt2nid(type.c_str());
  if (nid == NID_undef) throw X509Error("unknown name attribute " + type);
  const X509_NAME* name = X509_get_subject_name(cert_);
  std::vector<std::string> out;
  // Each search starts after the index it is given, so -1 includes entry 0 and passing i moves on
  // to the next match. A negative result ends the loop, and a subject without the attribute gives
  // an empty list.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) fail("name attribute does not convert");
    out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

namespace {

std::string rfc4514_type(const ASN1_OBJECT* obj) {
  // Types outside this list come out as digits even when OpenSSL has a name for them: an
  // emailAddress attribute is written as 1.2.840.113549.1.9.1.
  switch (OBJ_obj2nid(obj)) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_streetAddress: return "STREET";
    case NID_domainComponent: return "DC";
    case NID_userId: return "UID";
    default: return oid_text(obj);
  }
}

std::string escape_dn_value(std::string v) {
  if (v.empty()) return v;
  std::string out;
  out.reserve(v.size() + 8);
  // Going byte by byte is enough for UTF-8, because the bytes of a multi-byte character are all
  // 0x80 or above and cannot match a case. For example, a,b becomes a\,b.
  for (const char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '+': out += "\\+"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '<': out += "\\<"; break;
      case '>': out += "\\>"; break;
      case '\0': out += "\\00"; break;
      default: out.push_back(c);
    }
  }
  if (out.front() == '#' || out.front() == ' ') out.insert(out.begin(), '\\');
  if (out.back() == ' ') {
    out.pop_back();
    out += "\\ ";
  }
  return out;
}

std::string attribute_text(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  std::string value;
  // ASN1_STRING_to_UTF8 does not convert a BIT STRING, so its bytes are written in hexadecimal.
  // This branch goes round escape_dn_value, which would put a backslash before the leading #.
  if (ASN1_STRING_type(data) == V_ASN1_BIT_STRING) {
    value = "#" + hex_encode(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                              static_cast<std::size_t>(ASN1_STRING_length(data))));
  } else {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) fail("name attribute does not convert");
    value = escape_dn_value(std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n)));
    OPENSSL_free(utf8);
  }
  return rfc4514_type(X509_NAME_ENTRY_get_object(entry)) + "=" + value;
}

}  // namespace

std::string rfc4514_string(const X509_NAME* name) {
  if (name == nullptr) throw X509Error("no name");
  // RDNs in encoded order, each the texts of its attributes.
  std::vector<std::string> rdns;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    std::string text = attribute_text(entry);
    // Entries of one multi-valued RDN follow each other and carry the same set number, so
    // comparing with the previous entry is enough to group them.
    if (!rdns.empty() && set == last_set) {
      rdns.back() += "+" + text;
    } else {
      rdns.push_back(std::move(text));
    }
    last_set = set;
  }
  std::string out;
  // Only the RDNs are reversed; attributes inside one keep their encoded order. A name encoded as
  // C=US, then O=x with OU=y in one RDN, then CN=a gives CN=a,O=x+OU=y,C=US.
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out.push_back(',');
    out += *it;
  }
  return out;
}

std::string Certificate::subject_rfc4514() const { return rfc4514_string(X509_get_subject_name(cert_)); }
std::string Certificate::issuer_rfc4514() const { return rfc4514_string(X509_get_issuer_name(cert_)); }

std::string Certificate::serial_decimal() const {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_), nullptr);
  if (bn == nullptr) fail("serial number does not decode");
  char* text = BN_bn2dec(bn);
  // The number is released before the text is tested, so the throw below leaks nothing. A negative
  // serial keeps its minus sign in the text.
  BN_free(bn);
  if (text == nullptr) fail("serial number does not convert");
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::optional<std::uint16_t> Certificate::key_usage_bits() const {
  int crit = -1;
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert_, NID_key_usage, &crit, nullptr));
  if (bits == nullptr) {
    if (crit == -1) return std::nullopt;
    fail(crit == -2 ? "keyUsage appears twice" : "keyUsage does not decode");
  }
  std::uint16_t out = 0;
  for (int n = 0; n < 9; ++n) {
    // ASN.1 counts bits from the top of the first byte, so bit 0 is 0x80 there but 1 here.
    // keyCertSign (5) and cRLSign (6) together give 32 + 64 = 96. Bit 8, decipherOnly, becomes
    // 256, which is why the result needs 16 bits.
    if (ASN1_BIT_STRING_get_bit(bits, n) != 0) out = static_cast<std::uint16_t>(out | (1u << n));
  }
  ASN1_BIT_STRING_free(bits);
  return out;
}

std::string Certificate::sha256_hex() const { return digest_hex(cert_, EVP_sha256()); }
std::string Certificate::sha1_hex() const { return digest_hex(cert_, EVP_sha1()); }

namespace {

std::string name_der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  // Given a pointer that is null, i2d_X509_NAME allocates the buffer itself; it is freed once the
  // bytes are copied.
  const int n = i2d_X509_NAME(name, &out);
  if (n < 0) fail("i2d_X509_NAME");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::vector<Certificate::NameAttribute> name_attributes(const X509_NAME* name) {
  std::vector<Certificate::NameAttribute> out;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    Certificate::NameAttribute a;
    a.rdn = X509_NAME_ENTRY_set(e);
    char oid[128];
    const int len = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
    // A length of 128 or more means the text was cut to fit, so the name is refused rather than
    // returned with a shortened identifier. oid_text() retries with a larger buffer instead.
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof oid) throw X509Error("name attribute type does not decode");
    a.oid.assign(oid, static_cast<std::size_t>(len));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) throw X509Error("name attribute value does not convert to UTF-8");
    a.value.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    out.push_back(std::move(a));
  }
  return out;
}

// The name as a list of sorted (type, value) sets, one per RDN.
std::vector<std::vector<std::pair<std::string, std::string>>> rdn_sets(
    const std::vector<Certificate::NameAttribute>& attrs) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  int last = -1;
  for (const auto& a : attrs) {
    // A change of rdn opens a new set, and the empty test opens the first one whatever its number.
    if (out.empty() || a.rdn != last) out.emplace_back();
    last = a.rdn;
    out.back().emplace_back(a.oid, a.value);
  }
  for (auto& s : out) {
    // Sorting makes the order inside an RDN irrelevant, and unique() then drops repeated pairs,
    // which sorting has put side by side. So CN=a+O=b equals O=b+CN=a, while the same two
    // attributes as separate RDNs in swapped order stay different.
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }
  return out;
}

}  // namespace

std::string Certificate::subject_der() const { return name_der(X509_get_subject_name(cert_)); }
std::string Certificate::issuer_der() const { return name_der(X509_get_issuer_name(cert_)); }
std::vector<Certificate::NameAttribute> Certificate::subject_attributes() const {
  return name_attributes(X509_get_subject_name(cert_));
}
std::vector<Certificate::NameAttribute> Certificate::issuer_attributes() const {
  return name_attributes(X509_get_issuer_name(cert_));
}

bool names_equal(const std::vector<Certificate::NameAttribute>& a, const std::vector<Certificate::NameAttribute>& b) {
  return rdn_sets(a) == rdn_sets(b);
}

Certificate from_der(std::string_view der) {
  // d2i_X509 takes its length as a long, so a larger size would change its value in the cast
  // below.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw X509Error("certificate too long");
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (c == nullptr) fail("not a DER certificate");
  // Ownership passes to cert before the checks that can throw. d2i_X509 has moved p past the bytes
  // it used, so p falls short of the end exactly when something follows the certificate.
  Certificate cert(c);
  if (p != start + der.size()) throw X509Error("not a DER certificate: trailing data");
  check_validity_times(c);
  return cert;
}

Certificate from_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int and reads a negative length as a request to measure up to a NUL,
  // which a string_view need not have. The BIO reads the caller's bytes in place, without a copy.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) throw X509Error("certificate too long");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fail("BIO_new_mem_buf");
  // A block marked encrypted fails instead of asking the terminal for a pass phrase.
  X509* c = PEM_read_bio_X509(bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr);
  if (c == nullptr) fail("not a PEM certificate");
  Certificate cert(c);
  check_validity_times(c);
  return cert;
}

Certificate build_self_signed(const pkey::Key& priv, const SelfSignedRequest& request) {
  // 1 January 1950 lies 7305 days before the epoch, and 7305 * 86400 = 631152000. UTCTime has
  // two-digit years, and 50 is its earliest, standing for 1950.
  constexpr std::int64_t kYear1950 = -631152000;
  for (const auto& a : request.name) {
    if (a.type != "CN" && a.type != "2.5.4.3") continue;
    std::size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and add nothing.
    // An e-acute, C3 A9, counts as one, so 64 of them pass although they take 128 bytes.
    for (const char c : a.value) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars < 1 || chars > 64) throw X509Error("common name must be 1 to 64 characters, not " + std::to_string(chars));
  }
  if (request.not_before < kYear1950 || request.not_after < kYear1950) {
    throw X509Error("validity bounds before 1950 cannot be written");
  }
  // Equal bounds are accepted.
  if (request.not_after < request.not_before) throw X509Error("not-after lies before not-before");

  Certificate cert(X509_new());
  if (!cert) fail("X509_new");
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) fail("X509_set_version");
  std::string serial(20, '\0');
  do {
    random_bytes(std::span(reinterpret_cast<std::uint8_t*>(serial.data()), serial.size()));
    // Shift right by one bit: positive and at most 159 bits.
    for (std::size_t i = serial.size(); i-- > 0;) {
      // Runs from the last byte to the first, so serial[i - 1] still has its old value when its
      // low bit moves into the top of serial[i]. The bytes 01 00 become 00 80. Of the 160 random
      // bits the lowest is dropped and the highest becomes 0.
      const auto cur = static_cast<unsigned char>(serial[i]);
      const auto prev = i > 0 ? static_cast<unsigned char>(serial[i - 1]) : 0u;
      serial[i] = static_cast<char>(((cur >> 1) | ((prev & 1u) << 7)) & 0xFF);
    }
  } while (serial.find_first_not_of('\0') == std::string::npos);  // never zero
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  // BN_free and ASN1_INTEGER_free accept null, and X509_set_serialNumber stores a copy, so both
  // temporaries are freed on success and failure alike before the result is tested.
  BN_free(bn);
  const bool serial_ok = sn != nullptr && X509_set_serialNumber(x, sn) == 1;
  ASN1_INTEGER_free(sn);
  if (!serial_ok) fail("serial number");

  X509_NAME* name = X509_NAME_new();
  if (name == nullptr) fail("X509_NAME_new");
  for (const auto& a : request.name) {
    // Position -1 with set 0 appends the attribute as an RDN of its own, so the builder makes no
    // multi-valued RDNs. MBSTRING_UTF8 says how the input bytes are to be read.
    if (X509_NAME_add_entry_by_txt(name, a.type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(a.value.data()),
                                   static_cast<int>(a.value.size()), -1, 0) != 1) {
      // fail() throws and no C++ object owns the name, so it has to be released first.
      X509_NAME_free(name);
      fail("name attribute " + a.type);
    }
  }
  // Both setters copy the name. Using it for subject and issuer is what makes the certificate
  // self-issued.
  const bool names_ok = X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, name) == 1;
  X509_NAME_free(name);
  if (!names_ok) fail("subject name");
  if (ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(request.not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(request.not_after)) == nullptr) {
    fail("validity");
  }
  // The key goes in before the extensions because a subjectKeyIdentifier with the value hash is
  // computed from it.
  if (X509_set_pubkey(x, priv.get()) != 1) fail("X509_set_pubkey");
  for (const auto& e : request.extensions) {
    X509V3_CTX ctx;
    // The certificate is its own issuer in this context. An authorityKeyIdentifier that asks for
    // keyid copies the identifier already in the certificate, so subjectKeyIdentifier must stand
    // before it in the request.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, e.name.c_str(), e.value.c_str());
    // X509_add_ext stores a copy at the end, so ext is freed either way, and X509_EXTENSION_free
    // accepts null.
    const bool added = ext != nullptr && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) fail("extension " + e.name);
  }
  // Any digest not named here, kSha256 included, takes the last arm.
  const EVP_MD* md = request.digest == pkey::Digest::kSha384   ? EVP_sha384()
                     : request.digest == pkey::Digest::kSha512 ? EVP_sha512()
                     : request.digest == pkey::Digest::kSha1   ? EVP_sha1()
                                                               : EVP_sha256();
  // Signing comes last because the signature covers all the fields set above; a later change to
  // one of them would invalidate it. X509_sign returns the signature's length, hence the test for
  // a positive value.
  if (X509_sign(x, priv.get(), md) <= 0) fail("X509_sign");
  return cert;
}

bool signature_verifies(const Certificate& child, const pkey::Key& issuer_key) {
  // X509_verify gives 0 for a wrong signature and a negative value when it could not check; both
  // become false. Clearing the thread's error queue keeps those errors out of the text of a later,
  // unrelated failure. Only the signature is checked, not names, validity times or the CA flag.
  const bool ok = X509_verify(child.get(), issuer_key.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace talvenor::core::x509
