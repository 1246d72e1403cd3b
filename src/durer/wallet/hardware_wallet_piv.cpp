// The hardware wallet's PIV operations: keys and certificate requests made on
// the card, certificates in its slots, and signing with a slot's key.
#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/x509.h>

#include "core/pkey.h"
#include "core/pytext.h"
#include "core/x509.h"
#include "durer/wallet/cert_summary.h"
#include "durer/wallet/hardware_wallet.h"
#include "durer/wallet/pcsc_piv.h"

namespace talvenor::durer {

namespace pytext = core::pytext;

namespace {

// One lock per reader name, held for an operation's whole card sequence
// (authenticate then write, VERIFY then sign): the card itself stays shared.
std::mutex& reader_mutex(const std::string& reader) {
  // Held for the lookup alone, not while waiting for a reader's lock, so a busy reader does not
  // hold up operations on another.
  static std::mutex registry_mu;  // guards the map; entries are never removed
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(registry_mu);
  // A new name gets an empty slot, filled while the registry is still locked, so two threads
  // cannot end up with different mutexes for one reader. The mutex sits on the heap and stays
  // there, which keeps the returned reference valid.
  auto& slot = locks[reader];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Joins the first member of each table entry in table order, for the "Supported:" part of the
// error texts. An empty table gives "[]".
template <class Table>
std::string bracketed_keys(const Table& table) {
  std::string out = "[";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) out += ", ";
    out += pytext::repr_str(table[i].first);
  }
  return out + "]";
}

// The match is exact: unlike algorithm names, slots are not brought to upper case first. The
// public operations call this before they touch the card, except list_certificates, which takes
// its slots from the same table.
void check_slot(const std::string& slot) {
  for (const auto& [key, name] : cert_summary::PIV_SLOT_NAMES)
    if (key == slot) return;
  throw std::invalid_argument("Invalid PIV slot: " + slot + ". Must be one of: " + cert_summary::slot_list());
}

// Accepts either letter case and returns the table's value, so later steps work with the card's
// name for the algorithm and not the caller's spelling. The error text keeps that spelling.
std::string piv_algorithm(const std::string& algorithm) {
  const std::string upper = pytext::upper(algorithm);
  for (const auto& [key, value] : HardwareWalletProvider::PIV_ALGO_MAP)
    if (key == upper) return std::string(value);
  throw std::invalid_argument("Unsupported algorithm: " + algorithm + ". Supported: " +
                              bracketed_keys(HardwareWalletProvider::PIV_ALGO_MAP));
}

// A value of the subject or SAN record: present and not empty, or none.
std::optional<std::string> text_value(const WalletJson& record, const char* key) {
  // A record that is not an object, such as a JSON null, names nothing; this is how a caller
  // leaves out the SAN altogether.
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  // Refused rather than skipped, so that a number given for a name does not silently vanish from
  // the request.
  if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' must be a text");
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// The attributes follow the order of this table, not that of the JSON, and missing ones are left
// out: a subject listing "o" before "cn" still gets cn first.
piv::NamePtr subject_name(const WalletJson& subject) {
  static constexpr std::pair<const char*, const char*> ORDER[] = {
      {"cn", "2.5.4.3"}, {"o", "2.5.4.10"}, {"ou", "2.5.4.11"}, {"c", "2.5.4.6"}, {"st", "2.5.4.8"}, {"l", "2.5.4.7"}};
  piv::NamePtr name(X509_NAME_new());
  if (!name) throw std::bad_alloc();
  int added = 0;
  for (const auto& [key, oid] : ORDER) {
    if (auto value = text_value(subject, key)) {
      piv::add_name_attribute(name.get(), oid, *value);
      ++added;
    }
  }
  if (added == 0) throw std::invalid_argument("Subject must include at least 'cn' (Common Name)");
  return name;
}

// Null when nothing is named.
piv::GeneralNamesPtr san_list(const WalletJson& san) {
  piv::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) throw std::bad_alloc();
  if (auto upn = text_value(san, "upn")) piv::add_upn(names.get(), *upn);
  if (auto email = text_value(san, "email")) piv::add_email(names.get(), *email);
  if (auto dns = text_value(san, "dns")) piv::add_dns(names.get(), *dns);
  // An empty list becomes null, so the request builder is handed a null pointer instead of a list
  // without names.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return nullptr;
  return names;
}

// Works from the key itself, so the name fits the key that will sign, whatever the caller asked
// for. A 2048-bit RSA key gives "RSA2048", P-256 gives "ECCP256", and a 521-bit curve gives
// "ECC521".
std::string algorithm_from_key(const core::pkey::Key& key) {
  switch (key.type()) {
    case core::pkey::KeyType::kRsa:
      return "RSA" + std::to_string(key.bits());
    case core::pkey::KeyType::kEc: {
      const std::string curve = key.curve_name();
      // prime256v1 is OpenSSL's name for P-256.
      if (curve == "prime256v1") return "ECCP256";
      if (curve == "secp384r1") return "ECCP384";
      return "ECC" + std::to_string(key.bits());
    }
    default:
      throw std::invalid_argument("Unsupported key type: " + key.type_name());
  }
}

// The loaders' failures are value errors for the callers.
template <class F>
auto as_value_error(F&& f) -> decltype(f()) {
  // Just these two types are converted, keeping the text but not the original as a cause; other
  // exceptions pass unchanged. The result is a logic_error, so a handler for runtime_error does
  // not catch it.
  try {
    return f();
  } catch (const core::x509::X509Error& e) {
    throw std::invalid_argument(e.what());
  } catch (const core::pkey::PkeyError& e) {
    throw std::invalid_argument(e.what());
  }
}

// Shared by create_csr and generate_key_and_csr, which keeps their answers in one shape. The slot
// doubles as the key reference.
WalletJson request_result(const std::string& csr_der, const std::string& slot, const core::pkey::Key& key,
                          const std::string& algorithm) {
  WalletJson out = WalletJson::object();
  out["csr_pem"] = cert_summary::csr_pem(csr_der);
  out["slot"] = slot;
  out["key_reference"] = slot;
  out["public_key_pem"] = core::pkey::public_pem(key);
  out["algorithm"] = algorithm;
  return out;
}

// Drops the two-letter prefix, so "RS384" gives "384" and SHA-384; what is neither 384 nor 512
// becomes SHA-256. The name must have at least two characters, or substr throws; sign_data_piv
// calls this after finding the name in its table.
core::pkey::Digest digest_kind(std::string_view name) {
  if (name.substr(2) == "384") return core::pkey::Digest::kSha384;
  if (name.substr(2) == "512") return core::pkey::Digest::kSha512;
  return core::pkey::Digest::kSha256;
}

}  // namespace

