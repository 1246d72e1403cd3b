/*
 * Talks to a PIV smart card through a PC/SC API and builds certificate requests that the card
 * signs. Commands go from the PcscPivConnection methods through send_apdu, send_one and
 * transmit_impl, which splits long data, collects long replies and recovers from card resets;
 * replies are taken apart with the TLV helpers. connect must succeed before a command is sent, and
 * it leaves the PIV applet selected. The card handle, reader name and active protocol are shared
 * state that recovery may replace in the middle of a command. The DER and name helpers serve
 * build_csr_with_piv, which needs only a signer, not a connection.
 */
#include "durer/wallet/pcsc_piv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pytext.h"

namespace talvenor::durer {

namespace sc = platform::smartcard;
namespace pytext = core::pytext;

namespace piv {

namespace {

std::string hex32(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", code);
  return buf;
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// Linear search that returns the value of the first matching key as a copy. For tables of
// string_view values the copy is still a view into the table, so the table must outlive the
// result; the ones here are constants.
template <class Table>
auto find_in(const Table& table, std::string_view key) -> std::optional<typename Table::value_type::second_type> {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// Must agree with hash_for_algorithm: the RSA entries and ECCP256 name SHA-256 signatures, ECCP384
// names SHA-384. Changing one side alone yields requests whose signature does not match their
// stated algorithm.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SIG_ALGO_OIDS = {{
    {"RSA2048", "1.2.840.113549.1.1.11"},
    {"RSA4096", "1.2.840.113549.1.1.11"},
    {"ECCP256", "1.2.840.10045.4.3.2"},
    {"ECCP384", "1.2.840.10045.4.3.3"},
}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> HASH_ALGO_OIDS = {{
    {"RSA2048", "2.16.840.1.101.3.4.2.1"},
    {"RSA4096", "2.16.840.1.101.3.4.2.1"},
    {"ECCP256", "2.16.840.1.101.3.4.2.1"},
    {"ECCP384", "2.16.840.1.101.3.4.2.2"},
}};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string openssl_reason(const char* what) { return std::string(what) + ": " + core::openssl_error_text(); }

}  // namespace

// Counts bytes, yet the reported position is also the character index: the loop stops at the first
// byte of 0x80 or more, so what precedes it is one byte per character. For "ab\xC3\xA9" the
// message names position 2.
void require_ascii(std::string_view text) {
  std::size_t position = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      throw std::invalid_argument("'ascii' codec can't encode character in position " + std::to_string(position) +
                                  ": ordinal not in range(128)");
    }
    ++position;
  }
}

// Any kind other than SHA-384, SHA-512 or SHA-1 falls through to SHA-256. The result is the raw
// hash, not hex.
std::string digest(core::pkey::Digest kind, std::string_view data) {
  const EVP_MD* md = kind == core::pkey::Digest::kSha384   ? EVP_sha384()
                     : kind == core::pkey::Digest::kSha512 ? EVP_sha512()
                     : kind == core::pkey::Digest::kSha1   ? EVP_sha1()
                                                           : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw DeviceError("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::optional<std::uint8_t> key_type_for(std::string_view upper_name) { return find_in(ALGO_TO_KEY_TYPE, upper_name); }
std::optional<std::uint8_t> slot_byte(std::string_view slot) { return find_in(SLOT_TO_BYTE, slot); }
std::optional<std::string_view> slot_object_id(std::string_view slot) { return find_in(SLOT_TO_OBJECT_ID, slot); }

// ---------------------------------------------------------------- BER-TLV

std::string tlv_encode(std::uint32_t tag, std::string_view value) {
  // Tags are passed as the number formed by their bytes, so 0x7F49 is written as 7F 49 and 0x5C as
  // a single byte. Three bytes is the most that the code below writes, for tags and for length
  // values alike.
  if (tag >= (1u << 24)) throw std::out_of_range("TLV tag too large");
  if (value.size() >= (1u << 24)) throw std::out_of_range("TLV value too long");
  std::string out;
  if (tag > 0xFFFF) out += static_cast<char>(tag >> 16);
  if (tag > 0xFF) out += static_cast<char>((tag >> 8) & 0xFF);
  out += static_cast<char>(tag & 0xFF);
  const std::size_t n = value.size();
  // The shortest length form is chosen. A value of 100 bytes gets 64, one of 200 bytes gets 81 C8,
  // and one of 300 bytes gets 82 01 2C.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else if (n < 0x10000) {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += '\x83';
    out += static_cast<char>(n >> 16);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  out.append(value);
  return out;
}

// Reads one level of elements into (tag, value) pairs in input order; nested templates need
// another call on the value. Input that ends before a tag is complete or before the first length
// byte throws out_of_range, whereas a value shorter than its stated length is returned cut off.
// Empty input gives an empty list.
TlvList tlv_decode(std::string_view data) {
  TlvList out;
  std::size_t pos = 0;
  const std::size_t size = data.size();
  auto byte_at = [&](std::size_t i) -> std::uint32_t {
    if (i >= size) throw std::out_of_range("TLV data ends inside an element");
    return static_cast<unsigned char>(data[i]);
  };
  while (pos < size) {
    std::uint32_t tag = byte_at(pos++);
    int tag_bytes = 1;
    // Five low bits set mean that the tag goes on in the next byte, and from there the high bit of
    // each byte announces another. 7F 49 ends at the second byte because 0x49 has its high bit
    // clear; 5F C1 05 needs a third because 0xC1 has it set. A third byte that still asks for more
    // is refused.
    if ((tag & 0x1F) == 0x1F) {
      std::uint32_t b = byte_at(pos++);
      tag = tag << 8 | b;
      ++tag_bytes;
      while (b & 0x80) {
        if (tag_bytes == 3) throw std::out_of_range("TLV tag longer than three bytes");
        b = byte_at(pos++);
        tag = tag << 8 | b;
        ++tag_bytes;
      }
    }
    std::size_t length = byte_at(pos++);
    if (length & 0x80) {
      // The low seven bits give the number of length bytes that follow: 82 01 2C has k = 2 and
      // yields 300. With k = 0, a lone 0x80, the length stays zero and the value is empty.
      const std::size_t k = length & 0x7F;
      // Clamped to what remains: a longer value would be cut to the rest anyway.
      length = 0;
      for (std::size_t i = 0; i < k && pos + i < size; ++i) {
        length = length << 8 | static_cast<unsigned char>(data[pos + i]);
        // Pinning to size + 1 also keeps the shift from overflowing on a long length field. Later
        // rounds cannot bring it back into range, since (size + 1) << 8 is larger still and is
        // pinned again.
        if (length > size) length = size + 1;
      }
      pos += k;
    }
    // pos may have moved past the end when the length bytes themselves were cut short. Without the
    // min, size - start would wrap around and substr would throw.
    const std::size_t start = std::min(pos, size);
    const std::size_t take = std::min(length, size - start);
    out.emplace_back(tag, std::string(data.substr(start, take)));
    pos = length > size - start ? size : start + length;
  }
  return out;
}

// Returns the first element with this tag at the top level, and does not look inside nested
// values. The whole input is decoded before the search, so malformed bytes after the match still
// throw.
std::optional<std::string> tlv_find(std::string_view data, std::uint32_t tag) {
  for (auto& [t, v] : tlv_decode(data))
    if (t == tag) return std::move(v);
  return std::nullopt;
}

// ---------------------------------------------------------------- errors

namespace {
std::string piv_error_text(int sw1, int sw2, int ins) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "PIV error SW=%04X (INS=0x%02x)", static_cast<unsigned>((sw1 << 8) | sw2),
                static_cast<unsigned>(ins));
  return buf;
}
std::string reset_error_text(const std::string& message, const std::optional<std::string>& reader) {
  if (reader && !reader->empty()) return message + " (reader: " + *reader + ")";
  return message;
}
}  // namespace

// sw joins both status bytes so that callers can compare one number: 0x6A and 0x82 give 0x6A82,
// which get_certificate tests for. With instruction 0xA4 the text reads "PIV error SW=6A82
// (INS=0xa4)".
PivError::PivError(int sw1_, int sw2_, int ins_)
    : DeviceError(piv_error_text(sw1_, sw2_, ins_)), sw1(sw1_), sw2(sw2_), sw((sw1_ << 8) | sw2_), ins(ins_) {}

// The base class is built before the member, so reset_error_text still sees reader_ intact; the
// move happens only afterwards. An absent or empty reader name leaves the message as it is.
CardResetRecoveryError::CardResetRecoveryError(const std::string& message, std::optional<std::string> reader_)
    : DeviceError(reset_error_text(message, reader_)), reader(std::move(reader_)) {}

// ---------------------------------------------------------------- DER

std::string der_length(std::size_t length) {
  std::string out;
  if (length < 128) {
    out += static_cast<char>(length);
  } else if (length < 256) {
    out += '\x81';
    out += static_cast<char>(length);
  } else if (length < 65536) {
    out += '\x82';
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else if (length < (1u << 24)) {
    out += '\x83';
    out += static_cast<char>(length >> 16);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
  } else {
    throw std::overflow_error("DER length too large");
  }
  return out;
}

std::string der_wrap(std::uint8_t tag, std::string_view value) {
  std::string out(1, static_cast<char>(tag));
  out += der_length(value.size());
  out.append(value);
  return out;
}

std::string der_sequence(std::string_view contents) { return der_wrap(0x30, contents); }

// Takes an unsigned big-endian number of any width and brings it to the minimal DER form. Leading
// zeros are dropped first, then one is put back if the top bit is set, because DER integers are
// signed: 00 00 80 becomes 02 02 00 80, where 02 01 80 would read as -128. Empty or all-zero input
// encodes zero.
std::string der_integer(std::string_view magnitude) {
  std::size_t first = 0;
  while (first < magnitude.size() && magnitude[first] == '\0') ++first;
  std::string body(magnitude.substr(first));
  if (body.empty()) return std::string("\x02\x01\x00", 3);
  if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
  return der_wrap(0x02, body);
}

// Spreads the value over eight big-endian bytes and leaves it to the other overload to strip the
// leading zeros, so 0 gives 02 01 00.
std::string der_integer(std::uint64_t value) {
  std::string magnitude;
  for (int shift = 56; shift >= 0; shift -= 8) magnitude += static_cast<char>((value >> shift) & 0xFF);
  return der_integer(std::string_view(magnitude));
}

std::string der_bitstring(std::string_view data) {
  // The leading byte of a BIT STRING counts the unused bits in its last byte. It is zero because
  // the data here consists of whole bytes.
  std::string body(1, '\0');
  body.append(data);
  return der_wrap(0x03, body);
}

std::string der_null() { return std::string("\x05\x00", 2); }

// Parses the dotted form and encodes it in base 128. For "1.2.840" the first two arcs merge into
// 40 * 1 + 2 = 42, or 2A, and 840 = 6 * 128 + 72 becomes 86 48, so the result is 06 03 2A 86 48. A
// negative arc or fewer than two arcs throws invalid_argument.
std::string der_oid_bytes(std::string_view oid_str) {
  std::vector<std::uint64_t> arcs;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = oid_str.find('.', start);
    const std::string_view part = oid_str.substr(start, dot == std::string_view::npos ? oid_str.npos : dot - start);
    const std::optional<std::int64_t> n = pytext::parse_int(part);
    if (!n) throw std::invalid_argument("invalid literal for int() with base 10: " + pytext::repr_str(part));
    if (*n < 0) throw std::invalid_argument("Invalid OID: " + std::string(oid_str));
    arcs.push_back(static_cast<std::uint64_t>(*n));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) throw std::invalid_argument("Invalid OID: " + std::string(oid_str));
  std::vector<std::uint64_t> subs;
  subs.push_back(40 * arcs[0] + arcs[1]);
  subs.insert(subs.end(), arcs.begin() + 2, arcs.end());
  std::string body;
  for (std::uint64_t v : subs) {
    // Groups of seven bits are built from the low end and inserted at the front. The first one
    // made ends up last and is the only one without the continuation bit. An arc of zero still
    // yields one byte.
    std::string groups(1, static_cast<char>(v & 0x7F));
    v >>= 7;
    while (v) {
      groups.insert(groups.begin(), static_cast<char>(0x80 | (v & 0x7F)));
      v >>= 7;
    }
    body += groups;
  }
  return der_wrap(0x06, body);
}

std::string der_context_constructed(int tag_num, std::string_view value) {
  // Tag number 31 would set all five low bits, which marks a tag that continues in further bytes,
  // and der_wrap writes just one.
  if (tag_num < 0 || tag_num > 30) throw std::invalid_argument("context tag out of range");
  return der_wrap(static_cast<std::uint8_t>(0xA0 | tag_num), value);
}

std::string der_utf8_string(std::string_view text) { return der_wrap(0x0C, text); }

std::string sig_algorithm_identifier(std::string_view algorithm) {
  const std::string upper = pytext::upper(algorithm);
  const auto oid = find_in(SIG_ALGO_OIDS, upper);
  if (!oid) throw std::invalid_argument("Unsupported algorithm for CSR: " + std::string(algorithm));
  // The RSA identifiers carry an explicit NULL as parameters, while the ECDSA ones must leave the
  // parameters out altogether.
  if (starts_with(upper, "RSA")) return der_sequence(der_oid_bytes(*oid) + der_null());
  return der_sequence(der_oid_bytes(*oid));
}

// Decides the hash for the whole request; both OID tables have to follow it. Names that are not
// known here also get SHA-256, so rejecting them is left to the table lookups.
core::pkey::Digest hash_for_algorithm(std::string_view algorithm) {
  return pytext::upper(algorithm) == "ECCP384" ? core::pkey::Digest::kSha384 : core::pkey::Digest::kSha256;
}

// The digest must already have been made with the hash that hash_for_algorithm picks for this
// algorithm. Only its OID is looked up here; the digest length is not checked against it.
std::string build_digest_info(std::string_view algorithm, std::string_view digest) {
  const auto oid = find_in(HASH_ALGO_OIDS, pytext::upper(algorithm));
  if (!oid) throw std::invalid_argument("No hash OID for algorithm: " + std::string(algorithm));
  return digest_info(*oid, digest);
}

// A 32-byte SHA-256 digest gives 51 bytes: 11 for the OID and 2 for NULL inside a 15-byte
// sequence, 34 for the octet string and 2 for the outer header.
std::string digest_info(std::string_view hash_oid, std::string_view digest) {
  return der_sequence(der_sequence(der_oid_bytes(hash_oid) + der_null()) + der_wrap(0x04, digest));
}

// ---------------------------------------------------------------- public keys

namespace {
// Builds an EVP_PKEY that holds only the public half. The point is passed to OpenSSL as it came
// from the card, and OpenSSL decodes it for the named group.
core::pkey::Key ec_key_from_point(const char* group, std::string_view point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) throw core::pkey::PkeyError(openssl_reason("EC key"));
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure and leaves the later pointers null, which the OpenSSL
  // free functions accept. One cleanup path therefore serves every outcome.
  bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  std::string reason;
  // The reason is read from the OpenSSL error queue before the cleanup calls, so that they cannot
  // disturb it.
  if (!ok) reason = openssl_reason("Invalid EC point");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!ok) {
    EVP_PKEY_free(key);
    throw core::pkey::PkeyError(reason);
  }
  return core::pkey::Key(key);
}
}  // namespace

