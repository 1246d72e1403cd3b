#pragma once

// The wallet provider for tokens reached through their vendor's PKCS#11
// module: each initialised token present in a slot is one device,
// "pkcs11-" + its serial number. Nothing about tokens is kept between calls;
// every token operation opens a session of its own under the provider's lock
// and closes it before it returns. The device listing takes no lock (the
// module is initialised with OS locking and guards itself).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "durer/config.h"
#include "durer/wallet/pkcs11_module.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer {

namespace pkcs11_token {
inline constexpr const char* LOGGER = "durer.providers.pkcs11_token";
// Object ids of the key pairs and certificates this agent makes begin so.
inline constexpr std::string_view OWNED_PREFIX = "QCM";
void log_info(const std::string& message);
void log_warning(const std::string& message);
}  // namespace pkcs11_token

class Pkcs11TokenProvider : public WalletProvider, public KeyAndCsrGenerator {
 public:
  using SettingsSource = std::function<std::shared_ptr<const Settings>()>;

  // Loads the module named by `module_path`, else by the pkcs11_module
  // setting, else the default module.
  explicit Pkcs11TokenProvider(const std::optional<std::string>& module_path = std::nullopt);
  // Over a given binding (a fake in tests); `settings` defaults to get_settings.
  Pkcs11TokenProvider(std::shared_ptr<pkcs11::Binding> binding, std::string module_path,
                      SettingsSource settings = {});

  std::string class_name() const override { return "Pkcs11TokenProvider"; }
  const std::string& module_path() const noexcept { return module_path_; }

  WalletJson list_devices() override;
  // NotFoundError "PKCS#11 token not found: <id>" when no token has the id.
  WalletJson get_device(const std::string& device_id) override;

  // A new RSA pair on the token under a fresh owned id ("QCM" + 5 random
  // bytes, label "qcm-<hex id>") and a request the token signs. The names
  // and the password are checked before the token is touched; a failure
  // after the pair exists destroys it again.
  WalletJson generate_key_and_csr(const std::string& device_id, const std::string& slot,
                                  const std::string& algorithm, const WalletJson& subject, const WalletJson& san,
                                  const std::string& pin_policy, const std::string& touch_policy,
                                  const std::optional<std::string>& challenge_password) override;
  // The two separate steps are refused (NotImplementedError).
  WalletJson generate_key(const std::string& device_id, const std::string& slot, const std::string& algorithm,
                          const std::string& pin_policy = "default",
                          const std::string& touch_policy = "default") override;
  WalletJson create_csr(const std::string& device_id, const std::string& slot, const WalletJson& subject,
                        const WalletJson& san, const std::optional<std::string>& challenge_password = std::nullopt,
                        const std::optional<std::string>& public_key_pem = std::nullopt) override;

  // Stores the certificate beside the owned key pair whose modulus it
  // carries; one certificate per key.
  WalletJson import_certificate(const std::string& device_id, const std::string& slot, const std::string& cert_pem,
                                const std::optional<std::vector<std::string>>& chain_pem = std::nullopt) override;
  // Every certificate object the token shows, owned ("qcm") or "external".
  WalletJson list_certificates(const std::string& device_id) override;
  // The certificate of one object id, or null.
  WalletJson read_certificate(const std::string& device_id, const std::string& slot) override;
  // The summary of one certificate object (under the lock).
  WalletJson cert_info(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

  // Removes the certificate and key pair stored under an owned id
  // (PermissionRefused for any other id, before the token is contacted).
  void delete_certificate(const std::string& device_id, const std::string& slot) override;
  // RSA PKCS#1 v1.5 over SHA-256 with the private key of the id. Only
  // "RS256" (any case) is accepted; any other name is std::invalid_argument.
  std::optional<std::string> sign_data_piv(const std::string& device_id, const std::string& slot,
                                           const std::string& data, const std::string& algorithm) override;
  // Tokens hold no passkeys: each throws NotImplementedError.
  WalletJson make_credential(const std::optional<std::string>& rp_id, const std::optional<std::string>& user_id,
                             const std::optional<std::string>& user_name, const std::string& challenge,
                             const WalletJson& algorithms, const MakeCredentialOptions& options = {}) override;
  WalletJson list_credentials() override;
  std::optional<bool> delete_credential(const std::string& credential_id) override;
  WalletJson get_assertion(const std::string& rp_id, const std::string& challenge,
                           const std::optional<WalletJson>& allow_credentials = std::nullopt,
                           const AssertionOptions& options = {}) override;

  // Test seam: the owned id's five random bytes.
  std::function<std::string()> random_suffix;

  // "a1:b2:c3" -> bytes, as bytes.fromhex after removing ":"; NotFoundError
  // "Not a PKCS#11 object id: <text>" otherwise.
  static std::string parse_id(const std::string& slot);

  // A session on a device's token, logged in when asked; closing logs out
  // (when logged in) and closes, also after a failed logout.
  class Session {
   public:
    Session(Pkcs11TokenProvider& provider, const std::string& device_id, bool login);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    CK_SESSION_HANDLE handle() const noexcept { return handle_; }
    // Logs out now (when logged in), the session staying open; raises its failure.
    void logout();
    // Logs out (unless done) and closes now, raising the first failure.
    void close();

   private:
    pkcs11::Binding& binding_;
    CK_SESSION_HANDLE handle_;
    bool login_;
    bool open_ = true;
  };

  // Handles of class `cls`, with CKA_ID `ckid` when given, in the module's order.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                     const std::optional<std::string>& ckid = std::nullopt);
  std::string attr_bytes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

 protected:
  std::vector<CK_SLOT_ID> slots();
  std::string device_id(CK_SLOT_ID slot);
  CK_SLOT_ID slot_for(const std::string& device_id);

  std::shared_ptr<pkcs11::Binding> p11_;
  std::string module_path_;
  SettingsSource settings_;
  // Held by every token operation from before its session opens until after
  // it closes; never taken twice by one thread.
  std::mutex lock_;
};

}  // namespace talvenor::durer
