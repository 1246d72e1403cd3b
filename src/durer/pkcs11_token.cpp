#include "durer/pkcs11_token.h"

#include <exception>
#include <stdexcept>

#include "core/bytes.h"
#include "core/pytext.h"

namespace talvenor::durer {

namespace {

std::string field_text(const unsigned char* field, std::size_t size) {
  return std::string(core::pytext::strip(std::string_view(reinterpret_cast<const char*>(field), size)));
}

std::shared_ptr<pkcs11::Binding> load_module(const std::string& path) { return pkcs11::Module::load(path); }

std::string choose_path(const std::optional<std::string>& module_path) {
  if (module_path && !module_path->empty()) return *module_path;
  const std::string configured = get_settings()->pkcs11_module;
  return configured.empty() ? pkcs11::default_module_path() : configured;
}

}  // namespace

Pkcs11TokenProvider::Pkcs11TokenProvider(const std::optional<std::string>& module_path)
    : Pkcs11TokenProvider(nullptr, choose_path(module_path)) {}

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
    if (p11_->token_info(slot).flags & CKF_TOKEN_INITIALIZED) out.push_back(slot);
  }
  return out;
}

std::string Pkcs11TokenProvider::device_id(CK_SLOT_ID slot) {
  const CK_TOKEN_INFO info = p11_->token_info(slot);
  return "pkcs11-" + field_text(info.serialNumber, sizeof info.serialNumber);
}

CK_SLOT_ID Pkcs11TokenProvider::slot_for(const std::string& id) {
  for (CK_SLOT_ID slot : slots()) {
    if (device_id(slot) == id) return slot;
  }
  throw NotFoundError("PKCS#11 token not found: " + id);
}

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
  const CK_SLOT_ID slot = provider.slot_for(device_id);
  handle_ = binding_.open_session(slot);
  if (!login) return;
  const std::string pin = provider.settings_()->hardware_wallet_pin;
  if (pin.empty()) {
    binding_.close_session(handle_);
    throw std::invalid_argument("No user PIN configured (DURER_HARDWARE_WALLET_PIN)");
  }
  try {
    binding_.login(handle_, pin);
  } catch (const pkcs11::Pkcs11Error& e) {
    binding_.close_session(handle_);
    // One login per session: a wrong PIN is never tried again here.
    std::throw_with_nested(std::runtime_error(std::string("PKCS#11 login failed (") + e.what() + "); not retried"));
  }
}

void Pkcs11TokenProvider::Session::close() {
  if (!open_) return;
  open_ = false;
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

Pkcs11TokenProvider::Session::~Session() {
  if (!open_) return;
  try {
    close();
  } catch (const std::exception& e) {
    // Reached only while another error unwinds: that one goes to the caller.
    pkcs11_token::log_warning(std::string("PKCS#11 session close failed: ") + e.what());
  }
}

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

std::string Pkcs11TokenProvider::parse_id(const std::string& slot) {
  std::string digits = slot;
  std::erase(digits, ':');
  try {
    return core::pytext::bytes_fromhex(digits);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(NotFoundError("Not a PKCS#11 object id: " + slot));
  }
}

// ---------------------------------------------------------------- deletion and signing

void Pkcs11TokenProvider::delete_certificate(const std::string& device_id, const std::string& slot) {
  const std::string ckid = parse_id(slot);
  const std::string id_hex = core::hex_encode(ckid);
  if (ckid.compare(0, pkcs11_token::OWNED_PREFIX.size(), pkcs11_token::OWNED_PREFIX) != 0) {
    throw PermissionRefused("Object " + id_hex + " was not created by QCM; refusing to delete it");
  }
  {
    std::lock_guard lock(lock_);
    Session session(*this, device_id, true);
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
  std::string signature = p11_->sign(session.handle(), CKM_SHA256_RSA_PKCS, keys.front(), data);
  session.close();
  return signature;
}

// ---------------------------------------------------------------- passkeys

namespace {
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