// Takes the reply of generate_key_pair unchanged. The key parts sit inside the 0x7F49 template, so
// there are two lookups: first the template, then 0x81 and 0x82 for an RSA modulus and exponent,
// or 0x86 for an EC point. Missing tags raise DeviceError, a name that is not supported raises
// invalid_argument.
core::pkey::Key parse_public_key_from_generate_response(std::string_view resp_data, std::string_view algorithm) {
  const std::optional<std::string> tmpl = tlv_find(resp_data, 0x7F49);
  if (!tmpl) throw DeviceError("No 0x7F49 tag in generate response");
  const std::string upper = pytext::upper(algorithm);
  if (starts_with(upper, "RSA")) {
    const auto modulus = tlv_find(*tmpl, 0x81);
    const auto exponent = tlv_find(*tmpl, 0x82);
    if (!modulus || !exponent) throw DeviceError("Missing RSA modulus/exponent in response");
    return core::pkey::rsa_public_from_components(*modulus, *exponent);
  }
  if (starts_with(upper, "ECC")) {
    const auto point = tlv_find(*tmpl, 0x86);
    if (!point) throw DeviceError("Missing EC point in response");
    if (upper == "ECCP256") return ec_key_from_point("prime256v1", *point);
    if (upper == "ECCP384") return ec_key_from_point("secp384r1", *point);
    throw std::invalid_argument("Unsupported EC algorithm: " + std::string(algorithm));
  }
  throw std::invalid_argument("Unsupported algorithm: " + std::string(algorithm));
}

