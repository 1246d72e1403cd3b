/*
 * Manages RSA keys and X.509 certificates on PKCS#11 tokens: it creates a key with its certificate
 * request, imports the issued certificate, and lists, reads, deletes and signs. A device id is
 * resolved to a slot, a Session opens that slot and logs in where needed, and objects are then
 * found by class and CKA_ID. That id, in hexadecimal, is the slot name callers pass around, and
 * its leading OWNED_PREFIX marks the objects created here. Key and certificate operations hold
 * lock_ for the whole life of their session. They call close() themselves on success, so that a
 * failing logout or close reaches the caller; the destructor covers the error paths.
 */
#include "durer/wallet/pkcs11_token.h"

#include <exception>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pkey.h"
#include "core/x509.h"
#include "durer/wallet/cert_summary.h"
#include "durer/wallet/pcsc_piv.h"
#include "core/pytext.h"

namespace talvenor::durer {

namespace {

// Token info fields are blank-padded and have no terminating zero, so the size must be passed and
// the padding stripped.
std::string field_text(const unsigned char* field, std::size_t size) {
  return std::string(core::pytext::strip(std::string_view(reinterpret_cast<const char*>(field), size)));
}

std::shared_ptr<pkcs11::Binding> load_module(const std::string& path) { return pkcs11::Module::load(path); }

// An explicit path wins over the setting, and the setting over the platform default. An empty path
// counts as not given.
std::string choose_path(const std::optional<std::string>& module_path) {
  if (module_path && !module_path->empty()) return *module_path;
  const std::string configured = get_settings()->pkcs11_module;
  return configured.empty() ? pkcs11::default_module_path() : configured;
}

}  // namespace

// The null binding makes the other constructor load the module from the chosen path.
Pkcs11TokenProvider::Pkcs11TokenProvider(const std::optional<std::string>& module_path)
    : Pkcs11TokenProvider(nullptr, choose_path(module_path)) {}

// A given binding is used as it is and the path then serves only as a name. Loading reads
// module_path before it is moved from, so p11_ has to stay declared ahead of module_path_: members
// are initialised in declaration order.
Pkcs11TokenProvider::Pkcs11TokenProvider(std::shared_ptr<pkcs11::Binding> binding, std::string module_path,
                                         SettingsSource settings)
    : p11_(binding ? std::move(binding) : load_module(module_path)),
      module_path_(std::move(module_path)),
      settings_(settings ? std::move(settings) : SettingsSource(&get_settings)) {
  pkcs11_token::log_info("PKCS#11 module loaded: " + module_path_);
}

// ---------------------------------------------------------------- devices

std::vector<CK_SLOT_ID> Pkcs11TokenProvider::slots() {
  std::vector<CK_SLOT_ID> out;
  for (CK_SLOT_ID slot : p11_->slot_list()) {
    // A token that is not initialised has no usable serial or PIN yet, so it is neither listed nor
    // found by slot_for.
    if (p11_->token_info(slot).flags & CKF_TOKEN_INITIALIZED) out.push_back(slot);
  }
  return out;
}

// Built from the serial number and not the slot number, so the id stays the same when the token
// turns up in another slot. A serial field of "0123" and 12 blanks gives "pkcs11-0123".
std::string Pkcs11TokenProvider::device_id(CK_SLOT_ID slot) {
  const CK_TOKEN_INFO info = p11_->token_info(slot);
  return "pkcs11-" + field_text(info.serialNumber, sizeof info.serialNumber);
}

// Looks through the slots afresh on each call, so no slot number is kept between operations. If
// two tokens share a serial, the first one wins.
CK_SLOT_ID Pkcs11TokenProvider::slot_for(const std::string& id) {
  for (CK_SLOT_ID slot : slots()) {
    if (device_id(slot) == id) return slot;
  }
  throw NotFoundError("PKCS#11 token not found: " + id);
}

// Needs token info only: no session is opened and no PIN is used.
WalletJson Pkcs11TokenProvider::list_devices() {
  WalletJson out = WalletJson::array();
  for (CK_SLOT_ID slot : slots()) {
    const CK_TOKEN_INFO info = p11_->token_info(slot);
    WalletJson d = WalletJson::object();
    d["device_id"] = device_id(slot);
    d["name"] = field_text(info.manufacturerID, sizeof info.manufacturerID) + " " +
                field_text(info.model, sizeof info.model);
    d["type"] = "pkcs11-token";
    d["status"] = "connected";
    d["capabilities"] = WalletJson::array({"x509"});
    d["connection_type"] = "pcsc";
    out.push_back(std::move(d));
  }
  return out;
}

WalletJson Pkcs11TokenProvider::get_device(const std::string& id) {
  for (const auto& d : list_devices()) {
    if (d["device_id"] == id) return d;
  }
  throw NotFoundError("PKCS#11 token not found: " + id);
}

// ---------------------------------------------------------------- sessions

Pkcs11TokenProvider::Session::Session(Pkcs11TokenProvider& provider, const std::string& device_id, bool login)
    : binding_(*provider.p11_), handle_(CK_INVALID_HANDLE), login_(login) {
  // If this constructor throws, the destructor does not run. Each failure after open_session
  // therefore has to close the handle here, or the session would stay open on the token.
  const CK_SLOT_ID slot = provider.slot_for(device_id);
  handle_ = binding_.open_session(slot);
  if (!login) return;
  // Read from the settings source at each login and not stored in the session.
  const std::string pin = provider.settings_()->hardware_wallet_pin;
  if (pin.empty()) {
    binding_.close_session(handle_);
    throw std::invalid_argument("No user PIN configured (DURER_HARDWARE_WALLET_PIN)");
  }
  // Only the login is guarded; the binding's error is kept nested inside the DeviceError.
  try {
    binding_.login(handle_, pin);
  } catch (const pkcs11::Pkcs11Error& e) {
    binding_.close_session(handle_);
    // One login per session: a wrong PIN is never tried again here.
    // A device error, so every route answers it as such (JSON, CORS) instead
    // of the bare 500 of an unhandled failure.
    std::throw_with_nested(DeviceError(std::string("PKCS#11 login failed (") + e.what() + "); not retried"));
  }
}

// Clears login_ before the call, so a logout that fails is not tried a second time by close().
void Pkcs11TokenProvider::Session::logout() {
  if (!open_ || !login_) return;
  login_ = false;
  binding_.logout(handle_);
}

// Clearing open_ first makes a second call do nothing, and keeps the destructor from closing again
// after a failure here.
void Pkcs11TokenProvider::Session::close() {
  if (!open_) return;
  open_ = false;
  // A logout failure is held back so that the session still gets closed, and is thrown afterwards.
  // If closing fails too, the caller sees the closing error instead.
  std::exception_ptr logout_failure;
  if (login_) {
    try {
      binding_.logout(handle_);
    } catch (...) {
      logout_failure = std::current_exception();
    }
  }
  binding_.close_session(handle_);
  if (logout_failure) std::rethrow_exception(logout_failure);
}

// An exception leaving a destructor would end the program, so the failure is logged instead.
Pkcs11TokenProvider::Session::~Session() {
  if (!open_) return;
  try {
    close();
  } catch (const std::exception& e) {
    // Reached only while another error unwinds: that one goes to the caller.
    pkcs11_token::log_warning(std::string("PKCS#11 session close failed: ") + e.what());
  }
}

// Without an id, the search returns all visible objects of the class. Private objects, such as the
// keys generated here, are visible only after login.
std::vector<CK_OBJECT_HANDLE> Pkcs11TokenProvider::find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                                        const std::optional<std::string>& ckid) {
  std::vector<pkcs11::Attribute> match = {pkcs11::ulong_attribute(CKA_CLASS, cls)};
  if (ckid) match.push_back(pkcs11::bytes_attribute(CKA_ID, *ckid));
  return p11_->find_objects(session, match);
}