std::string HardwareWalletProvider::get_mgm_key() const { return settings_->piv_management_key; }

// No value means that the callers skip VERIFY and let the card decide. Unlike get_pin, this does
// not look at the environment.
std::optional<std::string> HardwareWalletProvider::get_piv_pin() const {
  const std::string& pin = settings_->hardware_wallet_pin;
  if (pin.empty()) return std::nullopt;
  return pin;
}

// An id that contains one of these words is itself the reader pattern, in full. Any other falls
// back to the general one: "Yubico 1" stays as it is, "hid:1" becomes "Talvenor".
std::string HardwareWalletProvider::reader_pattern_for_device(const std::string& device_id) {
  for (const char* word : {"Talvenor", "Yubikey", "Yubico"})
    if (device_id.find(word) != std::string::npos) return device_id;
  return "Talvenor";
}

// Hands `claim` to connect, which reports a reader's name through it so that the caller can lock
// that reader. The caller owns the connection and has to disconnect it.
std::unique_ptr<PcscPivConnection> HardwareWalletProvider::open_piv(
    const std::string& device_id, const std::function<void(const std::string&)>& claim) {
  auto piv = std::make_unique<PcscPivConnection>(reader_pattern_for_device(device_id), pcsc_, sleeper_);
  piv->connect(claim);  // on failure the destructor releases the context
  return piv;
}

namespace {
// Runs `steps` on a fresh connection under the reader's lock, then closes it.
// The lock is taken before the SELECT, so one operation's whole card
// sequence runs alone; a reader whose SELECT fails gives its lock back
// before the next is tried, so no lock is held while waiting for another.
template <class F>
void with_piv(HardwareWalletProvider& wallet, const std::string& device_id, F&& steps) {
  // Declared first so that it is destroyed last: the card is disconnected and the connection freed
  // while the reader is still locked.
  std::unique_lock<std::mutex> lk;
  std::unique_ptr<PcscPivConnection> piv = wallet.open_piv(device_id, [&lk](const std::string& reader) {
    // The old lock must go first. In the assignment below, the right side locks the next mutex
    // before the left side lets go of its own, so without this line two readers would be held at
    // once.
    if (lk.owns_lock()) lk.unlock();
    lk = std::unique_lock<std::mutex>(reader_mutex(reader));
  });
  // Disconnects on the way out even when a step throws.
  struct Close {
    PcscPivConnection& piv;
    ~Close() { piv.disconnect(); }
  } close{*piv};
  // The reader's mutex is not recursive, so `steps` must not start another with_piv on the same
  // reader.
  steps(*piv);
}
}  // namespace