// ---------------------------------------------------------------- names

void add_name_attribute(X509_NAME* name, const char* oid, std::string_view value) {
  // The flag 1 makes OpenSSL accept only the dotted numeric form, so short names such as "CN" are
  // refused.
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (!obj) throw DeviceError(openssl_reason("name attribute"));
  // countryName is a PrintableString; every other attribute a UTF8String.
  const int type = std::strcmp(oid, "2.5.4.6") == 0 ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // Position -1 appends, and the final 0 starts a new relative name, so the order of calls is the
  // order of the subject. OpenSSL copies the object, which is why obj is freed on success as well.
  const int ok = X509_NAME_add_entry_by_OBJ(name, obj, type, reinterpret_cast<const unsigned char*>(value.data()),
                                            static_cast<int>(value.size()), -1, 0);
  ASN1_OBJECT_free(obj);
  if (ok != 1) throw DeviceError(openssl_reason("name attribute"));
}

namespace {
// Takes over gn in both outcomes: the list owns it after a successful push, otherwise it is freed
// here. Callers must not touch it afterwards.
void push_name(GENERAL_NAMES* names, GENERAL_NAME* gn) {
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    throw DeviceError(openssl_reason("general name"));
  }
}

// Stores the bytes as given, so text has to be ASCII already to be a proper IA5String. type
// selects the kind of general name, GEN_EMAIL or GEN_DNS for the callers here.
void add_ia5(GENERAL_NAMES* names, int type, std::string_view text) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!s || ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) != 1) {
    ASN1_IA5STRING_free(s);
    throw DeviceError(openssl_reason("general name"));
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_IA5STRING_free(s);
    throw DeviceError(openssl_reason("general name"));
  }
  // From here on gn owns s, so a failed push_name frees both. Before this line the string has to
  // be freed on its own.
  GENERAL_NAME_set0_value(gn, type, s);
  push_name(names, gn);
}
}  // namespace