std::string Pkcs11TokenProvider::attr_bytes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                            CK_ATTRIBUTE_TYPE type) {
  return p11_->attribute(session, object, type);
}

// Turns the hexadecimal id callers use back into raw CKA_ID bytes; "01:0A:ff" and "010aff" both
// give the three bytes 01 0A FF. Text that is not hexadecimal cannot name an object, so it is
// reported as not found.
std::string Pkcs11TokenProvider::parse_id(const std::string& slot) {
  std::string digits = slot;
  std::erase(digits, ':');
  try {
    return core::pytext::bytes_fromhex(digits);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(NotFoundError("Not a PKCS#11 object id: " + slot));
  }
}

// ---------------------------------------------------------------- key pair and request

namespace {

constexpr std::pair<const char*, const char*> SUBJECT_OIDS[] = {
    {"cn", "2.5.4.3"}, {"ou", "2.5.4.11"}, {"o", "2.5.4.10"}, {"l", "2.5.4.7"}, {"st", "2.5.4.8"}, {"c", "2.5.4.6"}};

// Keys are matched exactly, in lower case; null means the key has no place in the subject.
const char* subject_oid(const std::string& key) {
  for (const auto& [k, oid] : SUBJECT_OIDS)
    if (key == k) return oid;
  return nullptr;
}

// The subject in the caller's order; refuses what the X.509 library would.
piv::NamePtr token_subject(const WalletJson& subject) {
  if (!subject.is_object() && !subject.is_null()) throw std::invalid_argument("subject must be a mapping");
  piv::NamePtr name(X509_NAME_new());
  if (!name) throw DeviceError("subject name: " + core::openssl_error_text());
  if (subject.is_null()) return name;
  for (auto it = subject.begin(); it != subject.end(); ++it) {
    const char* oid = subject_oid(it.key());
    // Unknown keys and null values are skipped before the type check, so a number under an unknown
    // key is ignored while a number under "cn" is refused.
    if (!oid || it->is_null()) continue;
    if (!it->is_string()) throw std::invalid_argument("Subject value of '" + it.key() + "' must be a text");
    const std::string value = it->get<std::string>();
    if (value.empty()) continue;
    if (it.key() == "c" && value.size() != 2) {
      throw std::invalid_argument("Country name must be a 2 character country code");
    }
    // The length is counted in bytes, not characters: 33 letters that take two bytes each in UTF-8
    // make 66 and are refused.
    if (it.key() == "cn" && value.size() > 64) throw std::invalid_argument("Common name longer than 64 bytes");
    piv::add_name_attribute(name.get(), oid, value);
  }
  return name;
}

// Absent, null and empty all come back as empty text, which the caller treats as "no such name".
// Any other type is refused.
std::string one_text(const WalletJson& san, const char* key) {
  const auto it = san.find(key);
  if (it == san.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' must be one text");
  return it->get<std::string>();
}

// Adds the names in a fixed order: upn, email, then dns. A null san gives an empty list, which
// generate_key_and_csr later turns into a null pointer for the builder.
piv::GeneralNamesPtr token_alt_names(const WalletJson& san) {
  if (!san.is_object() && !san.is_null()) throw std::invalid_argument("san must be a mapping");
  piv::GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) throw DeviceError("subject alternative names: " + core::openssl_error_text());
  if (san.is_null()) return names;
  if (const std::string upn = one_text(san, "upn"); !upn.empty()) piv::add_upn(names.get(), upn);
  if (const std::string email = one_text(san, "email"); !email.empty()) piv::add_email(names.get(), email);
  const auto dns = san.find("dns");
  // "dns" may be a list or a single text. Anything else, such as a number, falls through to
  // one_text and is refused there; null adds nothing.
  if (dns != san.end() && dns->is_array()) {
    for (const auto& d : *dns) {
      if (!d.is_string()) throw std::invalid_argument("'dns' entries must be texts");
      piv::add_dns(names.get(), d.get<std::string>());
    }
  } else if (const std::string one = one_text(san, "dns"); !one.empty()) {
    piv::add_dns(names.get(), one);
  }
  return names;
}

// Signs the request on the token with the new key (the builder hands over
// the DigestInfo; CKM_RSA_PKCS adds the padding).
class Pkcs11Signer final : public PivSigner {
 public:
  // Borrows the binding and the session handle, so a signer must not outlive the session it was
  // made for.
  Pkcs11Signer(pkcs11::Binding& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key)
      : p11_(p11), session_(session), key_(key) {}
  // The first two arguments are unused because the key handle was fixed at construction.
  std::string sign(const std::string&, int, std::string_view message) override {
    return p11_.sign(session_, CKM_RSA_PKCS, key_, message);
  }