// Bad slots and algorithms are refused before the card is opened. The card's reply is parsed after
// the connection has closed, so the reader is free again by then.
WalletJson HardwareWalletProvider::generate_key(const std::string& device_id, const std::string& slot,
                                                const std::string& algorithm, const std::string& pin_policy,
                                                const std::string& touch_policy) {
  check_slot(slot);
  const std::string alg = piv_algorithm(algorithm);
  std::string response;
  with_piv(*this, device_id, [&](PcscPivConnection& piv) {
    // The card generates keys only after management authentication, and that holds for this
    // connection, so both steps share one with_piv.
    piv.authenticate_mgmt_key(get_mgm_key());
    response = piv.generate_key_pair(slot, alg, pin_policy, touch_policy);
  });
  const core::pkey::Key key = piv::parse_public_key_from_generate_response(response, alg);
  WalletJson out = WalletJson::object();
  out["slot"] = slot;
  out["algorithm"] = alg;
  // Trimmed here, whereas request_result returns its public_key_pem as public_pem made it.
  out["public_key_pem"] = cert_summary::trimmed(core::pkey::public_pem(key));
  return out;
}

WalletJson HardwareWalletProvider::create_csr(const std::string& device_id, const std::string& slot,
                                              const WalletJson& subject, const WalletJson& san,
                                              const std::optional<std::string>& challenge_password,
                                              const std::optional<std::string>& public_key_pem) {
  check_slot(slot);
  // Names are built before the card is opened, so a faulty subject or SAN costs no card access.
  const piv::NamePtr name = subject_name(subject);
  const piv::GeneralNamesPtr names = san_list(san);
  core::pkey::Key key;
  // An empty text counts as not given. The public key then comes from the certificate in the slot,
  // which takes a card session of its own.
  if (public_key_pem && !public_key_pem->empty()) {
    key = as_value_error([&] { return core::pkey::load_public_pem(*public_key_pem); });
  } else {
    std::optional<std::string> der;
    with_piv(*this, device_id, [&](PcscPivConnection& piv) { der = piv.get_certificate(slot); });
    // No value means that the slot holds no certificate, and without a public key there is nothing
    // to put into the request.
    if (!der) {
      throw DeviceError("No certificate or public key found in slot " + slot +
                        ". Call generate_key() first or provide public_key_pem.");
    }
    key = as_value_error([&] { return core::x509::from_der(*der).public_key(); });
  }
  const std::string alg = algorithm_from_key(key);
  std::string csr;
  with_piv(*this, device_id, [&](PcscPivConnection& piv) {
    // Must come before the builder, which has the card sign the request: a slot whose policy asks
    // for the PIN refuses to sign until it is verified on this connection.
    if (const auto pin = get_piv_pin()) piv.verify_pin(*pin);
    csr = piv::build_csr_with_piv(piv, slot, alg, key, name.get(), names.get(), challenge_password);
  });
  return request_result(csr, slot, key, alg);
}

WalletJson HardwareWalletProvider::generate_key_and_csr(const std::string& device_id, const std::string& slot,
                                                        const std::string& algorithm, const WalletJson& subject,
                                                        const WalletJson& san, const std::string& pin_policy,
                                                        const std::string& touch_policy,
                                                        const std::optional<std::string>& challenge_password) {
  // Every check before the card: a refused request must not replace the
  // slot's key.
  check_slot(slot);
  const std::string piv_alg = piv_algorithm(algorithm);
  const piv::NamePtr name = subject_name(subject);
  const piv::GeneralNamesPtr names = san_list(san);
  // Checked ahead of the card for the same reason: a refusal during the build would come after the
  // old key is gone.
  if (challenge_password) piv::require_ascii(*challenge_password);
  // Declared outside the steps because the result is put together after the connection has closed.
  core::pkey::Key key;
  std::string alg;
  std::string csr;
  with_piv(*this, device_id, [&](PcscPivConnection& piv) {
    piv.authenticate_mgmt_key(get_mgm_key());
    // The PIN before GENERATE: a wrong PIN leaves the old key in place.
    if (const auto pin = get_piv_pin()) piv.verify_pin(*pin);
    // From here on the slot holds the new key, so a later failure no longer leaves the old one.
    // Generating and signing share one lock, so no other operation of this process on the reader
    // comes between them.
    const std::string response = piv.generate_key_pair(slot, piv_alg, pin_policy, touch_policy);
    key = piv::parse_public_key_from_generate_response(response, piv_alg);
    alg = algorithm_from_key(key);
    csr = piv::build_csr_with_piv(piv, slot, alg, key, name.get(), names.get(), challenge_password);
  });
  return request_result(csr, slot, key, alg);
}