// Adds the name as an otherName, which pairs an OID with a value of any ASN.1 type. That value is
// made by encoding a UTF8String and having OpenSSL parse it back into an ASN1_TYPE.
void add_upn(GENERAL_NAMES* names, std::string_view upn) {
  const std::string der = der_utf8_string(upn);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ASN1_TYPE* value = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size()));
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
  GENERAL_NAME* gn = GENERAL_NAME_new();
  // The set0 call passes oid and value to gn only when it succeeds. It is the last test in the
  // condition, so in the failure branch all three still belong to this function and are freed
  // separately.
  if (!value || !oid || !gn || GENERAL_NAME_set0_othername(gn, oid, value) != 1) {
    ASN1_TYPE_free(value);
    ASN1_OBJECT_free(oid);
    GENERAL_NAME_free(gn);
    throw DeviceError(openssl_reason("user principal name"));
  }
  push_name(names, gn);
}

void add_email(GENERAL_NAMES* names, std::string_view email) { add_ia5(names, GEN_EMAIL, email); }
void add_dns(GENERAL_NAMES* names, std::string_view dns) { add_ia5(names, GEN_DNS, dns); }

// ---------------------------------------------------------------- requests

std::string build_csr_with_piv(PivSigner& piv, const std::string& slot, std::string_view algorithm,
                               const core::pkey::Key& public_key, const X509_NAME* subject_name,
                               const GENERAL_NAMES* san_names, const std::optional<std::string>& challenge_password) {
  // Assembles a PKCS#10 request by hand, because the private key stays on the card and can only be
  // reached through piv.sign. public_key must be the partner of the key in slot: the request
  // carries the one and is signed with the other.
  const std::string spki = core::pkey::public_der(public_key);
  unsigned char* name_der = nullptr;
  const int name_len = i2d_X509_NAME(subject_name, &name_der);
  if (name_len < 0) throw DeviceError(openssl_reason("subject name"));
  const std::string subject(reinterpret_cast<char*>(name_der), static_cast<std::size_t>(name_len));
  OPENSSL_free(name_der);

  std::vector<std::string> attributes;
  // An attribute is an OID followed by a SET of values, here one PrintableString. An empty
  // password counts as none, and text outside ASCII throws before the card is used.
  if (challenge_password && !challenge_password->empty()) {
    require_ascii(*challenge_password);
    attributes.push_back(der_sequence(der_oid_bytes("1.2.840.113549.1.9.7") +
                                      der_wrap(0x31, der_wrap(0x13, *challenge_password))));
  }
  if (san_names && sk_GENERAL_NAME_num(san_names) > 0) {
    unsigned char* gn_der = nullptr;
    const int gn_len = i2d_GENERAL_NAMES(san_names, &gn_der);
    if (gn_len < 0) throw DeviceError(openssl_reason("subject alternative names"));
    const std::string names(reinterpret_cast<char*>(gn_der), static_cast<std::size_t>(gn_len));
    OPENSSL_free(gn_der);
    // An extension without a critical flag, which DER leaves out when it is false. The further
    // der_sequence in the attribute below is the list of extensions, here with a single entry.
    const std::string extension = der_sequence(der_oid_bytes("2.5.29.17") + der_wrap(0x04, names));
    attributes.push_back(
        der_sequence(der_oid_bytes("1.2.840.113549.1.9.14") + der_wrap(0x31, der_sequence(extension))));
  }
  // DER SET OF: encodings compared after padding with zero bytes to one length.
  std::size_t longest = 0;
  for (const auto& a : attributes) longest = std::max(longest, a.size());
  std::stable_sort(attributes.begin(), attributes.end(), [longest](const std::string& a, const std::string& b) {
    std::string pa = a, pb = b;
    pa.resize(longest, '\0');
    pb.resize(longest, '\0');
    // Bytes are compared as unsigned because char may be signed. An attribute that starts 30 81
    // must sort after one that starts 30 1A, but as a signed char 0x81 is negative and would come
    // first.
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::string joined;
  for (const auto& a : attributes) joined += a;

  // These exact bytes are hashed, signed and then placed in the result, so they are built once and
  // kept. Version 0 is the value for PKCS#10 version 1. The attribute field is written even when
  // there are none, as A0 00, because the format does not make it optional.
  const std::string info = der_sequence(der_integer(std::uint64_t{0}) + subject + spki +
                                        der_context_constructed(0, joined));
  const std::string hashed = digest(hash_for_algorithm(algorithm), info);
  const std::string upper = pytext::upper(algorithm);
  const auto key_type = key_type_for(upper);
  if (!key_type) throw std::invalid_argument("Unsupported algorithm: " + std::string(algorithm));
  // An RSA signature covers a DigestInfo that names the hash, while ECDSA works on the bare hash:
  // 51 bytes against 32 for SHA-256.
  const std::string message = starts_with(upper, "RSA") ? build_digest_info(algorithm, hashed) : hashed;
  const std::string signature = piv.sign(slot, *key_type, message);
  return der_sequence(info + sig_algorithm_identifier(algorithm) + der_bitstring(signature));
}

}  // namespace piv

// ---------------------------------------------------------------- connection

namespace {

using piv::detail::log_debug;
using piv::detail::log_info;
using piv::detail::log_warning;

// The values are bit masks, so T0 | T1 in the recovery code lets the card use either protocol.
constexpr std::uint32_t T0 = static_cast<std::uint32_t>(sc::Protocol::T0);
constexpr std::uint32_t T1 = static_cast<std::uint32_t>(sc::Protocol::T1);

std::string select_command() {
  // The length 5 is given explicitly because the literal contains zero bytes and would otherwise
  // end at the first one. The last header byte is the data length, so PIV_AID must be five bytes
  // long.
  std::string apdu("\x00\xA4\x04\x00\x05", 5);
  for (std::uint8_t b : piv::PIV_AID) apdu += static_cast<char>(b);
  return apdu;
}

// Only a view: the string must live until the transmit call that uses it has returned.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string to_string(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string repr_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += pytext::repr_str(names[i]);
  }
  return out + "]";
}

std::string sw_text(int sw1, int sw2) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x%02x", static_cast<unsigned>(sw1), static_cast<unsigned>(sw2));
  return buf;
}