 private:
  pkcs11::Binding& p11_;
  CK_SESSION_HANDLE session_;
  CK_OBJECT_HANDLE key_;
};

std::string random_five() {
  std::string out(5, '\0');
  core::random_bytes({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

}  // namespace

// The slot and both policies are ignored: the key's id is made up here and returned. The checks
// come first, then the pair is generated, the request signed and the session closed, and only then
// is the answer built.
WalletJson Pkcs11TokenProvider::generate_key_and_csr(const std::string& device_id, const std::string& /*slot*/,
                                                     const std::string& algorithm, const WalletJson& subject,
                                                     const WalletJson& san, const std::string& /*pin_policy*/,
                                                     const std::string& /*touch_policy*/,
                                                     const std::optional<std::string>& challenge_password) {
  // Upper-cased once, so "rsa2048" is accepted and the answer carries the normal spelling.
  const std::string upper = core::pytext::upper(algorithm);
  if (upper != "RSA2048" && upper != "RSA4096") {
    throw std::invalid_argument("Unsupported algorithm for this token: " + algorithm);
  }
  const CK_ULONG bits = upper == "RSA2048" ? 2048 : 4096;
  // Everything that can be refused is settled before a key exists.
  const piv::NamePtr name = token_subject(subject);
  const piv::GeneralNamesPtr names = token_alt_names(san);
  if (challenge_password && !challenge_password->empty()) piv::require_ascii(*challenge_password);

  // The prefix is what later lets import_certificate and delete_certificate accept this key. The
  // random bytes keep ids apart, and random_suffix, when set, replaces them with a chosen value.
  const std::string ckid = std::string(pkcs11_token::OWNED_PREFIX) + (random_suffix ? random_suffix() : random_five());
  const std::string key_ref = core::hex_encode(ckid);
  const std::string label = "qcm-" + key_ref;
  using pkcs11::bool_attribute;
  using pkcs11::bytes_attribute;
  using pkcs11::ulong_attribute;
  // Both templates carry the same CKA_ID and label, which ties the two halves together. The
  // exponent is 65537, bytes 01 00 01; its length is given because the zero byte would otherwise
  // end the text after one byte.
  const std::vector<pkcs11::Attribute> pub_template = {
      ulong_attribute(CKA_CLASS, CKO_PUBLIC_KEY), ulong_attribute(CKA_KEY_TYPE, CKK_RSA),
      bool_attribute(CKA_TOKEN, true),           bytes_attribute(CKA_ID, ckid),
      bytes_attribute(CKA_LABEL, label),         ulong_attribute(CKA_MODULUS_BITS, bits),
      bytes_attribute(CKA_PUBLIC_EXPONENT, std::string("\x01\x00\x01", 3)),
      bool_attribute(CKA_VERIFY, true),          bool_attribute(CKA_ENCRYPT, true)};
  // Sensitive and not extractable: the private key cannot be read out of the token in plain form,
  // so signing has to happen there. CKA_PRIVATE makes it visible only after login.
  const std::vector<pkcs11::Attribute> priv_template = {
      ulong_attribute(CKA_CLASS, CKO_PRIVATE_KEY), ulong_attribute(CKA_KEY_TYPE, CKK_RSA),
      bool_attribute(CKA_TOKEN, true),            bool_attribute(CKA_PRIVATE, true),
      bool_attribute(CKA_SENSITIVE, true),        bool_attribute(CKA_EXTRACTABLE, false),
      bytes_attribute(CKA_ID, ckid),              bytes_attribute(CKA_LABEL, label),
      bool_attribute(CKA_SIGN, true),             bool_attribute(CKA_DECRYPT, true)};

  // Declared outside the block because the answer is built from them after the session is closed
  // and the lock released.
  std::string der;
  core::pkey::Key public_key;
  {
    // Taken before the session, so that on any exit the session is closed before the lock is
    // released.
    std::lock_guard lock(lock_);
    Session session(*this, device_id, true);
    const auto [pub, priv] = p11_->generate_key_pair(session.handle(), CKM_RSA_PKCS_KEY_PAIR_GEN, pub_template,
                                                     priv_template);
    // From here on the pair exists on the token, so any failure up to the logout has to remove it
    // again.
    try {
      // The public key is rebuilt from what the token reports, and the same key goes into the
      // request and into the returned PEM.
      const std::string modulus = attr_bytes(session.handle(), pub, CKA_MODULUS);
      const std::string exponent = attr_bytes(session.handle(), pub, CKA_PUBLIC_EXPONENT);
      public_key = core::pkey::rsa_public_from_components(modulus, exponent);
      Pkcs11Signer signer(*p11_, session.handle(), priv);
      // The builder calls back into the signer, so the token must still be logged in. An empty
      // name list is passed as null.
      der = piv::build_csr_with_piv(signer, key_ref, upper, public_key, name.get(),
                                    sk_GENERAL_NAME_num(names.get()) > 0 ? names.get() : nullptr,
                                    challenge_password);
      // A failing logout loses the request: the pair must not stay behind
      // unnamed, so it is removed while the session is still open.
      session.logout();
    } catch (...) {
      // Nobody could name a pair left behind: remove it before the session closes.
      for (CK_OBJECT_HANDLE h : {priv, pub}) {
        // Each removal has its own guard: a failure on the private key must not skip the public
        // one, nor replace the error that led here.
        try {
          p11_->destroy_object(session.handle(), h);
        } catch (const std::exception& e) {
          pkcs11_token::log_warning("Could not remove new key object of id " + key_ref + ": " + e.what());
        }
      }
      // Passes on the original error; the Session destructor then closes the session.
      throw;
    }
    // The logout has already succeeded, so this only closes the handle.
    session.close();
  }
  pkcs11_token::log_info("Generated " + upper + " key " + key_ref + " on " + device_id);
  WalletJson out = WalletJson::object();
  out["csr_pem"] = cert_summary::csr_pem(der);
  // This hexadecimal id is what the other methods expect as slot.
  out["slot"] = key_ref;
  out["key_reference"] = key_ref;
  out["public_key_pem"] = core::pkey::public_pem(public_key);
  out["algorithm"] = upper;
  return out;
}

WalletJson Pkcs11TokenProvider::generate_key(const std::string&, const std::string&, const std::string&,
                                             const std::string&, const std::string&) {
  // A key made alone would need a second call to get its request, and this provider does both in
  // one session.
  throw NotImplementedError("Use the combined CSR call; the PKCS#11 provider generates key and CSR together");
}

WalletJson Pkcs11TokenProvider::create_csr(const std::string&, const std::string&, const WalletJson&,
                                           const WalletJson&, const std::optional<std::string>&,
                                           const std::optional<std::string>&) {
  throw NotImplementedError("Use the combined CSR call; the PKCS#11 provider generates key and CSR together");
}

// ---------------------------------------------------------------- certificates

namespace {

// substr stops at the end of the id, so an id shorter than the prefix compares unequal and does
// not throw.
bool owned(std::string_view ckid) { return ckid.substr(0, pkcs11_token::OWNED_PREFIX.size()) == pkcs11_token::OWNED_PREFIX; }

// Some sources put a zero byte before a modulus whose top bit is set. Without it, 00 C1 05 and C1
// 05 compare as the same number. All zeros become empty.
std::string strip_leading_zeros(std::string bytes) {
  const auto first = bytes.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : bytes.substr(first);
}

// Upper-case hexadecimal without leading zeros ("-" for a negative serial).
std::string serial_hex(const core::x509::Certificate& cert) {
  // OpenSSL allocates both the number and the text, and both are freed here. BN_free accepts null,
  // so the failed case needs no branch of its own.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  BN_free(bn);
  if (!hex) throw DeviceError("serial number: " + core::openssl_error_text());
  std::string out(hex);
  OPENSSL_free(hex);
  // BN_bn2hex writes whole bytes ("0100"); the summary drops leading zeros.
  const std::size_t sign = out.starts_with('-') ? 1 : 0;
  // "0100" has its first other digit at 1, so one character goes and "100" is left; "-0F" becomes
  // "-F". If there are only zeros, all but the last are erased, so zero stays "0".
  const std::size_t first = out.find_first_not_of('0', sign);
  out.erase(sign, (first == std::string::npos ? out.size() - 1 : first) - sign);
  return out;
}

// The DER INTEGER's content octets (255 -> 00 FF, 0 -> 00).
std::string serial_content_octets(const core::x509::Certificate& cert) {
  // With a null pointer the encoder allocates the buffer itself, which OPENSSL_free must release
  // after the copy.
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(cert.get())), &der);
  if (len < 2) throw DeviceError("serial number: " + core::openssl_error_text());
  const std::string all(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  const auto first_len = static_cast<unsigned char>(all[1]);
  // Skips the tag and length. A length byte below 0x80 is the length itself: 02 02 00 FF has a
  // header of 2 and leaves 00 FF. Otherwise its low seven bits count the length bytes that follow,
  // so 81 means a header of 3.
  const std::size_t header = first_len < 0x80 ? 2 : 2 + (first_len & 0x7F);
  return all.substr(header);
}

// The result follows the order of the table, not the bit numbers: with bits 0, 1 and 2 set,
// key_encipherment comes before content_commitment. Bits above 4 are not reported, and a
// certificate without key usage gives an empty list.
std::vector<std::string> token_key_usage(const core::x509::Certificate& cert) {
  const std::optional<std::uint16_t> bits = cert.key_usage_bits();
  std::vector<std::string> out;
  if (!bits) return out;
  static constexpr std::pair<int, const char*> ORDER[] = {{0, "digital_signature"},
                                                          {2, "key_encipherment"},
                                                          {1, "content_commitment"},
                                                          {3, "data_encipherment"},
                                                          {4, "key_agreement"}};
  for (const auto& [bit, name] : ORDER)
    if (*bits & (1u << bit)) out.emplace_back(name);
  return out;
}

}  // namespace

// The key is found by its modulus, not by the slot argument, which serves only as a cross-check.
// The chain is ignored. All that comes from the certificate itself is worked out before the lock
// and login, so a bad certificate costs no PIN use.
WalletJson Pkcs11TokenProvider::import_certificate(const std::string& device_id, const std::string& slot,
                                                   const std::string& cert_pem,
                                                   const std::optional<std::vector<std::string>>& /*chain_pem*/) {
  core::x509::Certificate cert;
  try {
    cert = core::x509::from_pem(cert_pem);
  } catch (const core::x509::X509Error& e) {
    throw std::invalid_argument(std::string("Unable to load PEM certificate: ") + e.what());
  }
  core::pkey::Key key;
  try {
    key = cert.public_key();
  } catch (const core::x509::X509Error& e) {
    throw std::invalid_argument(std::string("Unreadable certificate key: ") + e.what());
  }
  // The search below compares RSA moduli, so no other key type could match.
  if (key.type() != core::pkey::KeyType::kRsa) {
    throw std::invalid_argument("Certificate key is not RSA: " + key.type_name());
  }
  const std::string modulus = strip_leading_zeros(core::pkey::rsa_public_components(key).first);
  const std::string der = cert.der();
  const std::string subject_der = cert.subject_der();
  const std::string issuer_der = cert.issuer_der();
  const std::string serial = serial_content_octets(cert);

  std::string ckid;
  {
    std::lock_guard lock(lock_);
    Session session(*this, device_id, true);
    bool found = false;
    // Searches all public keys on the token, including foreign ones, so that a certificate for a
    // foreign key gets its own refusal further down and not "no key matches".
    for (CK_OBJECT_HANDLE h : find(session.handle(), CKO_PUBLIC_KEY)) {
      const std::string m = strip_leading_zeros(attr_bytes(session.handle(), h, CKA_MODULUS));
      // A key without a readable modulus gives empty text and must not count as a match.
      if (!m.empty() && m == modulus) {
        ckid = attr_bytes(session.handle(), h, CKA_ID);
        found = true;
        break;
      }
    }
    if (!found) throw std::invalid_argument("No key on the token matches the certificate's public key");
    const std::string id_hex = core::hex_encode(ckid);
    // An empty slot accepts whichever key matched. Otherwise colons and case are evened out first,
    // so "AB:CD" is compared as "abcd".
    if (!slot.empty()) {
      std::string wanted = slot;
      std::erase(wanted, ':');
      if (core::pytext::lower(wanted) != id_hex) {
        throw std::invalid_argument("Certificate belongs to key " + id_hex + ", not " + slot);
      }
    }
    if (!owned(ckid)) throw std::invalid_argument("Refusing to import next to a key not created by QCM");
    // Keeps one certificate per id, which read_certificate counts on when it takes the first hit.
    if (!find(session.handle(), CKO_CERTIFICATE, ckid).empty()) {
      throw std::invalid_argument("Key " + id_hex + " already has a certificate");
    }
    using pkcs11::bool_attribute;
    using pkcs11::bytes_attribute;
    using pkcs11::ulong_attribute;
    // CKA_PRIVATE is false so that listing and reading work without login. The shared CKA_ID links
    // the certificate to its key. Subject, issuer and serial number are stored as attributes of
    // their own because a token does not derive them from CKA_VALUE for searches.
    p11_->create_object(session.handle(),
                        {ulong_attribute(CKA_CLASS, CKO_CERTIFICATE), ulong_attribute(CKA_CERTIFICATE_TYPE, CKC_X_509),
                         bool_attribute(CKA_TOKEN, true), bool_attribute(CKA_PRIVATE, false),
                         bytes_attribute(CKA_ID, ckid), bytes_attribute(CKA_LABEL, "qcm-" + id_hex),
                         bytes_attribute(CKA_SUBJECT, subject_der), bytes_attribute(CKA_ISSUER, issuer_der),
                         bytes_attribute(CKA_SERIAL_NUMBER, serial), bytes_attribute(CKA_VALUE, der)});
    session.close();
  }
  WalletJson out = WalletJson::object();
  // Joins device id, key id in hexadecimal and decimal serial number with colons.
  out["certificate_id"] = device_id + ":" + core::hex_encode(ckid) + ":" + cert.serial_decimal();
  out["slot"] = core::hex_encode(ckid);
  out["status"] = "imported";
  out["subject"] = cert.subject_rfc4514();
  out["thumbprint"] = cert_summary::thumbprint(der);
  return out;
}

// Needs an open session but no login for certificates stored as public objects. Apart from the id,
// the fields are parsed from CKA_VALUE, not taken from the token's other attributes.
WalletJson Pkcs11TokenProvider::cert_info(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  const std::string value = attr_bytes(session, object, CKA_VALUE);
  const std::string ckid = attr_bytes(session, object, CKA_ID);
  const core::x509::Certificate cert = core::x509::from_der(value);
  const std::vector<std::string> usage = token_key_usage(cert);
  const core::pkey::Key key = cert.public_key();
  WalletJson out = WalletJson::object();
  out["slot"] = core::hex_encode(ckid);
  // Tells callers which entries delete_certificate would accept.
  out["slot_name"] = owned(ckid) ? "qcm" : "external";
  out["subject"] = cert.subject_rfc4514();
  out["issuer"] = cert.issuer_rfc4514();
  out["serial_number"] = serial_hex(cert);
  out["not_before"] = cert_summary::utc_time_text(cert.not_before());
  out["not_after"] = cert_summary::utc_time_text(cert.not_after());
  out["key_algorithm"] = key.type() == core::pkey::KeyType::kRsa ? "RSA" + std::to_string(key.bits()) : "EC";
  out["key_usage"] = usage;
  out["thumbprint"] = cert_summary::thumbprint(cert.der());
  out["certificate_pem"] = cert_summary::trimmed(cert.pem());
  return out;
}

// Opens the session without login, so certificates stored as private objects do not appear.
WalletJson Pkcs11TokenProvider::list_certificates(const std::string& device_id) {
  std::lock_guard lock(lock_);
  Session session(*this, device_id, false);
  WalletJson out = WalletJson::array();
  for (CK_OBJECT_HANDLE h : find(session.handle(), CKO_CERTIFICATE)) out.push_back(cert_info(session.handle(), h));
  session.close();
  return out;
}

// A well-formed id without a certificate gives JSON null; only a malformed id or an unknown device
// is reported as not found.
WalletJson Pkcs11TokenProvider::read_certificate(const std::string& device_id, const std::string& slot) {
  const std::string ckid = parse_id(slot);
  std::lock_guard lock(lock_);
  Session session(*this, device_id, false);
  const auto certs = find(session.handle(), CKO_CERTIFICATE, ckid);
  WalletJson out = certs.empty() ? WalletJson(nullptr) : cert_info(session.handle(), certs.front());
  session.close();
  return out;
}

// ---------------------------------------------------------------- deletion and signing

void Pkcs11TokenProvider::delete_certificate(const std::string& device_id, const std::string& slot) {
  const std::string ckid = parse_id(slot);
  const std::string id_hex = core::hex_encode(ckid);
  // Checked on the decoded bytes before any session is opened, so a foreign object is refused
  // without using the PIN.
  if (ckid.compare(0, pkcs11_token::OWNED_PREFIX.size(), pkcs11_token::OWNED_PREFIX) != 0) {
    throw PermissionRefused("Object " + id_hex + " was not created by QCM; refusing to delete it");
  }
  {
    std::lock_guard lock(lock_);
    Session session(*this, device_id, true);
    // All three searches run before anything is destroyed. One kind of object is enough to go on,
    // so a key without a certificate can be deleted, as can the rest of a deletion that stopped
    // halfway.
    const auto certs = find(session.handle(), CKO_CERTIFICATE, ckid);
    const auto privs = find(session.handle(), CKO_PRIVATE_KEY, ckid);
    const auto pubs = find(session.handle(), CKO_PUBLIC_KEY, ckid);
    if (certs.empty() && privs.empty() && pubs.empty()) throw NotFoundError("No objects with id " + id_hex);
    for (CK_OBJECT_HANDLE h : certs) p11_->destroy_object(session.handle(), h);
    for (CK_OBJECT_HANDLE h : privs) p11_->destroy_object(session.handle(), h);
    // Some tokens drop the public key with the private one: search again.
    for (CK_OBJECT_HANDLE h : find(session.handle(), CKO_PUBLIC_KEY, ckid)) p11_->destroy_object(session.handle(), h);
    session.close();
  }
  pkcs11_token::log_info("Deleted QCM objects " + id_hex + " on " + device_id);
}

// Signs with any private key of the given id; the prefix is not required here, unlike for
// deletion.
std::optional<std::string> Pkcs11TokenProvider::sign_data_piv(const std::string& device_id, const std::string& slot,
                                                               const std::string& data, const std::string& algorithm) {
  const std::string ckid = parse_id(slot);
  // The token signs SHA-256 RSA PKCS#1 v1.5 only; another name is refused
  // rather than answered with a signature of a different kind.
  if (core::pytext::upper(algorithm) != "RS256") {
    throw std::invalid_argument("Unsupported algorithm for this token: " + algorithm);
  }
  std::lock_guard lock(lock_);
  Session session(*this, device_id, true);
  const auto keys = find(session.handle(), CKO_PRIVATE_KEY, ckid);
  if (keys.empty()) throw NotFoundError("No private key with id " + core::hex_encode(ckid));
  // This mechanism hashes on the token, so the data goes in unhashed, while Pkcs11Signer uses
  // CKM_RSA_PKCS and passes a finished DigestInfo.
  std::string signature = p11_->sign(session.handle(), CKM_SHA256_RSA_PKCS, keys.front(), data);
  // If the logout or close fails, it throws and the signature is not returned.
  session.close();
  return signature;
}

// ---------------------------------------------------------------- passkeys

namespace {
// Marked noreturn so that the methods below, which have return types, need no return statement.
[[noreturn]] void no_passkeys() { throw NotImplementedError("PKCS#11 tokens do not provide passkeys"); }
}  // namespace

WalletJson Pkcs11TokenProvider::make_credential(const std::optional<std::string>&, const std::optional<std::string>&,
                                                const std::optional<std::string>&, const std::string&,
                                                const WalletJson&, const MakeCredentialOptions&) {
  no_passkeys();
}
WalletJson Pkcs11TokenProvider::list_credentials() { no_passkeys(); }
std::optional<bool> Pkcs11TokenProvider::delete_credential(const std::string&) { no_passkeys(); }
WalletJson Pkcs11TokenProvider::get_assertion(const std::string&, const std::string&,
                                              const std::optional<WalletJson>&, const AssertionOptions&) {
  no_passkeys();
}

}  // namespace talvenor::durer