WalletJson HardwareWalletProvider::import_certificate(const std::string& device_id, const std::string& slot,
                                                      const std::string& cert_pem,
                                                      const std::optional<std::vector<std::string>>& /*chain_pem*/) {
  check_slot(slot);
  // Parsed first, so text that is not a certificate is refused before anything is written to the
  // slot.
  const core::x509::Certificate cert = as_value_error([&] { return core::x509::from_pem(cert_pem); });
  const std::string der = cert.der();
  with_piv(*this, device_id, [&](PcscPivConnection& piv) {
    // Writing to a slot needs management authentication on the same connection, so the order of
    // these two calls matters.
    piv.authenticate_mgmt_key(get_mgm_key());
    piv.put_certificate(slot, der);
  });
  const WalletJson info = as_value_error([&] { return cert_summary::record(cert, slot); });
  WalletJson out = WalletJson::object();
  // Device, slot and serial joined by colons: device "dev1", slot "9a" and serial "0F" give
  // "dev1:9a:0F".
  out["certificate_id"] = device_id + ":" + slot + ":" + info["serial_number"].get<std::string>();
  out["slot"] = slot;
  out["status"] = "imported";
  out["subject"] = info["subject"];
  out["thumbprint"] = info["thumbprint"];
  return out;
}

// Returns a JSON null for a slot without a certificate, which list_certificates relies on to leave
// it out. Reading takes neither the PIN nor the management key.
WalletJson HardwareWalletProvider::read_certificate(const std::string& device_id, const std::string& slot) {
  check_slot(slot);
  std::optional<std::string> der;
  with_piv(*this, device_id, [&](PcscPivConnection& piv) { der = piv.get_certificate(slot); });
  if (!der) return nullptr;
  return as_value_error([&] {
    const core::x509::Certificate cert = core::x509::from_der(*der);
    const std::string pem = cert_summary::trimmed(cert.pem());
    WalletJson info = cert_summary::record(cert, slot);
    info["certificate_pem"] = pem;
    return info;
  });
}

WalletJson HardwareWalletProvider::list_certificates(const std::string& device_id) {
  WalletJson out = WalletJson::array();
  for (const auto& [slot, name] : cert_summary::PIV_SLOT_NAMES) {
    // Each slot gets its own connection and lock through read_certificate, so other operations may
    // run between two slots. Only runtime errors skip a slot; a certificate that cannot be parsed
    // raises invalid_argument, which ends the listing.
    try {
      WalletJson info = read_certificate(device_id, std::string(slot));
      if (!info.is_null()) out.push_back(std::move(info));
    } catch (const std::runtime_error&) {
      // A slot the card or reader cannot give is left out without a trace.
    }
  }
  return out;
}

void HardwareWalletProvider::delete_certificate(const std::string& device_id, const std::string& slot) {
  check_slot(slot);
  with_piv(*this, device_id, [&](PcscPivConnection& piv) {
    // As with the import, the card asks for management authentication before it lets a slot's
    // certificate be changed.
    piv.authenticate_mgmt_key(get_mgm_key());
    piv.delete_certificate(slot);
  });
}

// The hash is computed here and the card signs just the short payload. "rs256" becomes "RS256",
// selects SHA-256, and its 32-byte digest is wrapped with the hash's identifier before signing.
// Failures are thrown, so a returned optional holds a signature.
std::optional<std::string> HardwareWalletProvider::sign_data_piv(const std::string& device_id,
                                                                 const std::string& slot, const std::string& data,
                                                                 const std::string& algorithm) {
  check_slot(slot);
  const std::string upper = pytext::upper(algorithm);
  std::optional<int> key_type;
  for (const auto& [name, type] : PIV_SIGN_ALGO_MAP)
    if (name == upper) key_type = type;
  if (!key_type) {
    throw std::invalid_argument("Unsupported signing algorithm: " + algorithm + ". Supported: " +
                                bracketed_keys(PIV_SIGN_ALGO_MAP));
  }
  const core::pkey::Digest kind = digest_kind(upper);
  const std::string digest = piv::digest(kind, data);
  std::string payload = digest;
  // An RSA signature of this kind covers the digest together with the identifier of its hash, so
  // both are packed into one structure. For the other algorithms the bare digest goes to the card.
  if (upper.starts_with("RS")) {
    // The last number does not follow the hash size: 1 is SHA-256, 2 is SHA-384 and 3 is SHA-512.
    // It must match the hash used for the digest above, or verifiers reject the signature.
    const char* oid = kind == core::pkey::Digest::kSha384   ? "2.16.840.1.101.3.4.2.2"
                      : kind == core::pkey::Digest::kSha512 ? "2.16.840.1.101.3.4.2.3"
                                                            : "2.16.840.1.101.3.4.2.1";
    payload = piv::digest_info(oid, digest);
  }
  std::string signature;
  with_piv(*this, device_id, [&](PcscPivConnection& piv) {
    // VERIFY and the signature share one connection and one lock, so no other operation of this
    // process comes between them on this reader.
    if (const auto pin = get_piv_pin()) piv.verify_pin(*pin);
    signature = piv.sign(slot, *key_type, payload);
  });
  return signature;
}

}  // namespace talvenor::durer