// 3DES-ECB without padding over whole blocks.
std::string tdes_ecb(std::string_view key, std::string_view data, bool encrypt) {
  // key must hold 24 bytes. OpenSSL reads that many through the bare pointer and cannot see the
  // actual size; authenticate_mgmt_key checks it before calling.
  if (data.size() % 8 != 0) {
    throw std::invalid_argument("The length of the provided data is not a multiple of the block length.");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 8, '\0');
  int len = 0;
  int fin = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const bool ok =
      ctx && EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw DeviceError("3DES failed: " + core::openssl_error_text());
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// Marks the time during which a key generation command is in progress. The destructor also runs
// when an exception passes through, so a failed generation does not leave the flag set for later
// commands.
struct KeygenFlag {
  explicit KeygenFlag(bool& f) : flag(f) { flag = true; }
  ~KeygenFlag() { flag = false; }
  bool& flag;
};

}  // namespace

PcscPivConnection::PcscPivConnection(std::string reader_pattern, sc::SmartCardApi& api, core::Sleeper& sleeper)
    : reader_pattern_(std::move(reader_pattern)), api_(api), sleeper_(sleeper) {}

PcscPivConnection::~PcscPivConnection() { disconnect(); }

// Anything other than T0 is treated as T1, including a value that the reader never negotiated.
sc::Protocol PcscPivConnection::protocol() const noexcept {
  return active_protocol_ == T0 ? sc::Protocol::T0 : sc::Protocol::T1;
}

// Tries the matching readers in order and keeps the first whose PIV applet can be selected. claim
// runs after the card is opened and before the first command; if it throws a runtime_error, that
// reader is skipped like one without a PIV card. When none works, the exception lists the reason
// for each reader.
void PcscPivConnection::connect(const std::function<void(const std::string& reader)>& claim) {
  sc::Context ctx = 0;
  sc::Status s = api_.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
  if (s != sc::SCARD_S_SUCCESS) throw DeviceError("SCardEstablishContext failed: " + piv::hex32(s));
  // Stored at once so that disconnect or the destructor releases the context even if one of the
  // following steps throws.
  hcontext_ = ctx;
  std::vector<std::string> readers;
  s = api_.list_readers(ctx, readers);
  if (s != sc::SCARD_S_SUCCESS) throw DeviceError("SCardListReaders failed: " + piv::hex32(s));
  const std::vector<std::string> candidates = candidate_readers(readers);
  std::vector<std::string> errors;
  for (const std::string& name : candidates) {
    log_debug("PIV: trying reader " + pytext::repr_str(name));
    sc::CardHandle card = 0;
    std::uint32_t proto = 0;
    s = api_.connect(ctx, name, sc::SCARD_SHARE_SHARED, T1, card, proto);
    if (s != sc::SCARD_S_SUCCESS) {
      errors.push_back(pytext::repr_str(name) + ": SCardConnect " + piv::hex32(s));
      continue;
    }
    // These three members must be set before select_piv. transmit_impl needs the handle and
    // protocol, and recovery needs the reader name to open the card again from scratch.
    hcard_ = card;
    reader_name_ = name;
    active_protocol_ = proto;
    try {
      if (claim) claim(name);
      select_piv();
    } catch (const std::runtime_error& e) {
      errors.push_back(pytext::repr_str(name) + ": SELECT PIV failed (" + e.what() + ")");
      api_.disconnect(card, sc::SCARD_LEAVE_CARD);
      // A recovery inside the SELECT may have connected anew: release that too.
      if (hcard_ && *hcard_ != card) api_.disconnect(*hcard_, sc::SCARD_LEAVE_CARD);
      hcard_.reset();
      reader_name_.reset();
      continue;
    }
    log_debug("PIV: connected to " + pytext::repr_str(name) + ", protocol=" + std::to_string(proto));
    return;
  }
  std::string tried;
  for (std::size_t i = 0; i < errors.size(); ++i) tried += (i ? "; " : "") + errors[i];
  throw DeviceError("No PC/SC reader with a responding PIV card. Tried: " + tried);
}

// Closes the card before the context it was opened in. Both members are cleared, so a repeated
// call does nothing and later commands fail with "Not connected".
void PcscPivConnection::disconnect() noexcept {
  if (hcard_) {
    api_.disconnect(*hcard_, sc::SCARD_LEAVE_CARD);
    hcard_.reset();
  }
  if (hcontext_) {
    api_.release_context(*hcontext_);
    hcontext_.reset();
  }
}

// Matches the pattern as a substring without regard to case and keeps the order of the reader
// list. An empty pattern accepts every reader; an empty result is never returned, since both such
// cases throw.
std::vector<std::string> PcscPivConnection::candidate_readers(const std::vector<std::string>& readers) const {
  if (readers.empty()) throw DeviceError("No PC/SC readers found");
  const std::string pattern = pytext::lower(reader_pattern_);
  if (pattern.empty()) return readers;
  std::vector<std::string> out;
  for (const std::string& r : readers)
    if (pytext::lower(r).find(pattern) != std::string::npos) out.push_back(r);
  if (out.empty()) {
    throw DeviceError("No reader matching " + pytext::repr_str(reader_pattern_) + ". Available: " +
                      repr_list(readers));
  }
  return out;
}

PcscPivConnection::Answer PcscPivConnection::transmit(std::string_view apdu, bool retried) {
  return transmit_impl(apdu, retried, OnReset::kRecoverAndResend);
}

// Sends one command and gathers its complete reply. retried limits the recursion to a single
// resend, so a second reset is reported as a failed transmit. Recovery selects the applet again
// but does not repeat verify_pin or authenticate_mgmt_key, so a resent command cannot count on
// either. Status words are returned, not judged; send_one and select_piv do that.
PcscPivConnection::Answer PcscPivConnection::transmit_impl(std::string_view apdu, bool retried, OnReset on_reset) {
  if (!hcard_) throw DeviceError("Not connected");
  std::vector<std::uint8_t> response;
  sc::Status s = api_.transmit(*hcard_, protocol(), as_bytes(apdu), response);
  if (s == piv::SCARD_W_RESET_CARD && !retried) {
    recover_from_card_reset();
    // A lone later chunk would open a new chain or pass for a whole command.
    if (on_reset == OnReset::kRecoverAndFail) {
      throw DeviceError("Card reset during a chained command; operation not completed");
    }
    return transmit_impl(apdu, true, on_reset);
  }
  if (s != sc::SCARD_S_SUCCESS) throw DeviceError("SCardTransmit failed: " + piv::hex32(s));
  if (response.size() < 2) throw DeviceError("Response too short: " + piv::byte_list(to_string(response)));
  Answer a;
  a.sw1 = response[response.size() - 2];
  a.sw2 = response[response.size() - 1];
  a.data.assign(response.begin(), response.end() - 2);
  int exchanges = 0;
  // 0x61 means that more data is waiting, with the amount in sw2. If 256 bytes arrive with 61 10,
  // the command 00 C0 00 00 10 fetches 16 more and data grows to 272. The final status words
  // replace the earlier ones. The number of rounds and the total size are both limited, so a card
  // that keeps answering 0x61 cannot hold the loop forever.
  while (a.sw1 == 0x61) {
    if (exchanges == piv::MAX_GET_RESPONSE_EXCHANGES) throw DeviceError("GET RESPONSE limit exceeded");
    ++exchanges;
    const std::string get_response{'\x00', '\xC0', '\x00', '\x00', static_cast<char>(a.sw2)};
    s = api_.transmit(*hcard_, protocol(), as_bytes(get_response), response);
    if (s != sc::SCARD_S_SUCCESS) throw DeviceError("GET RESPONSE failed: " + piv::hex32(s));
    if (response.size() < 2) throw DeviceError("Response too short: " + piv::byte_list(to_string(response)));
    a.sw1 = response[response.size() - 2];
    a.sw2 = response[response.size() - 1];
    a.data.append(response.begin(), response.end() - 2);
    if (a.data.size() > piv::MAX_RESPONSE_BYTES) throw DeviceError("GET RESPONSE limit exceeded");
  }
  return a;
}

// Accepts 90 00 alone and turns any other status into a PivError. ins does not affect the
// exchange; it only labels the error.
std::string PcscPivConnection::send_one(std::string_view apdu, int ins, OnReset on_reset) {
  Answer a = transmit_impl(apdu, false, on_reset);
  if (a.sw1 != 0x90 || a.sw2 != 0x00) throw piv::PivError(a.sw1, a.sw2, ins);
  return std::move(a.data);
}

// Data of up to 255 bytes goes out as one short APDU. Longer data is chained, with bit 0x10 set in
// the class byte of every chunk but the last: 600 bytes become chunks of 255, 255 and 90. The
// result is the reply to the last chunk.
std::string PcscPivConnection::send_apdu(int cla, int ins, int p1, int p2, std::string_view data,
                                         std::optional<int> le) {
  for (int v : {cla, ins, p1, p2, le.value_or(0)}) {
    if (v < 0 || v > 255) throw std::invalid_argument("bytes must be in range(0, 256)");
  }
  auto header = [&](int c) {
    return std::string{static_cast<char>(c), static_cast<char>(ins), static_cast<char>(p1), static_cast<char>(p2)};
  };
  if (data.size() <= 255) {
    std::string apdu = header(cla);
    // Without data the length byte is left out too, since a zero there would be read as the
    // expected reply length.
    if (!data.empty()) {
      apdu += static_cast<char>(data.size());
      apdu.append(data);
    }
    if (le) apdu += static_cast<char>(*le);
    return send_one(apdu, ins, OnReset::kRecoverAndResend);
  }
  std::string last;
  for (std::size_t offset = 0; offset < data.size(); offset += 255) {
    const std::string_view chunk = data.substr(offset, 255);
    // The test uses >= so that a size that is an exact multiple ends on a full chunk: with 510
    // bytes the chunk at offset 255 is the last, and no empty one follows.
    const bool final_chunk = offset + 255 >= data.size();
    std::string apdu = header(final_chunk ? cla : (cla | 0x10));
    apdu += static_cast<char>(chunk.size());
    apdu.append(chunk);
    if (final_chunk && le) apdu += static_cast<char>(*le);
    // Only the first chunk can be repeated after a reset, because at that point the card has lost
    // nothing that came before. Each earlier chunk must also be answered with 90 00, or send_one
    // throws and the chain stops.
    last = send_one(apdu, ins, offset == 0 ? OnReset::kRecoverAndResend : OnReset::kRecoverAndFail);
  }
  return last;
}

void PcscPivConnection::select_piv() {
  const Answer a = transmit(select_command());
  if (a.sw1 != 0x90 || a.sw2 != 0x00) throw piv::PivError(a.sw1, a.sw2, 0xA4);
  log_debug("PIV applet selected");
}

// Escalates step by step: attempts 1 and 2 reset the card, 3 and 4 cut its power, and from 5 on
// the connection is closed and opened anew. An attempt counts as failed when reconnecting or
// selecting the applet fails. On return the handle and protocol may differ from before, so callers
// must read the members again.
void PcscPivConnection::recover_from_card_reset() {
  const std::string select = select_command();
  for (int attempt = 1; attempt <= MAX_RESET_RETRIES; ++attempt) {
    log_info("PIV: SCARD_W_RESET_CARD recovery attempt " + std::to_string(attempt) + "/" +
             std::to_string(MAX_RESET_RETRIES));
    if (attempt <= 4) {
      const std::uint32_t init = attempt <= 2 ? sc::SCARD_RESET_CARD : sc::SCARD_UNPOWER_CARD;
      const char* name = attempt <= 2 ? "RESET_CARD" : "UNPOWER_CARD";
      log_debug(std::string("PIV: SCardReconnect with ") + name);
      std::uint32_t proto = 0;
      const sc::Status s =
          hcard_ ? api_.reconnect(*hcard_, sc::SCARD_SHARE_SHARED, T0 | T1, init, proto) : sc::SCARD_E_INVALID_HANDLE;
      if (s != sc::SCARD_S_SUCCESS) {
        log_warning(std::string("PIV: SCardReconnect(") + name + ") failed: " + piv::hex32(s));
        continue;
      }
      // Has to be updated before the next transmit. The reconnect allows T0 as well as T1, and
      // protocol() derives its answer from this member.
      active_protocol_ = proto;
      log_debug("PIV: reconnected (proto=" + std::to_string(proto) + ")");
    } else {
      log_debug("PIV: full disconnect/reconnect (attempt " + std::to_string(attempt) + ")");
      if (hcard_) api_.disconnect(*hcard_, sc::SCARD_UNPOWER_CARD);  // outcome ignored
      // Cleared before the new connect, so that if it fails the next attempt does not close the
      // same handle twice. If the last attempt fails here, the connection stays without a card.
      hcard_.reset();
      // The pause grows by half a second per attempt: 500 ms for attempt 5, 1000 ms for attempt 6.
      const int pause_ms = 500 * (attempt - 4);
      char text[64];
      std::snprintf(text, sizeof text, "PIV: waiting %.1fs before reconnect", pause_ms / 1000.0);
      log_debug(text);
      sleeper_.sleep_for(std::chrono::milliseconds(pause_ms));
      sc::CardHandle card = 0;
      std::uint32_t proto = 0;
      const sc::Status s = hcontext_ && reader_name_
                               ? api_.connect(*hcontext_, *reader_name_, sc::SCARD_SHARE_SHARED, T0 | T1, card, proto)
                               : sc::SCARD_E_INVALID_HANDLE;
      if (s != sc::SCARD_S_SUCCESS) {
        log_warning("PIV: SCardConnect failed: " + piv::hex32(s));
        continue;
      }
      hcard_ = card;
      active_protocol_ = proto;
      log_debug("PIV: reconnected from scratch (proto=" + std::to_string(proto) + ")");
    }
    // Gives the card time to start before it is addressed, from 300 ms on the first attempt and
    // 100 ms more on each later one.
    sleeper_.sleep_for(std::chrono::milliseconds(200 + 100 * attempt));
    std::vector<std::uint8_t> response;
    // Calls the API directly instead of transmit, since another reset would otherwise start a
    // recovery inside this one.
    sc::Status s = api_.transmit(*hcard_, protocol(), as_bytes(select), response);
    if (s == piv::SCARD_W_RESET_CARD) {
      log_debug("PIV: SELECT PIV still gets reset, retrying \u2026");
      continue;
    }
    if (s != sc::SCARD_S_SUCCESS) {
      log_warning("PIV: SELECT PIV after reconnect failed: " + piv::hex32(s));
      continue;
    }
    if (response.size() >= 2) {
      int sw1 = response[response.size() - 2];
      int sw2 = response[response.size() - 1];
      int exchanges = 0;
      std::size_t collected = response.size() - 2;
      while (sw1 == 0x61) {
        if (exchanges == piv::MAX_GET_RESPONSE_EXCHANGES) throw DeviceError("GET RESPONSE limit exceeded");
        ++exchanges;
        const std::string get_response{'\x00', '\xC0', '\x00', '\x00', static_cast<char>(sw2)};
        s = api_.transmit(*hcard_, protocol(), as_bytes(get_response), response);
        // Leaves sw1 at 0x61, so the check after the loop treats the attempt as failed and moves
        // on to the next.
        if (s != sc::SCARD_S_SUCCESS) break;
        if (response.size() < 2) throw DeviceError("Response too short: " + piv::byte_list(to_string(response)));
        sw1 = response[response.size() - 2];
        sw2 = response[response.size() - 1];
        collected += response.size() - 2;
        if (collected > piv::MAX_RESPONSE_BYTES) throw DeviceError("GET RESPONSE limit exceeded");
      }
      if (sw1 != 0x90) {
        log_warning("PIV: SELECT PIV after reconnect SW=" + sw_text(sw1, sw2));
        continue;
      }
    }
    log_info("PIV: applet re-selected after card-reset recovery");
    return;
  }
  throw piv::CardResetRecoveryError(describe_reset_failure(), reader_name_);
}

// Runs while the exception is being built, inside the send_apdu call of generate_key_pair. The
// flag is therefore still set and the advice about key generation can be added.
std::string PcscPivConnection::describe_reset_failure() const {
  std::string msg = "PIV card stopped responding and did not recover after " + std::to_string(MAX_RESET_RETRIES) +
                    " attempts";
  if (last_apdu_was_keygen_) {
    msg +=
        ". This happened during on-card key generation, which is unreliable for RSA on some wallets: the card "
        "resets mid-operation and then stays unresponsive (MUTE) until it is unplugged and reconnected. Re-plug "
        "the wallet before retrying. If RSA keeps failing on this device, an EC key (ECCP256) has proven far more "
        "reliable, and the CA must have a template that accepts it";
  }
  return msg;
}

// ---------------------------------------------------------------- commands

void PcscPivConnection::verify_pin(std::string_view pin) {
  piv::require_ascii(pin);
  if (pin.size() > 8) throw std::invalid_argument("PIN must be at most 8 characters");
  std::string block(pin);
  // The card expects a block of exactly eight bytes, filled up with FF: "123456" is sent as 31 32
  // 33 34 35 36 FF FF. A rejected PIN comes back as a PivError from send_one.
  block.resize(8, '\xFF');
  send_apdu(0x00, piv::INS_VERIFY, 0x00, piv::PIN_P2, block);
  OPENSSL_cleanse(block.data(), block.size());
  log_debug("PIN verified");
}

// Mutual authentication in two exchanges. The card sends an encrypted witness, and returning it
// decrypted shows that the host has the key; the card then encrypts a random challenge from the
// host to show that it has the key too. Missing tags or a wrong answer raise DeviceError.
void PcscPivConnection::authenticate_mgmt_key(std::string_view key_hex) {
  std::string key = pytext::bytes_fromhex(key_hex);
  // Declared straight after the key so that the destructor clears it on every way out, including
  // the length check below and errors from the card.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{key};
  if (key.size() != 24) throw std::invalid_argument("Management key must be 24 bytes (48 hex chars)");
  // An empty 0x80 inside the 0x7C template asks the card for its witness. The literal needs its
  // explicit length because it ends in a zero byte.
  const std::string step1("\x7C\x02\x80\x00", 4);
  const std::string resp1 = send_apdu(0x00, piv::INS_AUTHENTICATE, piv::MGMT_KEY_TDES, piv::SLOT_CARD_MANAGEMENT, step1);
  const auto tmpl1 = piv::tlv_find(resp1, 0x7C);
  if (!tmpl1) throw DeviceError("No 0x7C tag in auth response");
  const auto witness = piv::tlv_find(*tmpl1, 0x80);
  if (!witness) throw DeviceError("No witness (0x80) in auth response");
  const std::string decrypted = tdes_ecb(key, *witness, false);
  const core::crypto::Bytes random = core::crypto::random_bytes(8);
  const std::string challenge(random.begin(), random.end());
  // With an 8-byte witness each inner element takes 10 bytes, so the message is 7C 14 followed by
  // 20 bytes.
  const std::string step2 = piv::tlv_encode(0x7C, piv::tlv_encode(0x80, decrypted) + piv::tlv_encode(0x81, challenge));
  const std::string resp2 = send_apdu(0x00, piv::INS_AUTHENTICATE, piv::MGMT_KEY_TDES, piv::SLOT_CARD_MANAGEMENT, step2);
  const auto tmpl2 = piv::tlv_find(resp2, 0x7C);
  if (!tmpl2) throw DeviceError("No 0x7C tag in auth step2 response");
  const auto response = piv::tlv_find(*tmpl2, 0x82);
  if (!response) throw DeviceError("No response (0x82) in auth step2");
  if (*response != tdes_ecb(key, challenge, true)) {
    throw DeviceError("Management key authentication failed: card response mismatch");
  }
  log_debug("Management key authenticated");
}

// Checks slot, algorithm and both policies before anything is sent, so a bad argument leaves the
// card untouched. The reply is returned undecoded, for parse_public_key_from_generate_response. If
// the card resets and recovery succeeds, transmit_impl sends the generate command a second time.
std::string PcscPivConnection::generate_key_pair(const std::string& slot, const std::string& algorithm,
                                                 const std::string& pin_policy, const std::string& touch_policy) {
  const auto slot_b = piv::slot_byte(slot);
  if (!slot_b) throw std::invalid_argument("Invalid slot: " + slot);
  const auto key_type = piv::key_type_for(pytext::upper(algorithm));
  if (!key_type) throw std::invalid_argument("Unsupported algorithm: " + algorithm);
  std::string tmpl = piv::tlv_encode(0x80, std::string(1, static_cast<char>(*key_type)));
  auto add_policy = [&tmpl](const std::string& word, const auto& table, std::uint8_t tag, const char* label) {
    // Leaves the tag out altogether, so the card applies its own default. With neither policy
    // given, the request is AC 03 80 01 and the key type byte.
    if (word.empty() || word == "default") return;
    const auto value = piv::find_in(table, pytext::lower(word));
    if (!value) {
      std::string names;
      for (std::size_t i = 0; i < table.size(); ++i) names += (i ? ", " : "") + std::string(table[i].first);
      throw std::invalid_argument(std::string("Invalid ") + label + ": " + word + ". Must be one of: default, " + names);
    }
    tmpl += piv::tlv_encode(tag, std::string(1, static_cast<char>(*value)));
  };
  add_policy(pin_policy, PIN_POLICIES, PIN_POLICY_TAG, "pin_policy");
  add_policy(touch_policy, TOUCH_POLICIES, TOUCH_POLICY_TAG, "touch_policy");
  const std::string data = piv::tlv_encode(0xAC, tmpl);
  std::string response;
  {
    KeygenFlag flag(last_apdu_was_keygen_);
    response = send_apdu(0x00, piv::INS_GENERATE_ASYMMETRIC, 0x00, *slot_b, data);
  }
  log_debug("Key pair generated in slot " + slot + " (" + algorithm + ")");
  return response;
}

// Returns the certificate bytes, or nothing when the slot has none. That can show in three ways:
// status 6A82, a reply without 0x53, or an object without 0x70, which is what delete_certificate
// leaves behind. Any other status is passed on as an error.
std::optional<std::string> PcscPivConnection::get_certificate(const std::string& slot) {
  const auto oid = piv::slot_object_id(slot);
  if (!oid) throw std::invalid_argument("Invalid slot: " + slot);
  std::string response;
  try {
    response = send_apdu(0x00, piv::INS_GET_DATA, 0x3F, 0xFF, piv::tlv_encode(0x5C, *oid));
  } catch (const piv::PivError& e) {
    if (e.sw == 0x6A82) return std::nullopt;
    throw;
  }
  const auto object = piv::tlv_find(response, 0x53);
  if (!object) return std::nullopt;
  return piv::tlv_find(*object, 0x70);
}

void PcscPivConnection::put_certificate(const std::string& slot, std::string_view cert_der) {
  const auto oid = piv::slot_object_id(slot);
  if (!oid) throw std::invalid_argument("Invalid slot: " + slot);
  // Certificate in 0x70, an information byte of zero for uncompressed in 0x71, and an empty 0xFE
  // to end the object. For a 1000-byte certificate the 0x53 element takes 4 + 1004 + 3 + 2 = 1013
  // bytes, so send_apdu chains it, and a reset after the first chunk ends in a DeviceError. PIV
  // cards accept this write only after authenticate_mgmt_key.
  const std::string content =
      piv::tlv_encode(0x70, cert_der) + piv::tlv_encode(0x71, std::string(1, '\0')) + piv::tlv_encode(0xFE, {});
  send_apdu(0x00, piv::INS_PUT_DATA, 0x3F, 0xFF, piv::tlv_encode(0x5C, *oid) + piv::tlv_encode(0x53, content));
  log_debug("Certificate written to slot " + slot);
}

// PIV has no separate delete command, so the object is overwritten with an empty 0x53 element.
// get_certificate then finds no 0x70 in it and returns nothing. The management key is needed as
// for put_certificate.
void PcscPivConnection::delete_certificate(const std::string& slot) {
  const auto oid = piv::slot_object_id(slot);
  if (!oid) throw std::invalid_argument("Invalid slot: " + slot);
  send_apdu(0x00, piv::INS_PUT_DATA, 0x3F, 0xFF, piv::tlv_encode(0x5C, *oid) + piv::tlv_encode(0x53, {}));
  log_debug("Certificate deleted from slot " + slot);
}

// Does no hashing: message must already have the form that the key type calls for, as
// build_csr_with_piv prepares it. key_type goes into P1, where send_apdu rejects values outside
// one byte.
std::string PcscPivConnection::sign(const std::string& slot, int key_type, std::string_view message) {
  const auto slot_b = piv::slot_byte(slot);
  if (!slot_b) throw std::invalid_argument("Invalid slot: " + slot);
  // The empty 0x82 asks the card to fill in the response, and 0x81 carries the input. A 32-byte
  // hash gives 7C 24 followed by 36 bytes, which fits in one command and can be resent whole after
  // a reset.
  const std::string data = piv::tlv_encode(0x7C, std::string("\x82\x00", 2) + piv::tlv_encode(0x81, message));
  const std::string response = send_apdu(0x00, piv::INS_AUTHENTICATE, key_type, *slot_b, data);
  const auto tmpl = piv::tlv_find(response, 0x7C);
  if (!tmpl) throw DeviceError("No 0x7C tag in sign response");
  const auto signature = piv::tlv_find(*tmpl, 0x82);
  if (!signature) throw DeviceError("No signature (0x82) in sign response");
  return *signature;
}

}  // namespace talvenor::durer
